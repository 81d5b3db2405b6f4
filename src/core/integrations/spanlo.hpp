// The governed external-call boundary: the call classification, the
// fail-closed authorization of a call against its destination policy, and
// the registry of built-in destination policies and egress coverage lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/errors.hpp"

namespace vt::spanlo {

enum class CallClassification { Read, Write, Action };
inline constexpr EnumEntry<CallClassification> kCallClassificationEntries[] = {
    {CallClassification::Read, "READ", "read"},
    {CallClassification::Write, "WRITE", "write"},
    {CallClassification::Action, "ACTION", "action"},
};
inline constexpr EnumTable<CallClassification> kCallClassificationTable{"CallClassification",
                                                                        kCallClassificationEntries};
constexpr const EnumTable<CallClassification>& enum_table(CallClassification) { return kCallClassificationTable; }

inline bool consequential(CallClassification c) { return c != CallClassification::Read; }

inline constexpr const char* kCaseHeader = "X-VT-Case-Id";

class VT_API SpanloError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
};
class VT_API SpanloGovernanceViolation : public SpanloError {
 public:
  using SpanloError::SpanloError;
};

// What authorize reads of a policy.
struct PolicyView {
  std::string name;
  std::vector<std::string> allowed_hosts;
  bool tls_required = true;
  bool consequential_requires_approval = true;
  bool idempotency_required_for_writes = true;
  bool enabled = true;
};

// What authorize reads of a request. Metadata: the top-level keys in their
// text form, each with its value when that value is text.
struct RequestView {
  CallClassification classification = CallClassification::Read;
  std::string url;
  std::optional<std::pair<std::string, std::string>> process;  // case_id, activity_id
  bool has_approval_ids = false;
  std::optional<std::string> idempotency_key;
  std::vector<std::pair<std::string, std::optional<std::string>>> metadata;
};

// Scheme and host name as Python's urlsplit gives them, lower-cased; empty
// when absent. The host has no user information, port or IPv6 brackets.
struct UrlParts {
  std::string scheme, host;
};
UrlParts split_url(std::string_view url);

// The secret-shape pattern found anywhere in `text`, in any letter case.
bool has_secret_shape(std::string_view text);
bool has_secret_shape(const std::vector<std::pair<std::string, std::optional<std::string>>>& metadata);

// Returns when the call may go ahead; otherwise raises
// SpanloGovernanceViolation. Logs only an allowlist refusal.
void authorize(const RequestView& request, const PolicyView& policy);

// ---- registry ----

struct BuiltinDestination {
  std::string_view name;
  std::vector<std::string_view> allowed_hosts;
  std::string_view data_classification;  // "U" is the record default
  bool consequential_requires_approval = true;
  bool idempotency_required_for_writes = true;
};
const std::vector<BuiltinDestination>& builtin_destinations();

extern const std::vector<std::string_view> kCoreSpanloMigratedModules;
extern const std::vector<std::string_view> kAppSpanloMigratedModules;
extern const std::vector<std::string_view> kCoreExternalEgressAllowlist;
extern const std::vector<std::string_view> kAppExternalEgressAllowlist;

}  // namespace vt::spanlo
