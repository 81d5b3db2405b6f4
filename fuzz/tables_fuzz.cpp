// The PDF table finder fed raw geometry: every float the bytes spell, NaN and
// infinities included, as rules and character centres.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/ingest/page_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vt::ingest::detail::CharBox;
  using vt::ingest::detail::Segment;
  std::vector<Segment> h, v;
  std::vector<CharBox> chars;
  std::size_t i = 0;
  auto next = [&](float& f) {
    if (i + 4 > size) return false;
    std::memcpy(&f, data + i, 4);
    i += 4;
    return true;
  };
  while (i < size) {
    const std::uint8_t kind = data[i++];
    float a = 0, b = 0, c = 0;
    if (!next(a) || !next(b) || !next(c)) break;
    if (kind % 3 == 0) h.push_back({a, b, c});
    else if (kind % 3 == 1) v.push_back({a, b, c});
    else chars.push_back({a, b, static_cast<char32_t>('a' + kind % 26), static_cast<int>(kind % 7)});
    if (h.size() + v.size() + chars.size() > 4096) break;
  }
  (void)vt::ingest::detail::tables_from_geometry(std::move(h), std::move(v), chars);
  return 0;
}
