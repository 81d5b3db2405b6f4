/*
 * Indexes documents in an Elasticsearch cluster and runs tenant-scoped searches and aggregations
 * on them over HTTP. A search pairs an index name with a static body builder, and execute_search
 * posts the body and reshapes the reply into hits, a total and facets. Requests pass through send,
 * which adds authentication and refuses to expose credentials on an unprotected connection;
 * check_status then turns 4xx and 5xx replies into exceptions, which callers turn into error
 * results or log lines. The constructor settles addresses and credentials from options,
 * environment or settings file, and the request methods leave them unchanged.
 */
#include "core/integrations/bid_index_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "core/config/toml.hpp"
#include "vt/clock.hpp"
#include "vt/env.hpp"
#include "vt/http.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace vt::bidx {
namespace {

// The logger is allocated once and not destroyed, so code that runs during program exit can still
// log. The mutex and path below are held the same way.
const vt::log::Logger& logger() {
  static const vt::log::Logger* l = new vt::log::Logger(kLoggerName);
  return *l;
}

std::mutex& file_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Hold file_mutex() while touching this string; set_module_file and settings_file both do.
std::string& module_file() {
  static auto* path = new std::string;
  return *path;
}

// Request bodies: Python's json.dumps, but a float that is not finite goes
// out as null; the cluster refuses the bare NaN that json.dumps would write.
std::string dump(const Json& v) {
  vt::json::DumpOptions o;
  o.nan_as_null = true;
  return vt::json::dumps(v, o);
}

// str() of a TOML value, as the host would show what tomllib read.
std::string toml_text(const vt::config::TomlValue& value) {
  using namespace vt::config;
  // A string passes through as it is, while other types take Python's spelling, so a TOML true
  // becomes "True".
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) return vt::py::float_repr(x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "True" : "False";
        else if constexpr (std::is_same_v<T, TomlDate> || std::is_same_v<T, TomlTime>) return iso_text(x);
        else if constexpr (std::is_same_v<T, TomlDateTime>) {
          std::string s = iso_text(x);  // str(datetime) joins with a blank
          // The date part fills ten characters, which puts the separator at index 10; a shorter
          // text is left alone.
          if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
          return s;
        } else if constexpr (std::is_same_v<T, TomlBigInt>) {
          return x.decimal;
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          Json arr = Json::array();
          for (const auto& item : x) arr.push_back(toml_text(item));
          return vt::py::repr(arr);
        } else {
          return vt::py::repr(to_json(x));
        }
      },
      value.v);
}

struct UrlParts {
  std::string scheme, host;
  bool userinfo = false;
};

// A URL that libcurl can't parse leaves the parts empty and userinfo false. The scheme is lowered
// so that its case doesn't matter to a comparison.
UrlParts parse_url(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    // libcurl allocates each part it returns, so the text is copied and then freed. The comma
    // keeps both steps under the one condition.
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = part, curl_free(part);
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part, curl_free(part);
    if (curl_url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK) p.userinfo = true, curl_free(part);
  }
  curl_url_cleanup(u);
  std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return p;
}

// Python's idea of truth: null, false, zero and empty strings, lists or maps are false. It decides
// whether a bulk item's "error" or a hit's "highlight" counts as present.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string:
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return true;  // a big integer is never zero once normalised
  }
}

// Returns a reference, possibly to the fallback itself, so the fallback must outlive the result;
// callers pass static objects for that reason. A key that is present with null returns that null,
// not the fallback.
const Json& member_or(const Json& obj, const char* key, const Json& fallback) {
  if (!obj.is_object()) throw vt::TypeError("reply member is not an object");
  auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

// int() of a JSON total: numbers and digit strings.
std::int64_t as_int(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Infinity and NaN have no integer value and casting them is undefined, so they are refused
    // first. A finite float is cut toward zero: 12.9 gives 12.
    if (!std::isfinite(d)) throw vt::ValueError("cannot convert float to integer");
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return vt::text::parse_int(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  throw vt::TypeError("int() argument must be a string or a real number");
}

Json term(const char* field, const Json& value) { return Json{{"term", Json{{field, value}}}}; }
// Suits hierarchical codes: the prefix "5415" matches the term "541512", where a term clause would
// need the full value.
Json prefix(const char* field, const Json& value) { return Json{{"prefix", Json{{field, value}}}}; }
// An empty string counts as no value, so a blank search field adds no clause instead of one that
// asks for an empty term.
bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

// With best_fields a document scores by its best matching field rather than by the sum over
// fields. A suffix such as "^3" multiplies that field's score by three.
Json multi_match(const std::string& q, std::initializer_list<const char*> fields) {
  Json f = Json::array();
  for (const char* name : fields) f.push_back(name);
  Json mm = Json::object();
  mm["query"] = q;
  mm["fields"] = std::move(f);
  mm["type"] = "best_fields";
  return Json{{"multi_match", std::move(mm)}};
}

// Filter clauses select documents without scoring them. When there is no text query, match_all
// gives the matching documents one equal score and leaves the selection to the filters.
Json bool_query(Json must, Json filter) {
  if (must.empty()) must.push_back(Json{{"match_all", Json::object()}});
  Json b = Json::object();
  b["must"] = std::move(must);
  b["filter"] = std::move(filter);
  return Json{{"bool", std::move(b)}};
}

// Asks for at most `size` groups, by default the ones with the most documents, so rarer values can
// be missing from a facet.
Json terms_agg(const char* field, int size) {
  Json t = Json::object();
  t["field"] = field;
  t["size"] = size;
  return Json{{"terms", std::move(t)}};
}

Json frag(int size) { return Json{{"fragment_size", size}}; }

// Offset and limit go out as given, with no clamping here. Offset 20 and limit 10 return the 21st
// to the 30th hit.
Json paged(const Json& offset, const Json& limit, Json query) {
  Json body = Json::object();
  body["from"] = offset;
  body["size"] = limit;
  body["query"] = std::move(query);
  return body;
}

// Keeps one organisation's documents out of another's results. The body builders start their
// filter from this list and append to it, and a new builder must do the same.
Json tenant_filter(const std::string& org_id) {
  Json f = Json::array();
  f.push_back(term("org_id", org_id));
  return f;
}

// Expects a status from 400 to 599, the range check_status lets through to it.
const char* status_kind(long status) { return status < 500 ? "Client Error" : "Server Error"; }

}  // namespace

const std::vector<std::string>& all_indices() {
  static const auto* names = new std::vector<std::string>{
      INDEX_SOLICITATIONS, INDEX_OPPORTUNITIES, INDEX_PROPOSALS, INDEX_CAPABILITIES,
      INDEX_PRIOR_WORK,    INDEX_DOCUMENTS,     INDEX_LOGS};
  return *names;
}

// Works byte by byte, so a multibyte UTF-8 character becomes several escapes. "a/b" becomes
// "a%2Fb", which keeps an id with a slash inside one path segment; dots are escaped too, so ".."
// can't act as a path step.
std::string encode_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Sets the starting point for the settings search. It takes effect at the next settings_file call,
// so it has to run before a client is built if that client is to see the file.
void set_module_file(const std::string& path) {
  std::lock_guard<std::mutex> lock(file_mutex());
  module_file() = path;
}

// Copies the path under the lock and does the file system work after releasing it. An empty result
// means there is no settings file to look for.
std::string settings_file() {
  std::string module;
  {
    std::lock_guard<std::mutex> lock(file_mutex());
    module = module_file();
  }
  if (module.empty()) return {};
  std::error_code ec;
  // canonical resolves symbolic links but fails when the file doesn't exist; the absolute path
  // then serves as the starting point.
  std::filesystem::path p = std::filesystem::canonical(module, ec);
  if (ec) p = std::filesystem::absolute(module, ec);
  // Its own directory, core, the directory holding core, and that one's parent.
  for (int i = 0; i < 4; ++i) {
    // At the root a path is its own parent, so a module placed too high ends the search with an
    // empty result. Otherwise four steps take /a/b/core/x/m to /a, and the file is
    // /a/pursuva.toml.
    if (!p.has_parent_path() || p.parent_path() == p) return {};
    p = p.parent_path();
  }
  return (p / "pursuva.toml").string();
}

// The environment wins over the settings file, and the file over the fallback. A blank environment
// value counts as unset. Only top-level keys of the file are looked at, and an unreadable or
// malformed file yields the fallback instead of an exception.
std::string cfg(const std::string& key, const std::string& fallback) {
  try {
    if (auto v = vt::env::get(key)) {
      std::string trimmed = vt::text::strip(*v);
      if (!trimmed.empty()) return trimmed;
    }
    const std::string path = settings_file();
    if (path.empty() || !vt::config::is_hit(path)) return fallback;
    const auto table = vt::config::load_toml(path);
    for (const auto& [name, value] : table)
      if (name == key) return vt::text::strip(toml_text(value));
    return fallback;
  } catch (...) {
    return fallback;
  }
}

std::string without_userinfo(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const auto host_start = scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", host_start);
  // The search runs backwards from the end of the authority, so an "@" in the path or query is not
  // mistaken for the separator, and a password that itself contains "@" is removed whole.
  const auto at = url.rfind('@', authority_end == std::string::npos ? url.size() : authority_end);
  if (at == std::string::npos || at < host_start) return url;
  return url.substr(0, host_start) + url.substr(at + 1);
}

std::int64_t word_count(std::string_view text) {
  return static_cast<std::int64_t>(vt::text::split(text).size());
}

// Builds two lines per document, the action and then the document. Each ends in a newline, the
// last one included, because the bulk endpoint requires it. Documents must stay on one line, since
// a line break would split the record.
std::string bulk_body(const std::string& index, const std::vector<std::pair<std::string, Json>>& docs) {
  // The action line is {"index": {"_index": ..., "_id": ...}} as json.dumps writes it.
  const std::string head = "{\"index\": {\"_index\": " + dump(Json(index)) + ", \"_id\": ";
  std::string out;
  out.reserve(docs.size() * 512);
  for (const auto& [id, doc] : docs) {
    out += head;
    // The id goes through the JSON writer so that quotes and backslashes in it are escaped; index
    // "a" and id "7" give {"index": {"_index": "a", "_id": "7"}}.
    out += dump(Json(id));
    out += "}}\n";
    out += dump(doc);
    out += '\n';
  }
  return out;
}

// ---- the client ---------------------------------------------------------------

BidIndexService::BidIndexService(const ClientOptions& o) {
  // An option that is absent or empty falls through to cfg, so passing an empty string does not
  // switch a configured value off.
  auto pick = [](const std::optional<std::string>& arg, const char* key, const std::string& fallback) {
    return arg && !arg->empty() ? *arg : cfg(key, fallback);
  };
  base_url_ = pick(o.base_url, "ES_BASE_URL", kDefaultBaseUrl);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  username_ = pick(o.username, "ES_USERNAME", kDefaultUsername);
  // No built-in password: a deployment that wants one sets ES_PASSWORD.
  password_ = pick(o.password, "ES_PASSWORD", "");
  api_key_ = pick(o.api_key, "ES_API_KEY", "");
  timeout_ = o.timeout;
  session_ = std::make_shared<vt::ai::HttpSession>();
  // "Expect:" off: a large body goes at once instead of waiting for 100 Continue.
  headers_ = {"Content-Type: application/json", "Accept: application/json", "Expect:"};
  if (!api_key_.empty()) headers_.push_back("Authorization: ApiKey " + api_key_);
  const UrlParts parts = parse_url(base_url_);
  // Any of the three can put a secret on the wire: an API key, a user name for basic
  // authentication, or user information inside the URL. Both flags are computed once, so they rely
  // on the base URL and credentials staying as they are set here.
  credentials_ = !api_key_.empty() || !username_.empty() || parts.userinfo;
  may_send_credentials_ = vt::http::may_carry_credentials(base_url_);
  logger().info("BidIndexService initialised base_url=%s", without_userinfo(base_url_));
}

// Leading slashes of the path are dropped and one is added, so "/_bulk" and "_bulk" name the same
// URL. The constructor has already trimmed the base.
std::string BidIndexService::url(std::string_view path) const {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::string out = base_url_;
  out += '/';
  out.append(path.substr(i));
  return out;
}

// The common way out for requests. It returns the response whatever its status, so callers have to
// run check_status or look at the status themselves.
vt::ai::HttpResponse BidIndexService::send(const char* method, std::string_view path, std::string body,
                                           const char* content_type, double timeout) const {
  // Stops before a request is built, so nothing reaches the network. Callers that catch exceptions
  // report this like a failed connection.
  if (credentials_ && !may_send_credentials_)
    throw vt::ai::HttpConnectionError(
        "refusing to send Elasticsearch credentials over plain HTTP to a host that is not loopback; use https");
  vt::ai::HttpRequest r;
  r.method = method;
  r.url = url(path);
  r.body = std::move(body);
  r.timeout_s = timeout;
  r.session = session_;
  r.headers = headers_;
  // Changes this request's own copy of the headers; headers_ keeps the JSON type for the next one.
  if (content_type) r.headers[0] = std::string("Content-Type: ") + content_type;
  // The API key takes precedence, since its Authorization header is already in the list and basic
  // authentication would compete with it.
  if (api_key_.empty() && !username_.empty()) r.basic_auth = std::make_pair(username_, password_);
  return vt::ai::send(r);
}

vt::ai::HttpResponse BidIndexService::get(std::string_view path) const { return send("GET", path, {}, nullptr, timeout_); }
vt::ai::HttpResponse BidIndexService::del(std::string_view path) const { return send("DELETE", path, {}, nullptr, timeout_); }
// A null pointer means an empty body, which differs from sending the JSON value null.
vt::ai::HttpResponse BidIndexService::put(std::string_view path, const Json* body) const {
  return send("PUT", path, body ? dump(*body) : std::string(), nullptr, timeout_);
}
vt::ai::HttpResponse BidIndexService::post(std::string_view path, const Json* body) const {
  return send("POST", path, body ? dump(*body) : std::string(), nullptr, timeout_);
}

// A 404 reads "404 Client Error: Not Found for url: ...". The URL is stripped of user information
// because this text ends up in logs and results. Statuses outside 400 to 599 pass.
void BidIndexService::check_status(const vt::ai::HttpResponse& r) const {
  if (r.status >= 400 && r.status < 600)
    throw StatusError(std::to_string(r.status) + " " + status_kind(r.status) + ": " + r.reason +
                          " for url: " + without_userinfo(r.url),
                      r.status);
}

// Exception text bound for a log line or a result goes through here first, with the configured
// password and API key handed over so they can be kept out of it.
std::string BidIndexService::failure_text(const std::exception& error) const {
  return vt::http::error_excerpt(error.what(), {password_, api_key_}, 1000);
}

// A failed request comes back in the result with ok false and the error text. An unknown kind is a
// mistake in the calling code, so it throws before the try block and reaches the caller.
IndexResult BidIndexService::index_entity(std::string_view kind, const std::string& doc_id, const Json& body) const {
  struct Kind {
    const char* name;
    const char* index;
    const char* ok_line;
    const char* fail_line;
  };
  // Ties each kind to its index and log lines. A null success line means that a successful write
  // of that kind is not logged.
  static const Kind kinds[] = {
      {"solicitation", INDEX_SOLICITATIONS, "ES indexed solicitation id=%s", "ES index solicitation failed id=%s: %s"},
      {"opportunity", INDEX_OPPORTUNITIES, nullptr, "ES index opportunity failed id=%s: %s"},
      {"capability", INDEX_CAPABILITIES, nullptr, "ES index capability failed id=%s: %s"},
      {"prior_work", INDEX_PRIOR_WORK, nullptr, "ES index prior_work failed id=%s: %s"},
      {"document", INDEX_DOCUMENTS, "ES indexed document id=%s", "ES index document failed id=%s: %s"},
      {"proposal", INDEX_PROPOSALS, nullptr, "ES index proposal failed id=%s: %s"},
  };
  const Kind* k = nullptr;
  for (const auto& candidate : kinds)
    if (kind == candidate.name) k = &candidate;
  if (!k) throw vt::ValueError("unknown entity kind");
  IndexResult result{false, k->index, doc_id, std::nullopt};
  try {
    // A PUT to a fixed id creates the document or replaces it whole, so repeating the call leaves
    // one document, and fields missing from the new body are gone.
    auto r = put("/" + std::string(k->index) + "/_doc/" + encode_segment(doc_id), &body);
    check_status(r);
    if (k->ok_line) logger().debug(k->ok_line, doc_id);
    result.ok = true;
  } catch (const std::exception& e) {
    std::string text = failure_text(e);
    logger().warning(k->fail_line, doc_id, text);
    result.error = text;
  }
  return result;
}

IndexResult BidIndexService::index_proposal(const std::string& doc_id, Json body,
                                            const std::optional<std::vector<SectionDoc>>& sections) const {
  // No sections at all leaves the body as passed in, while an empty list writes an empty
  // "sections" and so clears the old ones. The body is a copy, so the caller's object doesn't
  // change.
  if (sections) {
    Json list = Json::array();
    for (const auto& s : *sections) {
      Json d = Json::object();
      d["section_id"] = s.section_id;
      d["label"] = s.label;
      d["content"] = s.content;
      d["word_count"] = word_count(s.content);
      d["score"] = s.score;
      list.push_back(std::move(d));
    }
    body["sections"] = std::move(list);
  }
  return index_entity("proposal", doc_id, body);
}

BulkResult BidIndexService::bulk_index(const std::string& index,
                                       const std::vector<std::pair<std::string, Json>>& docs) const {
  BulkResult result;
  // Nothing to index is a success and sends no request.
  if (docs.empty()) {
    result.ok = true;
    return result;
  }
  std::string body = bulk_body(index, docs);
  Json reply;
  try {
    // Bulk requests use their own 60-second limit instead of timeout_, and the newline-delimited
    // type in place of plain JSON.
    auto r = send("POST", "/_bulk", std::move(body), "application/x-ndjson", 60.0);
    check_status(r);
    reply = vt::json::loads(r.body);
  } catch (const std::exception& e) {
    std::string text = failure_text(e);
    logger().error("ES bulk index failed index=%s records=%d: %s", index, static_cast<std::int64_t>(docs.size()), text);
    // When the request as a whole fails, all documents count as failed but share one error entry,
    // so the error list can be shorter than the failure count.
    result.failed = static_cast<std::int64_t>(docs.size());
    result.errors.push_back(text);
    return result;
  }
  static const Json empty_list = Json::array(), empty_map = Json::object();
  const Json& items = member_or(reply, "items", empty_list);
  if (!items.is_array()) throw vt::TypeError("bulk reply items is not a list");
  // The cluster can answer a bulk request with success while refusing single documents, so the
  // outcome is read item by item. Three documents with one refused give indexed 2, failed 1 and ok
  // false.
  for (const auto& item : items) {
    if (!item.is_object()) throw vt::TypeError("bulk reply item is not a map");
    const Json* action = &empty_map;
    if (auto it = item.find("index"); it != item.end()) action = &*it;
    else if (auto it2 = item.find("create"); it2 != item.end()) action = &*it2;
    if (!action->is_object()) throw vt::TypeError("bulk reply action is not a map");
    auto err = action->find("error");
    if (err != action->end() && truthy(*err)) {
      ++result.failed;
      result.errors.push_back(vt::py::str(*err));
    } else {
      ++result.indexed;
    }
  }
  logger().info("ES bulk index=%s indexed=%d failed=%d", index, result.indexed, result.failed);
  result.ok = result.failed == 0;
  return result;
}

DeleteResult BidIndexService::delete_doc(const std::string& index, const std::string& id) const {
  try {
    auto r = del("/" + index + "/_doc/" + encode_segment(id));
    // A document that is already gone counts as a successful delete with found false, so deleting
    // twice is harmless to the caller. A 404 therefore must not reach check_status.
    const bool found = r.status != 404;
    if (r.status != 200 && r.status != 404) check_status(r);
    return DeleteResult{true, found, std::nullopt};
  } catch (const std::exception& e) {
    return DeleteResult{false, false, failure_text(e)};
  }
}

Json BidIndexService::health() const {
  try {
    auto r = get("/_cluster/health");
    check_status(r);
    return vt::json::loads(r.body);
  } catch (const std::exception& e) {
    std::string text = failure_text(e);
    logger().error("ES health check failed: %s", text);
    Json out = Json::object();
    // Uses the same "status" key as the cluster's own reply, so a caller can read one field in
    // both cases.
    out["status"] = "unreachable";
    out["error"] = text;
    return out;
  }
}

// Only a 200 counts as existing. False can also mean that the cluster was unreachable or refused
// the request.
bool BidIndexService::index_exists(const std::string& index) const {
  try {
    return get("/" + encode_segment(index)).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

Json BidIndexService::get_index_stats() const {
  try {
    auto r = get("/pursuva-*/_stats/docs,store");
    check_status(r);
    Json reply = vt::json::loads(r.body);
    static const Json empty = Json::object();
    const Json& indices = member_or(reply, "indices", empty);
    if (!indices.is_object()) throw vt::TypeError("stats reply indices is not a map");
    Json out = Json::object();
    for (const auto& [name, entry] : indices.items()) {
      // Figures come from the primary shards alone, since totals that include replicas would count
      // the same document more than once. A missing member makes at() throw, which turns the whole
      // answer into an empty object.
      const Json& primaries = entry.at("primaries");
      Json figures = Json::object();
      figures["docs"] = primaries.at("docs").at("count");
      figures["size_bytes"] = primaries.at("store").at("size_in_bytes");
      out[name] = std::move(figures);
    }
    return out;
  } catch (const std::exception& e) {
    logger().error("ES index stats failed: %s", failure_text(e));
    return Json::object();
  }
}

// Works in two stages: the first covers sending, status and JSON parsing, the second the shape of
// the reply. Both report failure through result.error, so callers check ok instead of catching.
SearchResult BidIndexService::execute_search(const std::string& index, const Json& body) const {
  SearchResult result;
  Json reply;
  try {
    auto r = post("/" + index + "/_search", &body);
    check_status(r);
    reply = vt::json::loads(r.body);
  } catch (const std::exception& e) {
    std::string text = failure_text(e);
    logger().error("ES search failed index=%s: %s", index, text);
    result.error = text;
    return result;
  }
  // A reply of the wrong shape is a failure of the cluster, never a crash.
  try {
    // These are static because member_or may return references to them, which are used throughout
    // the block.
    static const Json empty_map = Json::object(), empty_list = Json::array(), null = nullptr;
    const Json& hits = member_or(reply, "hits", empty_map);
    const Json& total = member_or(hits, "total", empty_map);
    std::int64_t count = 0;
    // The total arrives either as an object like {"value": 120} or as a bare number, and both are
    // accepted.
    if (total.is_object()) {
      auto v = total.find("value");
      count = v == total.end() ? 0 : as_int(*v);
    } else {
      count = as_int(total);
    }
    const Json& list = member_or(hits, "hits", empty_list);
    if (!list.is_array()) throw vt::TypeError("search reply hits is not a list");
    Json out_hits = Json::array();
    for (const auto& hit : list) {
      const Json& source = member_or(hit, "_source", empty_map);
      if (!source.is_object()) throw vt::TypeError("search hit _source is not a map");
      // The stored document is copied and the search details are added beside its own fields under
      // underscore names, replacing a field of the same name.
      Json h = source;
      // The score can be null, for instance when results are sorted by a field alone, as
      // prior_work_body asks.
      h["_score"] = member_or(hit, "_score", null);
      const Json& hl = member_or(hit, "highlight", null);
      if (truthy(hl)) h["_highlight"] = hl;
      const Json& inner = member_or(hit, "inner_hits", null);
      if (truthy(inner)) h["_inner_hits"] = inner;
      out_hits.push_back(std::move(h));
    }
    const Json& aggs = member_or(reply, "aggregations", empty_map);
    if (!aggs.is_object()) throw vt::TypeError("search reply aggregations is not a map");
    Json facets = Json::object();
    for (const auto& [name, agg] : aggs.items()) {
      if (!agg.is_object()) throw vt::TypeError("search reply aggregation is not a map");
      auto buckets = agg.find("buckets");
      // Metrics such as a sum have no buckets and are left out of the facets rather than treated
      // as an error.
      if (buckets == agg.end()) continue;
      if (!buckets->is_array()) throw vt::TypeError("aggregation buckets is not a list");
      Json list_out = Json::array();
      for (const auto& b : *buckets) {
        Json entry = Json::object();
        entry["key"] = b.at("key");
        entry["count"] = b.at("doc_count");
        list_out.push_back(std::move(entry));
      }
      facets[name] = std::move(list_out);
    }
    // The result is filled in last, after the whole reply has been read, so a fault halfway
    // through leaves no partial hits.
    result.ok = true;
    result.hits = std::move(out_hits);
    result.total = count;
    result.facets = std::move(facets);
  } catch (const std::exception& e) {
    std::string text = "malformed search reply: " + failure_text(e);
    logger().error("ES search failed index=%s: %s", index, text);
    result = SearchResult{};
    result.error = text;
  }
  return result;
}

// ---- query bodies ----------------------------------------------------------------

Json BidIndexService::solicitations_body(const SolicitationQuery& q) {
  Json filter = tenant_filter(q.org_id);
  Json must = Json::array();
  // Exact choices go into the filter and leave the score alone; the free text further down is what
  // ranks the hits.
  if (given(q.agency)) filter.push_back(term("agency", *q.agency));
  if (given(q.naics)) filter.push_back(prefix("naics", *q.naics));
  if (given(q.status)) filter.push_back(term("status", *q.status));
  if (given(q.set_aside)) filter.push_back(term("set_aside", *q.set_aside));
  // Either bound may stand alone, and both include the given day. Without this check an empty
  // range clause would be sent.
  if (given(q.due_after) || given(q.due_before)) {
    Json range = Json::object();
    if (given(q.due_after)) range["gte"] = *q.due_after;
    if (given(q.due_before)) range["lte"] = *q.due_before;
    filter.push_back(Json{{"range", Json{{"due_date", std::move(range)}}}});
  }
  if (given(q.q)) must.push_back(multi_match(*q.q, {"title^3", "summary^2", "full_text", "agency"}));
  Json body = paged(q.offset, q.limit, bool_query(std::move(must), std::move(filter)));
  Json fields = Json::object();
  // An empty object asks for the default highlighting, while the long text field sets its fragment
  // size to 200 characters.
  fields["title"] = Json::object();
  fields["summary"] = Json::object();
  fields["full_text"] = frag(200);
  body["highlight"] = Json{{"fields", std::move(fields)}};
  // Facets are counted over the documents the query and its filters select, so choosing an agency
  // narrows the agency facet as well.
  if (q.with_facets) {
    Json aggs = Json::object();
    aggs["agency"] = terms_agg("agency", 20);
    aggs["naics"] = terms_agg("naics", 20);
    aggs["status"] = terms_agg("status", 10);
    aggs["set_aside"] = terms_agg("set_aside", 10);
    aggs["type"] = terms_agg("type", 10);
    body["aggs"] = std::move(aggs);
  }
  return body;
}

Json BidIndexService::opportunities_body(const OpportunityQuery& q) {
  Json filter = tenant_filter(q.org_id);
  Json must = Json::array();
  if (q.active_only) filter.push_back(term("active", true));
  if (given(q.agency)) filter.push_back(term("agency", *q.agency));
  if (given(q.naics)) filter.push_back(prefix("naics", *q.naics));
  if (given(q.set_aside)) filter.push_back(term("set_aside", *q.set_aside));
  // Tests whether a bound is present, not whether it is non-zero, so a minimum of 0 still adds a
  // clause.
  if (q.value_min || q.value_max) {
    Json range = Json::object();
    if (q.value_min) range["gte"] = *q.value_min;
    if (q.value_max) range["lte"] = *q.value_max;
    filter.push_back(Json{{"range", Json{{"estimated_value", std::move(range)}}}});
  }
  if (given(q.q)) must.push_back(multi_match(*q.q, {"title^3", "description^2", "agency"}));
  Json body = paged(q.offset, q.limit, bool_query(std::move(must), std::move(filter)));
  // The earliest deadline comes first, and opportunities without one go to the end instead of
  // being dropped. The score breaks ties, and naming it in the sort also keeps it computed.
  Json deadline = Json::object();
  deadline["order"] = "asc";
  deadline["missing"] = "_last";
  Json sort = Json::array();
  sort.push_back(Json{{"response_deadline", std::move(deadline)}});
  sort.push_back("_score");
  body["sort"] = std::move(sort);
  Json fields = Json::object();
  fields["title"] = Json::object();
  fields["description"] = frag(200);
  body["highlight"] = Json{{"fields", std::move(fields)}};
  if (q.with_facets) {
    Json aggs = Json::object();
    aggs["agency"] = terms_agg("agency", 30);
    aggs["naics"] = terms_agg("naics", 20);
    aggs["set_aside"] = terms_agg("set_aside", 10);
    aggs["type"] = terms_agg("type", 10);
    aggs["psc"] = terms_agg("psc", 20);
    aggs["state"] = terms_agg("place_of_performance_state", 20);
    body["aggs"] = std::move(aggs);
  }
  return body;
}

Json BidIndexService::proposals_body(const ProposalQuery& q) {
  Json filter = tenant_filter(q.org_id);
  Json must = Json::array();
  if (given(q.solicitation_id)) filter.push_back(term("solicitation_id", *q.solicitation_id));
  if (given(q.status)) filter.push_back(term("status", *q.status));
  if (given(q.q)) {
    Json title = Json::object();
    title["query"] = *q.q;
    title["boost"] = 3;
    // Sections are matched as nested objects, so the query needs their path. The inner hits return
    // up to two matching sections per proposal with highlights, which execute_search passes on as
    // "_inner_hits".
    Json nested = Json::object();
    nested["path"] = "sections";
    nested["query"] = Json{{"match", Json{{"sections.content", *q.q}}}};
    Json inner = Json::object();
    inner["size"] = 2;
    inner["highlight"] = Json{{"fields", Json{{"sections.content", frag(200)}}}};
    nested["inner_hits"] = std::move(inner);
    Json should = Json::array();
    should.push_back(Json{{"match", Json{{"title", std::move(title)}}}});
    should.push_back(Json{{"nested", std::move(nested)}});
    // A bool that holds only "should" clauses needs at least one match, so placing it in "must"
    // means the title or a section has to contain the text.
    must.push_back(Json{{"bool", Json{{"should", std::move(should)}}}});
  }
  return paged(q.offset, q.limit, bool_query(std::move(must), std::move(filter)));
}

// Sets no sort, so hits come in score order. Without text the scores are all equal and the order
// among hits carries no meaning.
Json BidIndexService::capabilities_body(const CapabilityQuery& q) {
  Json filter = tenant_filter(q.org_id);
  Json must = Json::array();
  if (given(q.category)) filter.push_back(term("category", *q.category));
  if (given(q.q)) must.push_back(multi_match(*q.q, {"name^3", "description^2", "evidence", "keywords"}));
  Json body = paged(q.offset, q.limit, bool_query(std::move(must), std::move(filter)));
  Json fields = Json::object();
  fields["name"] = Json::object();
  fields["description"] = frag(200);
  body["highlight"] = Json{{"fields", std::move(fields)}};
  return body;
}

Json BidIndexService::prior_work_body(const PriorWorkQuery& q) {
  Json filter = tenant_filter(q.org_id);
  Json must = Json::array();
  if (given(q.customer)) filter.push_back(term("customer", *q.customer));
  if (given(q.naics)) filter.push_back(prefix("naics", *q.naics));
  if (given(q.q)) must.push_back(multi_match(*q.q, {"title^3", "scope^2", "customer"}));
  Json body = paged(q.offset, q.limit, bool_query(std::move(must), std::move(filter)));
  Json fields = Json::object();
  fields["title"] = Json::object();
  fields["scope"] = frag(200);
  body["highlight"] = Json{{"fields", std::move(fields)}};
  Json end = Json::object();
  // The most recent work comes first and entries without an end date last. The text decides which
  // documents match but not their order.
  end["order"] = "desc";
  end["missing"] = "_last";
  Json sort = Json::array();
  sort.push_back(Json{{"end_date", std::move(end)}});
  body["sort"] = std::move(sort);
  return body;
}

Json BidIndexService::documents_body(const DocumentQuery& q) {
  Json filter = tenant_filter(q.org_id);
  if (given(q.doc_type)) filter.push_back(term("doc_type", *q.doc_type));
  // The query text is not optional here, so this clause is added unconditionally and bool_query's
  // match_all fallback isn't needed. A weight of 0.5 makes a field count half.
  Json clause = multi_match(q.q, {"filename^3", "text^1", "source^0.5", "doc_type^0.5"});
  clause["multi_match"]["operator"] = "or";
  Json must = Json::array();
  must.push_back(std::move(clause));
  Json body = Json::object();
  // Clamps the page size to 1 through 50 and the offset to 0 or more: a limit of 200 becomes 50,
  // and an offset of -5 becomes 0.
  body["size"] = std::max<std::int64_t>(1, std::min<std::int64_t>(q.limit, 50));
  body["from"] = std::max<std::int64_t>(0, q.offset);
  Json b = Json::object();
  b["must"] = std::move(must);
  b["filter"] = std::move(filter);
  body["query"] = Json{{"bool", std::move(b)}};
  Json text = Json::object();
  // One fragment of about 180 characters per hit is enough for a preview line.
  text["fragment_size"] = 180;
  text["number_of_fragments"] = 1;
  Json hl = Json::object();
  hl["fields"] = Json{{"text", std::move(text)}};
  hl["pre_tags"] = Json::array({"<em>"});
  hl["post_tags"] = Json::array({"</em>"});
  body["highlight"] = std::move(hl);
  return body;
}

Json BidIndexService::more_like_this_body(const std::string& org_id, const std::string& like_text, const Json& limit) {
  Json mlt = Json::object();
  mlt["fields"] = Json::array({"title", "scope"});
  mlt["like"] = like_text;
  // The cluster's defaults skip terms that occur rarely in the text or the index. Lowering both to
  // 1 lets a short description or a small index still produce matches.
  mlt["min_term_freq"] = 1;
  mlt["min_doc_freq"] = 1;
  // Favours recent work: an end date of today scores 1, one 365 days away 0.5, and one two years
  // away 0.25.
  Json decay = Json::object();
  decay["origin"] = "now";
  decay["scale"] = "365d";
  decay["decay"] = 0.5;
  Json functions = Json::array();
  functions.push_back(Json{{"exp", Json{{"end_date", std::move(decay)}}}});
  Json should = Json::array();
  // As a "should" clause beside a "must", the date adds to the score without excluding old
  // entries.
  should.push_back(Json{{"function_score", Json{{"functions", std::move(functions)}}}});
  Json b = Json::object();
  b["must"] = Json{{"more_like_this", std::move(mlt)}};
  b["filter"] = tenant_filter(org_id);
  b["should"] = std::move(should);
  Json body = Json::object();
  body["size"] = limit;
  body["query"] = Json{{"bool", std::move(b)}};
  return body;
}

Json BidIndexService::aggregate_body(const std::string& org_id, const std::string& group_by,
                                     const std::string& date_range) {
  // Grouping is limited to these fields; any other value falls back to "agency", so caller text
  // doesn't become a field name in the query.
  static const char* fields[] = {"agency", "naics", "set_aside", "status", "type", "psc"};
  std::string field = "agency";
  for (const char* f : fields)
    if (group_by == f) field = f;
  // Unknown ranges mean 30 days. The "/d" rounds down to the start of the day, so the first day
  // counts in full.
  std::string gte = "now-30d/d";
  if (date_range == "7d") gte = "now-7d/d";
  else if (date_range == "90d") gte = "now-90d/d";
  else if (date_range == "1y") gte = "now-1y/d";
  Json filter = tenant_filter(org_id);
  filter.push_back(Json{{"range", Json{{"posted_date", Json{{"gte", gte}}}}}});
  Json terms = Json::object();
  terms["field"] = field;
  terms["size"] = 50;
  Json buckets = Json::object();
  buckets["terms"] = std::move(terms);
  buckets["aggs"] = Json{{"value_sum", Json{{"sum", Json{{"field", "estimated_value"}}}}}};
  Json aggs = Json::object();
  aggs["buckets"] = std::move(buckets);
  // Counts over the whole selection, so it can exceed the sum of the buckets when there are more
  // than 50 groups.
  aggs["total"] = Json{{"value_count", Json{{"field", "id"}}}};
  Json body = Json::object();
  // Only the aggregations are wanted, so no hits are returned.
  body["size"] = 0;
  body["query"] = Json{{"bool", Json{{"filter", std::move(filter)}}}};
  body["aggs"] = std::move(aggs);
  return body;
}

// Each wrapper has to pair the index with the builder written for its fields. Failures come back
// inside the SearchResult.
SearchResult BidIndexService::search_solicitations(const SolicitationQuery& q) const {
  return execute_search(INDEX_SOLICITATIONS, solicitations_body(q));
}
SearchResult BidIndexService::search_opportunities(const OpportunityQuery& q) const {
  return execute_search(INDEX_OPPORTUNITIES, opportunities_body(q));
}
SearchResult BidIndexService::search_proposals(const ProposalQuery& q) const {
  return execute_search(INDEX_PROPOSALS, proposals_body(q));
}
SearchResult BidIndexService::search_capabilities(const CapabilityQuery& q) const {
  return execute_search(INDEX_CAPABILITIES, capabilities_body(q));
}
SearchResult BidIndexService::search_prior_work(const PriorWorkQuery& q) const {
  return execute_search(INDEX_PRIOR_WORK, prior_work_body(q));
}
SearchResult BidIndexService::search_documents(const DocumentQuery& q) const {
  return execute_search(INDEX_DOCUMENTS, documents_body(q));
}
SearchResult BidIndexService::more_like_this_prior_work(const std::string& org_id, const std::string& like_text,
                                                        const Json& limit) const {
  return execute_search(INDEX_PRIOR_WORK, more_like_this_body(org_id, like_text, limit));
}

// Reads the reply itself instead of using execute_search, whose facets keep only key and count and
// would lose the value sum. On failure it returns the same keys with empty figures plus "error".
Json BidIndexService::aggregate_opportunities(const std::string& org_id, const std::string& group_by,
                                              const std::string& date_range) const {
  const Json body = aggregate_body(org_id, group_by, date_range);
  try {
    auto r = post(std::string("/") + INDEX_OPPORTUNITIES + "/_search", &body);
    check_status(r);
    Json reply = vt::json::loads(r.body);
    static const Json empty_map = Json::object(), empty_list = Json::array();
    const Json& aggs = member_or(reply, "aggregations", empty_map);
    // The doubled name is intended: the aggregation is itself called "buckets", and its reply
    // holds a list under that key.
    const Json& buckets = member_or(member_or(aggs, "buckets", empty_map), "buckets", empty_list);
    if (!buckets.is_array()) throw vt::TypeError("aggregation buckets is not a list");
    Json out_buckets = Json::array();
    for (const auto& b : buckets) {
      Json entry = Json::object();
      entry["key"] = b.at("key");
      entry["count"] = b.at("doc_count");
      // A group without a sum reports 0, so the entries share the same keys.
      Json sum = 0;
      if (auto vs = b.find("value_sum"); vs != b.end() && vs->is_object())
        if (auto v = vs->find("value"); v != vs->end()) sum = *v;
      entry["value_sum"] = std::move(sum);
      out_buckets.push_back(std::move(entry));
    }
    const Json& total = member_or(aggs, "total", empty_map);
    Json total_docs = 0;
    if (auto v = total.find("value"); v != total.end()) total_docs = *v;
    Json out = Json::object();
    out["buckets"] = std::move(out_buckets);
    out["total_docs"] = std::move(total_docs);
    out["date_range"] = date_range;
    return out;
  } catch (const std::exception& e) {
    std::string text = failure_text(e);
    logger().error("ES aggregate opportunities failed: %s", text);
    Json out = Json::object();
    out["buckets"] = Json::array();
    out["total_docs"] = 0;
    out["date_range"] = date_range;
    out["error"] = text;
    return out;
  }
}

// A failed write is logged and swallowed, so bookkeeping can't break the model call being
// recorded. The POST names no id, so the cluster assigns one and each call adds a document.
void BidIndexService::log_llm_call(const LlmCallEntry& e) const {
  // An absent value is written as null, which keeps the key in the entry.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json entry = Json::object();
  entry["timestamp"] = vt::clock::now_isoformat_utc();
  entry["level"] = "info";
  entry["event_type"] = "llm_call";
  entry["org_id"] = e.org_id;
  entry["user_id"] = opt(e.user_id);
  entry["model"] = e.model;
  entry["feature"] = e.feature;
  entry["session_id"] = opt(e.session_id);
  entry["prompt_tokens"] = e.prompt_tokens;
  entry["completion_tokens"] = e.completion_tokens;
  // Two integer counts are added as integers, so 120 and 30 give 150 and not 150.0. If either is a
  // float, the sum is a float.
  if (e.prompt_tokens.is_number_integer() && e.completion_tokens.is_number_integer())
    entry["total_tokens"] = e.prompt_tokens.get<std::int64_t>() + e.completion_tokens.get<std::int64_t>();
  else
    entry["total_tokens"] = e.prompt_tokens.get<double>() + e.completion_tokens.get<double>();
  entry["latency_ms"] = e.latency_ms;
  entry["cost_usd"] = e.cost_usd;
  try {
    auto r = post(std::string("/") + INDEX_LOGS + "/_doc", &entry);
    check_status(r);
  } catch (const std::exception& ex) {
    logger().warning("ES log_llm_call failed: %s", failure_text(ex));
  }
}

// Goes into the same index as the model calls, told apart by "event_type" and "level". A failed
// write produces a warning, so reporting one error doesn't raise another.
void BidIndexService::log_error(const ErrorEntry& e) const {
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json entry = Json::object();
  entry["timestamp"] = vt::clock::now_isoformat_utc();
  entry["level"] = "error";
  entry["event_type"] = "error";
  entry["org_id"] = e.org_id;
  entry["user_id"] = opt(e.user_id);
  entry["feature"] = e.feature;
  entry["error"] = e.error;
  entry["message"] = opt(e.message);
  try {
    auto r = post(std::string("/") + INDEX_LOGS + "/_doc", &entry);
    check_status(r);
  } catch (const std::exception& ex) {
    logger().warning("ES log_error failed: %s", failure_text(ex));
  }
}

}  // namespace vt::bidx
