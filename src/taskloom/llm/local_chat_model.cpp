#include "taskloom/llm/local_chat_model.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "taskloom/llm/json_schema.hpp"
#include "vt/digest.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

#include <unicode/uchar.h>

namespace vt::taskloom {

using vt::json::Value;

namespace {

const std::unordered_set<std::string>& stop_words() {
  static const auto* words = new std::unordered_set<std::string>{
      "a",     "an",    "the",    "and",   "or",    "but",   "if",     "of",    "to",    "in",    "on",
      "at",    "by",    "for",    "with",  "about", "as",    "from",   "into",  "is",    "are",   "was",
      "were",  "be",    "been",   "being", "am",    "do",    "does",   "did",   "have",  "has",   "had",
      "i",     "me",    "my",     "we",    "our",   "you",   "your",   "he",    "she",   "it",    "its",
      "they",  "them",  "their",  "this",  "that",  "these", "those",  "what",  "which", "who",   "whom",
      "whose", "when",  "where",  "why",   "how",   "there", "here",   "not",   "no",    "so",    "than",
      "then",  "too",   "very",   "can",   "could", "should", "would", "will",  "shall", "may",   "might",
      "must",  "any",   "all",    "some",  "please", "tell", "know",   "just",  "also",  "only",  "up",
      "out",   "over",  "under",  "again", "more",  "most",  "such",   "own",   "same",  "other", "each",
      "few",   "both",  "between", "after", "before", "during", "above", "below", "off", "per",  "via",
      "s",     "t",     "let",    "get",   "give",  "show",  "use",    "using", "find",  "want",  "need"};
  return *words;
}

const vt::re::Pattern& word_pattern() {
  static const auto* p = new vt::re::Pattern(R"(\w+)");
  return *p;
}

const vt::re::Pattern& sentence_break() {
  static const auto* p = new vt::re::Pattern(R"((?<=[.!?])\s+)");
  return *p;
}

std::string fold(std::string w) {
  if (w.size() > 4 && w.ends_with("ies")) return w.substr(0, w.size() - 3) + "y";
  if (w.size() > 3 && w.back() == 's' && !w.ends_with("ss")) w.pop_back();
  return w;
}

std::set<std::string> term_set(const std::string& text) {
  std::set<std::string> out;
  for (auto& term : local_terms(text)) out.insert(std::move(term));
  return out;
}

std::size_t overlap(const std::set<std::string>& question, const std::set<std::string>& other) {
  std::size_t n = 0;
  for (const auto& t : question) n += other.count(t);
  return n;
}

// Splits tool names at '_' and '-' (and camel humps are left alone: tool
// names here are snake case).
std::string name_words(const std::string& name) {
  std::string out = name;
  std::replace(out.begin(), out.end(), '_', ' ');
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

std::string_view strip_view(std::string_view s);
void append_polled(std::string& out, std::string_view piece);

bool is_context(const Message& m) {
  if (m.type == MessageType::Tool) return true;
  return m.type == MessageType::System && m.name.value_or("") != "instructions";
}

struct Conversation {
  std::string question;
  std::vector<std::string> contexts;
  bool tool_answered = false;  // a tool result came after the last human message
  std::size_t length = 0;
};

Conversation read(const std::vector<Message>& messages) {
  Conversation c;
  c.length = messages.size();
  for (const auto& m : messages) {
    if (m.type == MessageType::Human) {
      c.question = m.text();
      c.tool_answered = false;
    } else if (m.type == MessageType::Tool) {
      c.tool_answered = true;
    }
    if (is_context(m)) {
      std::string text;
      if (m.content.is_string()) append_polled(text, m.content.get_ref<const std::string&>());
      else text = m.text();
      if (!strip_view(text).empty()) c.contexts.push_back(std::move(text));
    }
  }
  return c;
}

// Verbs that ask for a lookup rather than say what to look up.
const std::unordered_set<std::string>& request_verbs() {
  static const auto* words = new std::unordered_set<std::string>{
      "check", "look", "lookup", "find", "fetch", "retrieve", "search", "query", "list", "run", "call"};
  return *words;
}

// The words of the question that say what to look for rather than which
// tool to use: whitespace-separated words, trimmed of punctuation, dropped
// when every term in them is a stop word, a request verb or a word of the
// tool's name and description; the whole question when nothing is left.
std::string tool_query(const Tool& tool, const std::string& question) {
  std::set<std::string> tool_terms = term_set(name_words(tool.name()) + " " + tool.description());
  std::string out;
  for (const std::string& raw : vt::text::split(question)) {
    std::string word = vt::text::strip(raw, ".,;:!?'\"()[]{}<>");
    bool informative = false;
    for (const auto& term : local_terms(word))
      informative = informative || (!tool_terms.count(term) && !request_verbs().count(term));
    if (informative) out += (out.empty() ? "" : " ") + word;
  }
  return out.empty() ? question : out;
}

Value tool_arguments(const Tool& tool, const std::string& full_question) {
  const std::string question = tool_query(tool, full_question);
  Value args = Value::object();
  const Value& props = tool.args();
  const Value& schema = tool.args_schema();
  std::vector<std::string> required;
  if (auto req = schema.find("required"); req != schema.end() && req->is_array())
    for (const Value& r : *req)
      if (r.is_string()) required.push_back(r.get<std::string>());
  auto is_text = [&](const std::string& name) {
    auto p = props.find(name);
    if (p == props.end() || !p->is_object()) return true;
    auto type = p->find("type");
    return type == p->end() || *type == "string";
  };
  if (required.empty()) {
    for (auto it = props.begin(); it != props.end(); ++it)
      if (is_text(it.key())) {
        args[it.key()] = question;
        break;
      }
    return args;
  }
  for (const auto& name : required) {
    if (is_text(name)) {
      args[name] = question;
    } else {
      auto p = props.find(name);
      args[name] = p == props.end() ? Value(nullptr) : schema_example(*p, "");
    }
  }
  return args;
}

class WordStream : public vt::Stream<Message> {
 public:
  WordStream(Message reply) : reply_(std::move(reply)), text_(reply_.text()) {}

  std::optional<Message> next() override {
    if (done_) return std::nullopt;
    if (pos_ < text_.size()) {
      std::size_t space = text_.find(' ', pos_);
      std::size_t end = space == std::string::npos ? text_.size() : space + 1;
      Message piece = ai_message(text_.substr(pos_, end - pos_));
      piece.id = reply_.id;
      pos_ = end;
      return piece;
    }
    done_ = true;
    if (reply_.tool_calls.empty()) return std::nullopt;
    Message calls = ai_message("", reply_.tool_calls);
    calls.id = reply_.id;
    return calls;
  }
  void close() override { done_ = true; }

 private:
  Message reply_;
  std::string text_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

class LocalStructuredModel : public StructuredModel {
 public:
  LocalStructuredModel(std::shared_ptr<const LocalChatModel> model, Value schema)
      : StructuredModel(std::move(schema)), model_(std::move(model)) {}

  StructuredReply invoke_unchecked(const std::vector<Message>& messages, const RunnableConfig&) override {
    Conversation c = read(messages);
    StructuredReply out;
    out.value = schema_example(schema(), model_->answer(c.question, c.contexts));
    out.text = vt::json::dumps(*out.value);
    return out;
  }

 private:
  std::shared_ptr<const LocalChatModel> model_;
};

}  // namespace

namespace {

// Large texts are worked through in pieces of about this many bytes, with a
// look for the host's Ctrl-C between two, whatever the text's shape.
constexpr std::size_t kPiece = 256 * 1024;

// The first place at or after `from` where `fits` accepts the text, or its end.
template <class Fits>
std::size_t next_cut(std::string_view text, std::size_t from, Fits&& fits) {
  for (std::size_t p = from; p < text.size(); ++p)
    if (fits(text, p)) return p;
  return text.size();
}

// A code point starts at p and is not whitespace: no sentence break
// (whitespace after . ! or ?) starts there or runs across it.
bool starts_non_space(std::string_view text, std::size_t p) {
  const auto c = static_cast<unsigned char>(text[p]);
  if (c < 0x80) return !vt::text::is_space(c);
  if ((c & 0xC0) == 0x80) return false;  // inside a code point
  const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (p + n > text.size()) return false;
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[p + k]) & 0x3F);
  return !vt::text::is_space(cp);
}

std::size_t space_before(std::string_view s, std::size_t end);

// Where a long line may be cut for sentence breaks: before a character that
// is no white space, or inside a run of white space (a break there matches
// in the piece before it, and what follows is stripped in either case).
bool sentence_cut(std::string_view text, std::size_t p) {
  if (starts_non_space(text, p)) return true;
  return !vt::text::is_continuation(static_cast<unsigned char>(text[p])) && space_before(text, p) != std::string_view::npos;
}

// An ASCII character that is no word character, not cased and not case-
// ignorable: words end there and lower-casing (the final sigma looks across
// case-ignorable characters) sees no further, so each side can be lowered
// and searched on its own.
bool ends_words(std::string_view text, std::size_t p) {
  const auto c = static_cast<unsigned char>(text[p]);
  if (c >= 0x80 || c == '_' || c == '\'' || c == '.' || c == ':' || c == '^' || c == '`') return false;
  return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

// How lower() sees a code point when it decides a capital sigma's form (the
// only case mapping that looks at neighbours): it looks past case-ignorable
// ones for a cased one. A lone surrogate's form is neither.
enum class CaseSide { none, cased, uncased };

CaseSide case_side_at(std::string_view text, std::size_t p, std::size_t& next) {
  next = p;
  char32_t cp = 0;
  if (!vt::text::decode_utf8(text, next, cp)) {
    next = p + 1;
    while (next < text.size() && vt::text::is_continuation(static_cast<unsigned char>(text[next]))) ++next;
    return CaseSide::uncased;
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASE_IGNORABLE)) return CaseSide::none;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED) ? CaseSide::cased : CaseSide::uncased;
}

// The side of the last code point in [from, to) that is not case-ignorable;
// none when every one is.
CaseSide last_case_side(std::string_view text, std::size_t from, std::size_t to) {
  for (std::size_t end = to; end > from;) {
    std::size_t start = end - 1;
    while (start > from && vt::text::is_continuation(static_cast<unsigned char>(text[start]))) --start;
    std::size_t next = 0;
    const CaseSide side = case_side_at(text, start, next);
    if (side != CaseSide::none && next == end) return side;
    if (side != CaseSide::none) return CaseSide::uncased;  // bytes that are no whole character
    end = start;
  }
  return CaseSide::none;
}

// A character that stands for a side where a piece is lowered on its own.
std::string_view stand_in(CaseSide side) { return side == CaseSide::cased ? "a" : side == CaseSide::uncased ? "0" : ""; }

template <class F>
void each_word(std::string_view text, F&& f) {
  // A run of kPiece and more with no place where words end is cut anyway
  // at a character: each side is lowered with a stand-in for the case of
  // its neighbour beyond the cut, and the word running across is joined.
  CaseSide before = CaseSide::none;  // of the text before the piece
  std::size_t ahead_at = 0;          // the first code point at or after a cut that is not case-ignorable
  CaseSide ahead = CaseSide::none;
  bool cut_in_words = false;  // the piece begins at such a cut
  std::string running;        // the word that ran to the end of the last piece
  std::size_t at = 0;
  while (at < text.size()) {
    vt::poll_interrupt();  // a large context takes a while: the host's Ctrl-C ends it
    std::size_t cut = text.size();
    bool cuts_words = false;
    if (text.size() - at > kPiece) {
      const std::size_t window = std::min(text.size(), at + 2 * kPiece);
      cut = next_cut(text.substr(0, window), at + kPiece, ends_words);
      if (cut == window && window < text.size()) {
        cut = at + kPiece;
        while (cut < text.size() && vt::text::is_continuation(static_cast<unsigned char>(text[cut]))) ++cut;
        cuts_words = cut < text.size();
      }
    }
    const std::string_view piece = text.substr(at, cut - at);
    std::string lowered;
    if (cut_in_words || cuts_words) {
      if (cuts_words && ahead_at < cut) {
        ahead = CaseSide::none;
        ahead_at = cut;
        for (std::size_t n = 1, next = 0; ahead_at < text.size(); ++n, ahead_at = next) {
          if (n % kPiece == 0) vt::poll_interrupt();  // a long run of them
          if ((ahead = case_side_at(text, ahead_at, next)) != CaseSide::none) break;
        }
      }
      const std::string_view left = cut_in_words ? stand_in(before) : "";
      const std::string_view right = cuts_words ? stand_in(ahead) : "";
      std::string framed;
      framed.reserve(left.size() + piece.size() + right.size());
      framed.append(left).append(piece).append(right);
      lowered = vt::text::lower(framed);
      lowered = lowered.substr(left.size(), lowered.size() - left.size() - right.size());
    } else {
      lowered = vt::text::lower(piece);
    }
    std::vector<std::string> words = word_pattern().findall(lowered);
    // A word that touches a cut between words goes on across it.
    const bool joins = !running.empty() && !words.empty() && lowered.starts_with(words.front());
    const bool runs_on = cuts_words && !words.empty() && lowered.ends_with(words.back());
    if (!running.empty() && !joins) f(running), running.clear();
    for (std::size_t k = 0; k < words.size(); ++k) {
      std::string word = std::move(words[k]);
      if (k == 0 && joins) word = std::move(running.append(word)), running.clear();
      if (k + 1 == words.size() && runs_on) {
        running = std::move(word);
        break;
      }
      f(word);
    }
    if (const CaseSide last = last_case_side(text, at, cut); last != CaseSide::none) before = last;
    cut_in_words = cuts_words;
    at = cut;
  }
  if (!running.empty()) f(running);
}

}  // namespace

std::vector<std::string> local_terms(const std::string& text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  static const std::size_t longest_stop_word = [] {
    std::size_t n = 0;
    for (const auto& w : stop_words()) n = std::max(n, w.size());
    return n;
  }();
  each_word(text, [&](std::string& word) {
    if (word.size() < 2 && !(word.size() == 1 && word[0] >= '0' && word[0] <= '9')) return;
    if (word.size() <= longest_stop_word && stop_words().count(word)) return;
    std::string term = fold(std::move(word));
    if (term.size() > kPiece) vt::poll_interrupt();  // a word of megabytes: each pass over it takes a while
    if (!seen.insert(term).second) return;
    out.push_back(std::move(term));
    if (out.back().size() > kPiece) vt::poll_interrupt();
  });
  return out;
}

namespace {

// Each sentence of the text in turn, as local_sentences lists them.
template <class F>
void each_sentence(const std::string& text, F&& f) {
  auto keep = [&](std::string_view piece) {
    // A view first, copied in pieces: one sentence can be a whole long line.
    if (const std::string_view s = strip_view(piece); !s.empty()) {
      std::string sentence;
      append_polled(sentence, s);
      f(std::move(sentence));
    }
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // A long line is searched for breaks in pieces cut where no break can
    // be; a sentence is the text between two breaks, however many pieces.
    std::size_t open = 0;
    std::size_t at = 0;
    do {
      vt::poll_interrupt();  // a large context takes a while: the host's Ctrl-C ends it
      const std::size_t cut = line.size() - at > kPiece ? next_cut(line, at + kPiece, sentence_cut) : line.size();
      for (const auto& m : sentence_break().finditer(line.substr(at, cut - at))) {
        keep(line.substr(open, at + m.byte_start() - open));
        open = at + m.byte_end();
      }
      at = cut;
    } while (at < line.size());
    keep(line.substr(open));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::vector<std::string> local_sentences(const std::string& text) {
  std::vector<std::string> out;
  each_sentence(text, [&](std::string&& s) { out.push_back(std::move(s)); });
  return out;
}

LocalChatModel::LocalChatModel(LocalChatModelOptions options, std::vector<std::shared_ptr<Tool>> tools)
    : options_(std::move(options)), tools_(std::move(tools)) {
  if (options_.max_sentences == 0) options_.max_sentences = 1;
}

namespace {

// A context can be one line of many megabytes: the steps below take views of
// it, search and copy it in pieces (kPiece) and look for the host's Ctrl-C
// between two, so no single pass runs long unasked.

// Where the white-space code point that ends at `end` of s begins; npos
// when the text there is no white space (or no whole UTF-8 character).
std::size_t space_before(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && vt::text::is_continuation(static_cast<unsigned char>(s[start]))) --start;
  std::size_t i = start;
  char32_t cp = 0;
  if (!vt::text::decode_utf8(s, i, cp) || i != end || !vt::text::is_space(cp)) return std::string_view::npos;
  return start;
}

// s without Python's white space at either end.
std::string_view strip_view(std::string_view s) {
  std::size_t b = 0;
  for (std::size_t i = 0, n = 1; b < s.size(); b = i, ++n) {
    if (n % kPiece == 0) vt::poll_interrupt();  // white space by the megabyte
    char32_t cp = 0;
    if (!vt::text::decode_utf8(s, i, cp) || !vt::text::is_space(cp)) break;
  }
  std::size_t e = s.size();
  for (std::size_t n = 1; e > b; ++n) {
    if (n % kPiece == 0) vt::poll_interrupt();
    const std::size_t start = space_before(s, e);
    if (start == std::string_view::npos || start < b) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// s.find(needle, from), a piece at a time.
std::size_t find_polled(std::string_view s, std::string_view needle, std::size_t from = 0) {
  for (bool first = true; from < s.size(); first = false) {
    if (!first) vt::poll_interrupt();
    const std::size_t end = std::min(s.size(), from + kPiece + needle.size() - 1);
    if (const std::size_t at = s.substr(0, end).find(needle, from); at != std::string_view::npos) return at;
    if (end == s.size()) break;
    from = end - (needle.size() - 1);
  }
  return std::string_view::npos;
}

// out += piece, a piece at a time.
void append_polled(std::string& out, std::string_view piece) {
  out.reserve(out.size() + piece.size());
  for (std::size_t at = 0; at < piece.size(); at += kPiece) {
    if (at) vt::poll_interrupt();
    out.append(piece.substr(at, kPiece));
  }
}

// Where a trailing "(score=<number>)" with the white space around it begins
// (the line's length when there is none): what the pattern
// \s*\(score=[-+0-9.eE]+\)\s*$ would cut, found from the end, so a long
// line costs no scan of its whole length.
std::size_t score_suffix_start(std::string_view line) {
  std::size_t p = line.size();
  auto skip_space = [&] {
    for (std::size_t start, n = 1; p > 0 && (start = space_before(line, p)) != std::string_view::npos; ++n) {
      if (n % kPiece == 0) vt::poll_interrupt();
      p = start;
    }
  };
  skip_space();
  if (p == 0 || line[p - 1] != ')') return line.size();
  const std::size_t number_end = --p;
  for (std::size_t n = 1; p > 0 && std::string_view("-+0123456789.eE").find(line[p - 1]) != std::string_view::npos; ++n) {
    if (n % kPiece == 0) vt::poll_interrupt();
    --p;
  }
  constexpr std::string_view kOpen = "(score=";
  if (p == number_end || p < kOpen.size() || line.substr(p - kOpen.size(), kOpen.size()) != kOpen)
    return line.size();
  p -= kOpen.size();
  skip_space();
  return p;
}

// A context line as prose, added to `out` on a line of its own unless it is
// empty: the platform's context blocks put list marks, scores, ids and
// "a | b | c" fact rows around the text, which an answer quoting sentences
// must not repeat.
void add_prose_line(std::string_view raw, std::string& out) {
  auto emit = [&](std::string_view text) {
    if (text.empty()) return;
    if (!out.empty()) out += '\n';
    append_polled(out, text);
  };
  std::string_view line = strip_view(raw);
  if (line.starts_with("- ") || line.starts_with("* ")) line = strip_view(line.substr(2));
  if (const auto at = find_polled(line, "snippet: "); at != std::string_view::npos)
    return emit(strip_view(line.substr(at + 9)));
  if (line.starts_with("score=")) return;  // the metadata line above a snippet
  line = line.substr(0, score_suffix_start(line));
  auto bar = find_polled(line, " | ");
  if (bar == std::string_view::npos) return emit(line);
  std::string joined;
  for (std::size_t at = 0, n = 0;; ++n) {
    if ((n & 4095) == 4095) vt::poll_interrupt();
    append_polled(joined, line.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    joined += ' ';
    at = bar + 3;
    bar = find_polled(line, " | ", at);
  }
  // A fact row reads as one sentence of its own.
  if (!joined.empty() && std::string_view(".!?").find(joined.back()) == std::string_view::npos) joined += '.';
  emit(joined);
}

std::string prose(const std::string& context) {
  std::string out;
  for (std::size_t start = 0;;) {
    vt::poll_interrupt();  // many lines take a while too
    const std::size_t nl = find_polled(context, "\n", start);
    add_prose_line(std::string_view(context).substr(start, nl == std::string::npos ? std::string::npos : nl - start),
                   out);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

std::string LocalChatModel::answer(const std::string& question, const std::vector<std::string>& contexts) const {
  std::set<std::string> q = term_set(question);
  if (q.empty()) return kNoInformation;
  // Only the best max_sentences sentences are kept as the context is read
  // (a higher score first, then the earlier one), and the repeats met lately
  // are skipped unscored: a context of millions of matching lines holds no
  // list, set or sort of them all. A repeat the recent ones have forgotten
  // is scored again and ranks just below its first time, so it is kept only
  // if that one is, and then it is found among the kept ones.
  struct Scored {
    std::string sentence;
    std::size_t score;
    std::size_t order;
    bool operator<(const Scored& o) const { return score != o.score ? score > o.score : order < o.order; }
  };
  std::set<Scored> top;
  std::unordered_set<std::string_view> in_top;  // the sentences of `top`
  std::unordered_set<std::string> recent;
  constexpr std::size_t kRecent = 1 << 16;
  std::size_t best = 0, order = 0;
  for (const auto& context : contexts)
    each_sentence(prose(context), [&](std::string&& sentence) {
      vt::poll_interrupt();
      if (recent.size() == kRecent) recent.clear();
      const auto [met, fresh] = recent.insert(std::move(sentence));
      if (!fresh) return;
      const std::string& kept = *met;
      if (kept.size() > kPiece) vt::poll_interrupt();  // its hash took a while
      const std::size_t score = overlap(q, term_set(kept));
      if (kept.size() > kPiece) vt::poll_interrupt();
      if (score == 0 || in_top.count(kept)) return;
      best = std::max(best, score);
      Scored entry{std::string(), score, order++};
      if (top.size() == options_.max_sentences && !(entry < *top.rbegin())) return;
      append_polled(entry.sentence, kept);
      in_top.insert(top.insert(std::move(entry)).first->sentence);
      if (top.size() > options_.max_sentences) {
        in_top.erase(top.rbegin()->sentence);
        top.erase(std::prev(top.end()));
      }
    });
  if (best == 0) return kNoInformation;
  const std::size_t floor = (best + 1) / 2;
  std::vector<const Scored*> chosen;
  for (const Scored& s : top)
    if (s.score >= floor) chosen.push_back(&s);
  std::sort(chosen.begin(), chosen.end(), [](const Scored* a, const Scored* b) { return a->order < b->order; });
  std::string out;
  for (const Scored* s : chosen) {
    vt::poll_interrupt();  // a sentence can be megabytes long
    if (!out.empty()) out += ' ';
    append_polled(out, s->sentence);
  }
  return out;
}

Message LocalChatModel::invoke(const std::vector<Message>& messages, const RunnableConfig&) {
  Conversation c = read(messages);
  if (!tools_.empty() && c.contexts.empty() && !c.tool_answered && !c.question.empty()) {
    std::set<std::string> q = term_set(c.question);
    std::shared_ptr<Tool> best;
    std::size_t best_score = 0;
    for (const auto& tool : tools_) {
      std::size_t score = 2 * overlap(q, term_set(name_words(tool->name()))) + overlap(q, term_set(tool->description()));
      if (score > best_score) {
        best_score = score;
        best = tool;
      }
    }
    if (best && best_score >= 2) {
      ToolCall call;
      call.name = best->name();
      call.args = tool_arguments(*best, c.question);
      call.id = "call_" + vt::digest::sha256_hex(c.question + '\x1f' + best->name() + '\x1f' + std::to_string(c.length))
                              .substr(0, 12);
      return ai_message("", {std::move(call)});
    }
  }
  return ai_message(answer(c.question, c.contexts));
}

std::unique_ptr<vt::Stream<Message>> LocalChatModel::stream(const std::vector<Message>& messages,
                                                            const RunnableConfig& config) {
  return std::make_unique<WordStream>(invoke(messages, config));
}

std::shared_ptr<ChatModel> LocalChatModel::bind_tools_impl(const std::vector<std::shared_ptr<Tool>>& tools) {
  return std::make_shared<LocalChatModel>(options_, tools);
}

std::shared_ptr<StructuredModel> LocalChatModel::structured_output_impl(const Value& schema, const std::string&) {
  return std::make_shared<LocalStructuredModel>(std::make_shared<const LocalChatModel>(options_), schema);
}

std::string LocalChatModel::describe() const {
  return "LocalChatModel(model_name=" + vt::py::repr_str(options_.model_name) + ", tools=" + std::to_string(tools_.size()) +
         ")";
}

}  // namespace vt::taskloom
