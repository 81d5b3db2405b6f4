// DOCX route: word/document.xml read with libzip and pugixml, giving what
// python-docx gives for the body's paragraphs and tables.
#include <zip.h>

#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <stdexcept>
#include <vector>

#include "core/ingest/page_layout.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

// Bounds a zip bomb: the main part of a real document is far smaller.
constexpr zip_uint64_t kMaxDocumentXml = 512ull * 1024 * 1024;

std::string read_document_xml(std::string_view raw) {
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
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(za, zip_discard);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, "word/document.xml", 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    throw std::runtime_error("the package has no word/document.xml");
  if (st.size > kMaxDocumentXml) throw std::runtime_error("word/document.xml is too large");
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen(za, "word/document.xml", 0), zip_fclose);
  if (!f) throw std::runtime_error("cannot open word/document.xml");
  std::string xml(st.size, '\0');
  zip_int64_t got = 0;
  while (static_cast<zip_uint64_t>(got) < st.size) {
    const zip_int64_t n = zip_fread(f.get(), xml.data() + got, st.size - static_cast<zip_uint64_t>(got));
    if (n < 0) throw std::runtime_error("cannot read word/document.xml");
    if (n == 0) break;
    got += n;
  }
  xml.resize(static_cast<std::size_t>(got));
  return xml;
}

bool is(const pugi::xml_node& n, const char* local) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return std::strcmp(colon ? colon + 1 : name, local) == 0;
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
std::vector<std::vector<std::string>> table_rows(const pugi::xml_node& tbl) {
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
      for (int k = 0; k < span; ++k) row.push_back(text);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool blank(std::string_view s) { return vt::text::strip(s).empty(); }

}  // namespace

ExtractedDocument extract_docx(std::string_view raw) {
  if (backend_hidden(Backend::docx)) {
    logger().warning("python-docx unavailable; treating .docx as text");
    return extract_text_bytes(raw);
  }
  try {
    const std::string xml = read_document_xml(raw);
    pugi::xml_document dom;
    const auto parsed = dom.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) throw std::runtime_error(std::string("word/document.xml is not XML: ") + parsed.description());
    pugi::xml_node body;
    for (pugi::xml_node d = dom.first_child(); d; d = d.next_sibling())
      if (is(d, "document"))
        for (pugi::xml_node b = d.first_child(); b; b = b.next_sibling())
          if (is(b, "body")) body = b;
    std::vector<std::string> paragraphs, tables;
    for (pugi::xml_node n = body.first_child(); n; n = n.next_sibling()) {
      if (is(n, "p")) {
        std::string t = paragraph_text(n);
        if (!t.empty() && !blank(t)) paragraphs.push_back(std::move(t));
      } else if (is(n, "tbl")) {
        std::string md = rows_to_markdown(table_rows(n));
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
  } catch (const std::exception&) {
    logger().exception("docx structured extraction failed");
  }
  return extract_text_bytes(raw);
}

}  // namespace vt::ingest
