// The prepared catalogue against the direct scorer: the same plan (or none)
// for generated catalogues and questions, including runs longer than the
// indexed pieces, non-ASCII text, case folding and empty texts.
#include <gtest/gtest.h>

#include <random>

#include "core/integrations/linked_inquiry/openapi.hpp"

namespace lk = vt::linked;

namespace {

const char* const kWords[] = {"thing", "Things", "ITEM", "list", "show", "get", "order", "orders", "op1", "op12",
                              "_id", "x", "ab", "abc", "Straße", "STRASSE", "İstanbul", "istanbul", "ǅ", "KELVIN",
                              "\xe2\x84\xaa" "elvin",  // Kelvin sign: lower-cases to ASCII 'k'
                              "averyveryverylongidentifier_that_runs_past_the_pieces_0123456789", "what", "fetch",
                              "-", "/", "{id}", "", "42", "détails", "Ünïcode"};

std::string words(std::mt19937& rng, int max) {
  std::uniform_int_distribution<int> count(0, max), pick(0, std::size(kWords) - 1), sep(0, 4);
  std::string out;
  const int n = count(rng);
  for (int i = 0; i < n; ++i) {
    if (i) out += " /_-."[sep(rng)];
    out += kWords[pick(rng)];
  }
  return out;
}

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

TEST(LinkedOpenApiIndex, SamePlansAsTheDirectScorer) {
  std::mt19937 rng(20);
  const char* const methods[] = {"GET", "POST", "get", "DELETE"};
  for (int round = 0; round < 300; ++round) {
    std::vector<lk::OpenApiOperation> ops;
    const int n = std::uniform_int_distribution<int>(0, 12)(rng);
    for (int i = 0; i < n; ++i) {
      lk::OpenApiOperation op{words(rng, 2), methods[rng() % 4], "/" + words(rng, 3), words(rng, 4), words(rng, 6), {}};
      for (int t = static_cast<int>(rng() % 3); t > 0; --t) op.tags.push_back(words(rng, 2));
      ops.push_back(std::move(op));
    }
    const lk::OpenApiIndex index(ops);
    for (int k = 0; k < 20; ++k) {
      const std::string q = words(rng, 8);
      expect_same(index.plan(q), lk::openapi_plan(ops, q), q);
    }
  }
}

TEST(LinkedOpenApiIndex, TrickyQuestions) {
  const std::vector<lk::OpenApiOperation> ops = {
      {"getStraße", "GET", "/streets", "", "", {}},
      {"listThings", "POST", "/things", "List things", "", {"Things"}},
      {"kelvin_reading", "GET", "/t", "", "Temperature in \xe2\x84\xaa", {}},
      {std::string(300, 'a'), "PUT", "/long", "", "", {}},
  };
  const lk::OpenApiIndex index(ops);
  const std::string tricky[] = {"", " ", "GETSTRASSE", "getstraße", "İ", "İSTANBUL things", "KELVIN_READING now",
                                "\xe2\x84\xaa" "elvin_reading", std::string(300, 'A'), std::string(299, 'a') + " x",
                                std::string(100000, 'z'), "list", "\xed\xa0\x80 lone surrogate form", std::string("things\0x", 8)};
  for (const auto& q : tricky) expect_same(index.plan(q), lk::openapi_plan(ops, q), q);
  EXPECT_FALSE(lk::OpenApiIndex({}).plan("list things"));
  EXPECT_EQ(index.plan("KELVIN_READING please")->operation_name, "kelvin_reading");
}
