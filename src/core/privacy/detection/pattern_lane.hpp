// The fixed-pattern detection lane ("regex"): AWS access-key ids, social
// security numbers (dashed, and after the keyword ssn / social security),
// card numbers that pass the Luhn check, classification and CUI markings,
// e-mail addresses, US telephone numbers and IPv4 addresses.
//
// It reports every match: hits come ordered by rule (the order of the table
// in the .cpp), then by position, and may overlap across rules. Resolving
// overlaps is the caller's job. Patterns are compiled once per process.
#pragma once

#include <string_view>
#include <vector>

#include "core/privacy/detection/one_pass.hpp"
#include "core/privacy/models.hpp"

namespace vt::privacy::detection::pattern_lane {

// Every hit of the eleven rules in `text` (UTF-8; offsets in code points).
std::vector<DetectionHit> detect(std::string_view text);
// The same, scanning only where the one-pass scan of `text` found candidates.
std::vector<DetectionHit> detect(std::string_view text, const one_pass::Candidates& candidates);

// Whether the decimal digits of `digits` (of any script, at their numeric
// value; every other character skipped) are 13 to 19 digits passing Luhn.
bool luhn_ok(std::string_view digits);

// Compiles the patterns now rather than on the first detect.
void warm();

}  // namespace vt::privacy::detection::pattern_lane
