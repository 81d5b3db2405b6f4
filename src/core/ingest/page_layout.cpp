/*
 * Turns document bytes into pages of text, and ruled lines on a page into Markdown tables.
 * extract_document chooses the PDF, Word or plain text reader from the file name and content type;
 * the plain text reader decodes, trims and cuts pages at form feeds. For tables,
 * tables_from_geometry merges line pieces, groups the lines that cross, reduces each group to
 * column and row boundaries, drops characters into the cells and renders them with
 * rows_to_markdown. The state shared between calls is the set of backend flags, which are atomic,
 * and the loggers.
 */
#include "core/ingest/page_layout.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>
#include <set>

#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

// Indexed by the integer value of Backend, so those values must stay within 0 to 2; a further
// backend needs a longer array.
std::atomic<bool> g_hidden[3] = {false, false, false};

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

// Length of the well-formed UTF-8 sequence at s[i] (Python's decoder rules:
// no overlongs, no surrogates, nothing above U+10FFFF), or 0.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as negative.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = b(0);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // These limits narrow only the second byte; later bytes use the full 0x80 to 0xBF. ED A0 80,
  // which would be the surrogate U+D800, fails because A0 is above the 0x9F set for ED.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below: a sequence cut off by the end of the input is rejected
  // without reading past it.
  if (i + len > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  return len;
}

// Blank parts are left out so that join never puts two separators in a row.
void keep_nonblank(std::vector<std::string>& parts, std::string_view s) {
  std::string t = vt::text::strip(s);
  if (!t.empty()) parts.push_back(std::move(t));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// The page text comes first, then its tables, with a blank line between parts. A page with neither
// gives an empty string, which ExtractedDocument::text leaves out.
std::string ExtractedPage::content() const {
  std::vector<std::string> parts;
  keep_nonblank(parts, text);
  for (const auto& t : tables_markdown) keep_nonblank(parts, t);
  return join(parts, "\n\n");
}

std::string ExtractedDocument::text() const {
  std::vector<std::string> parts;
  for (const auto& p : pages) {
    std::string c = p.content();
    if (!c.empty()) parts.push_back(std::move(c));
  }
  return join(parts, "\n\n");
}

void set_backend_hidden(Backend b, bool hidden) { g_hidden[static_cast<int>(b)] = hidden; }
bool backend_hidden(Backend b) { return g_hidden[static_cast<int>(b)]; }

std::string decode_utf8_ignore(std::string_view raw) {
  // Dropping byte by byte gives the same text as dropping maximal subparts:
  // a continuation byte never starts a valid sequence.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = valid_sequence(raw, i);
    // Only the offending byte is skipped, then decoding tries again at the next one. For E2 82
    // followed by "A", both bytes go and the "A" survives.
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(raw.data() + i, n);
    i += n;
  }
  return out;
}

// Looks at the leading bytes only, so a marker further in does not count.
bool looks_binary_document(std::string_view raw) {
  return raw.starts_with(std::string_view("PK\x03\x04", 4)) || raw.starts_with(std::string_view("PK\x05\x06", 4)) ||
         raw.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") || raw.starts_with("%PDF-");
}

ExtractedDocument extract_text_bytes(std::string_view raw) {
  ExtractedDocument doc;
  doc.extractor = "vt_text";
  // Checked before decoding, since decode_utf8_ignore never fails and would turn such bytes into
  // stray characters. The result still names its extractor.
  if (looks_binary_document(raw)) {
    logger().warning("binary office or PDF bytes cannot be read as text; returning no pages");
    return doc;
  }
  const std::string text = vt::text::strip(decode_utf8_ignore(raw));
  if (text.empty()) return doc;
  std::int64_t number = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t ff = text.find('\f', from);
    // Blank pages are counted but not stored, so "A\f\fB" gives pages 1 and 3 and the numbers
    // still follow the form feeds.
    ++number;
    std::string piece = vt::text::strip(std::string_view(text).substr(from, ff == std::string::npos ? std::string::npos : ff - from));
    if (!piece.empty()) doc.pages.push_back({number, std::move(piece), {}, {}});
    if (ff == std::string::npos) break;
    from = ff + 1;
  }
  return doc;
}

// The first row that isn't blank becomes the header, and shorter rows are filled up to the widest.
// {"A", "B"} and {"1"} give "| A | B |", "| --- | --- |" and "| 1 |  |".
std::string rows_to_markdown(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> kept;
  std::size_t width = 0;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    bool any = false;
    for (const auto& cell : row) {
      std::string c = vt::text::strip(cell);
      // A line break inside a cell would end the Markdown row, so it becomes a space.
      std::replace(c.begin(), c.end(), '\n', ' ');
      any = any || !c.empty();
      cells.push_back(std::move(c));
    }
    // Skipped before the width is taken, so a long blank row adds no columns.
    if (!any) continue;
    width = std::max(width, cells.size());
    kept.push_back(std::move(cells));
  }
  if (kept.empty()) return {};
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s = "| ";
    for (std::size_t i = 0; i < width; ++i) {
      if (i) s += " | ";
      if (i < cells.size()) s += cells[i];
    }
    return s + " |";
  };
  std::string out = line(kept[0]) + "\n| ";
  for (std::size_t i = 0; i < width; ++i) out += i ? " | ---" : "---";
  out += " |";
  for (std::size_t r = 1; r < kept.size(); ++r) out += "\n" + line(kept[r]);
  return out;
}

// PDF is tested first, so a content type containing "pdf" wins over a .docx name. What matches
// neither PDF nor Word is read as text, where looks_binary_document still turns away known binary
// starts.
ExtractedDocument extract_document(std::string_view filename, std::string_view content_type, std::string_view raw,
                                   const PdfOptions& opts) {
  std::string_view name = filename;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string suffix;
  // A dot at the start or end of the name gives no suffix: "docs/Report.PDF" yields ".pdf", while
  // ".pdf" and "report." yield none.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0 && dot + 1 != name.size())
    suffix = vt::text::lower(name.substr(dot));
  const std::string type = vt::text::lower(content_type);
  if (suffix == ".pdf" || type.find("pdf") != std::string::npos) {
    // The options are const and belong to the caller, so the file name is set on a copy.
    PdfOptions named = opts;
    named.name = std::string(filename);
    return extract_pdf(raw, named);
  }
  if (suffix == ".docx" || suffix == ".doc" || type.find("officedocument") != std::string::npos ||
      type.find("msword") != std::string::npos)
    return extract_docx(raw);
  return extract_text_bytes(raw);
}

namespace detail {
namespace {

bool finite(const Segment& s) { return std::isfinite(s.a0) && std::isfinite(s.a1) && std::isfinite(s.pos); }

// Collinear pieces (positions within a point of each other) become one line
// only where they overlap or touch along it: a short tick beside a rule
// elsewhere on the page stays a separate piece.
std::vector<Segment> merge_lines(std::vector<Segment> segs) {
  // Must come before the sorts: a NaN compares false with everything, which breaks the ordering
  // std::sort requires.
  std::erase_if(segs, [](const Segment& s) { return !finite(s); });
  // From here on a0 <= a1 holds, which the merging below and the open and close events in
  // join_crossings rely on.
  for (auto& s : segs)
    if (s.a0 > s.a1) std::swap(s.a0, s.a1);
  std::sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.pos < b.pos; });
  std::vector<Segment> out;
  for (std::size_t i = 0; i < segs.size();) {
    // One run of positions, at most a point from its first.
    std::size_t j = i + 1;
    while (j < segs.size() && segs[j].pos - segs[i].pos <= 1.0f) ++j;
    // Sorted by start within the run, so each piece needs comparing only with the last one
    // written.
    std::sort(segs.begin() + static_cast<std::ptrdiff_t>(i), segs.begin() + static_cast<std::ptrdiff_t>(j),
              [](const Segment& a, const Segment& b) { return a.a0 < b.a0; });
    // Marks where this run's output begins, so a piece is never merged into a line of the previous
    // run.
    std::size_t first = out.size();
    for (std::size_t k = i; k < j; ++k) {
      const Segment& s = segs[k];
      // Gaps up to 1.5 are bridged: 10 to 50 and 51 to 90 become 10 to 90, while a piece starting
      // at 52 stays apart.
      if (out.size() > first && s.a0 <= out.back().a1 + 1.5f) {
        // The maximum is needed because a piece lying wholly inside the line must not shorten it.
        out.back().a1 = std::max(out.back().a1, s.a1);
        continue;
      }
      out.push_back(s);
    }
    i = j;
  }
  return out;
}

// Each value is measured against the one kept, not its neighbour: 100, 101.5 and 103 give 100 and
// 103. The result ascends, as the binary searches in tables_from_geometry need.
std::vector<float> cluster(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  std::vector<float> out;
  for (float x : v)
    if (out.empty() || x - out.back() > 2.0f) out.push_back(x);
  return out;
}

// Boundaries, not cells: n values in xs enclose n - 1 columns, and likewise for ys and rows.
struct Grid {
  std::vector<float> xs, ys;
};

// Disjoint sets over all lines of a page: nodes 0 to H - 1 are the horizontal lines and H onwards
// the vertical ones. find shortens the path as it climbs.
struct Dsu {
  std::vector<std::size_t> parent;
  explicit Dsu(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  }
  void unite(std::size_t a, std::size_t b) { parent[find(a)] = find(b); }
};

// Joins every horizontal line with the vertical lines it meets (within the
// tolerance), without visiting each crossing: a sweep down the page keeps the
// vertical lines alive at this height in x order, and marks the neighbours
// in that order not yet known to be joined. A horizontal line joins the
// first vertical line in its span and clears the marks inside the span;
// each mark is made and cleared once, so a page of n lines costs n log n.
void join_crossings(const std::vector<Segment>& h, const std::vector<Segment>& v, Dsu& dsu, float tol) {
  const std::size_t H = h.size();
  enum Kind { open = 0, across = 1, close = 2 };
  struct Event {
    float y;
    int kind;
    std::size_t index;
  };
  std::vector<Event> events;
  events.reserve(h.size() + 2 * v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Widening each end by tol lets a rule that stops just short of another still meet it. A
    // vertical line from 100 to 200 with tol 2 is alive from 98 to 202.
    events.push_back({v[i].a0 - tol, open, i});
    events.push_back({v[i].a1 + tol, close, i});
  }
  for (std::size_t i = 0; i < h.size(); ++i) events.push_back({h[i].pos, across, i});
  // At equal height, open sorts before across and across before close, so a horizontal line
  // exactly at 98 or 202 in that example still meets the vertical one.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.y != b.y ? a.y < b.y : a.kind < b.kind;
  });
  using Key = std::pair<float, std::size_t>;  // x, then the line's index
  // The index in the key keeps two vertical lines at the same x apart.
  std::set<Key> alive;
  // The rule throughout is that neighbours in alive without a mark are already in one set. Each
  // insertion and removal below has to keep that true, or a crossing would be missed.
  std::set<Key> marks;  // a mark on k: k and its successor are not known to be joined
  auto node = [&](const Key& k) { return H + k.second; };
  for (const Event& e : events) {
    if (e.kind == open) {
      const Key k{v[e.index].pos, e.index};
      auto it = alive.insert(k).first;
      // The line before now has k as its successor, a pair not yet known to be joined.
      if (it != alive.begin()) marks.insert(*std::prev(it));
      if (std::next(it) != alive.end()) marks.insert(k);
    } else if (e.kind == close) {
      const Key k{v[e.index].pos, e.index};
      auto it = alive.find(k);
      if (it == alive.end()) continue;
      const bool has_prev = it != alive.begin(), has_next = std::next(it) != alive.end();
      marks.erase(k);
      if (has_prev && has_next) {
        // With k gone these two become neighbours, so the mark on prev has to be decided afresh
        // from the sets.
        const Key prev = *std::prev(it), next = *std::next(it);
        if (dsu.find(node(prev)) != dsu.find(node(next))) marks.insert(prev);
        else marks.erase(prev);
      } else if (has_prev) {
        // prev is now the last line alive; a mark left on it would have no successor to join.
        marks.erase(*std::prev(it));
      }
      alive.erase(it);
    } else {
      const Segment& a = h[e.index];
      // The smallest and largest index in the two keys include vertical lines lying exactly on
      // either end of the widened span.
      auto lo = alive.lower_bound(Key{a.a0 - tol, 0});
      auto hi = alive.upper_bound(Key{a.a1 + tol, std::numeric_limits<std::size_t>::max()});
      if (lo == hi) continue;
      dsu.unite(e.index, node(*lo));
      const Key last = *std::prev(hi);
      // Joining the first line and then each marked pair connects the whole span, since unmarked
      // pairs are joined already. Stopping before `last` leaves its mark alone, as that one
      // concerns a line outside the span.
      for (auto m = marks.lower_bound(*lo); m != marks.end() && *m < last;) {
        auto succ = std::next(alive.find(*m));
        dsu.unite(node(*m), node(*succ));
        m = marks.erase(m);
      }
    }
  }
}

// The most cells a table may render, from what the page holds: a grid of
// n x n rules around a few characters must not turn into n squared cells.
std::size_t cell_cap(std::size_t lines, std::size_t chars) { return 8 * (lines + chars) + 4096; }

const vt::log::Logger& finder_logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

}  // namespace

std::vector<std::string> tables_from_geometry(std::vector<Segment> horizontal, std::vector<Segment> vertical,
                                              const std::vector<CharBox>& all_chars) {
  horizontal = merge_lines(std::move(horizontal));
  vertical = merge_lines(std::move(vertical));
  const std::size_t H = horizontal.size(), V = vertical.size();
  Dsu dsu(H + V);
  join_crossings(horizontal, vertical, dsu, 2.0f);
  // Maps a set's root to its grid, with the largest size_t meaning no grid yet, so each connected
  // group of lines collects its own boundaries.
  std::vector<std::size_t> group_of_root(H + V, static_cast<std::size_t>(-1));
  std::vector<Grid> grids;
  for (std::size_t i = 0; i < H + V; ++i) {
    std::size_t& g = group_of_root[dsu.find(i)];
    if (g == static_cast<std::size_t>(-1)) g = grids.size(), grids.emplace_back();
    if (i < H) grids[g].ys.push_back(horizontal[i].pos);
    else grids[g].xs.push_back(vertical[i - H].pos);
  }
  std::vector<Grid> tables;
  for (auto& g : grids) {
    g.xs = cluster(std::move(g.xs));
    g.ys = cluster(std::move(g.ys));
    // At least two boundaries are needed each way to enclose anything. Three xs and two ys make
    // two cells, the smallest grid kept.
    if (g.xs.size() < 2 || g.ys.size() < 2) continue;
    if ((g.xs.size() - 1) * (g.ys.size() - 1) < 2) continue;  // a single box is a frame, not a table
    tables.push_back(std::move(g));
  }
  // Tables are returned by their top edge, then by their left edge.
  std::sort(tables.begin(), tables.end(), [](const Grid& a, const Grid& b) {
    return a.ys.front() != b.ys.front() ? a.ys.front() < b.ys.front() : a.xs.front() < b.xs.front();
  });

  // Characters in page order, by height: each table reads only its band.
  std::vector<std::size_t> order;
  order.reserve(all_chars.size());
  // Characters with a NaN or infinite position are left out, as they would upset the sort and the
  // searches by height.
  for (std::size_t i = 0; i < all_chars.size(); ++i)
    if (std::isfinite(all_chars[i].x) && std::isfinite(all_chars[i].y)) order.push_back(i);
  std::vector<float> heights;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return all_chars[a].y < all_chars[b].y; });
  heights.reserve(order.size());
  for (std::size_t i : order) heights.push_back(all_chars[i].y);
  // With 200 lines each way and 100 characters the cap is 8 * 500 + 4096 = 8096. Those characters
  // spread over 100 rows of 199 columns would need 19900 cells, so that grid is refused.
  const std::size_t cap = cell_cap(H + V, order.size());

  std::vector<std::string> out;
  for (const auto& t : tables) {
    const std::size_t cols = t.xs.size() - 1;
    // The characters inside, in page order, with their cell.
    struct Placed {
      std::size_t index, row, col;
    };
    std::vector<Placed> placed;
    // The two searches keep heights strictly between the top and bottom rule, so the loop skips
    // the rest of the page.
    const auto from = std::upper_bound(heights.begin(), heights.end(), t.ys.front()) - heights.begin();
    const auto to = std::lower_bound(heights.begin(), heights.end(), t.ys.back()) - heights.begin();
    for (auto k = from; k < to; ++k) {
      const std::size_t i = order[static_cast<std::size_t>(k)];
      const auto& ch = all_chars[i];
      if (!(ch.x > t.xs.front() && ch.x < t.xs.back() && ch.y > t.ys.front() && ch.y < t.ys.back())) continue;
      // upper_bound finds the first boundary beyond the character, and one less is its cell. With
      // ys of 100, 120 and 140, both y = 120 and y = 125 fall in row 1, so a character on an inner
      // rule goes to the later cell.
      const std::size_t r = static_cast<std::size_t>(std::upper_bound(t.ys.begin(), t.ys.end(), ch.y) - t.ys.begin()) - 1;
      const std::size_t c = static_cast<std::size_t>(std::upper_bound(t.xs.begin(), t.xs.end(), ch.x) - t.xs.begin()) - 1;
      if (r >= t.ys.size() - 1 || c >= cols) continue;
      placed.push_back({i, r, c});
    }
    // The band was read by height; this restores the input order, in which the characters of a
    // cell are appended.
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.index < b.index; });
    // Only rows holding a character can render; the others would be dropped.
    std::vector<std::size_t> rows;
    for (const auto& p : placed) rows.push_back(p.row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty()) continue;
    // Counts only rows holding characters, since just those are allocated below.
    if (rows.size() * cols > cap) {
      finder_logger().warning("a ruled grid of %s rows and %s columns holds %s characters; it is read as text, not as a table",
                              static_cast<std::int64_t>(t.ys.size() - 1), static_cast<std::int64_t>(cols),
                              static_cast<std::int64_t>(placed.size()));
      continue;
    }
    std::vector<std::vector<std::string>> cells(rows.size(), std::vector<std::string>(cols));
    // The line number of the last character put in each cell, stored row by row; -1 means none so
    // far.
    std::vector<int> last_line(rows.size() * cols, -1);
    for (const auto& p : placed) {
      // Turns the grid row into its place among the kept rows: if only rows 0 and 3 hold
      // characters, row 3 becomes 1.
      const std::size_t r = static_cast<std::size_t>(std::lower_bound(rows.begin(), rows.end(), p.row) - rows.begin());
      const auto& ch = all_chars[p.index];
      std::string& cell = cells[r][p.col];
      int& last = last_line[r * cols + p.col];
      // Separates words from different lines of one cell. "Unit" above "price" is stored with a
      // line break, which rows_to_markdown turns into "Unit price".
      if (last != -1 && last != ch.line && !cell.empty()) cell += '\n';
      last = ch.line;
      vt::text::append_utf8(cell, ch.c);
    }
    std::string md = rows_to_markdown(cells);
    // A table whose characters are all blank renders as nothing and is left out.
    if (!vt::text::strip(md).empty()) out.push_back(vt::text::strip(md));
  }
  return out;
}

}  // namespace detail
}  // namespace vt::ingest
