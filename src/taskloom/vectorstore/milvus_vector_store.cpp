/*
 * Stores and searches documents on a Milvus server through its REST API, with one collection per
 * tenant and one for global documents. A single MilvusClient, holding address and credentials, is
 * shared by the store and the collection handles it gives out. Adding documents or asking for a
 * handle goes through ensure(), which creates a missing collection; searches and deletes go
 * through exists() and treat a missing one as empty. Collection names known to exist are cached
 * under a mutex that is not held during requests. Vectors are computed locally by the hashing
 * embedder.
 */
#include "taskloom/vectorstore/milvus_vector_store.hpp"

#include <algorithm>

#include "core/ai/http_client.hpp"
#include "core/vectorstore/embedding_shelf.hpp"
#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::vectorstore {

namespace {

// The explicit length of 3 is needed: built from the bare literal, the string would end at its NUL
// and hold only CR and LF. The check matters because a line break in the token would start a new
// line in the Authorization header.
bool has_control(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Widening float to double is exact, so the JSON is written from precisely the values the embedder
// produced.
vt::json::Value vector_json(const embed::Embedding& v) {
  vt::json::Value out = vt::json::Value::array();
  for (float x : v) out.push_back(static_cast<double>(x));
  return out;
}

std::string text_array(const std::vector<std::string>& items) { return vt::vectorstore::milvus_text_list(items); }

// A filter value as Milvus reads it: text as its own literal, numbers and
// booleans as JSON writes them (the same spelling in Milvus's grammar).
std::string scalar_literal(const vt::json::Value& v) {
  return v.is_string() ? vt::vectorstore::milvus_text_literal(v.get<std::string>()) : vt::json::dumps(v);
}

}  // namespace

// One REST endpoint with its credentials; thread-safe (a request per call).
class MilvusClient {
 public:
  explicit MilvusClient(MilvusSettings s) : settings_(std::move(s)) {
    for (const auto* v : {&settings_.uri, &settings_.host, &settings_.token, &settings_.db_name})
      if (has_control(*v)) throw vt::ValueError("Milvus settings must not contain CR, LF or NUL");
    std::string uri = settings_.uri;
    if (uri.empty()) {
      if (settings_.host.empty() || settings_.port <= 0)
        throw vt::ValueError("Milvus needs vector_store.milvus.uri, or host and port");
      // Host "db1" and port 19530 give "db1:19530". With no scheme in the text, the default http
      // below applies.
      uri = settings_.host + ":" + std::to_string(settings_.port);
    }
    std::string scheme = "http";
    if (auto p = uri.find("://"); p != std::string::npos) {
      scheme = uri.substr(0, p);
      uri = uri.substr(p + 3);
    }
    if (scheme == "tcp" || scheme == "grpc") scheme = "http";
    if (scheme != "http" && scheme != "https") throw vt::ValueError("Milvus URI scheme must be http or https");
    // Drops any path, query or fragment, because call() appends its own path straight after the
    // authority.
    std::string authority = uri.substr(0, uri.find_first_of("/?#"));
    // Splits at the last '@', so a password that contains one stays whole. The credentials must
    // leave the authority because endpoint() is logged, shown in the Python repr and put into
    // error messages. A token that was configured explicitly takes precedence over them.
    if (auto at = authority.rfind('@'); at != std::string::npos) {
      if (settings_.token.empty()) settings_.token = authority.substr(0, at);
      authority = authority.substr(at + 1);
    }
    if (authority.empty()) throw vt::ValueError("Milvus URI has no host");
    endpoint_ = scheme + "://" + authority;
  }

  const std::string& endpoint() const { return endpoint_; }

  // POST /v2/vectordb/<path>; the "data" of a code-0 answer. Errors carry
  // the path and Milvus's message, never the token.
  vt::json::Value call(const std::string& path, vt::json::Value body) const {
    // The body is taken by value, so adding the database name does not alter the caller's object.
    body["dbName"] = settings_.db_name;
    vt::ai::HttpRequest req;
    req.method = "POST";
    req.url = endpoint_ + "/v2/vectordb/" + path;
    req.headers = {"Content-Type: application/json", "Accept: application/json"};
    if (!settings_.token.empty()) req.headers.push_back("Authorization: Bearer " + settings_.token);
    req.body = vt::json::dumps(body);
    req.timeout_s = settings_.timeout_s;
    vt::ai::HttpResponse res;
    try {
      res = vt::ai::send(req);
    } catch (const vt::TimeoutError&) {
      // Timeouts keep a type of their own so that callers can tell them from other transport
      // failures, which become OSError below.
      throw vt::TimeoutError("Milvus " + path + " timed out");
    } catch (const std::exception& e) {
      throw vt::OSError(scrub("Milvus " + path + " failed: " + e.what()));
    }
    if (res.status != 200)
      throw vt::OSError(scrub("Milvus " + path + " answered HTTP " + std::to_string(res.status)));
    vt::json::Value out;
    try {
      out = vt::json::loads(res.body);
    } catch (const std::exception&) {
      throw vt::OSError("Milvus " + path + " answered with a body that is not JSON");
    }
    auto code = out.find("code");
    // Milvus reports errors in the body even under HTTP 200, so the status alone proves nothing.
    // Only an integer code of 0 passes: {"code": 0, "data": []} returns the empty list, while a
    // missing code or a code of 100 throws with the message, if there is one.
    if (!out.is_object() || code == out.end() || !code->is_number_integer() || code->get<long long>() != 0) {
      std::string message = out.is_object() && out.contains("message") && out["message"].is_string()
                                ? out["message"].get<std::string>()
                                : std::string("no message");
      throw vt::RuntimeError(scrub("Milvus " + path + " failed: " + message));
    }
    auto data = out.find("data");
    // An answer without "data" becomes a null value, so callers check the type before they read
    // from it.
    return data == out.end() ? vt::json::Value() : *data;
  }

 private:
  std::string scrub(std::string text) const { return vt::ai::scrub(std::move(text), {settings_.token}); }

  MilvusSettings settings_;
  std::string endpoint_;
};

namespace {

// Binds a client to one collection name. It shares ownership of the client, so a handle given to a
// caller goes on working after the store itself has been destroyed.
class MilvusCollection final : public CollectionHandle {
 public:
  MilvusCollection(std::shared_ptr<MilvusClient> client, std::string name)
      : client_(std::move(client)), name_(std::move(name)) {}

  void load() override { client_->call("collections/load", {{"collectionName", name_}}); }

  vt::json::Value query(const std::string& expr, const std::vector<std::string>& output_fields) override {
    vt::json::Value fields = vt::json::Value::array();
    for (const auto& f : output_fields) fields.push_back(f);
    // At most 16384 rows come back; a filter that matches more is cut there.
    vt::json::Value data = client_->call(
        "entities/query", {{"collectionName", name_}, {"filter", expr}, {"outputFields", fields}, {"limit", 16384}});
    // An answer of another shape reads as no rows, so callers can use size() and empty() without a
    // check.
    return data.is_array() ? data : vt::json::Value::array();
  }

  void remove(const std::string& expr) override {
    client_->call("entities/delete", {{"collectionName", name_}, {"filter", expr}});
  }

  void flush() override { client_->call("collections/flush", {{"collectionName", name_}}); }

 private:
  std::shared_ptr<MilvusClient> client_;
  std::string name_;
};

}  // namespace

// Turns a flat object into equality tests on the metadata field, joined with "and": {"year": 2024,
// "draft": false} becomes two terms, one comparing with 2024 and one with false. Anything but an
// object gives an empty string, which the search takes as no filter.
std::string milvus_filter_expression(const vt::json::Value& filter) {
  if (!filter.is_object()) return {};
  std::string out;
  for (const auto& [key, value] : filter.items()) {
    // Null, lists and nested objects are refused rather than skipped, since dropping a condition
    // would quietly widen the result.
    if (!(value.is_string() || value.is_number() || value.is_boolean()))
      throw vt::ValueError("Milvus filter values must be text, numbers or booleans: " + vt::py::repr_str(key));
    if (!out.empty()) out += " and ";
    out += "metadata[" + vt::vectorstore::milvus_text_literal(key) + "] == " + scalar_literal(value);
  }
  return out;
}

// The client gets a copy of the settings, not a move, because prefix_ is read from the same object
// afterwards.
MilvusVectorStore::MilvusVectorStore(MilvusSettings settings)
    : client_(std::make_shared<MilvusClient>(settings)), prefix_(settings.collection_prefix) {
  // Milvus allows only letters, digits and underscores in collection names, and each name used
  // here begins with this prefix.
  if (prefix_.empty() || !std::all_of(prefix_.begin(), prefix_.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      }))
    throw vt::ValueError("Milvus collection prefix must be letters, digits and underscores");
}

MilvusVectorStore::~MilvusVectorStore() = default;

const std::string& MilvusVectorStore::endpoint() const { return client_->endpoint(); }

std::string MilvusVectorStore::collection_name(const Tenant& org_id) const {
  const std::string tenant = store::tenant_key(org_id);
  if (tenant.empty()) return prefix_ + "_global";
  // Hashing lets a tenant name hold characters that a collection name cannot. 32 hex digits keep
  // 128 bits of the digest and a fixed length: prefix "docs" gives 6 + 32 = 38 characters. The
  // "_t" keeps these names apart from "_global". Changing this scheme would leave existing
  // collections unreachable under their tenants.
  return prefix_ + "_t" + vt::digest::sha256_hex(tenant).substr(0, 32);
}

// Asks the server only about names not yet known. The lock is released before the request, so
// threads do not wait on each other's network calls; two may ask about the same name, which costs
// a request and nothing else.
bool MilvusVectorStore::exists(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (known_.count(name)) return true;
  }
  vt::json::Value data = client_->call("collections/has", {{"collectionName", name}});
  bool has = data.is_object() && data.value("has", false);
  // Only a positive answer is remembered, since a collection missing now may be created later, by
  // this process or by another.
  if (has) {
    std::lock_guard lock(mu_);
    known_.insert(name);
  }
  return has;
}

void MilvusVectorStore::ensure(const std::string& name) {
  if (exists(name)) return;
  // Milvus generates the integer primary key "id"; the caller's id lives in "doc_id", which the
  // server does not keep unique. That is why add_documents looks for existing ids itself. The
  // vector dimension must equal the length of what vector_json writes.
  vt::json::Value fields = vt::json::Value::array({
      {{"fieldName", "id"}, {"dataType", "Int64"}, {"isPrimary", true}},
      {{"fieldName", "vector"}, {"dataType", "FloatVector"}, {"elementTypeParams", {{"dim", std::to_string(embed::kDimension)}}}},
      {{"fieldName", "doc_id"}, {"dataType", "VarChar"}, {"elementTypeParams", {{"max_length", "1024"}}}},
      {{"fieldName", "page_content"}, {"dataType", "VarChar"}, {"elementTypeParams", {{"max_length", "65535"}}}},
      {{"fieldName", "metadata"}, {"dataType", "JSON"}},
  });
  // IP is the inner product. The embedder normalises its vectors, so this equals cosine
  // similarity; the search request has to name the same metric.
  vt::json::Value index = vt::json::Value::array({{{"fieldName", "vector"},
                                                    {"indexName", "vector"},
                                                    {"metricType", "IP"},
                                                    {"params", {{"index_type", "HNSW"}, {"M", 16}, {"efConstruction", 200}}}}});
  client_->call("collections/create",
                {{"collectionName", name},
                 {"schema", {{"autoId", true}, {"enableDynamicField", false}, {"fields", fields}}},
                 {"indexParams", index}});
  // Milvus can search or query a collection only once it is loaded into memory.
  client_->call("collections/load", {{"collectionName", name}});
  std::lock_guard lock(mu_);
  known_.insert(name);
}

std::vector<std::string> MilvusVectorStore::add_documents(const std::vector<Document>& documents,
                                                          const std::vector<OptionalId>& ids, const Tenant& org_id,
                                                          bool allow_update) {
  // Returns before ensure(), so adding nothing does not create a collection.
  if (documents.empty()) return {};
  const std::string name = collection_name(org_id);
  ensure(name);
  std::vector<std::string> keys;
  vt::json::Value rows = vt::json::Value::array();
  for (std::size_t i = 0; i < documents.size(); ++i) {
    const Document& d = documents[i];
    // The explicit id at this position wins, then the document's own id, then a fresh UUID. The id
    // list may be shorter than the documents: with ids "a" and two documents, the second falls
    // back to its own id or a UUID.
    keys.push_back(i < ids.size() && ids[i] ? *ids[i] : d.id ? *d.id : vt::digest::uuid4());
    rows.push_back({{"vector", vector_json(embed::embed(d.page_content))},
                    {"doc_id", keys.back()},
                    {"page_content", d.page_content},
                    {"metadata", d.metadata.is_object() ? d.metadata : vt::json::Value::object()}});
  }
  MilvusCollection col(client_, name);
  // Runs before the insert, so one id that already exists refuses the whole batch with nothing
  // written.
  if (!allow_update) {
    vt::json::Value found = col.query("doc_id in " + text_array(keys), {"doc_id"});
    if (!found.empty())
      throw vt::ValueError("Document id " + vt::py::repr_str(found[0].value("doc_id", std::string())) +
                           " already exists in this store; pass allow_update=True to replace it");
  }
  vt::json::Value data = client_->call("entities/insert", {{"collectionName", name}, {"data", rows}});
  std::vector<std::string> inserted;
  vt::json::Value new_keys = vt::json::Value::array();
  if (data.is_object() && data.contains("insertIds") && data["insertIds"].is_array())
    for (const auto& k : data["insertIds"]) {
      // Kept in the form Milvus sent, for use in the filter below, and as text for the caller. The
      // returned ids are thus the server's row keys, so a key 451 comes back as "451", which is
      // the form delete_documents accepts.
      new_keys.push_back(k);
      inserted.push_back(k.is_string() ? k.get<std::string>() : vt::json::dumps(k));
    }
  // Replacing: the new rows are in; now the older rows under the same ids go.
  if (allow_update) col.remove("doc_id in " + text_array(keys) + " and id not in " + vt::json::dumps(new_keys));
  return inserted;
}

std::vector<ScoredDocument> MilvusVectorStore::similarity_search_with_score(const std::string& query, int k,
                                                                            const vt::json::Value& filter,
                                                                            const Tenant& org_id) {
  if (k <= 0) return {};
  // Built before any request, so an unusable filter value fails the same way whether or not the
  // collections exist.
  const std::string expr = milvus_filter_expression(filter);
  const vt::json::Value vector = vector_json(embed::embed(query));
  std::vector<std::string> names{collection_name(org_id)};
  // A tenant also sees the global documents. For the global tenant the second name would equal the
  // first, and searching it twice would return each hit twice.
  if (!store::tenant_key(org_id).empty()) names.push_back(collection_name(std::nullopt));
  struct Hit {
    double score;
    std::size_t order;
    Document doc;
  };
  std::vector<Hit> hits;
  for (const auto& name : names) {
    // A tenant that has stored nothing has no collection; reading must not create one.
    if (!exists(name)) continue;
    // Each collection is asked for k hits, because all of the best k might lie in one of them: k =
    // 4 can bring in 8, cut to 4 after sorting. Milvus needs ef to be at least the limit, so it is
    // 64 for k = 4 and 100 for k = 100.
    vt::json::Value body = {{"collectionName", name},
                            {"data", vt::json::Value::array({vector})},
                            {"annsField", "vector"},
                            {"limit", k},
                            {"outputFields", vt::json::Value::array({"doc_id", "page_content", "metadata"})},
                            {"searchParams", {{"metricType", "IP"}, {"params", {{"ef", std::max(64, k)}}}}}};
    if (!expr.empty()) body["filter"] = expr;
    vt::json::Value data = client_->call("entities/search", body);
    if (!data.is_array()) continue;
    for (const auto& row : data) {
      if (!row.is_object()) continue;
      Document d;
      d.page_content = row.value("page_content", std::string());
      d.metadata = row.contains("metadata") && row["metadata"].is_object() ? row["metadata"] : vt::json::Value::object();
      if (row.contains("doc_id") && row["doc_id"].is_string()) d.id = row["doc_id"].get<std::string>();
      // For the IP metric this field holds the similarity itself, so larger is closer. A hit
      // without a number counts as 0.
      double score = row.contains("distance") && row["distance"].is_number() ? row["distance"].get<double>() : 0.0;
      hits.push_back(Hit{score, hits.size(), std::move(d)});
    }
  }
  // The sort is stable, so hits with equal scores keep their arrival order and the tenant's own
  // documents come before global ones.
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  std::vector<ScoredDocument> out;
  for (auto& h : hits) {
    if (out.size() == static_cast<std::size_t>(k)) break;
    out.push_back(ScoredDocument{std::move(h.doc), h.score});
  }
  return out;
}

std::size_t MilvusVectorStore::delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) {
  vt::json::Value keys = vt::json::Value::array();
  // Ids here are Milvus row keys, as add_documents returns them. Text that is not purely digits
  // cannot be such a key and is skipped, which keeps it out of the integer list in the filter.
  for (const auto& id : ids)
    if (all_digits(id)) keys.push_back(std::stoll(id));
  const std::string name = collection_name(org_id);
  if (keys.empty() || !exists(name)) return 0;
  MilvusCollection col(client_, name);
  const std::string expr = "id in " + vt::json::dumps(keys);
  // The rows are counted by a query before the delete, as remove() returns nothing. Keys that
  // match no row do not count, and with no match the delete request is saved.
  std::size_t found = col.query(expr, {"id"}).size();
  if (found) col.remove(expr);
  return found;
}

// Listing collections needs a reachable server, accepted credentials and a valid answer, but no
// existing collection, so it also passes on an empty database. The tenant plays no part.
void MilvusVectorStore::verify_connectivity(const Tenant&) { client_->call("collections/list", vt::json::Value::object()); }

vt::json::Value MilvusVectorStore::stats() {
  vt::json::Value names = client_->call("collections/list", vt::json::Value::object());
  vt::json::Value ours = vt::json::Value::array();
  long long total = 0;
  if (names.is_array())
    for (const auto& n : names) {
      // Keeps only names that start with the prefix and its underscore, as the database may hold
      // other collections: with prefix "docs", "docs_global" counts and "docs2_global" does not.
      if (!n.is_string() || n.get<std::string>().rfind(prefix_ + "_", 0) != 0) continue;
      ours.push_back(n);
      // One request per collection, so the cost grows with the number of tenants. An answer
      // without an integer rowCount adds nothing to the total.
      vt::json::Value s = client_->call("collections/get_stats", {{"collectionName", n}});
      if (s.is_object() && s.contains("rowCount") && s["rowCount"].is_number_integer()) total += s["rowCount"].get<long long>();
    }
  return {{"provider", "milvus"}, {"endpoint", endpoint()}, {"collections", ours}, {"total_entities", total}};
}

vt::json::Value MilvusVectorStore::tenant_stats(const Tenant& org_id) {
  const std::string name = collection_name(org_id);
  vt::json::Value collections = vt::json::Value::array();
  long long total = 0;
  // A tenant without a collection gets an empty list and a total of 0 rather than an error. Global
  // documents are not included for a named tenant, although its searches return them.
  if (exists(name)) {
    collections.push_back(name);
    vt::json::Value s = client_->call("collections/get_stats", {{"collectionName", name}});
    if (s.is_object() && s.contains("rowCount") && s["rowCount"].is_number_integer()) total = s["rowCount"].get<long long>();
  }
  return {{"provider", "milvus"}, {"endpoint", endpoint()}, {"collections", collections}, {"total_entities", total}};
}

std::shared_ptr<CollectionHandle> MilvusVectorStore::collection(const Tenant& org_id) {
  const std::string name = collection_name(org_id);
  // Creates the collection if needed, so the handle can be used at once, even for a tenant that
  // has stored nothing yet.
  ensure(name);
  return std::make_shared<MilvusCollection>(client_, name);
}

}  // namespace vt::taskloom::vectorstore
