// Stands in for libFuzzer where clang is not installed: runs every file of
// the corpus directories given, then seeded random mutations of them.
//   <fuzzer> [-runs=N] [-seed=S] DIR...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The driver ignores the result, so a target reports a failure only by ending the process, as
// json_fuzz does with std::abort.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  long runs = 100000;
  unsigned seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("-runs=", 0) == 0) runs = std::atol(a.c_str() + 6);
    else if (a.rfind("-seed=", 0) == 0) seed = static_cast<unsigned>(std::atol(a.c_str() + 6));
    else if (a[0] == '-') continue;  // libFuzzer options this driver does not have
    else
      for (const auto& f : std::filesystem::recursive_directory_iterator(a))
        if (f.is_regular_file()) {
          std::ifstream in(f.path(), std::ios::binary);
          inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
  }
  // With no corpus, one empty input stands in, so the first pass still runs once and rng() %
  // inputs.size() below never divides by zero.
  if (inputs.empty()) inputs.emplace_back();
  for (const auto& s : inputs) LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  std::mt19937 rng(seed);
  const std::string tokens[] = {",", "[", "{", "\"", "'", "\\", "\n", "*a", "&a", "<<", ": ", "=", "\xc3\xa9", "0x", "9999999999999999999999", "\\W", "(?", "+", "]"};
  for (long r = 0; r < runs; ++r) {
    // Each run edits a fresh copy, so mutations never pile up from one run to the next.
    std::string s = inputs[rng() % inputs.size()];
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      // The offset may equal s.size(), which lets the inserts append; the erase case skips it
      // because nothing lies there to remove.
      const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, 1, static_cast<char>(rng())); break;
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 4); break;
        case 2: s.insert(at, tokens[rng() % std::size(tokens)]); break;
        // Repeats a slice of the input itself. substr cuts the length at the end, so with 5 bytes,
        // start 3 and length 10 it yields 2.
        default: if (!s.empty()) s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16)); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::printf("Done %ld runs (seed %u) over %zu corpus inputs\n", runs, seed, inputs.size());
  return 0;
}
