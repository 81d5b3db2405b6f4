// The framework's vector store: the provider interface every back end
// implements, the initialisation error, and the settings a factory needs.
//
// Tenancy: every tenant-bound call names its tenant (`org_id`). A document
// written with no tenant (nullopt or "") is global: every tenant's search
// sees it. A tenant's search sees its own documents and the global ones,
// never another tenant's. Ids are unique within one tenant.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "taskloom/schema.hpp"
#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::taskloom::vectorstore {

using Tenant = std::optional<std::string>;
using OptionalId = std::optional<std::string>;

// A provider that could not be built or reached. what() is the message.
class VT_API InitializationError : public vt::RuntimeError {
 public:
  InitializationError(std::string component, const std::string& message, std::string cause = {})
      : vt::RuntimeError(message), component_(std::move(component)), cause_(std::move(cause)) {}
  ~InitializationError() override;
  const std::string& component() const { return component_; }
  // Text of the causing error; empty when there was none.
  const std::string& cause() const { return cause_; }

 private:
  std::string component_;
  std::string cause_;
};

struct ScoredDocument {
  Document document;
  double score = 0.0;  // higher is closer
};

// The handle of an underlying Milvus collection, as get_store hands it out
// (its `col`): filter expressions in Milvus's language, rows as JSON objects.
class VT_API CollectionHandle {
 public:
  virtual ~CollectionHandle();
  virtual void load() = 0;
  virtual vt::json::Value query(const std::string& expr, const std::vector<std::string>& output_fields) = 0;
  virtual void remove(const std::string& expr) = 0;  // the collection's delete
  virtual void flush() = 0;
};

class VT_API VectorStoreProvider {
 public:
  virtual ~VectorStoreProvider();

  // Short name of the back end ("sqlite", ...).
  virtual std::string provider_name() const = 0;

  // Stores each document under ids[i] when that is present, else under its
  // own id, else under a new random id; returns the ids used. An id the
  // tenant already holds is replaced only with allow_update.
  virtual std::vector<std::string> add_documents(const std::vector<Document>& documents,
                                                 const std::vector<OptionalId>& ids, const Tenant& org_id,
                                                 bool allow_update) = 0;

  // The k closest documents whose metadata holds every entry of `filter`
  // (a JSON object), best first.
  virtual std::vector<ScoredDocument> similarity_search_with_score(const std::string& query, int k,
                                                                   const vt::json::Value& filter,
                                                                   const Tenant& org_id) = 0;
  virtual std::vector<Document> similarity_search(const std::string& query, int k, const vt::json::Value& filter,
                                                  const Tenant& org_id);

  // Deletes the tenant's documents with these ids; returns how many existed.
  virtual std::size_t delete_documents(const std::vector<std::string>& ids, const Tenant& org_id) = 0;

  // Returns when the tenant's store can be read; throws otherwise.
  virtual void verify_connectivity(const Tenant& org_id) = 0;

  // {"collections": [...], "total_entities": n, ...}.
  virtual vt::json::Value stats() = 0;
  // The same, counting only what one tenant holds (no tenant: the global
  // rows), so one tenant's view never shows another's volume.
  virtual vt::json::Value tenant_stats(const Tenant& org_id);

  // The tenant's underlying collection; null for stores without one.
  virtual std::shared_ptr<CollectionHandle> collection(const Tenant& org_id);

  // The Python object this provider stands for, when it wraps one (the
  // binding layer knows what it is). Null for native providers.
  virtual void* host_handle() const { return nullptr; }
};

}  // namespace vt::taskloom::vectorstore
