// Validated records ("models"): a small schema of named, typed fields with
// defaults and constraints, and validation of JSON-shaped input into a
// complete record. Configuration sections and outside records are declared
// once here and reach Python through bind/model.hpp.
//
//   static const Schema kRag{"RAGConfig", {
//       Field::boolean("rerank_enabled", true),
//       Field::text("rerank_strategy", "rrf").one_of({"none", "rrf", "cross_encoder", "llm"}),
//       Field::integer("rerank_fetch_k", 20).min(1),
//   }};
//   json::Value rag = validate(kRag, json::loads(R"({"rerank_fetch_k": "30"})"));
//
// Validation follows the host's lax conversions: "30" is an integer, 1.0 is
// 1, "yes" is true; 1.5 is no integer and 7 is no text. The result holds
// every field in declaration order, defaults filled in. Keys that name no
// field are dropped unless the schema forbids them. Failures are gathered
// and raised together as one ValidationError naming each bad field.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vt/errors.hpp"
#include "vt/json.hpp"

namespace vt::model {

enum class Kind {
  Int,
  Float,
  Bool,
  Str,
  Path,     // text naming a file-system path; a leading "~" is expanded
  Enum,     // text, one of `choices` (the enum's values)
  List,     // list whose items are of `item` kind (Int, Float, Bool, Str, Dict or Section)
  Dict,     // mapping from text to any JSON value
  Section,  // a nested record of `section`'s schema
  Any,      // any value, taken as it is
};

struct Schema;

struct Field {
  std::string name;
  Kind kind = Kind::Str;
  Kind item = Kind::Str;  // List only
  json::Value default_value;  // used when the key is absent; ignored when required
  bool required = false;      // absent key: "Field required"
  bool nullable = false;      // None is a valid value
  bool secret = false;        // Str: never shown (repr, JSON dumps)
  std::vector<std::string> choices;  // Enum
  const Schema* section = nullptr;   // Section
  // Number bounds (Int, Float), kept as given so messages show them as written.
  json::Value ge, gt, le, lt;

  // Typed constructors; the default is the value used when the key is absent.
  static Field integer(std::string name, json::Value dflt);
  static Field number(std::string name, json::Value dflt);
  static Field boolean(std::string name, bool dflt);
  static Field text(std::string name, json::Value dflt);
  static Field path(std::string name, json::Value dflt);
  static Field list(std::string name, Kind item, json::Value dflt = json::Value::array());
  static Field dict(std::string name, json::Value dflt = json::Value::object());
  // A list of nested records of `schema` (an empty list when absent).
  static Field records(std::string name, const Schema& schema);
  // Any JSON value, unchecked; the binding keeps a host object as it is.
  static Field any(std::string name, json::Value dflt = nullptr);
  static Field choice(std::string name, std::vector<std::string> values, json::Value dflt);
  // A nested record; absent means the section's own defaults (add
  // .optional() to accept None as well).
  static Field nested(std::string name, const Schema& schema);
  // A nested record that may be None; absent means None.
  static Field optional_nested(std::string name, const Schema& schema);

  // Modifiers, chained after a constructor.
  Field optional() &&;     // None accepted
  Field no_default() &&;   // required: an absent key is an error
  Field hidden() &&;       // secret text
  Field one_of(std::vector<std::string> values) &&;  // Str becomes Enum
  Field min(json::Value bound) &&;                   // >=
  Field above(json::Value bound) &&;                 // >
  Field max(json::Value bound) &&;                   // <=
  Field below(json::Value bound) &&;                 // <
};

struct Schema {
  std::string name;  // the record's class name; titles error reports
  std::vector<Field> fields;
  bool forbid_extra = false;  // unknown keys are errors instead of dropped
  // Settings: an unknown key is a misspelling the operator must hear of. It
  // gives one WARNING naming the closest valid name, or, in strict mode
  // (a true `strict` field at the top, or VT_CONFIG_STRICT true), an error.
  bool warn_extra = false;

  const Field* find(std::string_view field_name) const;
};

// One failure: where (keys and list indexes from the record's top), what
// kind (the host library's error type, "int_parsing"), the message, and the
// Python type name of the input (never the input itself: it may be secret).
struct ErrorDetail {
  std::vector<json::Value> loc;
  std::string type;
  std::string msg;
  std::string input_type;
};

// Raised with every failure of one validation. what() is the report:
//   2 validation errors for RAGConfig
//   max_results
//     Input should be a valid integer, unable to parse string as an integer [type=int_parsing, input_type=str]
//   ...
class VT_API ValidationError : public vt::ValueError {
 public:
  ValidationError(std::string title, std::vector<ErrorDetail> errors);
  ~ValidationError() override;

  const std::string& title() const { return title_; }
  const std::vector<ErrorDetail>& errors() const { return errors_; }

 private:
  std::string title_;
  std::vector<ErrorDetail> errors_;
};

// A settings section: a schema whose unknown keys are reported (warn_extra).
Schema settings_section(std::string name, std::vector<Field> fields);

// The valid name closest to `name` among `candidates` (edit distance, case
// and '-'/'_' forgiven), or empty when none is near.
std::string closest_name(std::string_view name, const std::vector<std::string>& candidates);

// The report text of ValidationError.
std::string format_report(std::string_view title, const std::vector<ErrorDetail>& errors);

// An input value the JSON model cannot hold (a host object): validation
// treats it as a value of the named type that no field accepts.
json::Value opaque(std::string_view type_name);
bool is_opaque(const json::Value& v);

// Validates an object against the schema. Fields named in `preset` are
// neither checked nor filled in: the caller supplies them itself (a record
// instance handed in as it is). Non-object input fails as a whole.
json::Value validate(const Schema& schema, const json::Value& input,
                     const std::set<std::string>* preset = nullptr);

// Validates one field's value as if given under its key; errors are located
// under the field's name and titled by the schema.
json::Value validate_field(const Schema& schema, const Field& field, const json::Value& input);

// The record with every field at its default.
json::Value defaults(const Schema& schema);

// os.path.expanduser: "~" and "~/..." to the home directory (HOME, else the
// password database), "~user/..." to that user's; unknown users unchanged.
std::string expand_user(std::string_view path);

}  // namespace vt::model
