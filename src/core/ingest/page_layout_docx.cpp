// DOCX route: the package's main document part read with libzip and
// pugixml, giving what python-docx gives for the body's paragraphs and tables.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "core/ingest/extract_limits.hpp"
#include "core/ingest/page_layout.hpp"
#include "vt/pyrepr.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;

[[noreturn]] void refuse(const std::string& why) {
  logger().warning("DOCX package refused: %s", why);
  throw DocumentRefused("DOCX package refused: " + why);
}

Archive open_package(std::string_view raw) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(raw.data(), raw.size(), 0, &err);
  if (!src) throw std::runtime_error("cannot read the bytes as a ZIP package");
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    std::string msg = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw std::runtime_error("not a DOCX package: " + msg);
  }
  return Archive(za, zip_discard);
}

// Inflates one part in pieces, counting what actually comes out: the sizes
// a package declares are the writer's word, so no buffer is sized from them.
// Past the part bound or the expansion ratio the document is refused.
std::optional<std::string> read_part(zip_t* za, const std::string& name, std::size_t raw_size, const Limits& limits) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, name.c_str(), ZIP_FL_NOCASE, &st) != 0 || !(st.valid & ZIP_STAT_INDEX)) return std::nullopt;
  // What the part really occupies can be no more than the whole input.
  const double stored = static_cast<double>(
      std::max<zip_uint64_t>(1, std::min<zip_uint64_t>((st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : raw_size, raw_size)));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(za, st.index, 0), zip_fclose);
  if (!f) throw std::runtime_error("cannot open " + name);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
    if (n < 0) throw std::runtime_error("cannot read " + name);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limits.docx_max_part)
      refuse(name + " inflates past " + std::to_string(limits.docx_max_part) + " bytes (" + kDocxMaxPartEnv + ")");
    if (out.size() > kExpansionFloorBytes && static_cast<double>(out.size()) > limits.docx_max_ratio * stored)
      refuse(name + " inflates to more than " + vt::py::float_repr(limits.docx_max_ratio) + " times its " +
             std::to_string(static_cast<std::uint64_t>(stored)) + " stored bytes (" + kDocxMaxRatioEnv + ")");
  }
  return out;
}

constexpr const char* kRelationshipsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kContentTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
// Markup a main part may hold: each element costs the parser about 64 bytes.
constexpr std::size_t kMaxMarkup = 4'000'000;

// Renames elements and attributes by the namespace their prefix stands for:
// `target` names become "w:" + local name, and any other name that happens
// to begin with "w:" is renamed out of the way. Lookups after this match by
// namespace, whatever prefixes the writer chose.
void canonical_names(pugi::xml_document& dom, std::initializer_list<const char*> targets) {
  std::unordered_map<std::string, std::vector<std::string>> scope;  // prefix -> URIs, innermost last
  struct Frame {
    pugi::xml_node node;
    std::vector<std::string> declared;  // prefixes this element binds
    pugi::xml_node next;                // the next child to visit
  };
  auto is_target = [&](const std::string* uri) {
    if (!uri) return false;
    for (const char* t : targets)
      if (*uri == t) return true;
    return false;
  };
  auto lookup = [&](const std::string& prefix) -> const std::string* {
    auto it = scope.find(prefix);
    return it == scope.end() || it->second.empty() ? nullptr : &it->second.back();
  };
  auto rename = [&](auto& item, bool is_element) {
    const std::string_view name = item.name();
    const auto colon = name.find(':');
    if (!is_element && colon == std::string_view::npos) return;  // unprefixed attributes have no namespace
    const std::string prefix(colon == std::string_view::npos ? std::string_view() : name.substr(0, colon));
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (is_target(lookup(prefix))) {
      if (prefix != "w") item.set_name(("w:" + std::string(local)).c_str());
    } else if (prefix == "w") {
      item.set_name(("-" + std::string(name)).c_str());
    }
  };
  std::vector<Frame> stack;
  // Depth first, one frame per open element (not per pending sibling).
  auto enter = [&](pugi::xml_node node) {
    Frame f{node, {}, node.first_child()};
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view an = a.name();
      if (an == "xmlns") f.declared.emplace_back();
      else if (an.starts_with("xmlns:")) f.declared.emplace_back(an.substr(6));
      else continue;
      scope[f.declared.back()].emplace_back(a.value());
    }
    rename(node, true);
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
      const std::string_view an = a.name();
      if (an != "xmlns" && !an.starts_with("xmlns:")) rename(a, false);
    }
    stack.push_back(std::move(f));
  };
  stack.push_back({dom, {}, dom.first_child()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    const pugi::xml_node c = f.next;
    if (!c) {
      for (const auto& p : f.declared) scope[p].pop_back();
      stack.pop_back();
      continue;
    }
    f.next = c.next_sibling();
    if (c.type() == pugi::node_element) enter(c);  // f is not used past this point
  }
}

// Parses in place: the DOM points into xml, which must outlive it.
// Every part parsed counts its markup first: the package's own parts
// (relationships, content types) no less than the main one.
void parse_xml(pugi::xml_document& dom, std::string& xml, const std::string& name) {
  const auto markup = static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<'));
  if (markup > kMaxMarkup)
    refuse(name + " holds " + std::to_string(markup) + " pieces of markup, more than " + std::to_string(kMaxMarkup));
  const auto parsed = dom.load_buffer_inplace(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw std::runtime_error(name + " is not XML: " + parsed.description());
}

std::string part_name(std::string target) {
  // Targets are package paths: "/word/document.xml", "word/document.xml" or "./word/...".
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= target.size()) {
    std::size_t slash = target.find('/', from);
    if (slash == std::string::npos) slash = target.size();
    std::string piece = target.substr(from, slash - from);
    if (piece == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    from = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The main document part, as a package reader finds it: the package's
// officeDocument relationship, else the part [Content_Types].xml gives the
// main document's type, else the usual name.
std::string main_part_name(zip_t* za, std::size_t raw_size, const Limits& limits) {
  if (auto rels = read_part(za, "_rels/.rels", raw_size, limits)) {
    pugi::xml_document dom;
    try {
      parse_xml(dom, *rels, "_rels/.rels");
      canonical_names(dom, {kRelationshipsNs});
      for (pugi::xml_node top = dom.first_child(); top; top = top.next_sibling())
        if (std::strcmp(top.name(), "w:Relationships") == 0)
          for (pugi::xml_node r = top.first_child(); r; r = r.next_sibling()) {
            if (std::strcmp(r.name(), "w:Relationship") != 0) continue;
            const std::string_view type = r.attribute("Type").value();
            if (!type.ends_with("/officeDocument")) continue;
            if (std::string_view(r.attribute("TargetMode").value()) == "External") continue;
            std::string name = part_name(r.attribute("Target").value());
            if (!name.empty()) return name;
          }
    } catch (const DocumentRefused&) {
      throw;
    } catch (const std::runtime_error&) {
      // An unreadable relationships part: fall through to the content types.
    }
  }
  if (auto types = read_part(za, "[Content_Types].xml", raw_size, limits)) {
    pugi::xml_document dom;
    try {
      parse_xml(dom, *types, "[Content_Types].xml");
      canonical_names(dom, {kContentTypesNs});
      for (pugi::xml_node top = dom.first_child(); top; top = top.next_sibling())
        if (std::strcmp(top.name(), "w:Types") == 0)
          for (pugi::xml_node o = top.first_child(); o; o = o.next_sibling()) {
            if (std::strcmp(o.name(), "w:Override") != 0) continue;
            const std::string type = vt::text::lower(o.attribute("ContentType").value());
            if (type.ends_with(".main+xml") &&
                (type.find("wordprocessingml") != std::string::npos || type.find("ms-word") != std::string::npos)) {
              std::string name = part_name(o.attribute("PartName").value());
              if (!name.empty()) return name;
            }
          }
    } catch (const DocumentRefused&) {
      throw;
    } catch (const std::runtime_error&) {
    }
  }
  return "word/document.xml";
}

// Counts the text a document gives against what its input may give.
struct Expansion {
  std::size_t input, limit, total = 0;
  Expansion(const Limits& l, std::size_t input_bytes) : input(input_bytes), limit(l.expansion_limit(input_bytes)) {}
  void add(std::size_t bytes) {
    total += bytes;
    if (total > limit)
      refuse("its text expands past " + std::to_string(limit) + " bytes from " + std::to_string(input) + " bytes (" +
             kMaxExpansionEnv + ")");
  }
};

// Names are canonical by now: "w:" marks the word-processing namespace.
bool is(const pugi::xml_node& n, const char* local) {
  const char* name = n.name();
  return name[0] == 'w' && name[1] == ':' && std::strcmp(name + 2, local) == 0;
}

// A paragraph's text as python-docx builds it: runs (also inside hyperlinks
// and insertions), w:t as written, w:tab as a tab, w:br and w:cr as a line feed.
// Walked with a stack of its own: a crafted document can nest runs a million deep.
void run_text(const pugi::xml_node& node, std::string& out) {
  std::vector<pugi::xml_node> next{node.first_child()};
  while (!next.empty()) {
    pugi::xml_node c = next.back();
    if (!c) {
      next.pop_back();
      continue;
    }
    next.back() = c.next_sibling();
    if (c.type() != pugi::node_element) continue;
    if (is(c, "t")) out += c.text().get();
    else if (is(c, "tab")) out += '\t';
    else if (is(c, "br") || is(c, "cr")) out += '\n';
    else if (is(c, "r") || is(c, "hyperlink") || is(c, "ins") || is(c, "smartTag") || is(c, "fldSimple"))
      next.push_back(c.first_child());
  }
}

std::string paragraph_text(const pugi::xml_node& p) {
  std::string out;
  run_text(p, out);
  return out;
}

std::string cell_text(const pugi::xml_node& tc) {
  std::string out;
  bool first = true;
  for (pugi::xml_node c = tc.first_child(); c; c = c.next_sibling())
    if (is(c, "p")) {
      if (!first) out += '\n';
      out += paragraph_text(c);
      first = false;
    }
  return out;
}

int grid_span(const pugi::xml_node& tc) {
  for (pugi::xml_node pr = tc.first_child(); pr; pr = pr.next_sibling())
    if (is(pr, "tcPr"))
      for (pugi::xml_node c = pr.first_child(); c; c = c.next_sibling())
        if (is(c, "gridSpan")) {
          const int v = c.attribute("w:val").as_int(1);
          return v < 1 ? 1 : (v > 64 ? 64 : v);
        }
  return 1;
}

bool vmerge_continue(const pugi::xml_node& tc) {
  for (pugi::xml_node pr = tc.first_child(); pr; pr = pr.next_sibling())
    if (is(pr, "tcPr"))
      for (pugi::xml_node c = pr.first_child(); c; c = c.next_sibling())
        if (is(c, "vMerge")) {
          const char* v = c.attribute("w:val").value();
          return *v == 0 || std::strcmp(v, "continue") == 0;
        }
  return false;
}

// Merged cells are repeated, as python-docx's row.cells repeats them: a cell
// spanning n grid columns appears n times, and a vertically merged
// continuation cell repeats the text of the cell above it.
std::vector<std::vector<std::string>> table_rows(const pugi::xml_node& tbl, Expansion& expansion) {
  std::vector<std::vector<std::string>> rows;
  for (pugi::xml_node tr = tbl.first_child(); tr; tr = tr.next_sibling()) {
    if (!is(tr, "tr")) continue;
    std::vector<std::string> row;
    for (pugi::xml_node tc = tr.first_child(); tc; tc = tc.next_sibling()) {
      if (!is(tc, "tc")) continue;
      const int span = grid_span(tc);
      const std::size_t col = row.size();
      std::string text;
      if (vmerge_continue(tc) && !rows.empty() && col < rows.back().size()) text = rows.back()[col];
      else text = cell_text(tc);
      // Every copy is text the reader hands on: a merged cell repeated down a
      // table and across its span counts each time.
      expansion.add((text.size() + 3) * static_cast<std::size_t>(span));
      for (int k = 0; k < span; ++k) row.push_back(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool blank(std::string_view s) { return vt::text::strip(s).empty(); }

// What the markdown form adds to the cells' own text: every kept row is
// padded to the widest one, so one wide row would make each short row below
// it as long (and the separator line). Rows with no text are dropped there.
std::size_t markdown_padding(const std::vector<std::vector<std::string>>& rows) {
  auto kept = [](const std::vector<std::string>& row) {
    return std::any_of(row.begin(), row.end(), [](const std::string& c) { return !blank(c); });
  };
  std::size_t width = 0, cells = 0, count = 0;
  for (const auto& row : rows)
    if (kept(row)) {
      width = std::max(width, row.size());
      cells += row.size();
      ++count;
    }
  return (width * count - cells) * 3 + width * 6;
}

}  // namespace

ExtractedDocument extract_docx(std::string_view raw) {
  if (backend_hidden(Backend::docx)) {
    logger().warning("python-docx unavailable; treating .docx as text");
    return extract_text_bytes(raw);
  }
  const Limits limits = Limits::from_env();
  try {
    Archive archive = open_package(raw);
    const std::string name = main_part_name(archive.get(), raw.size(), limits);
    auto xml = read_part(archive.get(), name, raw.size(), limits);
    if (!xml) throw std::runtime_error("the package has no " + name);
    pugi::xml_document dom;
    parse_xml(dom, *xml, name);
    canonical_names(dom, {kWordNs, kWordStrictNs});
    pugi::xml_node body;
    for (pugi::xml_node d = dom.first_child(); d; d = d.next_sibling())
      if (is(d, "document"))
        for (pugi::xml_node b = d.first_child(); b; b = b.next_sibling())
          if (is(b, "body")) body = b;
    Expansion expansion(limits, raw.size());
    std::vector<std::string> paragraphs, tables;
    for (pugi::xml_node n = body.first_child(); n; n = n.next_sibling()) {
      if (is(n, "p")) {
        std::string t = paragraph_text(n);
        expansion.add(t.size() + 2);
        if (!t.empty() && !blank(t)) paragraphs.push_back(std::move(t));
      } else if (is(n, "tbl")) {
        auto rows = table_rows(n, expansion);
        expansion.add(markdown_padding(rows));  // counted before the table is written out
        std::string md = rows_to_markdown(rows);
        if (!md.empty()) tables.push_back(std::move(md));
      }
    }
    std::string joined;
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      if (i) joined += "\n\n";
      joined += paragraphs[i];
    }
    ExtractedDocument doc;
    doc.extractor = "vt_docx_structured";
    ExtractedPage page{1, vt::text::strip(joined), std::move(tables), {}};
    if (!page.content().empty()) doc.pages.push_back(std::move(page));
    return doc;
  } catch (const DocumentRefused&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;  // out of memory is no reason to read the package as text
  } catch (const std::exception&) {
    logger().exception("docx structured extraction failed");
  }
  return extract_text_bytes(raw);
}

}  // namespace vt::ingest
