// The PDF table finder on geometry alone: hostile coordinates, ticks beside
// rules, large grids, and seeded random pages.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/ingest/page_layout.hpp"

namespace {

using vt::ingest::detail::CharBox;
using vt::ingest::detail::Segment;
using vt::ingest::detail::tables_from_geometry;

struct Page {
  std::vector<Segment> h, v;
  std::vector<CharBox> chars;
};

// A ruled grid: columns at xs, rows at ys, one letter in each cell.
Page grid(const std::vector<float>& xs, const std::vector<float>& ys) {
  Page p;
  for (float y : ys) p.h.push_back({xs.front(), xs.back(), y});
  for (float x : xs) p.v.push_back({ys.front(), ys.back(), x});
  int line = 0;
  for (std::size_t r = 0; r + 1 < ys.size(); ++r, ++line)
    for (std::size_t c = 0; c + 1 < xs.size(); ++c)
      p.chars.push_back({(xs[c] + xs[c + 1]) / 2, (ys[r] + ys[r + 1]) / 2, static_cast<char32_t>('a' + c % 26), line});
  return p;
}

std::size_t columns(const std::string& md) {
  const std::string first = md.substr(0, md.find('\n'));
  std::size_t bars = 0;
  for (char ch : first) bars += ch == '|';
  return bars - 1;
}

TEST(TableFinder, NonFiniteCoordinatesNeverReachTheGrid) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  Page p = grid({100, 200, 300}, {100, 120, 140});
  for (float bad : {nan, inf, -inf}) {
    p.chars.push_back({bad, 110, U'X', 9});
    p.chars.push_back({150, bad, U'Y', 9});
    p.chars.push_back({bad, bad, U'Z', 9});
    p.h.push_back({bad, 300, 130});
    p.h.push_back({100, 300, bad});
    p.v.push_back({100, bad, 250});
    p.v.push_back({100, 140, bad});
  }
  const auto tables = tables_from_geometry(p.h, p.v, p.chars);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0], "| a | b |\n| --- | --- |\n| a | b |");
}

TEST(TableFinder, ATickBesideAColumnRuleElsewhereKeepsTheColumns) {
  // Nine columns; a 4 pt tick 0.3 pt left of a column rule, far below the
  // table, sorts before the rule and used to swallow it.
  std::vector<float> xs;
  for (int i = 0; i <= 9; ++i) xs.push_back(50.0f + 50.0f * static_cast<float>(i));
  Page p = grid(xs, {300, 320, 340, 360});
  p.v.push_back({600, 604, xs[4] - 0.3f});
  p.v.push_back({650, 654, xs[7] - 0.3f});
  p.v.push_back({0, 4, xs[2] + 0.3f});
  const auto tables = tables_from_geometry(p.h, p.v, p.chars);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(columns(tables[0]), 9u) << tables[0];
}

TEST(TableFinder, RulePiecesThatTouchJoinAndGapsDoNot) {
  // Each column rule drawn cell by cell (touching pieces) still makes one table.
  Page p = grid({100, 200, 300}, {100, 120, 140, 160});
  p.v.clear();
  for (float x : {100.0f, 200.0f, 300.0f})
    for (float y : {100.0f, 120.0f, 140.0f}) p.v.push_back({y, y + 20.0f, x + (y == 120.0f ? 0.4f : 0.0f)});
  const auto tables = tables_from_geometry(p.h, p.v, p.chars);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0], "| a | b |\n| --- | --- |\n| a | b |\n| a | b |");
}

TEST(TableFinder, AGridOfManyRulesAroundLittleTextIsNotMadeIntoSquaredCells) {
  // 3000 x 3000 rules with one character on the diagonal of each row: a full
  // table would be nine million cells.
  Page p;
  const int n = 3000;
  for (int i = 0; i < n; ++i) {
    p.h.push_back({0, 3.0f * n, 3.0f * static_cast<float>(i)});
    p.v.push_back({0, 3.0f * n, 3.0f * static_cast<float>(i)});
  }
  for (int i = 0; i + 1 < n; ++i) p.chars.push_back({3.0f * static_cast<float>(i) + 1.5f, 3.0f * static_cast<float>(i) + 1.5f, U'x', i});
  const auto tables = tables_from_geometry(p.h, p.v, p.chars);
  std::size_t bytes = 0;
  for (const auto& t : tables) bytes += t.size();
  EXPECT_LT(bytes, 1000000u);
}

TEST(TableFinder, ManySeparateTablesAreEachFound) {
  Page all;
  for (int t = 0; t < 200; ++t) {
    const float y = 10.0f + 40.0f * static_cast<float>(t);
    Page g = grid({100, 150, 200}, {y, y + 15, y + 30});
    for (auto& c : g.chars) c.line += 10 * t;
    all.h.insert(all.h.end(), g.h.begin(), g.h.end());
    all.v.insert(all.v.end(), g.v.begin(), g.v.end());
    all.chars.insert(all.chars.end(), g.chars.begin(), g.chars.end());
  }
  const auto tables = tables_from_geometry(all.h, all.v, all.chars);
  EXPECT_EQ(tables.size(), 200u);
}

// Seeded random pages, hostile values included: the finder must neither
// crash nor read outside its grid (the sanitizer build checks the latter),
// and every table it renders has rows of one width.
TEST(TableFinder, RandomGeometryWithHostileValues) {
  std::mt19937 rng(20261218);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 0.0f,
                            -0.0f};
  auto coord = [&](float span) {
    const int pick = static_cast<int>(rng() % 20);
    if (pick == 0) return specials[rng() % std::size(specials)];
    if (pick < 6) return std::round(std::uniform_real_distribution<float>(0, span)(rng) / 10.0f) * 10.0f;
    return std::uniform_real_distribution<float>(-5, span)(rng);
  };
  for (int round = 0; round < 400; ++round) {
    Page p;
    const int lines = static_cast<int>(rng() % 60), chars = static_cast<int>(rng() % 200);
    for (int i = 0; i < lines; ++i) {
      (rng() % 2 ? p.h : p.v).push_back({coord(200), coord(200), coord(200)});
    }
    for (int i = 0; i < chars; ++i)
      p.chars.push_back({coord(200), coord(200), static_cast<char32_t>('a' + rng() % 26), static_cast<int>(rng() % 8)});
    for (const auto& md : tables_from_geometry(p.h, p.v, p.chars)) {
      std::size_t width = 0, start = 0;
      while (start < md.size()) {
        std::size_t end = md.find('\n', start);
        if (end == std::string::npos) end = md.size();
        std::size_t bars = 0;
        for (std::size_t i = start; i < end; ++i) bars += md[i] == '|';
        if (width == 0) width = bars;
        EXPECT_EQ(bars, width) << md;
        start = end + 1;
      }
    }
  }
}

}  // namespace
