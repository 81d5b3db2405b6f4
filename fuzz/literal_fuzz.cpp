// The reader of the host's literal notation, which reads what a model
// writes: any input parses or is refused, never crashes, and what parses is
// well formed (integers as digits of their base, maps as key-value pairs,
// nesting within the limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/ai/converse/text.hpp"

namespace {

using vt::converse::Literal;

void check(const Literal& v, int depth) {
  if (depth > vt::converse::kMaxLiteralDepth + 1) std::abort();
  switch (v.kind) {
    case Literal::Kind::Int: {
      std::string_view d = v.text;
      if (!d.empty() && d[0] == '-') d.remove_prefix(1);
      if (d.empty() || (d.size() > 1 && d[0] == '0')) std::abort();
      if (v.base != 2 && v.base != 8 && v.base != 10 && v.base != 16) std::abort();
      for (char c : d) {
        const int x = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                         : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : 99;
        if (x >= v.base) std::abort();
      }
      break;
    }
    case Literal::Kind::Dict:
      if (v.items.size() % 2 != 0) std::abort();
      break;
    default:
      break;
  }
  for (const Literal& item : v.items) check(item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = vt::converse::parse_literal(text)) check(*v, 0);
  (void)vt::converse::json_nesting_exceeds(text, vt::converse::kMaxLiteralDepth);
  return 0;
}
