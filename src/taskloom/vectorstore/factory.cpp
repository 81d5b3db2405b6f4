#include "taskloom/vectorstore/factory.hpp"

#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"

namespace vt::taskloom::vectorstore {

namespace {
const char* const kLogger = "taskloom.vectorstore.factory";
}

std::shared_ptr<VectorStoreProvider> make_builtin_provider(const VectorStoreSettings& settings) {
  const std::string& name = settings.provider;
  if (name == "milvus") {
    std::shared_ptr<MilvusVectorStore> milvus;
    try {
      milvus = std::make_shared<MilvusVectorStore>(settings.milvus);
    } catch (const std::exception& e) {
      throw InitializationError(kComponent, std::string("Milvus vector store settings are invalid: ") + e.what(),
                                e.what());
    }
    try {
      milvus->verify_connectivity(std::nullopt);
    } catch (const std::exception& e) {
      throw InitializationError(kComponent, "Milvus vector store at " + milvus->endpoint() +
                                                " is not reachable: " + e.what(), e.what());
    }
    vt::log::Logger(kLogger).info("VectorStoreFactory.get_provider provider=milvus endpoint=%s", milvus->endpoint());
    return milvus;
  }
  if (!(name.empty() || name == "sqlite" || name == "local" || name == "embedded"))
    throw InitializationError(kComponent, "Unknown vector store provider " + vt::py::repr_str(name));
  std::shared_ptr<SQLiteVectorStore> provider;
  try {
    auto path = SQLiteVectorStore::default_path(store::resolve_state_dir(settings.state_dir));
    provider = std::make_shared<SQLiteVectorStore>(path, settings.index);
    provider->verify_connectivity(std::nullopt);
  } catch (const InitializationError&) {
    throw;
  } catch (const vt::ValueError& e) {
    throw InitializationError(kComponent, e.what(), e.what());
  } catch (const std::exception& e) {
    throw InitializationError(kComponent, std::string("Embedded vector store could not be opened: ") + e.what(),
                              e.what());
  }
  vt::log::Logger(kLogger).info("VectorStoreFactory.get_provider provider=sqlite path=%s index=%s",
                                provider->path().string(), settings.index.kind);
  return provider;
}

}  // namespace vt::taskloom::vectorstore
