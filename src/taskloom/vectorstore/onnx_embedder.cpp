/*
 * Turns texts into float vectors by running an ONNX model through ONNX Runtime, whose library is
 * loaded at run time with dlopen. open() resolves the file paths, loads the runtime, reads the
 * vocabulary, checks the model's shapes and shares a live embedder among callers that name the
 * same files. embed_batch() maps texts to token ids, gathers them into groups of limited size, and
 * run() pads a group, executes it and scales the rows to unit length. Stretches of runtime calls
 * are counted by RuntimeCall, so close_runtime_for_exit() can refuse new ones and wait for those
 * in progress.
 */
#include "taskloom/vectorstore/onnx_embedder.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "taskloom/vectorstore/ort_api.h"
#include "vt/digest.hpp"
#include "vt/env.hpp"
#include "vt/fileio.hpp"
#include "vt/pyrepr.hpp"
#include "vt/utf8.hpp"

#ifndef VT_EMBEDDER_DEFAULT_DIR
// Applies when the build defines no directory; being relative, it is looked up from the process's
// working directory.
#define VT_EMBEDDER_DEFAULT_DIR "third_party/embedder"
#endif

namespace vt::taskloom::embed {

namespace fs = std::filesystem;

namespace {

// Ids in one run at most ([batch, tokens]); the model's gather output is
// this many rows of `dimension` floats.
constexpr std::size_t kRunIds = 1 << 16;

std::string quoted(const fs::path& p) { return vt::py::repr_str(path_text(p)); }

// Consumes the status: the message belongs to it, so the text is copied before the release, and
// the caller must not use the status again.
std::string take_error(const VtOrtApi* api, OrtStatus* status) {
  const char* m = api->GetErrorMessage(status);
  std::string out = m ? m : "unknown error";
  api->ReleaseStatus(status);
  return out;
}

bool is_regular(const fs::path& p) {
  // With an error code, a missing or unreachable path answers false instead of throwing, so
  // callers can raise their own error.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// (size, mtime, inode) of a file, so a replaced file is loaded again.
std::string file_version(const fs::path& p) {
  struct stat st {};
  // A file that cannot be examined gets a fixed mark instead of an error; reading it later reports
  // the failure.
  if (::stat(p.c_str(), &st) != 0) return "?";
  return std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ino);
}

// Calls into the runtime in progress, and whether the process is exiting:
// the runtime's static objects are destroyed by exit() while a daemon
// thread may still be inside it.
struct RuntimeCalls {
  // Guards both inside and closed, so a call is either counted before closing or sees that the
  // runtime is closed.
  std::mutex mu;
  std::condition_variable idle;
  std::size_t inside = 0;
  bool closed = false;
};

RuntimeCalls& runtime_calls() {
  static auto* calls = new RuntimeCalls;  // never destroyed: threads may ask it during exit
  return *calls;
}

// Held for every stretch of calls into the runtime.
class RuntimeCall {
 public:
  // With or_throw false a refused call is reported through held() instead, which a destructor
  // needs because it must not throw. The mutex is held only while counting, so calls may nest and
  // run side by side.
  explicit RuntimeCall(bool or_throw = true) {
    auto& calls = runtime_calls();
    std::lock_guard lock(calls.mu);
    if (calls.closed) {
      if (or_throw) throw vt::RuntimeError("ONNX Runtime is closed: the process is exiting");
      return;
    }
    ++calls.inside;
    held_ = true;
  }
  ~RuntimeCall() {
    // A refused call was never counted, so it must not lower the count either.
    if (!held_) return;
    auto& calls = runtime_calls();
    std::lock_guard lock(calls.mu);
    if (--calls.inside == 0) calls.idle.notify_all();
  }
  bool held() const { return held_; }
  RuntimeCall(const RuntimeCall&) = delete;
  RuntimeCall& operator=(const RuntimeCall&) = delete;

 private:
  bool held_ = false;
};

}  // namespace

// Closing is permanent. If calls are still running when the wait ends, this returns anyway, so a
// long model run delays the exit by at most about the given time.
void close_runtime_for_exit(std::chrono::milliseconds wait) {
  auto& calls = runtime_calls();
  std::unique_lock lock(calls.mu);
  calls.closed = true;
  // The wait gives up the mutex, which lets running calls leave and lower the count.
  calls.idle.wait_for(lock, wait, [&] { return calls.inside == 0; });
}

// Owns the runtime handles of one model. api must be set before either handle, since the
// destructor releases them through it; a session only partly built is released the same way.
struct OnnxEmbedder::Session {
  const VtOrtApi* api = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  ~Session() {
    RuntimeCall call(false);
    if (!call.held()) return;  // exiting: the process takes it all
    if (memory) api->ReleaseMemoryInfo(memory);
    if (session) api->ReleaseSession(session);
  }
};

// Gives a path as valid text for messages, keeping well-formed UTF-8 as it is. A stray byte 0xFF
// becomes U+DCFF (0xDC00 + 0xFF), so no byte is lost.
std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    char32_t cp = 0;
    // Encoded surrogates are refused as well; otherwise they would look the same as the escapes
    // made below for stray bytes.
    if (vt::text::decode_utf8(bytes, i, cp) && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(bytes, start, i - start);
    } else {  // a byte that is not UTF-8: U+DC80..U+DCFF, as os.fsdecode gives it
      // Step on by exactly one byte, wherever the decoder left the index, so that the bytes after
      // it are tried afresh.
      i = start + 1;
      vt::text::append_utf8(out, 0xDC00 + static_cast<unsigned char>(bytes[start]));
    }
  }
  return out;
}

fs::path default_embedder_dir() {
  // A variable that is set but empty counts as unset.
  if (auto dir = vt::env::get("VT_EMBEDDER_DIR"); dir && !dir->empty()) return fs::path(*dir);
  return fs::path(VT_EMBEDDER_DEFAULT_DIR);
}

namespace {

struct LoadedRuntime {
  const VtOrtApi* api;
  OrtEnv* env;
  std::string version;
};

// One loaded runtime per library file, for the life of the process: the
// library is never unloaded (its threads and statics may outlive a session).
const LoadedRuntime& load_runtime(const fs::path& library) {
  static std::mutex mu;
  // Never destroyed, and map entries do not move, so the returned reference stays valid for the
  // rest of the process.
  static std::map<std::string, LoadedRuntime>* loaded = new std::map<std::string, LoadedRuntime>;
  if (!is_regular(library)) throw vt::FileNotFoundError("ONNX Runtime library not found: " + quoted(library));
  std::error_code ec;
  // The canonical path makes symbolic links to one library share one entry and one environment.
  const std::string key = fs::canonical(library, ec).string();
  // Held through the whole load, so two threads asking for the same library cannot both start it.
  // A failed load stores nothing, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto it = loaded->find(key); it != loaded->end()) return it->second;
  ::dlerror();
  // RTLD_NOW makes a missing symbol fail here rather than in the middle of a later call;
  // RTLD_LOCAL keeps the library's symbols from serving other libraries.
  void* handle = ::dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw vt::RuntimeError("ONNX Runtime library " + quoted(library) + " could not be loaded: " +
                           (why ? why : "unknown error"));
  }
  auto get_base = reinterpret_cast<VtOrtGetApiBaseFn>(::dlsym(handle, VT_ORT_GET_API_BASE_SYMBOL));
  if (!get_base) {
    ::dlclose(handle);
    throw vt::RuntimeError(quoted(library) + " is not an ONNX Runtime library (it has no " VT_ORT_GET_API_BASE_SYMBOL ")");
  }
  const VtOrtApiBase* base = get_base();
  const char* version = base && base->GetVersionString ? base->GetVersionString() : nullptr;
  // The runtime answers null when it is too old for the requested API version. The version text is
  // fetched first so the error can name it.
  const VtOrtApi* api = base ? base->GetApi(VT_ORT_API_VERSION) : nullptr;
  if (!api)
    throw vt::RuntimeError("ONNX Runtime " + std::string(version ? version : "?") + " at " + quoted(library) +
                           " does not offer C API version " + std::to_string(VT_ORT_API_VERSION) +
                           "; version 1." + std::to_string(VT_ORT_API_VERSION) + " or later is needed");
  // The first entries of the table, checked before anything relies on it.
  OrtStatus* probe = api->CreateStatus(VT_ORT_FAIL, "vt-probe");
  // The code and text put in must come back unchanged, which shows that these entries sit where
  // the declared table expects them.
  const bool table_ok = probe && api->GetErrorCode(probe) == VT_ORT_FAIL && api->GetErrorMessage(probe) &&
                        std::strcmp(api->GetErrorMessage(probe), "vt-probe") == 0;
  if (probe) api->ReleaseStatus(probe);
  if (!table_ok) throw vt::RuntimeError("ONNX Runtime at " + quoted(library) + " has an unexpected C API table");
  OrtEnv* env = nullptr;
  if (OrtStatus* st = api->CreateEnv(VT_ORT_LOGGING_ERROR, "veltrane", &env))
    throw vt::RuntimeError("ONNX Runtime at " + quoted(library) + " could not start: " + take_error(api, st));
  return loaded->emplace(key, LoadedRuntime{api, env, version ? version : ""}).first->second;
}

template <class T>
struct Releaser {
  const VtOrtApi* api;
  // Points to a member of the API table, because the release functions are entries found at run
  // time and not symbols known to the linker.
  void (*VtOrtApi::*release)(T*);
  void operator()(T* p) const {
    if (p) (api->*release)(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser<T>>;

}  // namespace

// Defined here, where Session is complete, so that its destructor can run.
OnnxEmbedder::~OnnxEmbedder() = default;

std::shared_ptr<const OnnxEmbedder> OnnxEmbedder::open(const OnnxSettings& settings) {
  const fs::path dir = default_embedder_dir();
  const fs::path library = settings.library.empty() ? dir / "libonnxruntime.so.1" : fs::path(settings.library);
  const fs::path model = settings.model.empty() ? dir / "glove-100d.onnx" : fs::path(settings.model);
  fs::path vocabulary = settings.vocabulary;
  // Without a setting the vocabulary sits beside the model: "glove-100d.onnx" leads to
  // "glove-100d.vocab".
  if (vocabulary.empty()) {
    vocabulary = model;
    vocabulary.replace_extension(".vocab");
  }
  // A NUL would cut the path short in the C calls, and it is the separator in the cache key below.
  for (const auto& p : {library.string(), model.string(), vocabulary.string()})
    if (p.find('\0') != std::string::npos) throw vt::ValueError("embedder paths must not contain NUL");

  // Covers loading and all model setup, so the exit waits for an open in progress.
  RuntimeCall call;
  const LoadedRuntime& rt = load_runtime(library);
  if (!is_regular(model)) throw vt::FileNotFoundError("ONNX model not found: " + quoted(model));
  if (!is_regular(vocabulary)) throw vt::FileNotFoundError("ONNX model vocabulary not found: " + quoted(vocabulary));

  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::weak_ptr<const OnnxEmbedder>>;
  std::error_code ec;
  // Replacing the model or vocabulary changes the key and gives a new embedder. The library has no
  // version here because, once loaded, it stays for the life of the process.
  const std::string key = fs::canonical(library, ec).string() + '\0' + fs::canonical(model, ec).string() + '\0' +
                          file_version(model) + '\0' + fs::canonical(vocabulary, ec).string() + '\0' +
                          file_version(vocabulary);
  // Kept until the return, so callers opening the same files at once build one embedder; those
  // opening other files wait too.
  std::lock_guard lock(mu);
  // The cache holds weak references and keeps no model in memory by itself; an expired entry is
  // overwritten at the end.
  if (auto it = cache->find(key); it != cache->end())
    if (auto live = it->second.lock()) return live;

  std::shared_ptr<OnnxEmbedder> e(new OnnxEmbedder());
  e->library_ = library;
  e->model_ = model;
  e->vocabulary_ = vocabulary;
  e->runtime_version_ = rt.version;
  const VtOrtApi* api = rt.api;

  // Vocabulary: line n is id n; an empty line leaves its id unused.
  const std::string vocab_text = vt::fileio::read_regular_file(vocabulary);
  std::int64_t id = 0;
  // Editors that save UTF-8 with a byte-order mark must not cost line 1 its word.
  std::size_t at = vocab_text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (at < vocab_text.size()) {
    std::size_t end = vocab_text.find('\n', at);
    if (end == std::string::npos) end = vocab_text.size();
    std::string word = vocab_text.substr(at, end - at);
    // Removed before the test for an empty word, so a blank line in a CRLF file is still blank.
    if (!word.empty() && word.back() == '\r') word.pop_back();
    // Counts blank lines too, and starts from 1: "the", a blank line and "cat" give the = 1 and
    // cat = 3. Id 0 is never given to a word, as run() pads with it.
    ++id;
    if (!word.empty()) e->vocab_.emplace(std::move(word), id);
    at = end + 1;
  }
  if (e->vocab_.empty()) throw vt::ValueError("ONNX model vocabulary " + quoted(vocabulary) + " has no words");

  // The session is built from these bytes rather than from the path, so the fingerprint below
  // describes exactly the model that was loaded.
  const std::string bytes = vt::fileio::read_regular_file(model);
  auto session = std::make_unique<Session>();
  session->api = api;
  {
    OrtSessionOptions* raw = nullptr;
    if (OrtStatus* st = api->CreateSessionOptions(&raw)) throw vt::RuntimeError("ONNX Runtime: " + take_error(api, st));
    Owned<OrtSessionOptions> options(raw, {api, &VtOrtApi::ReleaseSessionOptions});
    // One thread per run: callers embed side by side on their own threads.
    if (OrtStatus* st = api->SetIntraOpNumThreads(options.get(), 1)) throw vt::RuntimeError(take_error(api, st));
    if (OrtStatus* st = api->SetInterOpNumThreads(options.get(), 1)) throw vt::RuntimeError(take_error(api, st));
    if (OrtStatus* st = api->CreateSessionFromArray(rt.env, bytes.data(), bytes.size(), options.get(), &session->session))
      throw vt::ValueError("ONNX model " + quoted(model) + " could not be loaded: " + take_error(api, st));
  }
  const std::string shape_error = "ONNX model " + quoted(model) +
                                  " must take one int64 tensor of token ids [batch, tokens] and give one float "
                                  "tensor [batch, dimension]";
  std::size_t inputs = 0, outputs = 0;
  if (OrtStatus* st = api->SessionGetInputCount(session->session, &inputs)) throw vt::ValueError(take_error(api, st));
  if (OrtStatus* st = api->SessionGetOutputCount(session->session, &outputs)) throw vt::ValueError(take_error(api, st));
  if (inputs != 1 || outputs != 1) throw vt::ValueError(shape_error);
  // Fills in the element type and dimensions of the sole input or output. The tensor view belongs
  // to the type info and is not released separately.
  auto tensor_shape = [&](bool input, int& element, std::vector<std::int64_t>& dims) {
    OrtTypeInfo* raw = nullptr;
    OrtStatus* st = input ? api->SessionGetInputTypeInfo(session->session, 0, &raw)
                          : api->SessionGetOutputTypeInfo(session->session, 0, &raw);
    if (st) throw vt::ValueError(shape_error + ": " + take_error(api, st));
    Owned<OrtTypeInfo> info(raw, {api, &VtOrtApi::ReleaseTypeInfo});
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    if ((st = api->CastTypeInfoToTensorInfo(info.get(), &tensor))) throw vt::ValueError(shape_error + ": " + take_error(api, st));
    // The cast succeeds with a null result when the value is not a tensor, such as a sequence or
    // map.
    if (!tensor) throw vt::ValueError(shape_error);
    std::size_t rank = 0;
    if ((st = api->GetTensorElementType(tensor, &element))) throw vt::ValueError(take_error(api, st));
    if ((st = api->GetDimensionsCount(tensor, &rank))) throw vt::ValueError(take_error(api, st));
    dims.assign(rank, 0);
    if (rank && (st = api->GetDimensions(tensor, dims.data(), rank))) throw vt::ValueError(take_error(api, st));
  };
  int in_type = 0, out_type = 0;
  std::vector<std::int64_t> in_dims, out_dims;
  tensor_shape(true, in_type, in_dims);
  tensor_shape(false, out_type, out_dims);
  // The runtime reports a dynamic dimension as -1. The batch and token counts may be dynamic, but
  // the vector length must be fixed: an output of [-1, 100] passes, [-1, -1] does not.
  if (in_type != VT_ORT_ELEMENT_INT64 || in_dims.size() != 2 || out_type != VT_ORT_ELEMENT_FLOAT ||
      out_dims.size() != 2 || out_dims[1] <= 0)
    throw vt::ValueError(shape_error);
  // Every text costs a vector of this many floats before the model runs.
  if (static_cast<std::uint64_t>(out_dims[1]) > kOnnxMaxDimension)
    throw vt::ValueError("ONNX model " + quoted(model) + " gives " + std::to_string(out_dims[1]) +
                         "-dimensional vectors; at most " + std::to_string(kOnnxMaxDimension) + " are supported");
  e->dimension_ = static_cast<std::size_t>(out_dims[1]);

  OrtAllocator* allocator = nullptr;
  if (OrtStatus* st = api->GetAllocatorWithDefaultOptions(&allocator)) throw vt::RuntimeError(take_error(api, st));
  auto name_of = [&](bool input) {
    char* raw = nullptr;
    OrtStatus* st = input ? api->SessionGetInputName(session->session, 0, allocator, &raw)
                          : api->SessionGetOutputName(session->session, 0, allocator, &raw);
    if (st) throw vt::ValueError(take_error(api, st));
    std::string name = raw ? raw : "";
    // The name was allocated by the runtime, so its own allocator must free it once it is copied.
    if (raw) api->AllocatorFree(allocator, raw);
    return name;
  };
  e->input_name_ = name_of(true);
  e->output_name_ = name_of(false);
  if (OrtStatus* st = api->CreateCpuMemoryInfo(VT_ORT_ARENA_ALLOCATOR, VT_ORT_MEM_DEFAULT, &session->memory))
    throw vt::RuntimeError(take_error(api, st));

  // Depends on file contents and dimension, not on paths or the runtime version, so moving the
  // files keeps it. The first 16 hex digits carry 64 bits of the hash.
  e->fingerprint_ = vt::digest::sha256_hex("onnx\x1f" + vt::digest::sha256_hex(bytes) + "\x1f" +
                                           vt::digest::sha256_hex(vocab_text) + "\x1f" +
                                           std::to_string(e->dimension_))
                        .substr(0, 16);
  // Handed over only after every check has passed, so the cache never receives a half-built
  // embedder.
  e->session_ = std::move(session);
  (*cache)[key] = e;
  return e;
}

std::vector<std::int64_t> OnnxEmbedder::token_ids(std::string_view text) const {
  std::vector<std::int64_t> ids;
  // Unknown words are skipped and do not count towards the limit; the callback returns false once
  // kOnnxMaxTokens ids are gathered.
  scan_words(text, [&](std::string& word) {
    if (auto it = vocab_.find(word); it != vocab_.end()) ids.push_back(it->second);
    return ids.size() < kOnnxMaxTokens;
  });
  return ids;
}

// Runs texts from up to, but not including, to, and writes each vector to the same index in out,
// which must already have that many elements. The range must not be empty.
void OnnxEmbedder::run(const std::vector<std::vector<std::int64_t>>& ids, std::size_t from, std::size_t to,
                       std::vector<std::vector<float>>& out) const {
  RuntimeCall call;
  const VtOrtApi* api = session_->api;
  std::size_t width = 0;
  for (std::size_t i = from; i < to; ++i) width = std::max(width, ids[i].size());
  const std::size_t batch = to - from;
  // Rows are padded with 0 to the longest text: ids {5, 9} and {7} give width 2 and {5, 9, 7, 0}.
  std::vector<std::int64_t> flat(batch * width, 0);
  for (std::size_t i = from; i < to; ++i) std::copy(ids[i].begin(), ids[i].end(), flat.begin() + (i - from) * width);
  const std::int64_t shape[2] = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(width)};
  OrtValue* raw_in = nullptr;
  // The tensor uses the memory of flat without copying it, so flat must stay alive and unchanged
  // until the run is over.
  if (OrtStatus* st = api->CreateTensorWithDataAsOrtValue(session_->memory, flat.data(),
                                                          flat.size() * sizeof(std::int64_t), shape, 2,
                                                          VT_ORT_ELEMENT_INT64, &raw_in))
    throw vt::RuntimeError("ONNX Runtime: " + take_error(api, st));
  Owned<OrtValue> input(raw_in, {api, &VtOrtApi::ReleaseValue});
  const char* in_name = input_name_.c_str();
  const char* out_name = output_name_.c_str();
  const OrtValue* in_values[1] = {input.get()};
  OrtValue* raw_out = nullptr;
  // The output starts as null, which asks the runtime to allocate it; the caller then owns it.
  if (OrtStatus* st = api->Run(session_->session, nullptr, &in_name, in_values, 1, &out_name, 1, &raw_out))
    throw vt::RuntimeError("ONNX model " + quoted(model_) + " failed: " + take_error(api, st));
  Owned<OrtValue> output(raw_out, {api, &VtOrtApi::ReleaseValue});
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (OrtStatus* st = api->GetTensorTypeAndShape(output.get(), &raw_info)) throw vt::RuntimeError(take_error(api, st));
  Owned<OrtTensorTypeAndShapeInfo> info(raw_info, {api, &VtOrtApi::ReleaseTensorTypeAndShapeInfo});
  int element = 0;
  std::size_t rank = 0;
  std::int64_t dims[2] = {0, 0};
  if (OrtStatus* st = api->GetTensorElementType(info.get(), &element)) throw vt::RuntimeError(take_error(api, st));
  if (OrtStatus* st = api->GetDimensionsCount(info.get(), &rank)) throw vt::RuntimeError(take_error(api, st));
  if (rank == 2)
    if (OrtStatus* st = api->GetDimensions(info.get(), dims, 2)) throw vt::RuntimeError(take_error(api, st));
  // The declared batch size may be dynamic, so the real shape is checked here; the loop below
  // reads batch times dimension_ floats and relies on it.
  if (element != VT_ORT_ELEMENT_FLOAT || rank != 2 || dims[0] != shape[0] ||
      dims[1] != static_cast<std::int64_t>(dimension_))
    throw vt::RuntimeError("ONNX model " + quoted(model_) + " gave an output of an unexpected shape");
  void* data = nullptr;
  if (OrtStatus* st = api->GetTensorMutableData(output.get(), &data)) throw vt::RuntimeError(take_error(api, st));
  const float* values = static_cast<const float*>(data);
  for (std::size_t i = 0; i < batch; ++i) {
    const float* row = values + i * dimension_;
    double norm = 0;
    // Summed in double, because the square of a large float, such as 1e30, would overflow a float.
    // A NaN or infinity anywhere in the row carries into the sum, so one test covers the row.
    for (std::size_t j = 0; j < dimension_; ++j) norm += static_cast<double>(row[j]) * row[j];
    if (!std::isfinite(norm))
      throw vt::RuntimeError("ONNX model " + quoted(model_) + " gave a vector that is not finite");
    auto& v = out[from + i];
    // Copied out, since the row's memory goes away with the output tensor.
    v.assign(row, row + dimension_);
    // An all-zero row stays zero, which avoids dividing by zero. Otherwise {3, 4} has a sum of 25
    // and a scale of 0.2, giving {0.6, 0.8}.
    if (norm > 0) {
      const double scale = 1.0 / std::sqrt(norm);
      for (float& x : v) x = static_cast<float>(x * scale);
    }
  }
}

std::vector<std::vector<float>> OnnxEmbedder::embed_batch(const std::vector<std::string>& texts) const {
  std::vector<std::vector<float>> out(texts.size(), std::vector<float>(dimension_, 0.0f));
  // Texts go to the model a run at a time; those without a known word stay
  // zero and are not run. Between runs the host may interrupt (Ctrl-C).
  std::vector<std::vector<std::int64_t>> ids;
  // Maps a row of the group back to its text, as skipped texts make the two indexes differ.
  std::vector<std::size_t> where;
  std::size_t width = 0;
  auto flush = [&] {
    if (ids.empty()) return;
    std::vector<std::vector<float>> computed(ids.size());
    run(ids, 0, ids.size(), computed);
    for (std::size_t k = 0; k < where.size(); ++k) out[where[k]] = std::move(computed[k]);
    ids.clear();
    where.clear();
    width = 0;
  };
  for (std::size_t i = 0; i < texts.size(); ++i) {
    vt::poll_interrupt();
    auto t = token_ids(texts[i]);
    if (t.empty()) continue;
    // Measures the padded size, since one long text widens every row. With 600 texts of width 100
    // waiting, another of 100 ids fits (60,100), but one of 200 would need 120,200, above 65,536,
    // so the group runs first. An empty group accepts any text.
    if (!ids.empty() && std::max(width, t.size()) * (ids.size() + 1) > kRunIds) flush();
    width = std::max(width, t.size());
    ids.push_back(std::move(t));
    where.push_back(i);
  }
  // Runs the last group, which the limit has not yet forced out.
  flush();
  return out;
}

}  // namespace vt::taskloom::embed
