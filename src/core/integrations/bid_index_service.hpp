// The domain product's search index: an Elasticsearch client that writes,
// deletes and searches the tenant's solicitations, opportunities, proposals,
// capabilities, past performance and documents, plus a log index. Every
// search and aggregation carries the tenant's `org_id` term filter first.
//
// Records arrive JSON-ready (the binding applies the value coercion); ids
// arrive in their text form. Failed requests never raise: they come back in
// the result records or as fixed failure values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ai/http_client.hpp"
#include "vt/json.hpp"

namespace vt::bidx {

using Json = vt::json::Value;

inline constexpr const char* INDEX_SOLICITATIONS = "pursuva-solicitations";
inline constexpr const char* INDEX_OPPORTUNITIES = "pursuva-opportunities";
inline constexpr const char* INDEX_PROPOSALS = "pursuva-proposals";
inline constexpr const char* INDEX_CAPABILITIES = "pursuva-capabilities";
inline constexpr const char* INDEX_PRIOR_WORK = "pursuva-prior-work";
inline constexpr const char* INDEX_DOCUMENTS = "pursuva-documents";
inline constexpr const char* INDEX_LOGS = "pursuva-logs";
const std::vector<std::string>& all_indices();

// Loopback only, and https for anything else that carries credentials.
inline constexpr const char* kDefaultBaseUrl = "https://localhost:9200";
inline constexpr const char* kDefaultUsername = "elastic";
inline constexpr const char* kLoggerName = "core.integrations.bid_index_service";

struct IndexResult {
  bool ok = false;
  std::string index, doc_id;
  std::optional<std::string> error;
};
struct BulkResult {
  bool ok = false;
  std::int64_t indexed = 0, failed = 0;
  std::vector<std::string> errors;
};
struct SearchResult {
  bool ok = false;
  Json hits = Json::array();
  std::int64_t total = 0;
  Json facets = Json::object();
  std::optional<std::string> error;
};
struct DeleteResult {
  bool ok = false, found = false;
  std::optional<std::string> error;
};

// One path segment: letters, digits, "-" and "_" kept, every other byte as %XX.
std::string encode_segment(std::string_view text);

// Where "pursuva.toml" is looked for: set once by the binding from the
// module file's real path; empty means no file.
void set_module_file(const std::string& path);
std::string settings_file();
// A setting: the environment (trimmed, non-empty), else the top-level key
// of the settings file (trimmed text form), else `fallback`. Never raises.
std::string cfg(const std::string& key, const std::string& fallback = "");

// A reply that a failed status check turns into an error.
class StatusError : public vt::OSError {
 public:
  StatusError(const std::string& what, long status) : vt::OSError(what), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

struct ClientOptions {
  std::optional<std::string> base_url, username, password, api_key;
  double timeout = 15;
};

struct SolicitationQuery {
  std::string org_id;
  std::optional<std::string> q, agency, naics, status, set_aside, due_after, due_before;
  Json limit = 20, offset = 0;
  bool with_facets = true;
};
struct OpportunityQuery {
  std::string org_id;
  std::optional<std::string> q, agency, naics, set_aside;
  bool active_only = true;
  std::optional<Json> value_min, value_max;
  Json limit = 20, offset = 0;
  bool with_facets = true;
};
struct ProposalQuery {
  std::string org_id;
  std::optional<std::string> q, solicitation_id, status;
  Json limit = 20, offset = 0;
};
struct CapabilityQuery {
  std::string org_id;
  std::optional<std::string> q, category;
  Json limit = 20, offset = 0;
};
struct PriorWorkQuery {
  std::string org_id;
  std::optional<std::string> q, customer, naics;
  Json limit = 20, offset = 0;
};
struct DocumentQuery {
  std::string org_id, q;
  std::optional<std::string> doc_type;
  std::int64_t limit = 20, offset = 0;
};

struct LlmCallEntry {
  std::string org_id;
  std::optional<std::string> user_id;
  std::string model, feature;
  std::optional<std::string> session_id;
  Json prompt_tokens = 0, completion_tokens = 0, latency_ms = 0, cost_usd = 0.0;
};
struct ErrorEntry {
  std::string org_id, feature, error;
  std::optional<std::string> message, user_id;
};

// One section of a proposal as the index stores it.
struct SectionDoc {
  std::string section_id, label, content;
  double score = 0.0;
};
// Words of `text` as Python's str.split() finds them.
std::int64_t word_count(std::string_view text);
// NDJSON of a bulk index request: action and document line per record.
std::string bulk_body(const std::string& index, const std::vector<std::pair<std::string, Json>>& docs);

class BidIndexService {
 public:
  explicit BidIndexService(const ClientOptions& options = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::string& api_key() const { return api_key_; }
  double timeout() const { return timeout_; }

  std::string url(std::string_view path) const;
  // The request primitives: the response whatever its status; transport
  // failures raise.
  vt::ai::HttpResponse get(std::string_view path) const;
  vt::ai::HttpResponse del(std::string_view path) const;
  vt::ai::HttpResponse put(std::string_view path, const Json* body) const;
  vt::ai::HttpResponse post(std::string_view path, const Json* body) const;

  // kind: "solicitation", "opportunity", "capability", "prior_work", "document".
  IndexResult index_entity(std::string_view kind, const std::string& doc_id, const Json& body) const;
  IndexResult index_proposal(const std::string& doc_id, Json body,
                             const std::optional<std::vector<SectionDoc>>& sections) const;
  BulkResult bulk_index(const std::string& index, const std::vector<std::pair<std::string, Json>>& docs) const;
  DeleteResult delete_doc(const std::string& index, const std::string& id) const;

  Json health() const;
  bool index_exists(const std::string& index) const;
  Json get_index_stats() const;

  SearchResult execute_search(const std::string& index, const Json& body) const;
  SearchResult search_solicitations(const SolicitationQuery& q) const;
  SearchResult search_opportunities(const OpportunityQuery& q) const;
  SearchResult search_proposals(const ProposalQuery& q) const;
  SearchResult search_capabilities(const CapabilityQuery& q) const;
  SearchResult search_prior_work(const PriorWorkQuery& q) const;
  SearchResult search_documents(const DocumentQuery& q) const;
  SearchResult more_like_this_prior_work(const std::string& org_id, const std::string& like_text,
                                         const Json& limit) const;
  Json aggregate_opportunities(const std::string& org_id, const std::string& group_by,
                               const std::string& date_range) const;

  void log_llm_call(const LlmCallEntry& entry) const;
  void log_error(const ErrorEntry& entry) const;

  // The request bodies, apart from sending them.
  static Json solicitations_body(const SolicitationQuery& q);
  static Json opportunities_body(const OpportunityQuery& q);
  static Json proposals_body(const ProposalQuery& q);
  static Json capabilities_body(const CapabilityQuery& q);
  static Json prior_work_body(const PriorWorkQuery& q);
  static Json documents_body(const DocumentQuery& q);
  static Json more_like_this_body(const std::string& org_id, const std::string& like_text, const Json& limit);
  static Json aggregate_body(const std::string& org_id, const std::string& group_by, const std::string& date_range);

 private:
  vt::ai::HttpResponse send(const char* method, std::string_view path, std::string body,
                            const char* content_type, double timeout) const;
  // Fails the response (StatusError) for a 4xx or 5xx status.
  void check_status(const vt::ai::HttpResponse& response) const;
  std::string failure_text(const std::exception& error) const;

  std::string base_url_, username_, password_, api_key_;
  double timeout_;
  std::shared_ptr<vt::ai::HttpSession> session_;
  std::vector<std::string> headers_;  // default headers of the session
  bool credentials_ = false;
  bool may_send_credentials_ = true;
};

// The base URL without any user information, for logs.
std::string without_userinfo(const std::string& url);

}  // namespace vt::bidx
