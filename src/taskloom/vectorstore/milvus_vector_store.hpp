// A Milvus server as the framework's vector store, over its REST API (v2)
// with libcurl. Each tenant has its own collection (the global rows one of
// their own), so a tenant's reads, filters and deletes cannot reach another
// tenant's rows. Rows: an automatic Int64 primary key "id", the vector, the
// document id "doc_id", the page content and a JSON "metadata" field.
//
// Credentials: a token setting, or user:password in the URI; they travel as
// a bearer header only and never appear in an error text.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "taskloom/vectorstore/provider.hpp"

namespace vt::taskloom::vectorstore {

struct MilvusSettings {
  std::string uri;   // "http://host:19530", "host:19530", or empty to use host/port
  std::string host;
  std::int64_t port = 0;
  std::string token;  // "user:password" or an API key; secret
  std::string db_name = "default";
  std::string collection_prefix = "vt_vectors";
  double timeout_s = 10.0;
};

class MilvusClient;

class VT_API MilvusVectorStore : public VectorStoreProvider {
 public:
  // Checks the settings; does not connect (verify_connectivity does).
  explicit MilvusVectorStore(MilvusSettings settings);
  ~MilvusVectorStore() override;

  std::string provider_name() const override { return "milvus"; }
  std::vector<std::string> add_documents(const std::vector<Document>& documents, const std::vector<OptionalId>& ids,
                                         const Tenant& org_id, bool allow_update) override;
  std::vector<ScoredDocument> similarity_search_with_score(const std::string& query, int k,
                                                           const vt::json::Value& filter,
                                                           const Tenant& org_id) override;
  // Deletes by primary key: ids that are not decimal integers match nothing.
  std::size_t delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) override;
  void verify_connectivity(const Tenant& org_id) override;
  vt::json::Value stats() override;
  vt::json::Value tenant_stats(const Tenant& org_id) override;
  std::shared_ptr<CollectionHandle> collection(const Tenant& org_id) override;

  // The endpoint without credentials, for messages.
  const std::string& endpoint() const;
  // The collection that holds a tenant's rows.
  std::string collection_name(const Tenant& org_id) const;

 private:
  bool exists(const std::string& name);
  void ensure(const std::string& name);

  std::shared_ptr<MilvusClient> client_;
  std::string prefix_;
  std::mutex mu_;
  std::set<std::string> known_;  // collections seen to exist
};

// `metadata["k"] == v and ...` for a filter map of scalars (strings as Milvus
// strings, so their escapes are Milvus's). vt::ValueError for other values.
std::string milvus_filter_expression(const vt::json::Value& filter);

}  // namespace vt::taskloom::vectorstore
