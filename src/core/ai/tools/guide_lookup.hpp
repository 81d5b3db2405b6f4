// In-app help: the host's help sources, the corpus cut from them (cached,
// least recently used of 4 keys), keyword ranking and the context block.
// Everything works offline and deterministically.
//
// Sources are registered by the host while it starts. A file source is read
// only while it is an existing regular file: a missing one contributes
// nothing, anything else (a directory, a pipe, a device) is an error and is
// never opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::ai::help {

struct HelpSource {
  bool is_file = false;
  std::string value;  // a resolved absolute path, or inline markdown
};

// (kind, value): kind "file" with a path's text, or "text" with the markdown.
using CorpusKey = std::vector<std::pair<std::string, std::string>>;

struct Section {
  std::string source, heading, body;
};
using Corpus = std::shared_ptr<const std::vector<Section>>;

inline constexpr double kBigramWeight = 2.0;
inline constexpr std::size_t kMaxExcerptChars = 1200;
inline constexpr double kContextMinScore = 8.0;
inline constexpr std::string_view kUnavailable =
    "The platform help corpus is not available in this deployment. Ask an administrator to install the "
    "documentation set.";
inline constexpr std::string_view kContextHeader =
    "PLATFORM HELP CONTEXT (Veltrane product documentation matched to this question \u2014 answer platform "
    "questions from here):";

// True when `text` names an existing regular file (symbolic links followed;
// a relative name against the working directory). Never raises.
VT_API bool names_regular_file(std::string_view text);
// Path.resolve(): absolute, symbolic links followed as far as the path exists.
VT_API std::string resolve_path(std::string_view path);

// The process's registry. Registration clears the corpus cache when it appends.
class VT_API HelpRegistry {
 public:
  // Appends a resolved file path unless that path is registered: false then.
  bool add_file(const std::string& resolved_path);
  void add_text(std::string text);
  std::vector<HelpSource> snapshot() const;
  void reset();

 private:
  mutable std::mutex mu_;
  std::vector<HelpSource> sources_;
};
VT_API HelpRegistry& help_sources();

// The key of the registered sources (no corpus path) or of one file.
VT_API CorpusKey corpus_key(const std::optional<std::string>& corpus_path);

// Reads and cuts every pair of the key, uncached.
VT_API Corpus load_corpus_uncached(const CorpusKey& key);
// The sections of one text under one label.
VT_API std::vector<Section> cut_sections(const std::string& label, const std::string& text);

// Memoised per key, least recently used evicted past 4 keys. Safe from any
// thread; a load runs outside the lock (two threads may both load one key).
class VT_API CorpusCache {
 public:
  Corpus load(const CorpusKey& key);
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<CorpusKey, Corpus>> entries_;  // most recent first
};
VT_API CorpusCache& corpus_cache();

// ---- ranking ----

VT_API const std::vector<std::string>& stopwords();
// Runs of a-z and 0-9 in the fully lower-cased text.
VT_API std::vector<std::string> tokens(std::string_view text);

struct QueryTokens {
  std::vector<std::string> tokens;                  // content tokens, then merged pairs
  std::unordered_map<std::string, double> weights;  // merged pairs: 2.0
};
VT_API QueryTokens query_tokens(std::string_view query);

// One section's score; `weights` null counts every token 1.0.
VT_API double score(const std::vector<std::string>& query_tokens, std::string_view heading, std::string_view body,
                    const std::unordered_map<std::string, double>* weights);

VT_API double source_weight(std::string_view source);

struct Ranked {
  double score;
  const Section* section;  // into the corpus the caller holds
};
// Every section, best first (ties: heavier source first, then corpus order).
VT_API std::vector<Ranked> ranked_sections(std::string_view query, const std::vector<Section>& corpus);

// The body cut to kMaxExcerptChars characters.
VT_API std::string excerpt(const std::string& body);

// At most k (1 to 8) items with a positive score.
VT_API std::vector<Ranked> search(std::string_view query, std::int64_t k, const std::vector<Section>& corpus);

// The context block, or nullopt when the query is blank, nothing ranks or
// the best score is below min_score.
VT_API std::optional<std::string> context_block(std::string_view query, std::int64_t k, double min_score,
                                                const std::vector<Section>& corpus);

}  // namespace vt::ai::help
