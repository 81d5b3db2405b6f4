#include "core/privacy/deanonymizer.hpp"

#include <optional>
#include <unordered_map>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/privacy/anonymizer.hpp"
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

  std::size_t next = 0;  // first entry left to the plain walk below
  if (canonical) {
    // One scan finds every placeholder of the record. While the values put in
    // are inert, replacing one placeholder neither makes nor breaks another,
    // so the occurrences found stay exact and one splice does them all.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < entries.size(); ++i) index.emplace(*entries[i].first, i);
    std::vector<std::pair<std::size_t, std::size_t>> found;  // (byte offset, entry)
    std::vector<bool> present(entries.size(), false);
    for (std::size_t pos = work.find(kPlaceholderPrefix); pos != std::string::npos;) {
      const std::string_view window = std::string_view(work).substr(pos, kPlaceholderLength);
      auto hit = is_placeholder(window) ? index.find(window) : index.end();
      if (hit != index.end()) {
        found.emplace_back(pos, hit->second);
        present[hit->second] = true;
      }
      pos = work.find(kPlaceholderPrefix, pos + 1);
    }
    std::vector<std::optional<std::string>> values(entries.size());
    bool all_inert = true;
    for (; next < entries.size() && all_inert; ++next) {
      if (!present[next]) continue;
      values[next] = open_one(*entries[next].first, *entries[next].second, reverse);
      if (values[next]) all_inert = inert(*values[next]);
    }
    std::string out;
    std::size_t at = 0;
    for (const auto& [pos, entry] : found) {
      if (!values[entry]) continue;
      out.append(work, at, pos - at);
      out.append(*values[entry]);
      at = pos + kPlaceholderLength;
    }
    out.append(work, at);
    work = std::move(out);
  }

  for (; next < entries.size(); ++next) {
    const std::string& placeholder = *entries[next].first;
    if (work.find(placeholder) == std::string::npos) continue;
    if (auto value = open_one(placeholder, *entries[next].second, reverse)) work = replace_all(work, placeholder, *value);
  }
  return work;
}

}  // namespace vt::privacy
