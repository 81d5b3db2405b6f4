// The local ONNX embedder: a model run by ONNX Runtime, loaded with dlopen
// when first asked for, so neither the build nor a deployment without the
// runtime needs the library.
//
// The model takes one int64 tensor of token ids, [batch, tokens] (0 pads),
// and gives one float tensor, [batch, dimension]; the dimension is read from
// the model. Token ids come from the vocabulary file beside it: the word on
// line n (from 1) has id n. Texts are split into lower-cased words as the
// hashing embedder splits them; words outside the vocabulary are dropped.
//
// The shipped embedder (scripts/fetch_embedder) lives in one directory:
// $VT_EMBEDDER_DIR when set, else the checkout's third_party/embedder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "taskloom/vectorstore/embedder.hpp"
#include "vt/errors.hpp"

namespace vt::taskloom::embed {

struct OnnxSettings {
  std::string library;     // "" : <embedder dir>/libonnxruntime.so.1
  std::string model;       // "" : <embedder dir>/glove-100d.onnx
  std::string vocabulary;  // "" : the model's path with ".vocab" in place of ".onnx"
};

// A path as the str os.fsdecode gives for it, in UTF-8 with lone surrogates
// in their three-byte form: bytes that are not UTF-8 become U+DC80..U+DCFF.
std::string path_text(const std::filesystem::path& path);

// Where the shipped embedder lives.
std::filesystem::path default_embedder_dir();

// Longest run of known words a text is embedded from; the rest is not read.
inline constexpr std::size_t kOnnxMaxTokens = 8192;
// Widest vector a model may give.
inline constexpr std::size_t kOnnxMaxDimension = 65536;

// For the host's exit (the bindings call it from Python's atexit): refuses
// new calls into the runtime (vt::RuntimeError) and waits up to `wait` for
// those in progress, so the runtime's own exit handlers never run under a
// thread inside it. Sessions released afterwards are left to the exit.
void close_runtime_for_exit(std::chrono::milliseconds wait);

class OnnxEmbedder final : public TextEmbedder {
 public:
  // A loaded embedder; one per (library, model, vocabulary) and file
  // version, shared. vt::FileNotFoundError when a file is missing,
  // vt::ValueError when the model or vocabulary cannot be used,
  // vt::RuntimeError when the library cannot be loaded.
  static std::shared_ptr<const OnnxEmbedder> open(const OnnxSettings& settings);

  ~OnnxEmbedder() override;
  OnnxEmbedder(const OnnxEmbedder&) = delete;
  OnnxEmbedder& operator=(const OnnxEmbedder&) = delete;

  std::string_view runtime() const override { return "onnx"; }
  std::size_t dimension() const override { return dimension_; }
  const std::string& fingerprint() const override { return fingerprint_; }
  std::vector<std::vector<float>> embed_batch(const std::vector<std::string>& texts) const override;

  const std::filesystem::path& library_path() const { return library_; }
  const std::filesystem::path& model_path() const { return model_; }
  const std::filesystem::path& vocabulary_path() const { return vocabulary_; }
  std::size_t vocabulary_size() const { return vocab_.size(); }
  // The runtime's own version ("1.31.1").
  const std::string& runtime_version() const { return runtime_version_; }
  // Token ids of a text (unknown words dropped, at most kOnnxMaxTokens).
  std::vector<std::int64_t> token_ids(std::string_view text) const;

 private:
  OnnxEmbedder() = default;
  void run(const std::vector<std::vector<std::int64_t>>& ids, std::size_t from, std::size_t to,
           std::vector<std::vector<float>>& out) const;

  struct Session;
  std::unique_ptr<Session> session_;
  std::filesystem::path library_, model_, vocabulary_;
  std::unordered_map<std::string, std::int64_t> vocab_;
  std::size_t dimension_ = 0;
  std::string fingerprint_, runtime_version_, input_name_, output_name_;
};

}  // namespace vt::taskloom::embed
