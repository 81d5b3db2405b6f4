/*
 * Turns raw configuration blocks into validated provider profiles and loads them into a registry.
 * Each block goes through provider_profile_from_config, where text_set and to_double unpack the
 * raw variants and the first broken rule leaves through refuse as a VendorProfilesError. The list
 * form stops at the first bad block, and the registry is created only once the whole list has
 * passed, so bad configuration cannot leave a half-filled one behind. Calls share only the logger
 * and the table of valid targets, both built on first use.
 */
#include "core/resources/vendor_profiles.hpp"

#include <cmath>

#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::resources {

namespace {

const vt::log::Logger& logger() {
  // Allocated once and never deleted, so logging still works while other statics are being
  // destroyed at exit.
  static const auto* l = new vt::log::Logger(std::string(kVendorProfilesLogger));
  return *l;
}

[[noreturn]] void refuse(const std::string& name, std::string_view tail,
                         std::optional<ConversionFailure> cause = std::nullopt) {
  throw VendorProfilesError("provider profile " + vt::py::repr_str(name) + std::string(tail), std::move(cause));
}

TextSet text_set(const std::string& name, const char* key, const RawList& raw) {
  if (const auto* items = std::get_if<std::vector<std::string>>(&raw.value)) return TextSet(*items);
  if (const auto* bad = std::get_if<RawList::NotAList>(&raw.value))
    refuse(name, std::string(" gives '") + key + "' as " + bad->type_name + ", not a list (fail closed)");
  // An absent key becomes an empty set, which the caller's emptiness checks then refuse.
  return TextSet();
}

// float() of the value; the failure is what the caller reports as the cause.
std::variant<double, ConversionFailure> to_double(const RawNumber& raw) {
  // An absent cost or latency counts as 0.0 and passes the later checks; unlike the lists, these
  // keys are optional.
  if (std::holds_alternative<std::monostate>(raw.value)) return 0.0;
  if (const auto* number = std::get_if<double>(&raw.value)) return *number;
  if (const auto* text = std::get_if<std::string>(&raw.value)) {
    try {
      return vt::text::parse_float(*text);
    } catch (const vt::ValueError& e) {
      return ConversionFailure{ConversionFailure::Kind::ValueError, e.what()};
    }
  }
  return ConversionFailure{ConversionFailure::Kind::TypeError,
                           "float() argument must be a string or a real number, not '" +
                               std::get<RawNumber::WrongKind>(raw.value).type_name + "'"};
}

}  // namespace

const std::set<std::string, std::less<>>& valid_deployment_targets() {
  static const std::set<std::string, std::less<>> targets{"commercial", "govcloud", "onprem", "airgap"};
  return targets;
}

VendorProfilesError::VendorProfilesError(const std::string& message, std::optional<ConversionFailure> cause)
    : vt::ValueError(message), cause_(std::move(cause)) {}
VendorProfilesError::~VendorProfilesError() = default;

ProviderProfile provider_profile_from_config(const std::string& name, const RawBlock& block) {
  // An absent provider and one that strips down to nothing end in the same refusal.
  std::string provider = vt::text::strip(block.provider.value_or(""));
  if (provider.empty()) refuse(name, " is missing 'provider'");

  // All three lists are unpacked before any is tested for emptiness, so a wrong type in
  // deployment_targets is reported ahead of an empty classifications_cleared.
  TextSet classifications = text_set(name, "classifications_cleared", block.classifications_cleared);
  TextSet regions = text_set(name, "residency_regions", block.residency_regions);
  TextSet targets = text_set(name, "deployment_targets", block.deployment_targets);
  if (classifications.empty()) refuse(name, " clears no classification (fail closed)");
  if (regions.empty()) refuse(name, " declares no residency region (fail closed)");
  if (targets.empty()) refuse(name, " declares no deployment target (fail closed)");

  // Collects every unknown name instead of stopping at the first, so one message lists them all.
  // With "commercial" and "GovCloud" only 'GovCloud' is named, as case counts.
  vt::json::Value unknown = vt::json::Value::array();
  for (const auto& t : targets.items())  // already sorted by code point
    if (!valid_deployment_targets().contains(t)) unknown.push_back(t);
  if (!unknown.empty()) refuse(name, " names unknown deployment target(s) " + vt::py::repr(unknown));

  double metrics[2] = {0.0, 0.0};
  const RawNumber* raw[2] = {&block.unit_cost, &block.measured_latency_ms};
  for (int i = 0; i < 2; ++i) {
    auto converted = to_double(*raw[i]);
    if (auto* failure = std::get_if<ConversionFailure>(&converted))
      refuse(name, " has a non-numeric cost/latency", std::move(*failure));
    metrics[i] = std::get<double>(converted);
    // NaN would pass every comparison later on, and infinity is no cost.
    if (!std::isfinite(metrics[i])) refuse(name, " has a non-numeric cost/latency");
  }
  // NaN is already ruled out here, so these comparisons can be relied on; zero is accepted.
  if (metrics[0] < 0.0 || metrics[1] < 0.0) refuse(name, " has a negative cost/latency");

  return ProviderProfile{name, provider, std::move(classifications), std::move(regions), std::move(targets),
                         metrics[0], metrics[1]};
}

std::vector<ProviderProfile> provider_profiles_from_config(
    const std::vector<std::pair<std::string, RawBlock>>& providers) {
  std::vector<ProviderProfile> out;
  out.reserve(providers.size());
  for (const auto& [name, block] : providers) out.push_back(provider_profile_from_config(name, block));
  return out;
}

std::shared_ptr<VendorRegistry> build_vendor_registry(const std::vector<std::pair<std::string, RawBlock>>& providers) {
  return build_vendor_registry(provider_profiles_from_config(providers));
}

std::shared_ptr<VendorRegistry> build_vendor_registry(std::vector<ProviderProfile> profiles) {
  auto registry = std::make_shared<VendorRegistry>();
  // Moves out of the elements but leaves the vector's length alone, so size() below still gives
  // the right count.
  for (auto& profile : profiles) registry->register_profile(std::make_shared<const ProviderProfile>(std::move(profile)));
  logger().info("populated provider registry with %d profile(s)", static_cast<long long>(profiles.size()));
  return registry;
}

}  // namespace vt::resources
