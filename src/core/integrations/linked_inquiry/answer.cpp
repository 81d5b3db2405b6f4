/*
 * Gives JSON values the Python-like behaviour that the fixed answer sentences rely on: truthiness,
 * lengths, integer conversion and error kinds. A JsonNode is a bare pointer to a value owned
 * elsewhere, so that value must outlive the node. fixed_answer_json wraps the operation name and
 * the result in such nodes and hands them to the shared template, which picks the sentence. Two
 * further helpers build error texts, one for unsupported Unanet subjects and one that strips URLs
 * before redaction.
 */
#include "core/integrations/linked_inquiry/answer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/observability/metrics.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::linked {

// Gives get() a lasting address to point at when a key is absent, so a missing entry reads as null
// instead of leaving a dangling pointer.
const vt::json::Value& JsonNode::null_value() {
  static const vt::json::Value v;
  return v;
}

// Follows Python truthiness: null, false, zero and empty text, lists or maps are false, while the
// text "0" and a NaN are true.
bool JsonNode::truthy() const {
  switch (v_->type()) {
    case vt::json::Value::value_t::null: return false;
    case vt::json::Value::value_t::boolean: return v_->get<bool>();
    case vt::json::Value::value_t::number_integer: return v_->get<std::int64_t>() != 0;
    case vt::json::Value::value_t::number_unsigned: return v_->get<std::uint64_t>() != 0;
    case vt::json::Value::value_t::number_float: return v_->get<double>() != 0.0;
    case vt::json::Value::value_t::string: return !v_->get_ref<const std::string&>().empty();
    case vt::json::Value::value_t::array:
    case vt::json::Value::value_t::object: return !v_->empty();
    default: return true;  // a big integer is never zero
  }
}

std::size_t JsonNode::size() const {
  // Text is measured in code points, not bytes: "é" counts as 1 although it takes two bytes in
  // UTF-8.
  if (v_->is_string()) return vt::text::cp_len(v_->get_ref<const std::string&>());
  if (v_->is_array() || v_->is_object()) return v_->size();
  type_error("object of type '" + std::string(type_name()) + "' has no len()");
}

void JsonNode::not_a_map() const { type_error("'" + std::string(type_name()) + "' object has no attribute 'get'"); }

void JsonNode::bad_item(std::size_t) const {
  // item() comes here both for a non-list and for an index past the end, so the type is tested
  // first to raise the matching error.
  if (!v_->is_array()) type_error("'" + std::string(type_name()) + "' object is not a list");
  throw vt::IndexError("list index out of range");
}

void JsonNode::no_member(std::string_view key) const {
  if (!v_->is_object()) type_error("'" + std::string(type_name()) + "' object is not subscriptable by text");
  throw vt::KeyError(vt::py::repr_str(key));
}

std::string JsonNode::text() const { return vt::py::str(*v_); }

void JsonNode::append_other(std::string& out) const { out += vt::py::str(*v_); }

// int_or_zero calls this for truthy values only, so null and empty text become "0" there and never
// reach the type error below.
std::string JsonNode::int_text() const {
  switch (v_->type()) {
    case vt::json::Value::value_t::boolean: return v_->get<bool>() ? "1" : "0";
    case vt::json::Value::value_t::number_integer: return std::to_string(v_->get<std::int64_t>());
    case vt::json::Value::value_t::number_unsigned: return std::to_string(v_->get<std::uint64_t>());
    case vt::json::Value::value_t::number_float: {
      const double d = v_->get<double>();
      if (std::isnan(d)) throw vt::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw vt::OverflowError("cannot convert float infinity to integer");
      // The largest finite double has 309 digits before the point, so 400 bytes also hold the sign
      // and the terminator.
      char buf[400];
      std::snprintf(buf, sizeof buf, "%.0f", std::trunc(d));  // exact for a whole double
      // Truncating -0.5 gives negative zero, which prints as "-0"; an integer has no such form.
      return std::string(buf) == "-0" ? std::string("0") : std::string(buf);
    }
    case vt::json::Value::value_t::string: return std::to_string(vt::text::parse_int(v_->get_ref<const std::string&>()));
    default:
      if (vt::json::is_bigint(*v_)) return vt::json::bigint_text(*v_);
      type_error("int() argument must be a string, a bytes-like object or a real number, not '" +
                 std::string(type_name()) + "'");
  }
}

// Steps from the first entry without a range check, so i must be below size(); keys_first keeps to
// that bound.
std::string JsonNode::key_text(std::size_t i) const {
  auto it = v_->begin();
  std::advance(it, static_cast<std::ptrdiff_t>(i));
  return it.key();
}

std::string JsonNode::lower() const {
  if (!v_->is_string()) type_error("'" + std::string(type_name()) + "' object has no attribute 'lower'");
  return vt::text::lower(v_->get_ref<const std::string&>());
}

const char* JsonNode::type_name() const { return vt::py::type_name(*v_); }

void JsonNode::type_error(std::string message) { throw vt::TypeError(std::move(message)); }

std::optional<std::string> fixed_answer_json(std::string_view kind, std::string_view mode,
                                             const std::optional<std::string>& operation_name,
                                             const vt::json::Value& result) {
  // An absent name becomes null, which is falsy, so generic_rest falls through to its general API
  // sentences. The local outlives the node pointing at it, and the returned text owns its
  // characters.
  const vt::json::Value op = operation_name ? vt::json::Value(*operation_name) : vt::json::Value();
  return fixed_answer(kind, mode, JsonNode(&op), JsonNode(&result));
}

std::string unanet_unsupported_subject_text(std::string_view subject) {
  std::vector<std::string> labels(std::begin(kUnanetSearchSubjectLabels), std::end(kUnanetSearchSubjectLabels));
  std::sort(labels.begin(), labels.end());  // UTF-8 byte order is code-point order
  std::string out = "'" + std::string(subject) + "' is not a searchable Unanet subject. Searchable subjects are: ";
  for (std::size_t i = 0; i < labels.size(); ++i) out += (i ? ", " : "") + labels[i];
  return out + ". For any other endpoint use the explicit form, '<path> {json filter}'.";
}

std::string recorded_error_text(std::string_view kind, std::string_view text) {
  // A query string or fragment may carry a key (an API key sent as a
  // parameter): every URL keeps its scheme, host and path only.
  std::string plain;
  plain.reserve(text.size());
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    const std::size_t mark = text.find("://", i);
    if (mark == std::string_view::npos) {
      plain.append(text.substr(i));
      break;
    }
    // Scanning starts past the "://" and stops at a quote too, so the closing quote of a quoted
    // URL stays in the text.
    std::size_t j = mark + 3;
    while (j < text.size() && !is_space(text[j]) && text[j] != '?' && text[j] != '#' && text[j] != '"' &&
           text[j] != '\'')
      ++j;
    plain.append(text.substr(i, j - i));
    // Drops the query or fragment up to the next space or quote: "/p?k=1 failed" becomes "/p
    // failed".
    if (j < text.size() && (text[j] == '?' || text[j] == '#')) {
      while (j < text.size() && !is_space(text[j]) && text[j] != '"' && text[j] != '\'') ++j;
    }
    // j is at least mark + 3, so each round advances; the space or quote it stopped at is copied
    // by the next round.
    i = j;
  }
  return vt::obs::redact_external_error(kind, plain);
}

}  // namespace vt::linked
