// The synthetic evaluation corpus and its lexical baseline retriever: a
// token-overlap ranking (no weighting, no stemming, no stop words) that
// gives reproducible numbers offline.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt::embeddings {

struct CorpusChunk {
  const char *chunk_id, *document_id, *slice, *content;
};
struct CorpusJudgment {
  const char *query_id, *query, *slice, *chunk_id, *document_id;
  bool exact_identifier;
};

const std::vector<std::string>& corpus_slices();
const std::vector<CorpusChunk>& corpus_chunks();
const std::vector<CorpusJudgment>& golden_judgments();

// The tokens of text (UTF-8): lower-cased in full Unicode, then every
// non-overlapping match of [a-z0-9][a-z0-9.\-]* left to right, repeats kept.
std::vector<std::string> lexical_tokens(std::string_view text);

// An index over chunks, built once and only read afterwards (any number of
// threads may query it at once). Ranking equals a scan that counts, per
// chunk, the distinct query tokens in the chunk's token set (its content's
// tokens plus its chunk id as given), keeps counts of at least one, and
// orders by count descending, chunk id ascending (byte order), index order.
class LexicalIndex {
 public:
  struct Entry {
    std::string chunk_id;
    std::vector<std::string> tokens;  // the chunk's token set, any order
  };
  explicit LexicalIndex(std::vector<Entry> entries);

  struct Hit {
    std::size_t index;  // position in the entries given
    std::size_t overlap;
  };
  std::vector<Hit> search(std::string_view query) const;
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::vector<std::size_t>> postings_;
};

}  // namespace vt::embeddings
