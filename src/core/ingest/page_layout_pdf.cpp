// PDF routes: MuPDF's structured pass (text, ruled tables, images), the
// poppler text-only fallback, then the bytes as text.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <memory>
#include <stdexcept>

#include "core/ingest/page_layout.hpp"
#include "vt/base64.hpp"
#include "vt/env.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

struct MuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs f under fz_try. f holds only plain pointers and values, and never
// throws: a longjmp out of it must not skip a destructor.
template <class F>
void mu(fz_context* ctx, F&& f) {
  int failed = 0;
  fz_try(ctx) { f(); }
  fz_catch(ctx) { failed = 1; }
  if (failed) throw MuError(fz_caught_message(ctx));
}

void quiet(void*, const char*) {}

struct Context {
  fz_context* ctx = nullptr;
  Context() {
    ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) throw MuError("cannot create a MuPDF context");
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);
  }
  ~Context() { fz_drop_context(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// Drops MuPDF objects at scope end (with their context still alive).
template <class T, void (*Drop)(fz_context*, T*)>
struct Held {
  fz_context* ctx;
  T* p = nullptr;
  explicit Held(fz_context* c) : ctx(c) {}
  ~Held() {
    if (p) Drop(ctx, p);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

using HeldDoc = Held<pdf_document, pdf_drop_document>;
using HeldPage = Held<fz_page, fz_drop_page>;
using HeldStext = Held<fz_stext_page, fz_drop_stext_page>;
using HeldBuffer = Held<fz_buffer, fz_drop_buffer>;
using HeldStream = Held<fz_stream, fz_drop_stream>;
using HeldDevice = Held<fz_device, fz_drop_device>;
using HeldImage = Held<fz_image, fz_drop_image>;
using HeldPixmap = Held<fz_pixmap, fz_drop_pixmap>;
using HeldObj = Held<pdf_obj, pdf_drop_obj>;

std::string buffer_text(fz_context* ctx, fz_buffer* buf) {
  unsigned char* data = nullptr;
  const std::size_t n = fz_buffer_storage(ctx, buf, &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

// --- ruling lines --------------------------------------------------------

struct Ruling {
  std::vector<detail::Segment> h, v;
  bool overflow = false;
};

struct RulingDevice {
  fz_device super;
  Ruling* out;
};

struct PathWalk {
  Ruling* out;
  fz_matrix ctm;
  fz_point start{0, 0}, cur{0, 0};
};

void add_segment(Ruling* out, fz_point a, fz_point b) noexcept {
  try {
    const float dx = std::fabs(a.x - b.x), dy = std::fabs(a.y - b.y);
    if (dy <= 0.5f && dx >= 3.0f) out->h.push_back({std::min(a.x, b.x), std::max(a.x, b.x), (a.y + b.y) / 2});
    else if (dx <= 0.5f && dy >= 3.0f) out->v.push_back({std::min(a.y, b.y), std::max(a.y, b.y), (a.x + b.x) / 2});
  } catch (...) {
    out->overflow = true;
  }
}

void add_rect(Ruling* out, fz_rect r) noexcept {
  const float w = r.x1 - r.x0, h = r.y1 - r.y0;
  if (w <= 3.0f && h >= 3.0f) {  // a thin filled bar is a vertical rule
    const float x = (r.x0 + r.x1) / 2;
    add_segment(out, {x, r.y0}, {x, r.y1});
  } else if (h <= 3.0f && w >= 3.0f) {
    const float y = (r.y0 + r.y1) / 2;
    add_segment(out, {r.x0, y}, {r.x1, y});
  } else if (w > 3.0f && h > 3.0f) {
    add_segment(out, {r.x0, r.y0}, {r.x1, r.y0});
    add_segment(out, {r.x0, r.y1}, {r.x1, r.y1});
    add_segment(out, {r.x0, r.y0}, {r.x0, r.y1});
    add_segment(out, {r.x1, r.y0}, {r.x1, r.y1});
  }
}

void walk_moveto(fz_context*, void* arg, float x, float y) {
  auto* w = static_cast<PathWalk*>(arg);
  w->start = w->cur = fz_transform_point(fz_make_point(x, y), w->ctm);
}
void walk_lineto(fz_context*, void* arg, float x, float y) {
  auto* w = static_cast<PathWalk*>(arg);
  const fz_point p = fz_transform_point(fz_make_point(x, y), w->ctm);
  add_segment(w->out, w->cur, p);
  w->cur = p;
}
void walk_curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* w = static_cast<PathWalk*>(arg);
  w->cur = fz_transform_point(fz_make_point(x3, y3), w->ctm);
}
void walk_closepath(fz_context*, void* arg) {
  auto* w = static_cast<PathWalk*>(arg);
  add_segment(w->out, w->cur, w->start);
  w->cur = w->start;
}
void walk_rectto(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  auto* w = static_cast<PathWalk*>(arg);
  const fz_point a = fz_transform_point(fz_make_point(x0, y0), w->ctm);
  const fz_point b = fz_transform_point(fz_make_point(x1, y1), w->ctm);
  add_rect(w->out, fz_make_rect(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)));
  w->start = w->cur = a;
}

const fz_path_walker kWalker = {walk_moveto, walk_lineto, walk_curveto, walk_closepath, nullptr, nullptr, nullptr,
                                walk_rectto};

void walk(fz_context* ctx, fz_device* dev, const fz_path* path, fz_matrix ctm, bool filled) {
  auto* d = reinterpret_cast<RulingDevice*>(dev);
  if (filled) {
    // A filled path that is one rectangle: a bar or a shaded cell.
    fz_rect r = fz_bound_path(ctx, path, nullptr, ctm);
    const float w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (w <= 3.0f || h <= 3.0f) {
      add_rect(d->out, r);
      return;
    }
  }
  PathWalk pw{d->out, ctm};
  fz_walk_path(ctx, path, &kWalker, &pw);
}

void dev_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
                   const float*, float, fz_color_params) {
  walk(ctx, dev, path, ctm, true);
}
void dev_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state*, fz_matrix ctm,
                     fz_colorspace*, const float*, float, fz_color_params) {
  walk(ctx, dev, path, ctm, false);
}

std::vector<std::string> page_tables(fz_context* ctx, fz_page* page, fz_stext_page* stext) {
  Ruling ruling;
  {
    HeldDevice dev(ctx);
    mu(ctx, [&] {
      auto* d = fz_new_derived_device(ctx, RulingDevice);
      d->out = &ruling;
      d->super.fill_path = dev_fill_path;
      d->super.stroke_path = dev_stroke_path;
      dev.p = &d->super;
      fz_run_page(ctx, page, dev.p, fz_identity, nullptr);
      fz_close_device(ctx, dev.p);
    });
  }
  if (ruling.overflow) throw std::bad_alloc();
  if (ruling.h.size() < 2 || ruling.v.size() < 2) return {};
  std::vector<detail::CharBox> chars;
  int line_no = 0;
  for (fz_stext_block* b = stext ? stext->first_block : nullptr; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line_no)
      for (fz_stext_char* c = l->first_char; c; c = c->next) {
        const fz_rect r = fz_rect_from_quad(c->quad);
        if (c->c < 0 || c->c > 0x10FFFF || (c->c >= 0xD800 && c->c <= 0xDFFF)) continue;
        chars.push_back({(r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2, static_cast<char32_t>(c->c), line_no});
      }
  }
  return detail::tables_from_geometry(std::move(ruling.h), std::move(ruling.v), chars);
}

// --- images ---------------------------------------------------------------

void list_images(fz_context* ctx, pdf_obj* resources, std::vector<int>& xrefs, int depth) {
  if (!resources || depth > 8) return;
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  const int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n; ++i) {
    pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
    pdf_obj* subtype = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) {
      try {
        xrefs.push_back(pdf_to_num(ctx, x));
      } catch (...) {
      }
    } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
      list_images(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), xrefs, depth + 1);
    }
  }
}

std::optional<std::string> render_png(fz_context* ctx, pdf_document* doc, int xref) {
  try {
    HeldImage image(ctx);
    HeldPixmap pix(ctx), rgb(ctx);
    HeldBuffer png(ctx);
    HeldObj ref(ctx);
    mu(ctx, [&] {
      ref.p = pdf_new_indirect(ctx, doc, xref, 0);
      image.p = pdf_load_image(ctx, doc, ref.p);
      pix.p = fz_get_pixmap_from_image(ctx, image.p, nullptr, nullptr, nullptr, nullptr);
      fz_pixmap* use = pix.p;
      if (use->n - use->alpha >= 4) {
        rgb.p = fz_convert_pixmap(ctx, use, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
        fz_drop_pixmap(ctx, pix.p);
        pix.p = nullptr;
        use = rgb.p;
      }
      png.p = fz_new_buffer_from_pixmap_as_png(ctx, use, fz_default_color_params);
    });
    return buffer_text(ctx, png.p);
  } catch (const std::exception&) {
    logger().debug("pixmap render failed xref=%s", xref);
    return std::nullopt;
  }
}

std::size_t image_budget() {
  if (auto v = vt::env::get(kImageBudgetEnv)) {
    try {
      const auto n = vt::text::parse_int(*v);
      if (n >= 0) return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
    }
    logger().warning("%s is not a non-negative integer; using %s", kImageBudgetEnv,
                     static_cast<std::int64_t>(kDefaultImageBudget));
  }
  return kDefaultImageBudget;
}

struct ImageBudget {
  std::size_t left;
  bool warned = false;
};

std::vector<ExtractedImage> page_images(fz_context* ctx, pdf_document* doc, fz_page* page, std::int64_t number,
                                        const std::string& caption, const PdfOptions& opts, ImageBudget& budget) {
  std::vector<int> xrefs;
  mu(ctx, [&] {
    pdf_page* pp = pdf_page_from_fz_page(ctx, page);
    if (pp) list_images(ctx, pdf_page_resources(ctx, pp), xrefs, 0);
  });
  std::vector<ExtractedImage> out;
  const PngRenderer builtin = [&](int xref) { return render_png(ctx, doc, xref); };
  const std::size_t n = std::min<std::size_t>(xrefs.size(), kMaxImagesPerPage);
  for (std::size_t i = 0; i < n; ++i) {
    auto png = opts.png_hook ? opts.png_hook(xrefs[i], builtin) : builtin(xrefs[i]);
    if (!png || png->size() < kMinImageBytes || png->size() > kMaxImageBytes) continue;
    if (png->size() > budget.left) {
      if (!budget.warned)
        logger().warning("image bytes for this document exceed %s (%s); later images are left out", kImageBudgetEnv,
                         static_cast<std::int64_t>(budget.left));
      budget.warned = true;
      continue;
    }
    budget.left -= png->size();
    out.push_back({number, "p" + std::to_string(number) + "-img" + std::to_string(i), vt::base64::encode(*png), caption});
  }
  return out;
}

// --- pages ------------------------------------------------------------------

std::string caption_of(const std::string& text) {
  std::size_t i = vt::text::skip_code_points(text, 0, kCaptionChars);
  return text.substr(0, i);
}

ExtractedPage extract_one(fz_context* ctx, pdf_document* doc, fz_page* page, std::int64_t number,
                          const PdfOptions& opts, ImageBudget& budget) {
  ExtractedPage out;
  out.page_number = number;
  HeldStext stext(ctx);
  try {
    HeldBuffer buf(ctx);
    fz_stext_options so{};
    so.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    mu(ctx, [&] {
      stext.p = fz_new_stext_page_from_page(ctx, page, &so);
      buf.p = fz_new_buffer_from_stext_page(ctx, stext.p);
    });
    out.text = vt::text::strip(decode_utf8_ignore(buffer_text(ctx, buf.p)));
  } catch (const std::exception&) {
    logger().debug("page.get_text failed on page %s", number);
  }
  if (opts.tables) {
    try {
      out.tables_markdown = page_tables(ctx, page, stext.p);
    } catch (const std::exception&) {
      logger().debug("find_tables unavailable on page %s", number);
    }
  }
  if (opts.images) {
    try {
      out.images = page_images(ctx, doc, page, number, caption_of(out.text), opts, budget);
    } catch (const std::exception&) {
      logger().debug("image extraction failed on page %s", number);
    }
  }
  return out;
}

void poppler_quiet(const std::string&, void*) {}

}  // namespace

ExtractedDocument extract_pdf(std::string_view raw, const PdfOptions& opts) {
  if (backend_hidden(Backend::mupdf)) {
    logger().warning("PyMuPDF unavailable; falling back to pypdf text-only");
    return extract_pdf_text_only(raw);
  }
  try {
    Context c;
    fz_context* ctx = c.ctx;
    ExtractedDocument result;
    ImageBudget budget{opts.images ? image_budget() : 0};
    HeldStream stream(ctx);
    HeldDoc doc(ctx);
    int pages = 0;
    mu(ctx, [&] {
      stream.p = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
      doc.p = pdf_open_document_with_stream(ctx, stream.p);
      pages = pdf_count_pages(ctx, doc.p);
    });
    for (int i = 0; i < pages; ++i) {
      HeldPage page(ctx);
      mu(ctx, [&] { page.p = fz_load_page(ctx, &doc.p->super, i); });
      ExtractedPage p = extract_one(ctx, doc.p, page.p, i + 1, opts, budget);
      if (!p.content().empty() || !p.images.empty()) result.pages.push_back(std::move(p));
    }
    return result;
  } catch (const std::exception&) {
    logger().exception("PyMuPDF structured extraction failed; falling back to pypdf");
  }
  return extract_pdf_text_only(raw);
}

std::vector<std::string> pdf_page_texts(std::string_view raw) {
  static const bool quieted = [] {
    poppler::set_debug_error_function(poppler_quiet, nullptr);
    return true;
  }();
  (void)quieted;
  std::unique_ptr<poppler::document> d(
      poppler::document::load_from_raw_data(raw.data(), static_cast<int>(raw.size())));
  if (!d) throw std::runtime_error("the bytes are not a readable PDF");
  if (d->is_locked()) throw std::runtime_error("the PDF is encrypted");
  std::vector<std::string> out;
  const int n = d->pages();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<poppler::page> p(d->create_page(i));
    if (!p) throw std::runtime_error("cannot read page " + std::to_string(i + 1) + " of the PDF");
    const auto bytes = p->text().to_utf8();
    out.push_back(decode_utf8_ignore(std::string_view(bytes.data(), bytes.size())));
  }
  return out;
}

ExtractedDocument extract_pdf_text_only(std::string_view raw) {
  ExtractedDocument doc;
  if (backend_hidden(Backend::poppler)) {
    doc.extractor_version = std::string(kExtractorVersion) + "+raw";
    logger().warning("no PDF backend available; treating bytes as opaque text");
    if (looks_binary_document(raw)) {
      logger().warning("binary office or PDF bytes cannot be read as text; returning no pages");
      return doc;
    }
    std::string text = vt::text::strip(decode_utf8_ignore(raw));
    if (!text.empty()) doc.pages.push_back({1, std::move(text), {}, {}});
    return doc;
  }
  doc.extractor_version = std::string(kExtractorVersion) + "+pypdf";
  try {
    std::vector<ExtractedPage> pages;
    const auto texts = pdf_page_texts(raw);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string text = vt::text::strip(texts[i]);
      if (!text.empty()) pages.push_back({static_cast<std::int64_t>(i + 1), std::move(text), {}, {}});
    }
    doc.pages = std::move(pages);
  } catch (const std::exception&) {
    logger().exception("pypdf fallback failed to extract PDF text");
  }
  return doc;
}

}  // namespace vt::ingest
