#include "core/privacy/deanonymizer.hpp"

#include <optional>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/privacy/anonymizer.hpp"
#include "core/privacy/flat_index.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace vt::privacy {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log(kDeanonymizerLogger);
  return log;
}

// Python's str.replace(old, new): every non-overlapping occurrence, left to right.
std::string replace_all(const std::string& text, std::string_view old, std::string_view value) {
  std::string out;
  if (old.empty()) {  // before every character and at the end
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.append(value);
      out.push_back(text[i]);
    }
    out.append(value);
    return out;
  }
  std::size_t at = 0;
  for (std::size_t pos = text.find(old); pos != std::string::npos; pos = text.find(old, at)) {
    out.append(text, at, pos - at);
    out.append(value);
    at = pos + old.size();
  }
  out.append(text, at);
  return out;
}

// The value of one placeholder, or nullopt when it stays in the text.
std::optional<std::string> open_one(const std::string& placeholder, const vt::json::Value& sealed,
                                    const Reverser& reverse) {
  try {
    return reverse(sealed);
  } catch (const vt::crypto::NotReversibleError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    logger().exception("Failed to reverse placeholder %s", placeholder);
    return std::nullopt;
  }
}

// A value that cannot form a placeholder with the text around it: one holding
// no bracket that is not made of placeholder characters alone.
bool inert(std::string_view value) {
  bool only_placeholder_chars = true;
  for (char c : value) {
    if (c == '[' || c == ']') return false;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!hex && c != 'E' && c != 'N' && c != 'C' && c != ':') only_placeholder_chars = false;
  }
  return !only_placeholder_chars || value.empty();
}

}  // namespace

std::string deanonymize(std::string_view text, const AnonymizationRecord& record, const Reverser& reverse) {
  const vt::json::Value& sealed = record.sealed;
  if (!sealed.is_object()) throw vt::TypeError("sealed must be a mapping");
  std::string work(text);
  if (sealed.empty()) return work;

  std::vector<std::pair<const std::string*, const vt::json::Value*>> entries;
  entries.reserve(sealed.size());
  bool canonical = true;
  for (auto it = sealed.begin(); it != sealed.end(); ++it) {
    entries.emplace_back(&it.key(), &it.value());
    canonical = canonical && is_placeholder(it.key());
  }

  // Each value is opened at most once, when its placeholder is first present.
  std::vector<std::optional<std::optional<std::string>>> opened(entries.size());
  auto value_of = [&](std::size_t i) -> const std::optional<std::string>& {
    if (!opened[i]) opened[i] = open_one(*entries[i].first, *entries[i].second, reverse);
    return *opened[i];
  };

  if (canonical) {
    // Placeholder-shaped windows never overlap (a bracket only opens or
    // closes one), so replacing one leaves every other in place: one scan and
    // one splice equal the walk in order, unless a value put in at some turn
    // forms, with the text around it at that turn, a window that is the key of
    // a later entry. That is checked at each turn around every occurrence of
    // a value that is not inert, from the occurrences' neighbours (the text,
    // values of turns already taken, later placeholders still in place);
    // only when it happens does the walk in order take over from that turn.
    FlatIndex<std::hash<std::string_view>> index(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) index.try_emplace(*entries[i].first, i);
    std::vector<std::pair<std::size_t, std::size_t>> found;  // (byte offset, entry)
    std::vector<std::vector<std::size_t>> where(entries.size());  // entry -> places in found
    for (std::size_t pos = work.find(kPlaceholderPrefix); pos != std::string::npos;) {
      const std::string_view window = std::string_view(work).substr(pos, kPlaceholderLength);
      const std::size_t* hit = is_placeholder(window) ? index.find(window) : nullptr;
      if (hit) {
        where[*hit].push_back(found.size());
        found.emplace_back(pos, *hit);
        pos = work.find(kPlaceholderPrefix, pos + kPlaceholderLength);
      } else {
        pos = work.find(kPlaceholderPrefix, pos + 1);
      }
    }
    constexpr std::size_t reach = kPlaceholderLength - 1;
    // What stands at found[f] at turn `turn`: the value once its entry's turn is taken.
    auto piece = [&](std::size_t f, std::size_t turn) -> std::string_view {
      const std::size_t entry = found[f].second;
      if (entry <= turn && opened[entry] && *opened[entry]) return **opened[entry];
      return std::string_view(work).substr(found[f].first, kPlaceholderLength);
    };
    auto makes_later_key = [&](std::size_t f, std::size_t turn) {
      std::string left, right;
      for (std::size_t g = f, gap_end = found[f].first; left.size() < reach;) {
        const std::size_t gap_start = g == 0 ? 0 : found[g - 1].first + kPlaceholderLength;
        const std::size_t take = std::min(reach - left.size(), gap_end - gap_start);
        left.insert(0, work, gap_end - take, take);
        if (left.size() >= reach || g == 0) break;
        --g;
        const std::string_view p = piece(g, turn);
        const std::size_t t = std::min(reach - left.size(), p.size());
        left.insert(0, p.substr(p.size() - t));
        gap_end = found[g].first;
      }
      for (std::size_t g = f, gap_start = found[f].first + kPlaceholderLength; right.size() < reach;) {
        const std::size_t gap_end = g + 1 < found.size() ? found[g + 1].first : work.size();
        const std::size_t take = std::min(reach - right.size(), gap_end - gap_start);
        right.append(work, gap_start, take);
        if (right.size() >= reach || g + 1 >= found.size()) break;
        ++g;
        const std::string_view p = piece(g, turn);
        right.append(p.substr(0, std::min(reach - right.size(), p.size())));
        gap_start = found[g].first + kPlaceholderLength;
      }
      const std::string_view value = piece(f, turn);
      const std::string local = left + std::string(value) + right;
      const std::size_t to = left.size() + value.size();
      for (std::size_t pos = local.find('['); pos != std::string::npos && pos < to; pos = local.find('[', pos + 1)) {
        if (pos + kPlaceholderLength <= left.size()) continue;
        const std::string_view window = std::string_view(local).substr(pos, kPlaceholderLength);
        if (!is_placeholder(window)) continue;
        const std::size_t* hit = index.find(window);
        if (hit && *hit > turn) return true;
      }
      return false;
    };
    bool exact = true;
    for (std::size_t turn = 0; turn < entries.size() && exact; ++turn) {
      if (where[turn].empty()) continue;
      const std::optional<std::string>& value = value_of(turn);
      if (!value || inert(*value)) continue;
      for (std::size_t f : where[turn])
        if (makes_later_key(f, turn)) {
          exact = false;
          break;
        }
    }
    if (exact) {
      std::string out;
      out.reserve(work.size());
      std::size_t at = 0;
      for (const auto& [pos, entry] : found) {
        const std::optional<std::string>& value = *opened[entry];
        if (!value) continue;
        out.append(work, at, pos - at);
        out.append(*value);
        at = pos + kPlaceholderLength;
      }
      out.append(work, at);
      return out;
    }
  }

  for (std::size_t next = 0; next < entries.size(); ++next) {
    const std::string& placeholder = *entries[next].first;
    if (work.find(placeholder) == std::string::npos) continue;
    if (const auto& value = value_of(next)) work = replace_all(work, placeholder, *value);
  }
  return work;
}

}  // namespace vt::privacy
