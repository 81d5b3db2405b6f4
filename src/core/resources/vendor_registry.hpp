// The authorisation and capability record of every inference provider, and
// the registry the compliance router filters against.
//
// A profile is immutable; a changed profile is a new record that replaces
// the old one under its name, keeping the name's position. The registry
// applies the three hard constraints (classification, residency, deployment
// target) by exact text and nothing else; ranking, budgets and the air-gap
// rule belong to the router.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt::resources {

inline constexpr std::string_view kVendorRegistryLogger = "core.resources.vendor_registry";

// An immutable set of texts, kept sorted for lookup and a stable display.
class TextSet {
 public:
  TextSet() = default;
  TextSet(std::initializer_list<std::string> items) : TextSet(std::vector<std::string>(items)) {}
  explicit TextSet(std::vector<std::string> items);

  // Sets are a handful of short entries: a scan beats a binary search, and
  // it runs for every profile of every decision, so it lives here inline.
  bool contains(std::string_view item) const {
    for (const auto& s : items_)
      if (same_text(s, item)) return true;
    return false;
  }
  // Byte equality of short texts without a library call.
  static bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (a[k] != b[k]) return false;
    return true;
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::vector<std::string>& items() const { return items_; }
  bool operator==(const TextSet&) const = default;

 private:
  std::vector<std::string> items_;
};

struct ProviderProfile {
  std::string name;
  std::string provider;
  TextSet classifications_cleared;
  TextSet residency_regions;
  TextSet deployment_targets;
  double unit_cost = 0.0;
  double measured_latency_ms = 0.0;

  bool clears(std::string_view classification) const { return classifications_cleared.contains(classification); }
  bool resident_in(std::string_view residency) const { return residency_regions.contains(residency); }
  // No target asked for: every profile serves.
  bool serves(const std::optional<std::string>& deployment_target) const {
    return !deployment_target || deployment_targets.contains(*deployment_target);
  }
  bool operator==(const ProviderProfile&) const = default;
};

using ProfilePtr = std::shared_ptr<const ProviderProfile>;

// Every operation is indivisible with respect to the others.
class VendorRegistry {
 public:
  VendorRegistry();
  ~VendorRegistry();
  VendorRegistry(const VendorRegistry&) = delete;
  VendorRegistry& operator=(const VendorRegistry&) = delete;

  // Stores under the profile's name; a known name is replaced in place.
  void register_profile(ProfilePtr profile);
  // vt::KeyError(name) when the name is not registered.
  ProfilePtr get(const std::string& name) const;
  std::vector<ProfilePtr> all() const;
  // Profiles that clear, reside and serve, in registration order.
  std::vector<ProfilePtr> eligible(std::string_view classification, std::string_view residency,
                                   const std::optional<std::string>& deployment_target = std::nullopt) const;
  // The eligible profile `better(candidate, best so far or null)` settles on,
  // scanning in registration order under the read lock (`better` must not
  // call back into the registry), without copying the list.
  template <class F>
  ProfilePtr pick_eligible(std::string_view classification, std::string_view residency,
                           const std::optional<std::string>& deployment_target, F&& better) const {
    std::shared_lock lock(mu_);
    const ProfilePtr* best = nullptr;
    for (const auto& p : order_)
      if (p->clears(classification) && p->resident_in(residency) && p->serves(deployment_target) &&
          better(*p, best ? best->get() : nullptr))
        best = &p;
    return best ? *best : nullptr;
  }
  // A copy with the given metrics (absent keeps the current value), stored in
  // the name's place and returned. vt::KeyError for an unknown name.
  ProfilePtr update_metrics(const std::string& name, std::optional<double> unit_cost = std::nullopt,
                            std::optional<double> measured_latency_ms = std::nullopt);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<ProfilePtr> order_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace vt::resources
