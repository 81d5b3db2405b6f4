// The rule-based deck planner: content bullets from a request's bullets and
// brief, a slide-count target, and the body layouts of the four deck types.
// Plain values in and out; the binding reads the host's request and makes
// the slide records (and writes the log lines, which name host values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vt::presentation {

inline constexpr std::size_t kMaxBulletsPerSlide = 6;
// Targets above this are clamped to it: a user's "Generate 1000000000
// slides" must not build a billion slides.
inline constexpr std::int64_t kMaxTargetSlides = 1000;

// The body a deck type gets (anything but the first three: executive summary).
enum class Body { Architecture, DeliveryStatus, Requirements, ExecutiveSummary };

// Bullets are views: into the brief, the request's trimmed bullets (see
// Bullets) or the planner's own constant texts, so a large brief is never
// copied line by line; they live as long as those do.
struct Slide {
  std::string slide_type;
  std::string title;
  std::optional<std::string> subtitle;  // nullopt: the model's default
  std::vector<std::string_view> bullets;
  bool diagram_metadata = false;  // the request's project_id and repo_id go into metadata
};

struct DeckContent {
  Body body = Body::ExecutiveSummary;
  std::vector<std::string> bullets;      // the request's bullets, as given
  std::optional<std::string> brief;      // content_brief when it is text
  std::size_t source_paths = 0, source_artifacts = 0;
  std::string default_subtitle_head;     // the deck type's value, "_" as " ", title-cased
  std::optional<std::string> project_id, repo_id, environment;  // text forms of the non-empty ones
};

// A target found in a brief, and whether it was clamped.
struct Target {
  std::optional<std::int64_t> slides;
  bool clamped = false;
};

// The content bullets and the trimmed request bullets they may point into.
struct Bullets {
  std::vector<std::string> owned;
  std::vector<std::string_view> items;
};

// Views into `text`.
std::vector<std::string_view> parse_content_brief(std::string_view text);
std::vector<std::string_view> default_bullets(Body body);
// Views into `c.brief`, the result's own strings or constants.
Bullets normalized_bullets(const DeckContent& c);
// The first "<digits> slide(s)/page(s)/sheet(s)" of the brief; at least 3,
// at most kMaxTargetSlides.
Target brief_target(std::string_view brief);
// The groups of a body; `target_groups` <= 0 or absent gives runs of six.
std::vector<std::vector<std::string_view>> distribute_bullets(const std::vector<std::string_view>& bullets,
                                                              std::optional<std::int64_t> target_groups);
const std::string& filler_bullet(std::int64_t index);
std::vector<Slide> body_slides(Body body, const std::vector<std::string_view>& bullets,
                               std::optional<std::int64_t> target);
std::vector<std::string> closing_bullets(std::size_t source_paths, std::size_t source_artifacts);
std::string default_subtitle(const DeckContent& c);

}  // namespace vt::presentation
