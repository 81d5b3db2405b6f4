// Check-status vocabulary shared by operational checks, and the text
// sanitiser that keeps secret-shaped stretches out of their reports.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "vt/enum_table.hpp"
#include "vt/re.hpp"

namespace vt::checks {

enum class CheckStatus { Pass, Fail, Warning, Blocked, NotApplicable };
inline constexpr EnumEntry<CheckStatus> kCheckStatusEntries[] = {
    {CheckStatus::Pass, "PASS", "pass"},
    {CheckStatus::Fail, "FAIL", "fail"},
    {CheckStatus::Warning, "WARNING", "warning"},
    {CheckStatus::Blocked, "BLOCKED", "blocked"},
    {CheckStatus::NotApplicable, "NOT_APPLICABLE", "not_applicable"},
};
inline constexpr EnumTable<CheckStatus> kCheckStatusTable{"CheckStatus", kCheckStatusEntries};
constexpr const EnumTable<CheckStatus>& enum_table(CheckStatus) { return kCheckStatusTable; }

enum class ReasonClass { Ok, VtDefect, UnavailablePrerequisite, SourceLimitation, ChangedRule, Unexecuted };
inline constexpr EnumEntry<ReasonClass> kReasonClassEntries[] = {
    {ReasonClass::Ok, "OK", "ok"},
    {ReasonClass::VtDefect, "VT_DEFECT", "vt_defect"},
    {ReasonClass::UnavailablePrerequisite, "UNAVAILABLE_PREREQUISITE", "unavailable_prerequisite"},
    {ReasonClass::SourceLimitation, "SOURCE_LIMITATION", "source_limitation"},
    {ReasonClass::ChangedRule, "CHANGED_RULE", "changed_rule"},
    {ReasonClass::Unexecuted, "UNEXECUTED", "unexecuted"},
};
inline constexpr EnumTable<ReasonClass> kReasonClassTable{"ReasonClass", kReasonClassEntries};
constexpr const EnumTable<ReasonClass>& enum_table(ReasonClass) { return kReasonClassTable; }

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The secret-shaped patterns, in the order they are applied; compiled once.
const std::array<re::Pattern, 5>& secret_patterns();

// Replaces every whole PEM block first, then every match of every pattern,
// pattern by pattern, with "[REDACTED]".
std::string sanitize(std::string_view text);

}  // namespace vt::checks
