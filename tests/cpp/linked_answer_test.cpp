// The answer sentences over JSON values (the library's own callers), the
// Unanet subject text and the recorded form of error texts.
#include <gtest/gtest.h>

#include "core/integrations/linked_inquiry/answer.hpp"

namespace lk = vt::linked;
using vt::json::Value;

namespace {

// Parses the result text as JSON and hands it to fixed_answer_json. op stays empty unless a test
// names an operation, and an empty return means that no fixed sentence applies.
std::optional<std::string> answer(const char* kind, const char* mode, const char* result,
                                  std::optional<std::string> op = std::nullopt) {
  return lk::fixed_answer_json(kind, mode, op, Value::parse(result));
}

TEST(LinkedAnswer, SentencesOverJson) {
  struct Case {
    const char* kind;
    const char* mode;
    const char* result;
    const char* expected;  // nullptr: the model summary answers
  } cases[] = {
      {"sqlite", "sqlite_table_counts",
       R"({"rows":[{"table":"a","row_count":3},{"table":"b","row_count":2.0},{"table":"c","row_count":1},
                  {"table":"d","row_count":true},{"table":"e","row_count":null},{"table":"f","row_count":0}]})",
       "Top tables by row count: a (3), b (2.0), c (1), d (True), e (None)."},
      {"sqlite", "sqlite_sql", R"({"rows":[{"name":"x"},{"name":1e-05}]})", "Found 2 tables: x, 1e-05."},
      {"postgres", "postgres_sql", R"({"rows":[{"table_name":"t"}]})", "Found 1 Postgres tables: public.t."},
      {"salesforce", "soql", R"({"row_count":" 7 ","done":false})", "Returned 7 Salesforce records (more available)."},
      {"unanet", "unanet_search", R"({"row_count":2,"exact_match_count":1.9})",
       "Unanet returned 2 match(es); the filter is prefix-based, so results may include longer codes. 1 row(s) "
       "match the term exactly."},
      {"opensearch", "rest", R"({"payload":[{"index":"a"},{"index":""},{"x":1}]})",
       "Found 3 OpenSearch indices. The first results are: a."},
      {"elastic_esql", "elastic_esql", R"({"payload":{"columns":[{"name":"NAME"}],"values":[["i1"],["i2"]]}})",
       "Found 2 indices. The first results are: i1, i2."},
      {"gitlab_api", "rest", R"({"payload":[{"references":{"full":"g/a!1"},"state":"opened"}]})",
       "Found 1 GitLab merge requests. The first results are: g/a!1 (opened)."},
      {"generic_rest", "rest", R"({"payload":{}})", nullptr},
      {"gravik", "rest", R"({"payload":{"a":1}})", nullptr},
  };
  for (const auto& c : cases) {
    auto got = answer(c.kind, c.mode, c.result);
    if (c.expected)
      EXPECT_EQ(got.value_or("<none>"), c.expected) << c.kind << " " << c.result;
    else
      EXPECT_FALSE(got) << c.kind;
  }
  // Only this call passes an operation name, and the name appears in the sentence. A list payload
  // of one element counts as one item.
  EXPECT_EQ(answer("generic_rest", "rest", R"({"payload":[1]})", "listPets").value(),
            "OpenAPI operation listPets returned 1 item(s).");
}

// Malformed results must raise the Python-like error for their shape rather than yield a sentence
// with gaps. In the first call the second row has no name, which is a missing key.
TEST(LinkedAnswer, ShapeErrorsRaise) {
  EXPECT_THROW(answer("sqlite", "sqlite_sql", R"({"rows":[{"name":"a"},{"id":1}]})"), vt::KeyError);
  // The category column is second, at index 1, but the only row holds one cell, so reading it runs
  // past the row's end.
  EXPECT_THROW(answer("elastic_esql", "x", R"({"payload":{"columns":[{"name":"count"},{"name":"event.category"}],
                                                          "values":[[1]]}})"),
               vt::IndexError);
  // Text is accepted as a count only if it reads as a number; " 7 " passes in the table above and
  // "many" does not.
  EXPECT_THROW(answer("salesforce", "soql", R"({"row_count":"many"})"), vt::ValueError);
  EXPECT_THROW(answer("powerbi", "x", R"({"workspaces":[1]})"), vt::TypeError);
}

TEST(LinkedAnswer, UnanetSubjectText) {
  EXPECT_EQ(lk::unanet_unsupported_subject_text("invoices"),
            "'invoices' is not a searchable Unanet subject. Searchable subjects are: projects, purchase orders. "
            "For any other endpoint use the explicit form, '<path> {json filter}'.");
}

// The cut removes the query or fragment and stops at the end of the address, so the text after it
// survives.
TEST(LinkedAnswer, RecordedErrorTextDropsQueryStrings) {
  EXPECT_EQ(lk::recorded_error_text("rest", "failed for url: https://h.test/a/b?key=S1&x=2 (retry)"),
            "failed for url: https://h.test/a/b (retry)");
  // The closing quote ends the address: #t=S2 goes, the quote stays, and the second address,
  // having nothing to drop, is unchanged.
  EXPECT_EQ(lk::recorded_error_text("rest", "'http://h/p#t=S2' and http://h/q"), "'http://h/p' and http://h/q");
  const std::string plain = "Remote request failed with status 503.";
  EXPECT_EQ(lk::recorded_error_text("rest", plain), plain);
  // Only the absence of the password is checked here, which leaves the exact replacement text
  // open.
  EXPECT_EQ(lk::recorded_error_text("postgres", "postgresql://u:pw@h/db").find("pw"), std::string::npos);
}

}  // namespace
