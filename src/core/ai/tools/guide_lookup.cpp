/*
 * Finds the sections of registered help documents that best match a question and formats them as a
 * context block. The registry's snapshot becomes a key, under which a small cache keeps the
 * sections already cut from those sources. On a miss, files are read, normalised and cut at their
 * headings. Ranking tokenises question and sections alike, weighs the shared words and sorts by
 * score. Ranked results point into the corpus they were given, so it must outlive them. Changing
 * the registry clears the cache; a file edited on disk is read again only after a clear or an
 * eviction.
 */
#include "core/ai/tools/guide_lookup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "core/ai/text_util.hpp"
#include "taskloom/agents/tools/document_reader.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::ai::help {

namespace {

const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.ai.tools.guide_lookup_tool");
  return logger;
}

constexpr std::size_t kCacheSize = 4;

// Matches two or more '#' and a title. A single '#' line is no heading, so it stays part of
// whatever text surrounds it.
const vt::re::Pattern& heading_re() {
  static const auto* re = new vt::re::Pattern(R"(^##+\s+(.*)$)", vt::re::MULTILINE);
  return *re;
}

// Path.stem: the last component without its last suffix.
std::string stem_of(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  auto dot = name.rfind('.');
  // "guide.md" gives "guide" and "a.tar.gz" gives "a.tar", while ".notes" and "guide." have no
  // suffix and stay whole.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

// The file's text when it is an existing regular file; nullopt when nothing
// exists under the name. Anything else raises without opening it.
std::optional<std::string> read_help_file(const std::string& path) {
  // c_str() would end at the null byte, so stat() would examine a different, shorter path.
  if (path.find('\0') != std::string::npos) throw vt::ValueError("embedded null byte");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file or a missing parent counts as absent; a refused permission, for example,
    // is raised.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw vt::OSError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": " + vt::py::repr_str(path));
  }
  if (S_ISDIR(st.st_mode)) throw vt::OSError("[Errno 21] Is a directory: " + vt::py::repr_str(path));
  // Opening a pipe or a device could block or never end, so the type is checked before reading.
  if (!S_ISREG(st.st_mode)) throw vt::OSError("help source is not a regular file: " + vt::py::repr_str(path));
  std::string raw;
  try {
    raw = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return std::nullopt;  // removed since the check: as if it never was
  }
  return vt::taskloom::documents::normalise_document_text(raw);
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Calls f for each longest run of a-z and 0-9 in the lowered text; all other bytes separate.
// "Re-run step 2" gives re, run, step, 2, and "café" gives caf. The view passed to f points into a
// local string, so callers must copy what they keep.
template <class F>
void for_each_token(std::string_view text, F&& f) {
  std::string lowered;
  if (is_ascii(text)) {
    lowered.assign(text);
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  } else {
    lowered = vt::ai::text::lower(text);
  }
  std::size_t i = 0, n = lowered.size();
  while (i < n) {
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    while (i < n && !word(lowered[i])) ++i;
    std::size_t j = i;
    while (j < n && word(lowered[j])) ++j;
    if (j > i) f(std::string_view(lowered).substr(i, j - i));
    i = j;
  }
}

// A section's tokens, as scoring and damping read them.
struct SectionTokens {
  std::unordered_set<std::string> heading;
  std::unordered_map<std::string, int> body;
};

// Headings record only presence, bodies count repeats, because scoring treats the two differently.
SectionTokens tokenise(const Section& s) {
  SectionTokens t;
  for_each_token(s.heading, [&](std::string_view w) { t.heading.emplace(w); });
  for_each_token(s.body, [&](std::string_view w) { ++t.body[std::string(w)]; });
  return t;
}

// Both a null map and a token missing from it mean a weight of 1.0, so maps hold only the
// exceptions.
double weight_of(const std::string& token, const std::unordered_map<std::string, double>* weights) {
  if (!weights) return 1.0;
  auto it = weights->find(token);
  return it == weights->end() ? 1.0 : it->second;
}

// A heading match adds 5 and body matches add 1 each up to 5, all times the token's weight. A word
// in the heading and 7 times in the body scores 5 + 5 = 10, or 2.5 at weight 0.25. A token
// repeated in the query counts each time.
double score_tokens(const std::vector<std::string>& query, const SectionTokens& t,
                    const std::unordered_map<std::string, double>* weights) {
  if (query.empty()) return 0.0;
  double score = 0.0;
  for (const auto& q : query) {
    const double w = weight_of(q, weights);
    if (t.heading.count(q)) score += 5.0 * w;
    auto it = t.body.find(q);
    const int hits = it == t.body.end() ? 0 : std::min(it->second, 5);
    score += hits * w;
  }
  return score;
}

}  // namespace

// Answers false for empty, malformed or missing paths instead of raising, so arbitrary text can be
// tested. stat() follows links, so a link to a regular file counts.
bool names_regular_file(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos || !vt::text::is_valid_utf8(text)) return false;
  struct stat st {};
  return ::stat(std::string(text).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string resolve_path(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) throw vt::OSError("cannot resolve " + vt::py::repr_str(path) + ": " + ec.message());
  // Resolves links in the part of the path that exists and normalises the rest, so a file not yet
  // created can still be named.
  auto resolved = std::filesystem::weakly_canonical(abs, ec);
  // When links cannot be resolved, falls back to tidying "." and ".." in the text alone.
  if (ec) return abs.lexically_normal().string();
  std::string out = resolved.string();
  // Path.resolve() never ends in a separator (but for the root).
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Compares paths as strings, so callers must pass them through resolve_path first for two
// spellings of one file to count as duplicates. A duplicate returns false and leaves the cache
// alone.
bool HelpRegistry::add_file(const std::string& resolved_path) {
  {
    std::lock_guard lock(mu_);
    for (const auto& s : sources_)
      if (s.is_file && s.value == resolved_path) return false;
    sources_.push_back({true, resolved_path});
  }
  // Runs after the registry's lock is released, so the two mutexes are not held together.
  corpus_cache().clear();
  return true;
}

// Unlike files, equal texts are not merged: adding one twice yields its sections twice.
void HelpRegistry::add_text(std::string text) {
  {
    std::lock_guard lock(mu_);
    sources_.push_back({false, std::move(text)});
  }
  corpus_cache().clear();
}

// Returns a copy, so callers can read files and cut sections without holding the lock.
std::vector<HelpSource> HelpRegistry::snapshot() const {
  std::lock_guard lock(mu_);
  return sources_;
}

void HelpRegistry::reset() {
  {
    std::lock_guard lock(mu_);
    sources_.clear();
  }
  corpus_cache().clear();
}

// Allocated once and never destroyed, so it stays usable while other static objects are torn down
// at exit.
HelpRegistry& help_sources() {
  static auto* registry = new HelpRegistry();
  return *registry;
}

// An explicit path replaces the registered sources instead of adding to them. Inline text is
// itself part of the key, so different texts get different cache entries, and so does a different
// order of sources.
CorpusKey corpus_key(const std::optional<std::string>& corpus_path) {
  CorpusKey key;
  if (corpus_path) {
    key.emplace_back("file", *corpus_path);
    return key;
  }
  for (auto& s : help_sources().snapshot()) key.emplace_back(s.is_file ? "file" : "text", std::move(s.value));
  return key;
}

std::vector<Section> cut_sections(const std::string& label, const std::string& text) {
  std::vector<Section> out;
  // Matched on the masked text (same byte offsets), cut from the original.
  const std::string masked = vt::ai::text::mask_surrogates(text);
  auto matches = heading_re().finditer(masked);
  const std::string_view whole(text);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const std::size_t body_start = matches[i].byte_end(0);
    // A section runs to the next heading of any matched level, so a "###" part is its own section
    // and not part of the "##" above it. Text before the first heading is dropped.
    const std::size_t body_end = i + 1 < matches.size() ? matches[i + 1].byte_start(0) : text.size();
    std::string body = vt::ai::text::strip(whole.substr(body_start, body_end - body_start));
    // A heading followed directly by another has nothing to quote and is left out.
    if (body.empty()) continue;
    const std::size_t h0 = matches[i].byte_start(1), h1 = matches[i].byte_end(1);
    out.push_back({label, vt::ai::text::strip(whole.substr(h0, h1 - h0)), std::move(body)});
  }
  return out;
}

// A file that no longer exists is skipped, but any other read error leaves the function, so no
// partial corpus is cached.
Corpus load_corpus_uncached(const CorpusKey& key) {
  auto sections = std::make_shared<std::vector<Section>>();
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto& [kind, value] = key[i];
    std::vector<Section> cut;
    if (kind == "file") {
      auto text = read_help_file(value);
      if (!text) continue;
      cut = cut_sections(stem_of(value), *text);
    } else {
      // The number is the position among all sources, so an inline text after two files is
      // labelled inline-help-2.
      cut = cut_sections("inline-help-" + std::to_string(i), value);
    }
    for (auto& s : cut) sections->push_back(std::move(s));
  }
  log().info("platform_help corpus loaded: %d sections from %d source(s)", static_cast<std::int64_t>(sections->size()),
             static_cast<std::int64_t>(key.size()));
  return sections;
}

// Keeps entries with the most recently used first. Two threads missing on the same key may both
// load it; the later one replaces the entry.
Corpus CorpusCache::load(const CorpusKey& key) {
  {
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first != key) continue;
      Corpus hit = it->second;
      // Moves the hit to the front: A, B, C with a hit on C becomes C, A, B. The result is copied
      // beforehand because the iterator then refers to another entry.
      std::rotate(entries_.begin(), it, it + 1);
      return hit;
    }
  }
  Corpus loaded = load_corpus_uncached(key);  // outside the lock: it reads files
  std::lock_guard lock(mu_);
  // Another thread may have stored this key while the lock was free; removing it keeps keys
  // unique.
  std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
  entries_.insert(entries_.begin(), {key, loaded});
  // Drops the least recently used entry from the end. Callers still holding that corpus keep it
  // alive through their shared pointer.
  if (entries_.size() > kCacheSize) entries_.resize(kCacheSize);
  return loaded;
}

void CorpusCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::size_t CorpusCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

CorpusCache& corpus_cache() {
  static auto* cache = new CorpusCache();
  return *cache;
}

const std::vector<std::string>& stopwords() {
  static const auto* words = new std::vector<std::string>(vt::text::split(
      "the a an in on of to for and or is are was be what how why do does did me my your you i we it its this "
      "that these with can could would tell about show explain please"));
  return *words;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for_each_token(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

// Drops stopwords, then adds each pair of neighbours joined together, so "api key" also finds
// "apikey". Neighbours are judged after the stopwords are gone: "state of the art" yields state,
// art and stateart.
QueryTokens query_tokens(std::string_view query) {
  static const auto* stop = new std::unordered_set<std::string>(stopwords().begin(), stopwords().end());
  QueryTokens q;
  for_each_token(query, [&](std::string_view w) {
    if (!stop->count(std::string(w))) q.tokens.emplace_back(w);
  });
  // Fixed before the loop because the joined tokens go into the same vector and must not be paired
  // again.
  const std::size_t content = q.tokens.size();
  for (std::size_t i = 0; i + 1 < content; ++i) {
    std::string merged = q.tokens[i] + q.tokens[i + 1];
    q.weights[merged] = kBigramWeight;
    q.tokens.push_back(std::move(merged));
  }
  return q;
}

// Scores one section by itself, without the source factor or the damping of common words that
// ranking applies.
double score(const std::vector<std::string>& query_tokens, std::string_view heading, std::string_view body,
             const std::unordered_map<std::string, double>* weights) {
  Section s{"", std::string(heading), std::string(body)};
  return score_tokens(query_tokens, tokenise(s), weights);
}

// The name compared is the section's source label, which for files is the file name without its
// suffix.
double source_weight(std::string_view source) { return source == "Veltrane_UI_Revamp_Guide" ? 1.5 : 1.0; }

std::vector<Ranked> ranked_sections(std::string_view query, const std::vector<Section>& corpus) {
  if (corpus.empty()) return {};  // before the query's tokens: most deployments register no help
  QueryTokens q = query_tokens(query);
  if (q.tokens.empty()) return {};
  std::vector<SectionTokens> toks;
  toks.reserve(corpus.size());
  for (const auto& s : corpus) toks.push_back(tokenise(s));
  // Words found in more than 35% of the sections say little about which one is meant, so their
  // weight falls to 0.25. With 4 sections, a word in two (0.5) is damped and a word in one (0.25)
  // is not. Smaller corpora skip this, as there a single section is already a large share.
  if (corpus.size() >= 4) {
    std::unordered_set<std::string> seen;
    for (const auto& t : q.tokens) {
      if (!seen.insert(t).second) continue;
      std::size_t df = 0;
      for (const auto& st : toks) df += (st.heading.count(t) || st.body.count(t)) ? 1 : 0;
      // Overwrites any earlier weight, so a common joined pair loses its own weight too.
      if (static_cast<double>(df) / static_cast<double>(corpus.size()) > 0.35) q.weights[t] = 0.25;
    }
  }
  struct Item {
    double score, weight;
    const Section* section;
  };
  std::vector<Item> items;
  items.reserve(corpus.size());
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const double w = source_weight(corpus[i].source);
    items.push_back({score_tokens(q.tokens, toks[i], &q.weights) * w, w, &corpus[i]});
  }
  // Equal scores put the heavier source first, and remaining ties keep corpus order because the
  // sort is stable. Sections scoring zero stay in the list, so callers must cut it off themselves.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.score != b.score ? a.score > b.score : a.weight > b.weight;
  });
  std::vector<Ranked> out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back({it.score, it.section});
  return out;
}

std::string excerpt(const std::string& body) {
  // Counts code points, not bytes, so the cut never splits a multi-byte character.
  return body.substr(0, vt::text::skip_code_points(body, 0, kMaxExcerptChars));
}

std::vector<Ranked> search(std::string_view query, std::int64_t k, const std::vector<Section>& corpus) {
  // Keeps k within 1 to 8: 0 becomes 1 and 20 becomes 8.
  k = std::max<std::int64_t>(1, std::min<std::int64_t>(k, 8));
  std::vector<Ranked> out;
  for (const auto& r : ranked_sections(query, corpus)) {
    // The list is sorted, so the first section without a positive score ends the search.
    if (static_cast<std::int64_t>(out.size()) >= k || r.score <= 0) break;
    out.push_back(r);
  }
  return out;
}

// Returns nothing unless the best section reaches min_score. With min_score 0, even sections
// sharing no word with the query qualify.
std::optional<std::string> context_block(std::string_view query, std::int64_t k, double min_score,
                                         const std::vector<Section>& corpus) {
  // Nothing ranks in an empty corpus, blank query or not: no need to look.
  if (corpus.empty() || vt::ai::text::strip(query).empty()) return std::nullopt;
  auto ranked = ranked_sections(query, corpus);
  if (ranked.empty() || ranked.front().score < min_score) return std::nullopt;
  // At least one section is allowed, and unlike search() there is no upper limit of 8.
  const std::size_t n = static_cast<std::size_t>(std::max<std::int64_t>(1, k));
  std::string out(kContextHeader);
  for (std::size_t i = 0; i < ranked.size() && i < n; ++i) {
    // Later sections must reach the threshold as well, so the block may hold fewer than k.
    if (ranked[i].score < min_score) break;
    const Section& s = *ranked[i].section;
    out += "\n\n[" + s.source + " \u2014 " + s.heading + "]\n" + excerpt(s.body);
  }
  return out;
}

}  // namespace vt::ai::help
