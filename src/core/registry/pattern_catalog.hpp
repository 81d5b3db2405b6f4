// Semantic-version ordering of template versions. A version's key is its
// "."-separated parts read as Python's int() reads them; a version with any
// unreadable part keys as (0,).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::registry {

// One integer of a key: small values exactly, larger ones by sign and digits.
struct SemverPart {
  std::int64_t small = 0;
  bool big = false;
  int sign = 1;
  std::string digits;  // ASCII decimal, no leading zeros (big only)
};
using SemverKey = std::vector<SemverPart>;

SemverKey semver_key(std::string_view version);
// <0, 0, >0 as Python compares the two key lists.
int compare_semver(const SemverKey& a, const SemverKey& b);

// The versions of one template in first-registration order, with their keys.
class VersionOrder {
 public:
  // Appends a version string the caller has not added before.
  void add(const std::string& version);
  // Stable ascending order by key.
  std::vector<std::string> sorted() const;
  bool empty() const { return versions_.empty(); }

 private:
  std::vector<std::string> versions_;
  std::vector<SemverKey> keys_;
};

}  // namespace vt::registry
