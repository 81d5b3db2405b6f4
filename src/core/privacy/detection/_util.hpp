// Helpers shared by the detection lanes.
#pragma once

#include <string_view>

namespace vt::privacy::detection {

// Shannon entropy of the token's code points, in bits per character: the
// sum over distinct characters of -p*log2(p). The terms are added in order of
// first occurrence with Python's compensated float sum, so the result is the
// one the host's own formula gives, bit for bit. An empty token gives 0.0.
// Invalid UTF-8 raises vt::ValueError.
double shannon_entropy(std::string_view token);

}  // namespace vt::privacy::detection
