#include "core/security/redaction.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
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
    std::size_t bytes = 1;
    for (std::string_view w : words) bytes += w.size();
    nodes_.reserve(bytes);
    nodes_.emplace_back();
    for (std::size_t id = 0; id < words.size(); ++id) {
      std::uint32_t at = 0;
      for (unsigned char c : words[id]) {
        std::uint32_t next = child(at, c);
        if (next == kNone) next = add_child(at, c);
        at = next;
      }
      nodes_[at].word = static_cast<std::uint32_t>(id);
    }
    // Breadth first: failure links and the nearest word among the suffixes.
    std::vector<std::uint32_t> queue{0};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (std::uint32_t v = nodes_[u].first; v != kNone; v = nodes_[v].sibling) {
        const unsigned char c = nodes_[v].byte;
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
      if (at == 0) {
        // Most bytes start no word: the root's moves are a table.
        at = root_[c];
        if (at == 0) continue;
      } else {
        std::uint32_t next;
        while ((next = child(at, c)) == kNone && at != 0) at = nodes_[at].fail;
        at = next == kNone ? 0 : next;
      }
      for (std::uint32_t w = nodes_[at].word != kNone ? at : nodes_[at].out; w != kNone && w != 0; w = nodes_[w].out)
        if (!f(nodes_[w].word, i + 1 - nodes_[w].depth)) return;
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xffffffffu;
  // One node per distinct prefix, in one array: a node's children are a
  // list through `sibling`, and the root's are also a table by byte.
  struct Node {
    std::uint32_t first = kNone, sibling = kNone;
    std::uint32_t fail = 0, out = kNone, word = kNone, depth = 0;
    unsigned char byte = 0;
  };
  std::uint32_t child(std::uint32_t at, unsigned char c) const {
    if (at == 0) return root_[c] ? root_[c] : kNone;
    for (std::uint32_t v = nodes_[at].first; v != kNone; v = nodes_[v].sibling)
      if (nodes_[v].byte == c) return v;
    return kNone;
  }
  std::uint32_t add_child(std::uint32_t at, unsigned char c) {
    const auto v = static_cast<std::uint32_t>(nodes_.size());
    Node n;
    n.byte = c;
    n.depth = nodes_[at].depth + 1;
    n.sibling = nodes_[at].first;
    nodes_.push_back(n);
    nodes_[at].first = v;
    if (at == 0) root_[c] = v;
    return v;
  }
  std::vector<Node> nodes_;
  std::array<std::uint32_t, 256> root_{};  // the root's child for each byte, 0 for none
};

// Up to this many distinct values, each is searched for on its own.
constexpr std::size_t kFewValues = 32;

// How often each byte stands in the text. Only a guide to which byte of a
// value to look for, so the counts of the text before any replacement serve
// for every pattern. Four tables, so that runs of one byte do not wait on
// one counter.
RedactionMiddleware::ByteCounts byte_counts(std::string_view text) {
  std::array<std::array<std::uint32_t, 256>, 4> part{};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    ++part[0][p[i]];
    ++part[1][p[i + 1]];
    ++part[2][p[i + 2]];
    ++part[3][p[i + 3]];
  }
  for (; i < text.size(); ++i) ++part[0][p[i]];
  RedactionMiddleware::ByteCounts out{};
  for (std::size_t c = 0; c < 256; ++c) out[c] = part[0][c] + part[1][c] + part[2][c] + part[3][c];
  return out;
}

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
                                         std::optional<std::string>& pending, std::optional<ByteCounts>& counts) {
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
  auto found = [&](std::uint32_t id, std::size_t start) {
    starts[id].push_back(start);
    covered += distinct[id].size();
    return within = covered <= budget;
  };
  if (distinct.size() <= kFewValues) {
    // A few values: each is looked for by its byte that is rarest in the
    // text, which beats building the automaton.
    if (!counts) counts = byte_counts(work);
    const ByteCounts& count = *counts;
    const char* const text = work.data();
    const std::size_t n = work.size();
    for (std::uint32_t id = 0; id < distinct.size() && within; ++id) {
      const std::string_view v = distinct[id];
      if (v.size() > n) continue;
      std::size_t key = 0;
      for (std::size_t j = 1; j < v.size(); ++j)
        if (count[static_cast<unsigned char>(v[j])] < count[static_cast<unsigned char>(v[key])]) key = j;
      // Every place of that byte from `key` on, where the value would start
      // no later than n - size.
      const char* p = text + key;
      const char* const last = text + (n - v.size()) + key;
      while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, v[key], static_cast<std::size_t>(last - p) + 1));
        if (!p) break;
        const std::size_t start = static_cast<std::size_t>(p - text) - key;
        if (std::memcmp(text + start, v.data(), v.size()) == 0 && !found(id, start)) break;
        ++p;
      }
    }
  } else {
    Occurrences(distinct).scan(work, found);
  }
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
  std::optional<ByteCounts> counts;
  for (const vt::re::Pattern& pattern : secret_patterns()) {
    const std::vector<vt::re::Match> matches = pattern.finditer(work);
    if (matches.empty()) continue;
    std::vector<std::string> values;
    values.reserve(matches.size());
    for (const vt::re::Match& m : matches) values.push_back(*m.group(2));
    std::size_t done = 0;
    std::optional<std::string> pending;
    if (redact_at_once(work, values, done, pending, counts)) continue;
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

namespace {

// Whether a vault token's window crosses one of the edges of the values put
// into `s` (each [from, to)): then the walk would see a token that the
// replacement formed with the text around it.
template <class Known>
bool edge_forms_token(std::string_view s, const std::vector<std::pair<std::size_t, std::size_t>>& put, Known&& known) {
  auto crossing = [&](std::size_t edge) {
    const std::size_t lo = edge >= kTokenLength - 1 ? edge - (kTokenLength - 1) : 0;
    for (std::size_t p = lo; p < edge && p < s.size(); ++p) {
      if (s[p] != '<') continue;
      const std::string_view window = s.substr(p, kTokenLength);
      if (is_token(window) && known(window)) return true;
    }
    return false;
  };
  for (const auto& [from, to] : put)
    if (crossing(from) || crossing(to)) return true;
  return false;
}

}  // namespace

// The walk restores each token in the text, and in a value it puts in it
// restores the tokens older than that value's own (newer ones had their turn
// before the value came in). So, unless a value put in forms a vault token
// with the text around it, the walk's result is the text with each token
// replaced by the expansion of its value: the value with its older tokens
// expanded in turn. Built once per token, in one pass over the text; nullopt
// where an edge forms a token (or the nesting is very deep), for the walk.
std::optional<std::string> RedactionMiddleware::inject_nested(std::string_view text) const {
  std::unordered_map<std::size_t, std::optional<std::string>> memo;
  auto known = [&](std::string_view window) { return index_.contains(std::string(window)); };
  std::function<bool(std::string_view, std::size_t, std::string&, int)> expand;
  auto expansion = [&](std::size_t place, int depth) -> const std::string* {
    auto it = memo.find(place);
    if (it != memo.end()) return it->second ? &*it->second : nullptr;
    // Elements stay where they are while the map grows (the inner expansions add to it).
    std::optional<std::string>& slot = memo.emplace(place, std::nullopt).first->second;
    std::string out;
    if (expand(vault_[place].second, place, out, depth)) slot = std::move(out);
    return slot ? &*slot : nullptr;
  };
  expand = [&](std::string_view s, std::size_t bound, std::string& out, int depth) {
    if (depth > 64) return false;
    const std::size_t base = out.size();
    std::vector<std::pair<std::size_t, std::size_t>> put;
    std::size_t at = 0;
    for (std::size_t pos = s.find(kTokenPrefix); pos != std::string_view::npos;) {
      const std::string_view window = s.substr(pos, kTokenLength);
      auto it = is_token(window) ? index_.find(std::string(window)) : index_.end();
      if (it == index_.end() || it->second >= bound) {
        pos = s.find(kTokenPrefix, pos + 1);
        continue;
      }
      out.append(s, at, pos - at);
      const std::string* value = expansion(it->second, depth + 1);
      if (!value) return false;
      put.emplace_back(out.size() - base, out.size() - base + value->size());
      out.append(*value);
      at = pos + kTokenLength;
      pos = s.find(kTokenPrefix, at);
    }
    out.append(s, at);
    return !edge_forms_token(std::string_view(out).substr(base), put, known);
  };
  std::string out;
  out.reserve(text.size());
  if (!expand(text, vault_.size(), out, 0)) return std::nullopt;
  return out;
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
  if (text.empty()) return std::string(text);
  std::lock_guard lock(mutex_);
  // The vault tokens of the text, then the reply built at its final size.
  std::vector<std::pair<std::size_t, std::size_t>> hits;  // position, place in vault_
  std::size_t size = text.size();
  for (std::size_t pos = text.find(kTokenPrefix); pos != std::string_view::npos;) {
    const std::string_view window = text.substr(pos, kTokenLength);
    auto it = is_token(window) ? index_.find(std::string(window)) : index_.end();
    if (it == index_.end()) {
      pos = text.find(kTokenPrefix, pos + 1);
      continue;
    }
    hits.emplace_back(pos, it->second);
    size += vault_[it->second].second.size();
    size -= kTokenLength;
    pos = text.find(kTokenPrefix, pos + kTokenLength);
  }
  if (hits.empty()) return std::string(text);
  std::string out;
  out.reserve(size);
  std::vector<std::pair<std::size_t, std::size_t>> put;
  put.reserve(hits.size());
  std::size_t at = 0;
  for (const auto& [pos, place] : hits) {
    const std::string& value = vault_[place].second;
    out.append(text, at, pos - at);
    put.emplace_back(out.size(), out.size() + value.size());
    out.append(value);
    at = pos + kTokenLength;
  }
  out.append(text, at);
  bool exact = true;
  for (const auto& [from, to] : put) {
    // Only windows that start before the value ends can hold part of it: the
    // search for '<' stops there, so the check is linear in the reply.
    const std::size_t lo = from >= kTokenLength ? from - kTokenLength + 1 : 0;
    const char* const end = out.data() + to;
    for (const char* p = out.data() + lo; p < end; ++p) {
      p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)));
      if (!p) break;
      const std::string_view window = std::string_view(out).substr(static_cast<std::size_t>(p - out.data()), kTokenLength);
      if (is_token(window) && index_.contains(std::string(window))) {
        exact = false;
        break;
      }
    }
    if (!exact) break;
  }
  if (exact) return out;
  if (auto nested = inject_nested(text)) return std::move(*nested);

  std::string work(text);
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
