// The presentation vocabulary the deck planner, renderer and service share:
// deck types, audiences and the file stem of a deck.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

#include "vt/enum_table.hpp"

namespace vt::presentation {

enum class DeckType { Architecture, DeliveryStatus, ExecutiveSummary, RequirementsBriefing };
inline constexpr vt::EnumEntry<DeckType> kDeckTypeEntries[] = {
    {DeckType::Architecture, "ARCHITECTURE", "architecture"},
    {DeckType::DeliveryStatus, "DELIVERY_STATUS", "delivery_status"},
    {DeckType::ExecutiveSummary, "EXECUTIVE_SUMMARY", "executive_summary"},
    {DeckType::RequirementsBriefing, "REQUIREMENTS_BRIEFING", "requirements_briefing"},
};
inline constexpr vt::EnumTable<DeckType> kDeckTypeTable{"PresentationDeckType", kDeckTypeEntries};
constexpr const vt::EnumTable<DeckType>& enum_table(DeckType) { return kDeckTypeTable; }

enum class Audience { Executive, Technical, Mixed };
inline constexpr vt::EnumEntry<Audience> kAudienceEntries[] = {
    {Audience::Executive, "EXECUTIVE", "executive"},
    {Audience::Technical, "TECHNICAL", "technical"},
    {Audience::Mixed, "MIXED", "mixed"},
};
inline constexpr vt::EnumTable<Audience> kAudienceTable{"PresentationAudience", kAudienceEntries};
constexpr const vt::EnumTable<Audience>& enum_table(Audience) { return kAudienceTable; }

// The deck's file stem: a slug of the title (lower-cased, every run of
// characters other than ASCII letters and digits made one "-", trimmed of
// "-", at most 80 bytes; "presentation" when nothing is left), then "-" and
// 12 hex digits of SHA-256 over the deck type, the title and the scope
// fields, so two projects' decks of one title never share files. One path
// component: never a separator, never "." or "..".
// `scope` holds project_id, repo_id, bounded_context, environment (JSON
// values: text or null).
std::string normalized_basename(std::string_view deck_type, std::string_view title,
                                const std::vector<vt::json::Value>& scope);

}  // namespace vt::presentation
