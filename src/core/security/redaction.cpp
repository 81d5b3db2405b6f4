#include "core/security/redaction.hpp"

#include <algorithm>
#include <cstdint>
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

namespace {

// Whether a value could stand inside a token-shaped string: then replacing it
// after tokens went in could reach into them, and only the step-by-step
// replacement gives the right text.
bool may_touch_token(std::string_view v) {
  if (v.find_first_of("<>") != std::string_view::npos) return true;
  constexpr std::string_view kInner = "SECRET_";
  if (kInner.find(v) != std::string_view::npos) return true;
  auto hex = [](std::string_view s) {
    if (s.size() > 8) return false;
    for (char c : s)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
  };
  for (std::size_t o = 0; o <= kInner.size(); ++o) {
    const std::string_view head = kInner.substr(o);
    if (v.starts_with(head) && hex(v.substr(head.size()))) return true;
  }
  return false;
}

// Every occurrence (overlapping ones too) of a set of byte strings, by one
// Aho-Corasick pass. Calls f(id, start) in order of the occurrence's end.
class Occurrences {
 public:
  explicit Occurrences(const std::vector<std::string_view>& words) {
    nodes_.emplace_back();
    for (std::size_t id = 0; id < words.size(); ++id) {
      std::uint32_t at = 0;
      for (unsigned char c : words[id]) {
        std::uint32_t next = child(at, c);
        if (next == kNone) {
          next = static_cast<std::uint32_t>(nodes_.size());
          nodes_[at].next.emplace_back(c, next);
          nodes_.emplace_back();
          nodes_.back().depth = nodes_[at].depth + 1;
        }
        at = next;
      }
      nodes_[at].word = static_cast<std::uint32_t>(id);
    }
    for (auto& n : nodes_) std::sort(n.next.begin(), n.next.end());
    // Breadth first: failure links and the nearest word among the suffixes.
    std::vector<std::uint32_t> queue{0};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (auto [c, v] : nodes_[u].next) {
        std::uint32_t f = nodes_[u].fail;
        while (u != 0 && f != 0 && child(f, c) == kNone) f = nodes_[f].fail;
        const std::uint32_t g = u == 0 ? 0 : child(f, c);
        nodes_[v].fail = (g == kNone || g == v) ? 0 : g;
        const Node& fn = nodes_[nodes_[v].fail];
        nodes_[v].out = fn.word != kNone ? nodes_[v].fail : fn.out;
        queue.push_back(v);
      }
    }
  }

  template <class F>
  void scan(std::string_view text, F&& f) const {
    std::uint32_t at = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      std::uint32_t next;
      while ((next = child(at, c)) == kNone && at != 0) at = nodes_[at].fail;
      at = next == kNone ? 0 : next;
      for (std::uint32_t w = nodes_[at].word != kNone ? at : nodes_[at].out; w != kNone && w != 0; w = nodes_[w].out)
        if (!f(nodes_[w].word, i + 1 - nodes_[w].depth)) return;
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::uint32_t fail = 0, out = kNone, word = kNone, depth = 0;
  };
  std::uint32_t child(std::uint32_t at, unsigned char c) const {
    const auto& n = nodes_[at].next;
    auto it = std::lower_bound(n.begin(), n.end(), std::pair<unsigned char, std::uint32_t>{c, 0});
    return it != n.end() && it->first == c ? it->second : kNone;
  }
  std::vector<Node> nodes_;
};

// A replaced stretch of the text and the vault entry whose token goes there.
struct Splice {
  std::size_t at, length, vault;
};

std::string apply_splices(const std::string& work, std::vector<Splice>& splices,
                          const std::vector<std::pair<std::string, std::string>>& vault) {
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.at < b.at; });
  std::string out;
  out.reserve(work.size() + splices.size() * kTokenLength);
  std::size_t at = 0;
  for (const Splice& s : splices) {
    out.append(work, at, s.at - at);
    out.append(vault[s.vault].first);
    at = s.at + s.length;
  }
  out.append(work, at);
  return out;
}

}  // namespace

// One pattern's matches replaced one after another, in one pass over the
// text. The matches are taken from the text as it reads before the pattern;
// each value's occurrences are found once, and a replacement never reaches
// into a token put in earlier (the values are checked for that), so the
// occurrences the step-by-step replacement would see are the original ones
// not yet covered. Returns false, leaving `work` as it was, where that does
// not hold; the caller then replaces step by step.
bool RedactionMiddleware::redact_at_once(std::string& work, const std::vector<std::string>& values, std::size_t& done,
                                         std::optional<std::string>& pending) {
  done = 0;
  for (const std::string& v : values)
    if (v.empty() || may_touch_token(v)) return false;
  std::vector<std::string_view> distinct;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::vector<std::uint32_t> id_of(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    auto [it, fresh] = ids.emplace(values[k], static_cast<std::uint32_t>(distinct.size()));
    if (fresh) distinct.push_back(values[k]);
    id_of[k] = it->second;
  }
  std::vector<std::vector<std::size_t>> starts(distinct.size());
  std::size_t covered = 0;
  const std::size_t budget = 8 * work.size() + 65536;
  bool within = true;
  Occurrences(distinct).scan(work, [&](std::uint32_t id, std::size_t start) {
    starts[id].push_back(start);
    covered += distinct[id].size();
    return within = covered <= budget;
  });
  if (!within) return false;

  // Token-shaped windows of the text, for the check that a drawn token is
  // not in the text.
  std::unordered_map<std::string_view, std::vector<std::size_t>> windows;
  for (std::size_t pos = work.find(kTokenPrefix); pos != std::string::npos; pos = work.find(kTokenPrefix, pos + 1)) {
    const std::string_view window = std::string_view(work).substr(pos, kTokenLength);
    if (is_token(window)) windows[window].push_back(pos);
  }
  std::vector<unsigned char> replaced(work.size(), 0);
  auto clear = [&](std::size_t from, std::size_t n) {
    return std::find(replaced.begin() + from, replaced.begin() + from + n, 1) == replaced.begin() + from + n;
  };
  std::vector<Splice> splices;
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::string token;
    for (;;) {
      token = source_();
      if (!is_token(token)) {
        // Only token-shaped strings are known not to meet the values: the
        // rest goes step by step, starting with this drawn string.
        work = apply_splices(work, splices, vault_);
        done = k;
        pending = std::move(token);
        return false;
      }
      if (index_.contains(token)) continue;
      auto it = windows.find(token);
      bool in_text = false;
      if (it != windows.end())
        for (std::size_t pos : it->second)
          if (clear(pos, kTokenLength)) in_text = true;
      if (!in_text) break;
    }
    const std::uint32_t id = id_of[k];
    const std::size_t length = distinct[id].size();
    std::size_t last_end = 0;
    for (std::size_t s : starts[id]) {
      if (s < last_end || !clear(s, length)) continue;
      std::fill(replaced.begin() + s, replaced.begin() + s + length, 1);
      splices.push_back({s, length, vault_.size()});
      last_end = s + length;
    }
    index_.emplace(token, vault_.size());
    vault_.emplace_back(std::move(token), values[k]);
  }
  work = apply_splices(work, splices, vault_);
  done = values.size();
  return true;
}

std::string RedactionMiddleware::redact(std::string_view text) {
  std::string work(text);
  if (work.empty()) return work;
  std::lock_guard lock(mutex_);
  for (const vt::re::Pattern& pattern : secret_patterns()) {
    const std::vector<vt::re::Match> matches = pattern.finditer(work);
    if (matches.empty()) continue;
    std::vector<std::string> values;
    values.reserve(matches.size());
    for (const vt::re::Match& m : matches) values.push_back(*m.group(2));
    std::size_t done = 0;
    std::optional<std::string> pending;
    if (redact_at_once(work, values, done, pending)) continue;
    for (std::size_t k = done; k < values.size(); ++k) {
      std::string token;
      if (pending) {
        // The string drawn when the one-pass replacement gave up.
        token = std::move(*pending);
        pending.reset();
        if (index_.contains(token) || work.find(token) != std::string::npos) token = draw(work);
      } else {
        token = draw(work);
      }
      work = replace_all(work, values[k], token);
      index_.emplace(token, vault_.size());
      vault_.emplace_back(std::move(token), values[k]);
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
