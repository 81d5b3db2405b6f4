// The regex translation: the first line is a pattern, the rest a subject.
// Any pattern compiles or raises ValueError; searching never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vt/errors.hpp"
#include "vt/re.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view pattern = in.substr(0, nl);
  const std::string_view subject = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  try {
    const vt::re::Pattern p(pattern);
    (void)p.finditer(subject);
    (void)p.sub("<\\g<0>>", subject);
  } catch (const vt::Error&) {
  }
  return 0;
}
