#include "core/security/redaction.hpp"

#include <queue>
#include <unordered_set>

#include "vt/digest.hpp"

namespace vt::security {
namespace {

std::string random_token() {
  // The first 8 hex digits of a uuid4 are 32 random bits: draw those directly.
  const std::string bytes = vt::digest::random_bytes(4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return std::string(kTokenPrefix) + vt::digest::to_hex({data, bytes.size()}) + ">";
}

std::string replace_all(const std::string& text, std::string_view old, std::string_view value) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t pos = text.find(old); pos != std::string::npos; pos = text.find(old, at)) {
    out.append(text, at, pos - at);
    out.append(value);
    at = pos + old.size();
  }
  out.append(text, at);
  return out;
}

template <class F>
void each_token(std::string_view text, F&& f) {
  for (std::size_t pos = text.find(kTokenPrefix); pos != std::string_view::npos; pos = text.find(kTokenPrefix, pos + 1)) {
    const std::string_view window = text.substr(pos, kTokenLength);
    if (is_token(window)) f(window);
  }
}

}  // namespace

const std::array<vt::re::Pattern, 4>& secret_patterns() {
  static const std::array<vt::re::Pattern, 4> patterns{
      vt::re::Pattern(R"((?i)(api[_-]?key[\s:=]+)([\w\-]{16,}))"),
      vt::re::Pattern(R"((?i)(password(?:[\s:=]+| is:\s*))(\S{8,}))"),
      vt::re::Pattern(R"((?i)(secret[\s:=]+)(\S{16,}))"),
      vt::re::Pattern(R"((?i)(token[\s:=]+)(eyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+))"),
  };
  return patterns;
}

bool is_token(std::string_view s) {
  if (s.size() != kTokenLength || !s.starts_with(kTokenPrefix) || s.back() != '>') return false;
  for (char c : s.substr(kTokenPrefix.size(), 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

RedactionMiddleware::RedactionMiddleware() : RedactionMiddleware(random_token) {}

RedactionMiddleware::RedactionMiddleware(TokenSource source) : source_(std::move(source)) {}

std::string RedactionMiddleware::draw(const std::string& text) {
  for (;;) {
    std::string token = source_();
    if (!index_.contains(token) && text.find(token) == std::string::npos) return token;
  }
}

std::string RedactionMiddleware::redact(std::string_view text) {
  std::string work(text);
  if (work.empty()) return work;
  std::lock_guard lock(mutex_);
  for (const vt::re::Pattern& pattern : secret_patterns()) {
    const std::vector<vt::re::Match> matches = pattern.finditer(work);
    for (const vt::re::Match& m : matches) {
      std::string value = *m.group(2);
      std::string token = draw(work);
      work = replace_all(work, value, token);
      index_.emplace(token, vault_.size());
      vault_.emplace_back(std::move(token), std::move(value));
    }
  }
  return work;
}

// The walk over the whole vault, newest first, restricted to the tokens that
// are in the text when their turn comes: the text is searched again after
// each replacement, as a restored value may hold older tokens.
//
// Token-shaped windows never overlap ('<' and '>' only open and close one), so
// replacing one leaves the others in place: one scan and one splice give the
// walk's result unless a value put in forms, with the text around it, a token
// of the vault. That is checked around each value put in, and only then does
// the walk run.
std::string RedactionMiddleware::inject(std::string_view text) const {
  std::string work(text);
  if (work.empty()) return work;
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(work.size());
  std::vector<std::pair<std::size_t, std::size_t>> put;
  std::size_t at = 0;
  for (std::size_t pos = work.find(kTokenPrefix); pos != std::string::npos;) {
    const std::string_view window = std::string_view(work).substr(pos, kTokenLength);
    auto it = is_token(window) ? index_.find(std::string(window)) : index_.end();
    if (it == index_.end()) {
      pos = work.find(kTokenPrefix, pos + 1);
      continue;
    }
    const std::string& value = vault_[it->second].second;
    out.append(work, at, pos - at);
    put.emplace_back(out.size(), out.size() + value.size());
    out.append(value);
    at = pos + kTokenLength;
    pos = work.find(kTokenPrefix, at);
  }
  out.append(work, at);
  bool exact = true;
  for (const auto& [from, to] : put) {
    const std::size_t lo = from >= kTokenLength ? from - kTokenLength + 1 : 0;
    for (std::size_t pos = out.find('<', lo); pos != std::string::npos && pos < to; pos = out.find('<', pos + 1)) {
      const std::string_view window = std::string_view(out).substr(pos, kTokenLength);
      if (is_token(window) && index_.contains(std::string(window))) {
        exact = false;
        break;
      }
    }
    if (!exact) break;
  }
  if (exact) return out;

  std::priority_queue<std::size_t> pending;
  std::unordered_set<std::size_t> queued;
  std::size_t below = vault_.size();
  auto collect = [&] {
    each_token(work, [&](std::string_view token) {
      auto it = index_.find(std::string(token));
      if (it != index_.end() && it->second < below && queued.insert(it->second).second) pending.push(it->second);
    });
  };
  collect();
  while (!pending.empty()) {
    below = pending.top();
    pending.pop();
    const auto& [token, value] = vault_[below];
    work = replace_all(work, token, value);
    collect();
  }
  return work;
}

std::vector<std::pair<std::string, std::string>> RedactionMiddleware::vault() const {
  std::lock_guard lock(mutex_);
  return vault_;
}

}  // namespace vt::security
