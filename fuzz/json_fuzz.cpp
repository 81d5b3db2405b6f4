// The JSON reader and writer: any input loads or raises DecodeError /
// RecursionError / ValueError; what loads is written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vt/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::json::Value v;
  try {
    v = vt::json::loads(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const vt::ValueError&) {
    return 0;
  } catch (const vt::RecursionError&) {
    return 0;
  }
  const std::string text = vt::json::dumps(v);
  if (vt::json::dumps(vt::json::loads(text)) != text) std::abort();
  vt::json::DumpOptions pretty;
  pretty.indent = 2;
  pretty.sort_keys = true;
  pretty.ensure_ascii = false;
  (void)vt::json::dumps(v, pretty);
  return 0;
}
