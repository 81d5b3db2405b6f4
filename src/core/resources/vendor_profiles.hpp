// Provider profiles declared in configuration: one block per profile of the
// [governance.providers] section, validated fail-closed and loaded into a
// registry all or nothing.
//
// The host reads its section and hands each block over as raw values (see
// RawBlock); this module decides what is valid. Beyond the basic rules it
// refuses a single text where a list belongs (it would otherwise clear
// each of its characters) and a cost or latency that is not a finite number.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/resources/vendor_registry.hpp"
#include "vt/errors.hpp"

namespace vt::resources {

inline constexpr std::string_view kVendorProfilesLogger = "core.resources.vendor_profiles";

// "commercial", "govcloud", "onprem", "airgap", compared exactly.
const std::set<std::string, std::less<>>& valid_deployment_targets();

// A failed conversion of a cost or latency, kept as the cause of the refusal.
struct ConversionFailure {
  enum class Kind { TypeError, ValueError } kind;
  std::string message;
};

class VT_API VendorProfilesError : public vt::ValueError {
 public:
  explicit VendorProfilesError(const std::string& message, std::optional<ConversionFailure> cause = std::nullopt);
  ~VendorProfilesError() override;
  const std::optional<ConversionFailure>& cause() const { return cause_; }

 private:
  std::optional<ConversionFailure> cause_;
};

// One block as the host read it. A set key holds its items converted to
// text, or the Python type name of a value that is not a list of items.
struct RawList {
  struct NotAList {
    std::string type_name;
  };
  std::variant<std::monostate, std::vector<std::string>, NotAList> value;  // monostate: key absent
};

// A number key: absent, a number, text to parse, or a value of another kind.
struct RawNumber {
  struct WrongKind {
    std::string type_name;
  };
  std::variant<std::monostate, double, std::string, WrongKind> value;
};

struct RawBlock {
  std::optional<std::string> provider;  // the value's text form; absent key: nullopt
  RawList classifications_cleared;
  RawList residency_regions;
  RawList deployment_targets;
  RawNumber unit_cost;
  RawNumber measured_latency_ms;
};

// The validated profile, or VendorProfilesError with the first failed check.
ProviderProfile provider_profile_from_config(const std::string& name, const RawBlock& block);

// One profile per entry, in order; the first malformed block ends the call.
std::vector<ProviderProfile> provider_profiles_from_config(
    const std::vector<std::pair<std::string, RawBlock>>& providers);

// A new registry holding every profile, or no registry at all.
std::shared_ptr<VendorRegistry> build_vendor_registry(const std::vector<std::pair<std::string, RawBlock>>& providers);
// The same from profiles already validated, in order.
std::shared_ptr<VendorRegistry> build_vendor_registry(std::vector<ProviderProfile> profiles);

}  // namespace vt::resources
