// vt::model: validation of JSON-shaped input into complete records.
#include "vt/model.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vt/json.hpp"
#include "vt/subprocess.hpp"

namespace {

using vt::json::Value;
using vt::model::Field;
using vt::model::Kind;
using vt::model::Schema;
using vt::model::ValidationError;

// The static is built on first use and lives until the program ends, so references to it stay
// valid. For depth, min includes its limit and below excludes it: 1 to 9 pass and 10 is refused.
const Schema& inner() {
  static const Schema s{"Inner", {
      Field::integer("depth", 3).min(1).below(10),
      Field::list("tags", Kind::Str),
  }};
  return s;
}

// Mixes the field kinds so that one input can exercise them together. The ratio must be above 0
// and at most 1, so 0 fails and 1 passes. An absent "maybe" becomes null, while an absent "kept"
// is filled with the defaults of Inner, although an explicit null is accepted for it.
const Schema& outer() {
  static const Schema s{"Outer", {
      Field::text("name", nullptr).no_default(),
      Field::number("ratio", 0.5).above(0).max(1),
      Field::boolean("on", false),
      Field::choice("mode", {"a", "b"}, "a"),
      Field::path("home", "~/x"),
      Field::dict("extra"),
      Field::nested("inner", inner()),
      Field::optional_nested("maybe", inner()),
      Field::nested("kept", inner()).optional(),
      Field::text("key", nullptr).optional().hidden(),
  }};
  return s;
}

// Returns a copy of the error for the caller to inspect. It uses ADD_FAILURE because FAIL contains
// a bare return, which does not compile in a function that returns a value.
ValidationError refusal(const Schema& s, const Value& input) {
  try {
    vt::model::validate(s, input);
  } catch (const ValidationError& e) {
    return e;
  }
  ADD_FAILURE() << "validated: " << input.dump();
  return ValidationError("none", {});
}

// Sets HOME to a known value with a trailing slash for each test and puts the old state back
// afterwards. An empty optional means HOME was unset, which differs from set but empty.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    // The text is copied because the pointer from getenv may no longer be valid after setenv.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    setenv("HOME", "/home/tester/", 1);
  }
  void TearDown() override {
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

using ModelTest = HomeEnv;

TEST_F(ModelTest, FillsDefaultsInDeclarationOrder) {
  // The input gives "extra" before "name"; the output must follow the schema's order all the same.
  Value out = vt::model::validate(outer(), Value{{"extra", {{"k", 1}}}, {"name", "n"}});
  std::string keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys += it.key() + " ";
  EXPECT_EQ(keys, "name ratio on mode home extra inner maybe kept key ");
  EXPECT_EQ(out["home"], "/home/tester/x");  // paths are expanded, trailing "/" of HOME dropped
  EXPECT_EQ(out["inner"], (Value{{"depth", 3}, {"tags", Value::array()}}));
  EXPECT_TRUE(out["maybe"].is_null());
  // The field is optional but was absent, so it gets the filled-in record and not null.
  EXPECT_EQ(out["kept"], out["inner"]);
  EXPECT_EQ(out["extra"], (Value{{"k", 1}}));
  EXPECT_EQ(vt::model::defaults(inner()), (Value{{"depth", 3}, {"tags", Value::array()}}));
}

TEST_F(ModelTest, LaxConversions) {
  Value out = vt::model::validate(outer(), Value{{"name", "n"}, {"ratio", "1"}, {"on", "YES"},
                                                 {"inner", {{"depth", 4.0}, {"tags", {"a"}}}}, {"kept", nullptr}});
  // The text "1" becomes a floating-point 1.0, and the limit itself is allowed. In the same way
  // "YES" becomes true and 4.0 becomes the integer 4.
  EXPECT_EQ(out["ratio"], 1.0);
  EXPECT_TRUE(out["ratio"].is_number_float());
  EXPECT_EQ(out["on"], true);
  EXPECT_EQ(out["inner"]["depth"], 4);
  EXPECT_TRUE(out["inner"]["depth"].is_number_integer());
  // An explicit null stays null; the default record is used only when the key is absent.
  EXPECT_TRUE(out["kept"].is_null());
}

TEST_F(ModelTest, GathersEveryFailureWithItsLocation) {
  // Each listed value breaks one rule, and the absent "name" adds the seventh failure. Numbers are
  // not turned into text, so key = 123 and the tag 2 are refused, although text may become a
  // number.
  ValidationError e = refusal(outer(), Value{{"ratio", 0}, {"mode", "c"}, {"inner", {{"depth", 10}, {"tags", {"a", 2}}}},
                                             {"maybe", 5}, {"key", 123}});
  ASSERT_EQ(e.errors().size(), 7u);
  EXPECT_EQ(e.title(), "Outer");
  EXPECT_STREQ(e.what(),
               "7 validation errors for Outer\n"
               "name\n  Field required [type=missing, input_type=dict]\n"
               "ratio\n  Input should be greater than 0 [type=greater_than, input_type=int]\n"
               "mode\n  Input should be 'a' or 'b' [type=enum, input_type=str]\n"
               "inner.depth\n  Input should be less than 10 [type=less_than, input_type=int]\n"
               "inner.tags.1\n  Input should be a valid string [type=string_type, input_type=int]\n"
               "maybe\n  Input should be a valid dictionary or instance of Inner [type=model_type, input_type=int]\n"
               "key\n  Input should be a valid string [type=string_type, input_type=int]");
  // The location keeps the list index as a number; only the message joins the parts into
  // "inner.tags.1".
  EXPECT_EQ(e.errors()[4].loc, (std::vector<Value>{"inner", "tags", 1}));
}

TEST_F(ModelTest, NonObjectInputFailsAsAWhole) {
  ValidationError e = refusal(inner(), Value::array());
  // The failure concerns the whole input, so there is no location line between the heading and the
  // message.
  EXPECT_STREQ(e.what(),
               "1 validation error for Inner\n"
               "  Input should be a valid dictionary or instance of Inner [type=model_type, input_type=list]");
}

TEST_F(ModelTest, ExtraKeysDroppedOrForbidden) {
  // The unknown key is dropped without an error, which leaves the same record as empty input.
  EXPECT_EQ(vt::model::validate(inner(), Value{{"zzz", 1}}), vt::model::defaults(inner()));
  // Field "a" has a default, so the forbidden key is the only thing to report and comes first in
  // the list.
  static const Schema strict{"Strict", {Field::integer("a", 1)}, /*forbid_extra=*/true};
  ValidationError e = refusal(strict, Value{{"b", 2}});
  EXPECT_EQ(e.errors()[0].type, "extra_forbidden");
  EXPECT_EQ(e.errors()[0].msg, "Extra inputs are not permitted");
}

TEST_F(ModelTest, PresetFieldsAreLeftToTheCaller) {
  // The text "ignored" would fail as an Inner record, so this passes only if preset fields are
  // skipped and not checked.
  std::set<std::string> preset{"inner", "name"};
  Value out = vt::model::validate(outer(), Value{{"inner", "ignored"}}, &preset);
  EXPECT_FALSE(out.contains("inner"));
  EXPECT_FALSE(out.contains("name"));  // not reported missing either
  EXPECT_TRUE(out.contains("kept"));
}

TEST_F(ModelTest, OpaqueValuesAreRefusedByType) {
  // The given name is what later appears as input_type in the error message.
  Value thing = vt::model::opaque("Widget");
  EXPECT_TRUE(vt::model::is_opaque(thing));
  // An integer too big for 64 bits must not be mistaken for an opaque value.
  EXPECT_FALSE(vt::model::is_opaque(vt::json::bigint("123456789012345678901234567890")));
  const Field* depth = inner().find("depth");
  try {
    vt::model::validate_field(inner(), *depth, thing);
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "1 validation error for Inner\ndepth\n  Input should be a valid integer [type=int_type, input_type=Widget]");
  }
  // Validating a single field applies the same conversions as a whole record, so "7" becomes 7.
  EXPECT_EQ(vt::model::validate_field(inner(), *depth, Value("7")), 7);
}

TEST_F(ModelTest, ExpandUserAsPython) {
  EXPECT_EQ(vt::model::expand_user("~"), "/home/tester");
  EXPECT_EQ(vt::model::expand_user("~/a/b"), "/home/tester/a/b");
  EXPECT_EQ(vt::model::expand_user("a/~"), "a/~");
  // An unknown user leaves the text as it was, without an error.
  EXPECT_EQ(vt::model::expand_user("~no-such-user-h10/x"), "~no-such-user-h10/x");
  passwd* me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // A named user's home comes from the password database, so the HOME set by the fixture has no
  // effect here.
  EXPECT_EQ(vt::model::expand_user(std::string("~") + me->pw_name + "/y"), std::string(me->pw_dir) + "/y");
  // Dropping the trailing slash of "/" leaves nothing. "~/z" must then give "/z" and not "//z",
  // while a bare "~" must still give "/" and not empty text.
  setenv("HOME", "/", 1);
  EXPECT_EQ(vt::model::expand_user("~"), "/");
  EXPECT_EQ(vt::model::expand_user("~/z"), "/z");
}

TEST_F(ModelTest, ExpandUserAgreesWithPython) {
  const std::vector<std::string> cases = {"~", "~/", "~/a", "~//a", "x~", "", "~root", "~root/q", "~nobody-h10/q"};
  // Every input line ends in a line break, so split leaves one empty piece at the end, and [:-1]
  // removes just that. The empty test case survives as a blank line.
  std::string prog = "import os, sys\nfor line in sys.stdin.read().split('\\n')[:-1]:\n    print(os.path.expanduser(line))\n";
  std::string input;
  for (const auto& c : cases) input += c + "\n";
  vt::subprocess::Options opts;
  opts.stdin_data = input;
  // The child gets the same HOME as the fixture sets, so both sides expand "~" alike.
  opts.env = std::map<std::string, std::string>{{"HOME", "/home/tester/"}};
  vt::subprocess::Result r;
  try {
    r = vt::subprocess::run({VT_PYTHON, "-c", prog}, opts);
  } catch (const vt::Error&) {
    GTEST_SKIP() << "host interpreter not found at " << VT_PYTHON;
  }
  // An interpreter that cannot be started skips the test above; one that runs but exits with an
  // error fails it here.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string expected_all = r.out, got_all;
  for (const auto& c : cases) got_all += vt::model::expand_user(c) + "\n";
  EXPECT_EQ(got_all, expected_all);
}

TEST(Model, ListsOfRecordsAndAnyValues) {
  static const Schema item{"Item", {Field::text("id", nullptr).no_default(), Field::integer("n", 0)}};
  static const Schema holder{"Holder", {Field::records("items", item), Field::any("extra")}};
  // The first record's "2" is converted to a number, and the second record has no "n" and gets 0.
  // The value of "extra" passes through as it is.
  Value out = vt::model::validate(holder, vt::json::loads(R"({"items": [{"id": "a", "n": "2"}, {"id": "b"}], "extra": {"x": [1]}})"));
  EXPECT_EQ(out.dump(), R"({"items":[{"id":"a","n":2},{"id":"b","n":0}],"extra":{"x":[1]}})");
  // An absent list of records becomes an empty list, and an absent free-form value becomes null.
  EXPECT_EQ(vt::model::validate(holder, Value::object()).dump(), R"({"items":[],"extra":null})");
  try {
    // The first item lacks its id and the second is no object. Both are reported, so checking goes
    // on after the first bad item.
    vt::model::validate(holder, vt::json::loads(R"({"items": [{"n": 1}, 5]})"));
    FAIL() << "no error";
  } catch (const vt::model::ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].type, "missing");
    EXPECT_EQ(e.errors()[1].type, "model_type");
  }
}

}  // namespace
