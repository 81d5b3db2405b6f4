// The TOML reader: any input parses, or raises ConfigurationError, the
// undecodable-file error or ValueError (an integer too long for Python).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/config/toml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto table = vt::config::parse_toml(std::string(reinterpret_cast<const char*>(data), size), "fuzz.toml");
    (void)vt::config::to_json(table);
  } catch (const vt::config::ConfigurationError&) {
  } catch (const vt::ValueError&) {
  }
  return 0;
}
