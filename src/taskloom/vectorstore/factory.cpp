/*
 * Turns a settings struct into a vector store provider that has already answered a connectivity
 * check. The Milvus branch builds its store and probes the server; the other accepted names lead
 * to the embedded SQLite store. There the embedder is settled first, because it decides which file
 * is opened. Failures caught along the way leave as InitializationError, with the causing text
 * kept beside the message.
 */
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
    // MilvusVectorStore embeds texts with the hashing embedder itself, so an onnx setting would
    // have no effect there; it is refused rather than ignored.
    if (settings.embedder == "onnx")
      throw InitializationError(kComponent, "The onnx embedder is available for the embedded vector store only");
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
  // A copy, because the settings are const and the opened embedder has to travel inside the index
  // options.
  IndexOptions index = settings.index;
  if (settings.embedder == "onnx") {
    try {
      index.embedder = embed::OnnxEmbedder::open(settings.onnx);
    } catch (const std::exception& e) {
      throw InitializationError(kComponent, std::string("ONNX embedder could not be loaded: ") + e.what(), e.what());
    }
    // Only larger vectors are refused: with kDimension at 384, a model giving 512 stops here,
    // while one giving 384 or fewer goes on.
    if (index.embedder->dimension() > embed::kDimension)
      throw InitializationError(kComponent, "ONNX embedder gives " + std::to_string(index.embedder->dimension()) +
                                                "-dimensional vectors; the embedded store holds at most " +
                                                std::to_string(embed::kDimension));
  } else if (!(settings.embedder.empty() || settings.embedder == "hashing")) {
    throw InitializationError(kComponent, "Unknown vector store embedder " + vt::py::repr_str(settings.embedder));
  }
  std::shared_ptr<SQLiteVectorStore> provider;
  try {
    auto path = SQLiteVectorStore::default_path(store::resolve_state_dir(settings.state_dir));
    // Swaps only the last path component, so the file stays in the default directory; this must
    // happen before the store opens the path.
    if (index.embedder) path.replace_filename("vectors-onnx-" + index.embedder->fingerprint() + ".db");
    provider = std::make_shared<SQLiteVectorStore>(path, index);
    provider->verify_connectivity(std::nullopt);
  } catch (const InitializationError&) {
    // Comes first so that an error already of the right type keeps its text instead of gaining a
    // prefix from a later handler.
    throw;
  } catch (const vt::ValueError& e) {
    throw InitializationError(kComponent, e.what(), e.what());
  } catch (const std::exception& e) {
    throw InitializationError(kComponent, std::string("Embedded vector store could not be opened: ") + e.what(),
                              e.what());
  }
  vt::log::Logger(kLogger).info(
      "VectorStoreFactory.get_provider provider=sqlite path=%s index=%s embedder=%s search=%s",
      provider->path().string(), settings.index.kind, index.embedder ? std::string("onnx") : std::string("hashing"),
      provider->search_mode());
  return provider;
}

}  // namespace vt::taskloom::vectorstore
