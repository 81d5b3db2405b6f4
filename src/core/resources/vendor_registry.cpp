/*
 * Stores provider profiles in a vector, in registration order, with a map from each name to its
 * position there; one shared mutex guards both. Readers take the lock shared and copy pointers
 * out, so what a caller received stays valid and unchanged after a later replacement. Writers take
 * the lock exclusively and swap the pointer in a slot. No operation removes an entry, which is
 * what keeps the positions in the map correct.
 */
#include "core/resources/vendor_registry.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace vt::resources {

namespace {
// Allocated once and never deleted, so logging still works while other static objects are being
// destroyed at exit.
const vt::log::Logger& logger() {
  static const auto* l = new vt::log::Logger(std::string(kVendorRegistryLogger));
  return *l;
}
}  // namespace

TextSet::TextSet(std::vector<std::string> items) : items_(std::move(items)) {
  // Sorting puts duplicates side by side, which std::unique needs, and makes equality independent
  // of input order: {"us", "eu", "us"} and {"eu", "us"} both end as [eu, us].
  std::sort(items_.begin(), items_.end());
  items_.erase(std::unique(items_.begin(), items_.end()), items_.end());
}

VendorRegistry::VendorRegistry() = default;
VendorRegistry::~VendorRegistry() = default;

void VendorRegistry::register_profile(ProfilePtr profile) {
  if (!profile) throw vt::TypeError("register() needs a ProviderProfile");
  // Copied before the pointer is moved away, because the log call after the lock is released still
  // needs both texts.
  std::string name = profile->name, provider = profile->provider;
  {
    std::unique_lock lock(mu_);
    auto it = index_.find(name);
    if (it != index_.end()) {
      order_[it->second] = std::move(profile);
    } else {
      // The size before the push is the slot the new profile gets: with two stored, the third maps
      // to 2.
      index_.emplace(name, order_.size());
      order_.push_back(std::move(profile));
    }
  }
  logger().debug("registered provider profile: %s (%s)", name, provider);
}

ProfilePtr VendorRegistry::get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) throw vt::KeyError(name);
  return order_[it->second];
}

std::vector<ProfilePtr> VendorRegistry::all() const {
  std::shared_lock lock(mu_);
  return order_;
}

std::vector<ProfilePtr> VendorRegistry::eligible(std::string_view classification, std::string_view residency,
                                                 const std::optional<std::string>& deployment_target) const {
  std::vector<ProfilePtr> out;
  std::shared_lock lock(mu_);
  out.reserve(order_.size());
  for (const auto& p : order_)
    if (p->clears(classification) && p->resident_in(residency) && p->serves(deployment_target)) out.push_back(p);
  return out;
}

ProfilePtr VendorRegistry::update_metrics(const std::string& name, std::optional<double> unit_cost,
                                          std::optional<double> measured_latency_ms) {
  std::unique_lock lock(mu_);
  auto it = index_.find(name);
  if (it == index_.end()) throw vt::KeyError(name);
  // The stored record may be in use by earlier callers, so a copy is changed and then swapped in.
  // Copying under the exclusive lock keeps two concurrent updates from losing each other's figure.
  auto updated = std::make_shared<ProviderProfile>(*order_[it->second]);
  if (unit_cost) updated->unit_cost = *unit_cost;
  if (measured_latency_ms) updated->measured_latency_ms = *measured_latency_ms;
  order_[it->second] = updated;
  return updated;
}

std::size_t VendorRegistry::size() const {
  std::shared_lock lock(mu_);
  return order_.size();
}

}  // namespace vt::resources
