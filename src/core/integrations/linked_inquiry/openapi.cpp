/*
 * Decodes an API description, flattens it into operations and picks the one whose words best fit a
 * question. The vector from openapi_catalogue goes either to openapi_plan, which scans the
 * operations for each question, or into an OpenApiIndex that prepares them once. Both routes share
 * question_terms, operation_text and plan_for and use the same weights: 3 per distinct question
 * token found, 2 for a GET when the question asks to read, 5 when the question contains the
 * operation id. A change to the weights or the tie rule has to be made in both to keep their plans
 * equal.
 */
#include "core/integrations/linked_inquiry/openapi.hpp"

#include <algorithm>
#include <set>

#include "vt/safe_yaml.hpp"
#include "vt/errors.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::linked {

using vt::json::Value;

namespace {

bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (vt::json::is_bigint(v)) return true;
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : vt::py::str(v); }

// Absent and empty values both give "", so callers can chain fallbacks on empty().
std::string member_text(const Value& op, const char* key) {
  auto it = op.find(key);
  return it != op.end() && truthy(*it) ? text_of(*it) : std::string();
}

// "get" with "/users/{id}/" gives "get_users_{id}", and "/" gives "get_root": outer slashes are
// dropped, inner ones become underscores.
std::string generated_id(const std::string& method_key, const std::string& path) {
  std::size_t a = path.find_first_not_of('/');
  std::string core;
  if (a != std::string::npos) {
    std::size_t b = path.find_last_not_of('/');
    core = path.substr(a, b - a + 1);
  }
  for (char& c : core)
    if (c == '/') c = '_';
  return method_key + "_" + (core.empty() ? "root" : core);
}

}  // namespace

Value parse_openapi_text(std::string_view text) {
  Value doc;
  bool json_ok = true;
  try {
    doc = vt::json::loads(text);
  } catch (const std::exception&) {
    json_ok = false;
  }
  // Runs outside the try block, so a YAML error reaches the caller. Text that is valid JSON but no
  // map, such as [1], is not retried and fails the check below.
  if (!json_ok) doc = vt::yaml::safe_load_yaml(text);
  if (!doc.is_object()) throw vt::ValueError("OpenAPI spec did not decode into an object.");
  return doc;
}

std::vector<OpenApiOperation> openapi_catalogue(const Value& document) {
  std::vector<OpenApiOperation> out;
  auto paths = document.find("paths");
  if (paths == document.end() || !paths->is_object()) return out;
  static const Value empty = Value::object();
  for (const auto& [path, item] : paths->items()) {
    if (!item.is_object()) continue;
    for (const auto& [key, value] : item.items()) {
      // Path items also hold keys that are no methods, such as "parameters"; those are skipped.
      // Lower-casing first accepts "GET" as well.
      const std::string method_key = vt::text::lower(key);
      if (method_key != "get" && method_key != "post" && method_key != "put" && method_key != "patch" &&
          method_key != "delete")
        continue;
      // A method whose value is not a map still becomes an operation, with a generated id and
      // empty texts.
      const Value& op = value.is_object() ? value : empty;
      OpenApiOperation o;
      o.operation_id = member_text(op, "operationId");
      // contains has to come first, since operator[] on a const map requires the key to exist.
      if (o.operation_id.empty() && !(op.contains("operationId") && truthy(op["operationId"])))
        o.operation_id = generated_id(method_key, path);
      // Upper case matters: the scoring compares the method with "GET" exactly.
      o.method = vt::text::upper(method_key);
      o.path = path;
      o.summary = member_text(op, "summary");
      o.description = member_text(op, "description");
      auto tags = op.find("tags");
      if (tags != op.end() && truthy(*tags)) {
        if (tags->is_array()) {
          for (const Value& t : *tags) o.tags.push_back(text_of(t));
        } else if (tags->is_string()) {
          // A single text iterates by character, as a list comprehension over it would.
          for (char32_t c : vt::text::to_u32(tags->get<std::string>())) o.tags.push_back(vt::text::from_u32(std::u32string(1, c)));
        } else if (tags->is_object()) {
          for (const auto& [k, _] : tags->items()) o.tags.push_back(k);
        } else {
          // A non-empty tags value that cannot be iterated, such as true or 5, ends the whole
          // catalogue, not just this operation.
          throw vt::TypeError("'" + std::string(vt::py::type_name(*tags)) + "' object is not iterable");
        }
      }
      out.push_back(std::move(o));
    }
  }
  return out;
}

namespace {

// Expects lower-cased text. Bytes outside ASCII end a run, so "café" yields the token "caf".
bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// `out` += the lower-case form of `part`; ASCII text is mapped in one
// branch-free pass, anything else goes through the full Unicode mapping.
void append_lower(std::string& out, std::string_view part) {
  const std::size_t at = out.size();
  out.append(part);
  char* p = out.data() + at;
  unsigned char seen = 0;
  for (std::size_t i = 0, n = part.size(); i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    seen |= c;
    // The unsigned subtraction wraps for bytes below 'A', so one comparison selects the 26
    // capitals, and the shift turns its 1 into 32. 'G' is 71: 71 - 65 = 6, so 32 is added, giving
    // 'g'; '[' gives 26 and stays.
    p[i] = static_cast<char>(c + ((static_cast<unsigned char>(c - 'A') < 26u) << 5));
  }
  // A byte above ASCII undoes the quick pass and maps `part` afresh, so `part` must not be a view
  // into `out`.
  if (seen & 0x80) {
    out.resize(at);
    out += vt::text::lower(part);
  }
}

}  // namespace

namespace {

// The distinct runs of [a-z0-9_] of three characters or more, and whether
// the question asks to read.
struct QuestionTerms {
  // Views into the string passed to question_terms, which must stay alive and unchanged while the
  // tokens are used.
  std::vector<std::string_view> tokens;
  bool retrieval = false;
};

QuestionTerms question_terms(const std::string& lowered) {
  QuestionTerms q;
  for (std::size_t i = 0; i < lowered.size();) {
    if (!token_char(lowered[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < lowered.size() && token_char(lowered[j])) ++j;
    const std::string_view t(lowered.data() + i, j - i);
    // A repeated word is kept once and so scores once.
    if (t.size() >= 3 && std::find(q.tokens.begin(), q.tokens.end(), t) == q.tokens.end()) q.tokens.push_back(t);
    i = j;
  }
  // Searched as substrings, so "listing" and "shows" also count as asking to read.
  for (const char* w : {"list", "show", "get", "fetch", "what"})
    if (lowered.find(w) != std::string::npos) q.retrieval = true;
  return q;
}

// The operation's lower-cased id, method, path, summary, description and
// tags, joined by spaces.
void operation_text(const OpenApiOperation& op, std::string& hay, std::string& id) {
  hay.clear();
  id.clear();
  append_lower(id, op.operation_id);
  hay += id;
  // The blank between parts stops a token from matching across the end of one field and the start
  // of the next.
  for (const std::string* part : {&op.method, &op.path, &op.summary, &op.description}) {
    hay += ' ';
    append_lower(hay, *part);
  }
  hay += ' ';
  for (std::size_t i = 0; i < op.tags.size(); ++i) {
    if (i) hay += ' ';
    append_lower(hay, op.tags[i]);
  }
}

Plan plan_for(const OpenApiOperation& best) {
  Plan p;
  p.intent = "Call the OpenAPI operation " + best.operation_id + ".";
  p.planner_source = "openapi";
  p.mode = "rest";
  p.tool_name = "rest_api_tool";
  p.method = vt::text::upper(best.method);
  p.path = best.path;
  p.operation_name = best.operation_id;
  p.notes.push_back(!best.summary.empty()       ? best.summary
                    : !best.description.empty() ? best.description
                                                : best.method + " " + best.path);
  return p;
}

// Limits the size of the index: a run of L characters has (L - 2)(L - 1) / 2 pieces of three or
// more, 253 for 24 characters but 4851 for 100.
constexpr std::size_t kMaxPiece = 24;

}  // namespace

std::optional<Plan> openapi_plan(const std::vector<OpenApiOperation>& ops, std::string_view question) {
  if (ops.empty()) return std::nullopt;
  const std::string lowered = vt::text::lower(question);
  const QuestionTerms q = question_terms(lowered);
  int best_score = -1;
  const OpenApiOperation* best = nullptr;
  std::string hay, id;
  for (const auto& op : ops) {
    operation_text(op, hay, id);
    // For "list users" against GET /users with id "listUsers", both tokens occur (6) and the read
    // bonus applies (2). The id "listusers" is not in the question because of the blank, so the
    // score is 8.
    int score = 0;
    for (const auto& t : q.tokens)
      if (hay.find(t) != std::string::npos) score += 3;
    if (op.method == "GET" && q.retrieval) score += 2;
    if (lowered.find(id) != std::string::npos) score += 5;
    // Strictly greater, so the earliest operation wins a tie.
    if (score > best_score) {
      best_score = score;
      best = &op;
    }
  }
  // With no token, read bonus or id matched, no operation is guessed.
  if (best_score <= 0 || !best) return std::nullopt;
  return plan_for(*best);
}

namespace {
// Which bytes a text holds: ASCII exactly, every other byte as one bit.
template <class M>
M byte_mask(std::string_view s) {
  M m;
  for (unsigned char c : s) {
    // 'a' (97) sets bit 33 of `hi`. Bytes from 128 up share bit 63 with byte 127, which can only
    // let more texts through the mask test, never reject a true match.
    if (c < 64) m.lo |= std::uint64_t{1} << c;
    else m.hi |= std::uint64_t{1} << (c < 128 ? c - 64 : 63);
  }
  return m;
}
}  // namespace

OpenApiIndex::OpenApiIndex(std::vector<OpenApiOperation> ops) : ops_(std::move(ops)) {
  std::string hay, id;
  ids_.reserve(ops_.size());
  for (std::uint32_t k = 0; k < ops_.size(); ++k) {
    const auto& op = ops_[k];
    operation_text(op, hay, id);
    // ids_, id_masks_ and is_get_ run parallel to ops_: position k means the same operation in all
    // of them.
    ids_.push_back(id);
    id_masks_.push_back(byte_mask<Mask>(id));
    is_get_.push_back(op.method == "GET");
    for (std::size_t i = 0; i < hay.size();) {
      if (!token_char(hay[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < hay.size() && token_char(hay[j])) ++j;
      const std::string_view run(hay.data() + i, j - i);
      if (run.size() > kMaxPiece) {
        // Stored whole with its operation and searched directly by plan.
        long_runs_.emplace_back(std::string(run), k);
      } else {
        for (std::size_t a = 0; a + 3 <= run.size(); ++a)
          for (std::size_t n = 3; a + n <= run.size(); ++n) {
            auto& holders = pieces_[std::string(run.substr(a, n))];
            // Operations are visited in rising order, so looking at the last holder is enough to
            // avoid duplicates. Without the test "ana" in "banana" would list the operation twice
            // and score it twice.
            if (holders.empty() || holders.back() != k) holders.push_back(k);
          }
      }
      i = j;
    }
  }
}

std::optional<Plan> OpenApiIndex::plan(std::string_view question) const {
  if (ops_.empty()) return std::nullopt;
  const std::string lowered = vt::text::lower(question);
  const QuestionTerms q = question_terms(lowered);
  std::vector<int> scores(ops_.size(), 0);
  // Needed only when long runs exist, as the piece look-up alone counts an operation once per
  // token.
  std::vector<std::uint32_t> seen(long_runs_.empty() ? 0 : ops_.size(), 0);
  std::uint32_t stamp = 0;
  for (const auto& t : q.tokens) {
    // A new stamp per token makes older marks stale without clearing the array; it starts at 1, so
    // 0 means never marked.
    ++stamp;
    if (t.size() <= kMaxPiece) {
      auto it = pieces_.find(t);
      if (it != pieces_.end())
        for (std::uint32_t k : it->second) {
          scores[k] += 3;
          if (!seen.empty()) seen[k] = stamp;
        }
    }
    // Covers operations whose only match lies in a long run; those already credited for this token
    // are skipped. A token over kMaxPiece can match only here.
    for (const auto& [run, k] : long_runs_)
      if (seen[k] != stamp && run.size() >= t.size() && run.find(t) != std::string::npos) {
        scores[k] += 3;
        seen[k] = stamp;
      }
  }
  const Mask qm = byte_mask<Mask>(lowered);
  int best_score = -1;
  std::size_t best = 0;
  for (std::size_t k = 0; k < ops_.size(); ++k) {
    int score = scores[k];
    if (is_get_[k] && q.retrieval) score += 2;
    const Mask& m = id_masks_[k];
    // The id can occur only if each of its bytes occurs in the question, so the masks rule out
    // most searches cheaply. "get_user" needs '_', which "get user" lacks, so find is not run.
    if (!(m.lo & ~qm.lo) && !(m.hi & ~qm.hi) && ids_[k].size() <= lowered.size() &&
        lowered.find(ids_[k]) != std::string::npos)
      score += 5;
    if (score > best_score) {
      best_score = score;
      best = k;
    }
  }
  if (best_score <= 0) return std::nullopt;
  return plan_for(ops_[best]);
}

}  // namespace vt::linked
