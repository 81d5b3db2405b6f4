// The verification and release-gate vocabularies.
#pragma once

#include "vt/enum_table.hpp"

namespace vt::verification {

// Defines three vocabularies as scoped enums, each with a constexpr table pairing a value with an
// upper-case name and a lower-case text. The enum_table overloads ignore the value they receive
// and use only its type, so generic code can find the right table by argument-dependent lookup
// without naming it. A new enumerator also needs a row in its entries array, or the table will not
// contain it.
enum class Status { Passed, Failed, Skipped };
inline constexpr vt::EnumEntry<Status> kStatusEntries[] = {
    {Status::Passed, "PASSED", "passed"},
    {Status::Failed, "FAILED", "failed"},
    {Status::Skipped, "SKIPPED", "skipped"},
};
inline constexpr vt::EnumTable<Status> kStatusTable{"VerificationStatus", kStatusEntries};
constexpr const vt::EnumTable<Status>& enum_table(Status) { return kStatusTable; }

enum class Disposition { Pass, Fail, Waived, Stale, Blocked };
inline constexpr vt::EnumEntry<Disposition> kDispositionEntries[] = {
    {Disposition::Pass, "PASS", "pass"},       {Disposition::Fail, "FAIL", "fail"},
    {Disposition::Waived, "WAIVED", "waived"}, {Disposition::Stale, "STALE", "stale"},
    {Disposition::Blocked, "BLOCKED", "blocked"},
};
inline constexpr vt::EnumTable<Disposition> kDispositionTable{"Disposition", kDispositionEntries};
constexpr const vt::EnumTable<Disposition>& enum_table(Disposition) { return kDispositionTable; }

enum class GateMode { Production, Permissive };
inline constexpr vt::EnumEntry<GateMode> kGateModeEntries[] = {
    {GateMode::Production, "PRODUCTION", "production"},
    {GateMode::Permissive, "PERMISSIVE", "permissive"},
};
inline constexpr vt::EnumTable<GateMode> kGateModeTable{"GateMode", kGateModeEntries};
constexpr const vt::EnumTable<GateMode>& enum_table(GateMode) { return kGateModeTable; }

}  // namespace vt::verification
