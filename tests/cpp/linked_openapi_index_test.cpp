// The prepared catalogue against the direct scorer: the same plan (or none)
// for generated catalogues and questions, including runs longer than the
// indexed pieces, non-ASCII text, case folding and empty texts.
#include <gtest/gtest.h>

#include <random>

#include "core/integrations/linked_inquiry/openapi.hpp"

namespace lk = vt::linked;

namespace {

// The mix covers short words, one long run, words differing only in case and letters whose case
// mapping leaves ASCII or changes the length. The Kelvin literal is split because the e after \xaa
// would otherwise be read as part of the hex escape. The empty word lets separators stand side by
// side or at the ends.
const char* const kWords[] = {"thing", "Things", "ITEM", "list", "show", "get", "order", "orders", "op1", "op12",
                              "_id", "x", "ab", "abc", "Straße", "STRASSE", "İstanbul", "istanbul", "ǅ", "KELVIN",
                              "\xe2\x84\xaa" "elvin",  // Kelvin sign: lower-cases to ASCII 'k'
                              "averyveryverylongidentifier_that_runs_past_the_pieces_0123456789", "what", "fetch",
                              "-", "/", "{id}", "", "42", "détails", "Ünïcode"};

// Draws from 0 to max words, both ends included, so the result may be empty. Both ends of a
// uniform_int_distribution can occur, hence the -1 on the last word index.
std::string words(std::mt19937& rng, int max) {
  std::uniform_int_distribution<int> count(0, max), pick(0, std::size(kWords) - 1), sep(0, 4);
  std::string out;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    // A separator goes only between words. sep yields 0 to 4, which covers the five characters of
    // the literal and never its terminating zero.
    if (i) out += " /_-."[sep(rng)];
    out += kWords[pick(rng)];
  }
  return out;
}

// The presence check comes first because the lines below dereference both plans; if both are empty
// they agree. ASSERT_EQ needs a void function and leaves only this helper, so the calling test
// carries on with its next question.
void expect_same(const std::optional<lk::Plan>& a, const std::optional<lk::Plan>& b, const std::string& question) {
  ASSERT_EQ(a.has_value(), b.has_value()) << question;
  if (!a) return;
  EXPECT_EQ(a->intent, b->intent) << question;
  EXPECT_EQ(a->method, b->method) << question;
  EXPECT_EQ(a->path, b->path) << question;
  EXPECT_EQ(a->operation_name, b->operation_name) << question;
  EXPECT_EQ(a->notes, b->notes) << question;
}

}  // namespace

// The fixed seed repeats the same run each time with a given standard library. Three hundred
// catalogues with 20 questions each give 6000 comparisons, and catalogues without operations occur
// among them.
TEST(LinkedOpenApiIndex, SamePlansAsTheDirectScorer) {
  std::mt19937 rng(20);
  const char* const methods[] = {"GET", "POST", "get", "DELETE"};
  for (int round = 0; round < 300; ++round) {
    std::vector<lk::OpenApiOperation> ops;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      lk::OpenApiOperation op{words(rng, 2), methods[rng() % 4], "/" + words(rng, 3), words(rng, 4), words(rng, 6), {}};
      // Adds zero, one or two tags, each of which may be an empty text.
      for (int t = static_cast<int>(rng() % 3); t > 0; --t) op.tags.push_back(words(rng, 2));
      ops.push_back(std::move(op));
    }
    // One index serves all 20 questions, so a plan call that disturbed its state would show up as
    // a difference in a later one.
    const lk::OpenApiIndex index(ops);
    for (int k = 0; k < 20; ++k) {
      const std::string q = words(rng, 8);
      expect_same(index.plan(q), lk::openapi_plan(ops, q), q);
    }
  }
}

// Hand-picked texts at the edges of folding and length, checked against the direct scorer rather
// than against fixed plans.
TEST(LinkedOpenApiIndex, TrickyQuestions) {
  const std::vector<lk::OpenApiOperation> ops = {
      {"getStraße", "GET", "/streets", "", "", {}},
      {"listThings", "POST", "/things", "List things", "", {"Things"}},
      {"kelvin_reading", "GET", "/t", "", "Temperature in \xe2\x84\xaa", {}},
      {std::string(300, 'a'), "PUT", "/long", "", "", {}},
  };
  const lk::OpenApiIndex index(ops);
  // The 300 capitals equal the long operation name but for case, and the 299 letters fall one
  // short of it. The explicit length 8 keeps the zero byte inside the last text: six letters, the
  // zero and x.
  const std::string tricky[] = {"", " ", "GETSTRASSE", "getstraße", "İ", "İSTANBUL things", "KELVIN_READING now",
                                "\xe2\x84\xaa" "elvin_reading", std::string(300, 'A'), std::string(299, 'a') + " x",
                                std::string(100000, 'z'), "list", "\xed\xa0\x80 lone surrogate form", std::string("things\0x", 8)};
  for (const auto& q : tricky) expect_same(index.plan(q), lk::openapi_plan(ops, q), q);
  // An empty catalogue has nothing to choose from, so even a plain question gives no plan.
  EXPECT_FALSE(lk::OpenApiIndex({}).plan("list things"));
  EXPECT_EQ(index.plan("KELVIN_READING please")->operation_name, "kelvin_reading");
}

// The ERP rules' ASCII scanner against their regular expressions, on
// generated questions near the two shapes ("search <subject> <term>" and
// "<path> {json}") and a table of tricky ones.
TEST(LinkedUnanetScanner, SamePlansAsTheRegularExpressions) {
  // Pieces that complete, nearly complete or spoil the two shapes: "searchx" runs on past the
  // keyword, "-" stands where a term would begin, and "{" opens a body that never closes.
  const char* const parts[] = {"search", "SEARCH", "SeArCh", "searchx", "project", "Projects", "purchase",
                               "order", "ORDERS", "po", "Pos", "-", "--", "a-b", "ABC-123", "x", "{", "}",
                               "{\"a\": 1}", "{}", "/projects/search", "://", "/", "1", "_", "é"};
  // Besides plain blanks there are the control characters \x1c and \x1f, on which two notions of
  // white space can differ. The empty gap joins parts, turning "search" and "project" into
  // "searchproject".
  const char* const gaps[] = {" ", "  ", "\t", "\n", "\x1c", "\x1f", "\v", "\f", "\r\n", "", "-", " - "};
  const lk::ConnectionFacts erp{"unanet", {}, {}};
  std::mt19937 rng(22);
  // Both sides must give a plan for every question, so the ASSERT guards the dereferences after
  // it. For json_body, presence is compared first and then the values pointed to, since two
  // separate plans need not share an address.
  auto same = [&](const std::string& q) {
    const auto a = lk::heuristic_plan(erp, q);
    const auto b = lk::unanet_plan_by_regex(q);
    ASSERT_TRUE(a && b) << q;
    EXPECT_EQ(a->intent, b->intent) << q;
    EXPECT_EQ(a->mode, b->mode) << q;
    EXPECT_EQ(a->tool_name, b->tool_name) << q;
    EXPECT_EQ(a->path, b->path) << q;
    EXPECT_EQ(a->notes, b->notes) << q;
    EXPECT_EQ(a->json_body != nullptr, b->json_body != nullptr) << q;
    if (a->json_body && b->json_body) {
      EXPECT_EQ(*a->json_body, *b->json_body) << q;
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::string q;
    // n counts down to 0 inclusive, so a question has one to six gap-and-part pairs. Each pair
    // starts with its gap, which gives leading white space; trailing white space is added
    // afterwards for about one question in three.
    for (int n = static_cast<int>(rng() % 6); n >= 0; --n) {
      q += gaps[rng() % std::size(gaps)];
      q += parts[rng() % std::size(parts)];
    }
    if (rng() % 3 == 0) q += gaps[rng() % std::size(gaps)];
    same(q);
  }
  // "\x1c" and "A" are separate literals because A is a hex digit. The last entry begins with the
  // long s, a non-ASCII letter that case folding maps to s, so a scanner working on ASCII alone
  // could part from the expressions there.
  for (const std::string q : {"", " ", "search", "search ", "search x", "search  projects  ABC", "search project\tX",
                              "search project -X", "search - project X", "search project- X", "SEARCH PO 12 ",
                              "search projects A B", "search\x1cprojects\x1c" "A", "a {}", "a {", "a  {x}\n",
                              "{} {}", "/p {\"q\":1}", "/p\t{\n}", "search projects {x}", "x://y",
                              "search pro\xc3\xa9jects X", "\xc5\xbf" "earch projects X"})
    same(q);
}
