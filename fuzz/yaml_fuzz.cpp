// The YAML safe loader (rules and pronunciation files): any input loads or raises ValueError, in
// bounded time and memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vt/safe_yaml.hpp"
#include "vt/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    vt::yaml::safe_load_yaml(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vt::ValueError&) {
  }
  return 0;
}
