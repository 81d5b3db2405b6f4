// Result shaping of the business-system executors, against the values
// Python's own expressions give on the same decoded JSON.
#include <gtest/gtest.h>

#include "core/integrations/linked_inquiry/business.hpp"
#include "vt/errors.hpp"

using vt::json::Value;
namespace lk = vt::linked;

namespace {
// Goes through loads, which also takes the bare words NaN and Infinity that the number tests below
// rely on.
Value j(const char* text) { return vt::json::loads(text); }
}  // namespace

// Zero in any form, including -0.0, and empty text or containers are false. NaN, a single blank
// and a container whose only member is itself falsy are true, because only emptiness counts for
// containers and strings.
TEST(LinkedBusiness, TruthAsPython) {
  for (const char* falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(lk::json_truthy(j(falsy))) << falsy;
  for (const char* truthy : {"true", "1", "-1", "0.5", "NaN", "\" \"", "[0]", "{\"a\":null}",
                             "123456789012345678901234567890"})
    EXPECT_TRUE(lk::json_truthy(j(truthy))) << truthy;
}

// Fractions are cut towards zero, so -2.9 gives -2. Text may carry outer blanks and digit-group
// underscores: " 1_000 " gives 1000.
TEST(LinkedBusiness, IntAsPython) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"true", "1"},        {"7", "7"},         {"2.9", "2"},
               {"-2.9", "-2"},       {"\" 1_000 \"", "1000"}, {"\"-42\"", "-42"},
               {"1e20", "100000000000000000000"},
               {"\"123456789012345678901234567890\"", "123456789012345678901234567890"}};
  // Results are compared as dumped text because some of them, such as 1e20, do not fit in 64 bits
  // and must still come out with every digit.
  for (const auto& c : cases) EXPECT_EQ(vt::json::dumps(lk::json_int(j(c.in))), c.out) << c.in;
  EXPECT_THROW(lk::json_int(j("\"12a\"")), vt::ValueError);
  EXPECT_THROW(lk::json_int(j("NaN")), vt::ValueError);
  EXPECT_THROW(lk::json_int(j("Infinity")), vt::OverflowError);
  // A try block is used because EXPECT_THROW cannot look at the message. FAIL ends the test if
  // nothing was thrown.
  try {
    lk::json_int(j("[1]"));
    FAIL();
  } catch (const vt::TypeError& e) {
    EXPECT_STREQ(e.what(), "int() argument must be a string, a bytes-like object or a real number, not 'list'");
  }
}

// A list keeps its objects only. In an object, the first member in document order whose list holds
// nothing but objects gives the rows: names is skipped for its string, then data wins over more.
// An empty list qualifies too, so "empty" ahead of data yields no rows. If no member qualifies,
// the object itself is the single row; scalars give none.
TEST(LinkedBusiness, UnanetReadRows) {
  struct Case {
    const char* payload;
    const char* rows;
  } cases[] = {
      {R"([{"a":1}, 2, "x", null, {"b":2}])", R"([{"a": 1}, {"b": 2}])"},
      {R"({"names": ["x"], "data": [{"id": 1}], "more": [{"id": 2}]})", R"([{"id": 1}])"},
      {R"({"empty": [], "data": [{"id": 1}]})", "[]"},
      {R"({"total": 3, "meta": {"a": 1}})", R"([{"total": 3, "meta": {"a": 1}}])"},
      {R"({"mixed": [{"id": 1}, 2]})", R"([{"mixed": [{"id": 1}, 2]}])"},
      {R"("text")", "[]"},
      {"12", "[]"},
      {"null", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lk::unanet_read_rows(j(c.payload)), j(c.rows)) << c.payload;
}

// Unlike the read shaping above, only a list under items is unwrapped, and its non-objects are
// dropped. A list under data is left alone, so that object comes back whole as one row.
TEST(LinkedBusiness, UnanetSearchRows) {
  struct Case {
    const char* payload;
    const char* rows;
  } cases[] = {
      {R"([{"a":1}, 2])", R"([{"a": 1}])"},
      {R"({"items": [{"a":1}, "x", {"b":2}], "total": 2})", R"([{"a": 1}, {"b": 2}])"},
      {R"({"items": null, "total": 0})", R"([{"items": null, "total": 0}])"},
      {R"({"items": {"a": 1}})", R"([{"items": {"a": 1}}])"},
      {R"({"data": [{"a": 1}]})", R"([{"data": [{"a": 1}]}])"},
      {"null", "[]"},
      {"\"x\"", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(lk::unanet_search_rows(j(c.payload)), j(c.rows)) << c.payload;
}

// The term is trimmed and case-folded, so ß becomes ss. An empty projectCode falls through to
// documentNumber, a number is taken as its text, and no usable field gives an empty term.
TEST(LinkedBusiness, UnanetExactMatches) {
  EXPECT_EQ(lk::unanet_search_term(j(R"({"projectCode": " AB-1 "})")), "ab-1");
  EXPECT_EQ(lk::unanet_search_term(j(R"({"projectCode": "", "documentNumber": "PO-9"})")), "po-9");
  EXPECT_EQ(lk::unanet_search_term(j(R"({"projectCode": "Straße"})")), "strasse");
  EXPECT_EQ(lk::unanet_search_term(j(R"({"other": "x"})")), "");
  EXPECT_EQ(lk::unanet_search_term(j(R"({"projectCode": 1001})")), "1001");

  // Each row is judged by its first non-empty field. Rows one, three and four match "ab-1" through
  // code, documentNumber and projectCode. AB-10 is only a prefix match, and the last row stops at
  // code "x" without reaching its documentNumber, so the count is 3.
  const Value rows = j(R"([{"code": "ab-1 "}, {"code": "AB-10"}, {"code": "", "documentNumber": "ab-1"},
                            {"code": null, "documentNumber": null, "projectCode": "AB-1"},
                            {"code": "x", "documentNumber": "AB-1"}])");
  EXPECT_EQ(lk::unanet_exact_matches(rows, "ab-1"), 3u);
  // An empty term must match nothing, even though one row has an empty code.
  EXPECT_EQ(lk::unanet_exact_matches(rows, ""), 0u);
  // Numbers are compared by their text: 1001 matches, 1001.0 does not.
  EXPECT_EQ(lk::unanet_exact_matches(j(R"([{"code": 1001}, {"code": 1001.0}])"), "1001"), 1u);
}

// Only the record's own attributes member is removed; the one inside Owner stays. The null and the
// 3 are dropped as non-records, while row_count comes from totalSize, so it reads 2500 beside two
// rows.
TEST(LinkedBusiness, SalesforceResult) {
  const Value out = lk::salesforce_result(j(R"({"totalSize": 2500, "done": false, "records": [
      {"attributes": {"type": "Account"}, "Name": "A", "Owner": {"attributes": {"type": "User"}, "Name": "O"}},
      null, 3, {"Name": "B"}]})"));
  EXPECT_EQ(out, j(R"({"rows": [{"Name": "A", "Owner": {"attributes": {"type": "User"}, "Name": "O"}},
                                {"Name": "B"}], "row_count": 2500, "done": false})"));
  // Comparing the dumped text also pins the order of the remaining keys.
  EXPECT_EQ(vt::json::dumps(out["rows"][0]),
            R"({"Name": "A", "Owner": {"attributes": {"type": "User"}, "Name": "O"}})");
  // A missing done counts as true, but the explicit null in the next case counts as false.
  EXPECT_EQ(lk::salesforce_result(j("{}")), j(R"({"rows": [], "row_count": 0, "done": true})"));
  EXPECT_EQ(lk::salesforce_result(j(R"({"records": null, "totalSize": 0, "done": null})")),
            j(R"({"rows": [], "row_count": 0, "done": false})"));
  EXPECT_EQ(lk::salesforce_result(j(R"({"records": [{"a": 1}], "totalSize": "7"})"))["row_count"], Value(7));
  // A map of records iterates its keys, which are not records.
  EXPECT_EQ(lk::salesforce_result(j(R"({"records": {"a": {}}})"))["rows"], j("[]"));
  // A number cannot be iterated as records, so it raises instead of giving an empty result.
  EXPECT_THROW(lk::salesforce_result(j(R"({"records": 5})")), vt::TypeError);
  try {
    lk::salesforce_result(j("[1]"));
    FAIL();
  } catch (const vt::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'list' object has no attribute 'get'");
  }
}

// The preview keeps the last three entries, so 58.0 drops out of the four. For a payload that is
// not a list the two functions differ: the full form gives an empty list, the preview hands the
// value back unchanged.
TEST(LinkedBusiness, SalesforceVersions) {
  const Value four = j(R"([{"version": "58.0"}, {"version": "59.0"}, {"version": "60.0"}, {"version": "61.0"}])");
  EXPECT_EQ(lk::salesforce_versions(four), four);
  EXPECT_EQ(lk::salesforce_versions_preview(four),
            j(R"([{"version": "59.0"}, {"version": "60.0"}, {"version": "61.0"}])"));
  EXPECT_EQ(lk::salesforce_versions_preview(j("[1, 2]")), j("[1, 2]"));
  EXPECT_EQ(lk::salesforce_versions(j(R"({"a": 1})")), j("[]"));
  EXPECT_EQ(lk::salesforce_versions_preview(j(R"({"a": 1})")), j(R"({"a": 1})"));
}

// The name is used if truthy, then the id, then "?". Values that are not strings are written as
// Python would print them, so true gives "True" and [1] gives "[1]".
TEST(LinkedBusiness, PowerBiNames) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(lk::powerbi_workspace_names(j(R"({"value": [{"name": "Sales", "id": "1"}, {"id": "g-2"},
      {"name": "", "id": ""}, {}, {"name": 12}, {"name": 1.5}, {"name": true}, {"name": [1]}]})")),
            (Names{"Sales", "g-2", "?", "?", "12", "1.5", "True", "[1]"}));
  // Falsy payloads of any type mean no workspaces. The non-empty list [1] further down is not
  // excused in this way and raises.
  for (const char* empty : {"{}", "null", "false", "0", "[]", R"({"value": null})", R"({"value": []})"})
    EXPECT_TRUE(lk::powerbi_workspace_names(j(empty)).empty()) << empty;
  // A string is iterated by character, so the failing element is "a", itself a string, and the
  // message names 'str'.
  try {
    lk::powerbi_workspace_names(j(R"({"value": "ab"})"));
    FAIL();
  } catch (const vt::AttributeError& e) {
    EXPECT_STREQ(e.what(), "'str' object has no attribute 'get'");
  }
  EXPECT_THROW(lk::powerbi_workspace_names(j("[1]")), vt::AttributeError);
  EXPECT_THROW(lk::powerbi_workspace_names(j(R"({"value": 3})")), vt::TypeError);
}
