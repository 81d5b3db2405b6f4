/*
 * Gives the provider interface its fallbacks: no collection handle, an error for tenant
 * statistics, and a plain search built on the scored one.
 */
#include "taskloom/vectorstore/provider.hpp"

namespace vt::taskloom::vectorstore {

// Defined out of line so the vtable and type information are emitted in this one object file.
InitializationError::~InitializationError() = default;

VectorStoreProvider::~VectorStoreProvider() = default;

CollectionHandle::~CollectionHandle() = default;

std::shared_ptr<CollectionHandle> VectorStoreProvider::collection(const Tenant&) { return nullptr; }

vt::json::Value VectorStoreProvider::tenant_stats(const Tenant&) {
  throw vt::NotImplementedError(provider_name() + " has no statistics per tenant");
}

std::vector<Document> VectorStoreProvider::similarity_search(const std::string& query, int k,
                                                             const vt::json::Value& filter, const Tenant& org_id) {
  std::vector<Document> out;
  // The returned vector lives until the loop ends, so documents can be moved out; order is kept.
  for (auto& hit : similarity_search_with_score(query, k, filter, org_id)) out.push_back(std::move(hit.document));
  return out;
}

}  // namespace vt::taskloom::vectorstore
