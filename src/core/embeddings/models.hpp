// The least embedding layer the secure-deployment modules stand on: the
// runtime and quantization vocabularies of an embedding specification, its
// vector-space fingerprint, and the one local runtime this platform ships
// (feature hashing, which carries no meaning and no secure profile accepts).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt/enum_table.hpp"

namespace vt::embeddings {

enum class Runtime { OpenAI, SentenceTransformers, Onnx, LlamaCpp, Hashing };
inline constexpr EnumEntry<Runtime> kRuntimeEntries[] = {
    {Runtime::OpenAI, "OPENAI", "openai"},
    {Runtime::SentenceTransformers, "SENTENCE_TRANSFORMERS", "sentence_transformers"},
    {Runtime::Onnx, "ONNX", "onnx"},
    {Runtime::LlamaCpp, "LLAMA_CPP", "llama_cpp"},
    {Runtime::Hashing, "HASHING", "hashing"},
};
inline constexpr EnumTable<Runtime> kRuntimeTable{"Runtime", kRuntimeEntries};
constexpr const EnumTable<Runtime>& enum_table(Runtime) { return kRuntimeTable; }

enum class Quantization { Fp32, Fp16, Int8, Q4 };
inline constexpr EnumEntry<Quantization> kQuantizationEntries[] = {
    {Quantization::Fp32, "FP32", "fp32"},
    {Quantization::Fp16, "FP16", "fp16"},
    {Quantization::Int8, "INT8", "int8"},
    {Quantization::Q4, "Q4", "q4"},
};
inline constexpr EnumTable<Quantization> kQuantizationTable{"Quantization", kQuantizationEntries};
constexpr const EnumTable<Quantization>& enum_table(Quantization) { return kQuantizationTable; }

// 16 hex digits of SHA-256 over what decides the vector space.
std::string vector_space_fingerprint(std::string_view provider, std::string_view model, std::string_view runtime,
                                     long long dimension, std::string_view quantization);

// The hashing runtime's embedding, cut or zero-padded to `dimension`
// (its own dimension when 0) and L2-normalised again after a cut.
std::vector<float> hashing_embed(std::string_view text, std::size_t dimension);

inline constexpr std::string_view kRuntimeNotInstalled = "runtime not installed";

}  // namespace vt::embeddings
