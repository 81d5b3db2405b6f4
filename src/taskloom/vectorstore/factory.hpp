// Built-in vector store providers by name. The host-facing factory
// (taskloom.vectorstore.factory.VectorStoreFactory) reads the configuration,
// tries the providers a host registered, and comes here for the rest.
//
//   "sqlite" (also "local", "embedded", or no name): SQLiteVectorStore at
//       <state_dir>/vectorstore/vectors.db
//   "milvus": MilvusVectorStore over the REST API at vector_store.milvus.
//
// vector_store.embedder picks how the embedded store embeds: "hashing" (the
// default) or "onnx", the local ONNX model of vector_store.onnx (the shipped
// one by default). Each embedder's vectors live in their own file, so a
// store never mixes two vector spaces: an ONNX store is
// <state_dir>/vectorstore/vectors-onnx-<fingerprint>.db.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "taskloom/vectorstore/provider.hpp"
#include "taskloom/vectorstore/milvus_vector_store.hpp"
#include "taskloom/vectorstore/onnx_embedder.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"

namespace vt::taskloom::vectorstore {

struct VectorStoreSettings {
  std::string provider;                  // "" for the default
  std::optional<std::string> state_dir;  // the configuration's paths.state_dir
  IndexOptions index;                    // vector_store.index and hnsw_* settings
  MilvusSettings milvus;                 // vector_store.milvus
  std::string embedder;                  // vector_store.embedder; "" for "hashing"
  embed::OnnxSettings onnx;              // vector_store.onnx
};

inline constexpr const char* kComponent = "VectorStoreFactory";

// A connected provider (verify_connectivity has passed). InitializationError
// for an unknown or unavailable provider, or one that cannot be opened.
std::shared_ptr<VectorStoreProvider> make_builtin_provider(const VectorStoreSettings& settings);

}  // namespace vt::taskloom::vectorstore
