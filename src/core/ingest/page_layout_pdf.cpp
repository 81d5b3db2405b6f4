// PDF routes: MuPDF's structured pass (text, ruled tables, images), the
// poppler text-only fallback, then the bytes as text.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "core/ingest/extract_limits.hpp"
#include "core/ingest/page_layout.hpp"
#include "vt/base64.hpp"
#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::ingest {
namespace {

// The logger is built on first use and shared afterwards; C++ makes the setup of a local static
// run once even when threads race to it.
const vt::log::Logger& logger() {
  static const vt::log::Logger l(kLogger);
  return l;
}

// Carries a MuPDF failure across into C++. Deriving from std::runtime_error lets the catch clauses
// for std::exception further down handle it like other failures.
struct MuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs f under fz_try. f holds only plain pointers and values, and never
// throws: a longjmp out of it must not skip a destructor.
template <class F>
void mu(fz_context* ctx, F&& f) {
  // Set only after the longjmp has landed, so its value is well defined without fz_var. The C++
  // exception is thrown once both MuPDF blocks have ended, with its exception stack unwound.
  // Callers store what they create straight into Held objects outside f, so things made before a
  // failure are still dropped.
  int failed = 0;
  fz_try(ctx) { f(); }
  fz_catch(ctx) { failed = 1; }
  if (failed) throw MuError(fz_caught_message(ctx));
}

// Swallows MuPDF's messages, which would otherwise go to stderr. Failures still arrive as MuError
// through mu().
void quiet(void*, const char*) {}

// Owns the MuPDF context that every other MuPDF object of a document needs in order to be dropped.
// It must be declared before them, so that reverse destruction order ends with it.
struct Context {
  fz_context* ctx = nullptr;
  Context() {
    // The null second argument means no locking functions, so this context must not be used by two
    // threads at once or cloned for another one.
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
  // The context is borrowed, not owned. The pointer p starts null and is filled inside mu(), so a
  // call that fails before the assignment leaves nothing to drop.
  fz_context* ctx;
  T* p = nullptr;
  explicit Held(fz_context* c) : ctx(c) {}
  ~Held() {
    if (p) Drop(ctx, p);
  }
  // A copy would drop the same reference twice.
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

// Copies the bytes, so the string stays valid after the buffer is dropped. The explicit length
// keeps NUL bytes in the data.
std::string buffer_text(fz_context* ctx, fz_buffer* buf) {
  unsigned char* data = nullptr;
  const std::size_t n = fz_buffer_storage(ctx, buf, &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

// --- ruling lines --------------------------------------------------------

struct Ruling {
  // Each segment is stored as low end, high end, position: a horizontal rule holds its x range and
  // then its y, a vertical one its y range and then its x.
  std::vector<detail::Segment> h, v;
  // Set when storing a rule runs out of memory. The exception may not cross MuPDF's C frames, so
  // page_tables throws it again once the run has returned.
  bool overflow = false;
};

// The fz_device must stay the first member: MuPDF hands callbacks a pointer to it, and walk()
// casts that back to the whole struct.
struct RulingDevice {
  fz_device super;
  Ruling* out;
};

// State of one path while it is walked. Both points are kept already transformed by ctm, so
// segments are compared and stored in page space.
struct PathWalk {
  Ruling* out;
  fz_matrix ctm;
  fz_point start{0, 0}, cur{0, 0};
};

void add_segment(Ruling* out, fz_point a, fz_point b) noexcept {
  // A degenerate matrix gives NaN or infinite points: no rule there.
  if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) return;
  try {
    const float dx = std::fabs(a.x - b.x), dy = std::fabs(a.y - b.y);
    if (dy <= 0.5f && dx >= 3.0f) out->h.push_back({std::min(a.x, b.x), std::max(a.x, b.x), (a.y + b.y) / 2});
    else if (dx <= 0.5f && dy >= 3.0f) out->v.push_back({std::min(a.y, b.y), std::max(a.y, b.y), (a.x + b.x) / 2});
  } catch (...) {
    out->overflow = true;
  }
}

// Turns a rectangle with ordered corners into rules. A bar from x 50 to 50.8 and y 100 to 140
// becomes one vertical rule at x 50.4, since its two long sides would count as two rules. A box of
// 100 by 20 gives its four edges, and a dot of 2 by 2 gives nothing.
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

// Remembers the start of the subpath as well, because closepath draws its last edge back to it.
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
// A curve is never a rule, but the current point must still move to its end, or the next straight
// line would be measured from the wrong place.
void walk_curveto(fz_context*, void* arg, float, float, float, float, float x3, float y3) {
  auto* w = static_cast<PathWalk*>(arg);
  w->cur = fz_transform_point(fz_make_point(x3, y3), w->ctm);
}
// The closing edge can be a border of its own: a box drawn with three lines and a close gets its
// fourth side here.
void walk_closepath(fz_context*, void* arg) {
  auto* w = static_cast<PathWalk*>(arg);
  add_segment(w->out, w->cur, w->start);
  w->cur = w->start;
}
// The transform may flip or turn the page, so the corners are put back in order before add_rect,
// which takes widths and heights as non-negative.
void walk_rectto(fz_context*, void* arg, float x0, float y0, float x1, float y1) {
  auto* w = static_cast<PathWalk*>(arg);
  const fz_point a = fz_transform_point(fz_make_point(x0, y0), w->ctm);
  const fz_point b = fz_transform_point(fz_make_point(x1, y1), w->ctm);
  add_rect(w->out, fz_make_rect(std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)));
  w->start = w->cur = a;
}

// The null entries are the optional quadratic and shorthand curve callbacks. MuPDF turns those
// segments into plain curves and sends them to walk_curveto.
const fz_path_walker kWalker = {walk_moveto, walk_lineto, walk_curveto, walk_closepath, nullptr, nullptr, nullptr,
                                walk_rectto};

// Shared by fills and strokes. A fill whose bounds are at most 3 units thin counts as a single
// bar; walking its outline would report both long sides. Wider fills and all strokes go through
// the walker edge by edge.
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

// Runs a pass over the page under the page's budget: MuPDF's cookie, which
// the watching thread raises, and a count of what the page draws. MuPDF's
// own progress count does not see the operators inside form objects, so
// each drawing call the device receives counts as one operation.
struct Pass {
  // The budget is borrowed and must outlive the pass. It holds the address of cookie.abort while
  // the pass lives.
  PageBudget& budget;
  fz_cookie cookie{};
  // Copy of the device as it was before count() replaced its callbacks; only the function pointers
  // in it are used.
  fz_device original{};
  explicit Pass(PageBudget& b) : budget(b) {
    budget.attach(&cookie.abort);
    current() = this;
  }
  ~Pass() {
    // The cookie dies with this object, so the budget must let go of its address here.
    budget.attach(nullptr);
    // The slot is cleared, not set back to an earlier pass, so passes on one thread must follow
    // one another and never nest.
    current() = nullptr;
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  // MuPDF's device callbacks have no spare argument for this object, so they find it through a
  // slot per thread. The page must therefore be run on the thread that built the Pass.
  static Pass*& current() {
    thread_local Pass* p = nullptr;
    return p;
  }
  void count(fz_device* dev);
};

// Declared without a body: only the specialisation below, for pointers to device callbacks, can be
// used. It takes the argument types from the callback's own type, so one template fits every
// signature.
template <class F>
struct Counted;
template <class R, class... A>
struct Counted<R (*)(fz_context*, fz_device*, A...)> {
  template <auto Member>
  static R call(fz_context* ctx, fz_device* dev, A... a) {
    Pass* pass = Pass::current();
    // The contents of tiling patterns run without the cookie (MuPDF passes
    // none), so a spent budget stops them here, as an aborted operation.
    if (pass->budget.aborted()) fz_throw(ctx, FZ_ERROR_ABORT, "page budget spent");
    // Counted before the call is forwarded. The original callback receives the real device, not
    // the copy, because a derived device keeps its own data behind the fz_device.
    pass->budget.count(1);
    return (pass->original.*Member)(ctx, dev, a...);
  }
};

// Replaces one callback by its counting wrapper. A callback that is null stays null, since MuPDF
// skips those and the wrapper would have nothing to forward to.
#define VT_COUNT_CALL(field) \
  if (dev->field) dev->field = &Counted<decltype(fz_device::field)>::template call<&fz_device::field>;

// Must run after the device has its final callbacks and before the page is run; a callback set
// later would bypass the count.
void Pass::count(fz_device* dev) {
  // The copy has to come before the first replacement, or a wrapper would find itself in the copy
  // and call itself without end.
  original = *dev;
  // The close and drop callbacks are not wrapped, so a device can still be dropped after its Pass
  // has gone, as extract_one does.
  VT_COUNT_CALL(fill_path)
  VT_COUNT_CALL(stroke_path)
  VT_COUNT_CALL(clip_path)
  VT_COUNT_CALL(clip_stroke_path)
  VT_COUNT_CALL(fill_text)
  VT_COUNT_CALL(stroke_text)
  VT_COUNT_CALL(clip_text)
  VT_COUNT_CALL(clip_stroke_text)
  VT_COUNT_CALL(ignore_text)
  VT_COUNT_CALL(fill_shade)
  VT_COUNT_CALL(fill_image)
  VT_COUNT_CALL(fill_image_mask)
  VT_COUNT_CALL(clip_image_mask)
  VT_COUNT_CALL(pop_clip)
  VT_COUNT_CALL(begin_mask)
  VT_COUNT_CALL(end_mask)
  VT_COUNT_CALL(begin_group)
  VT_COUNT_CALL(end_group)
  VT_COUNT_CALL(begin_tile)
  VT_COUNT_CALL(end_tile)
}
#undef VT_COUNT_CALL

// Finds ruled tables in two steps: a run of the page through a RulingDevice collects the lines,
// then the characters of the text pass are matched to them by position. A null stext gives no
// characters.
std::vector<std::string> page_tables(fz_context* ctx, fz_page* page, fz_stext_page* stext, PageBudget& budget) {
  Ruling ruling;
  {
    Pass pass(budget);
    HeldDevice dev(ctx);
    mu(ctx, [&] {
      auto* d = fz_new_derived_device(ctx, RulingDevice);
      d->out = &ruling;
      d->super.fill_path = dev_fill_path;
      d->super.stroke_path = dev_stroke_path;
      // Stored before anything else can fail, so HeldDevice drops the device if the run throws.
      dev.p = &d->super;
      pass.count(dev.p);
      // The identity matrix is also used for the text pass, so rules and characters share one
      // coordinate space.
      fz_run_page(ctx, page, dev.p, fz_identity, &pass.cookie);
      fz_close_device(ctx, dev.p);
    });
  }
  // Reported as an exception, so the caller gets no tables instead of ones built from a partial
  // set of rules.
  if (ruling.overflow) throw std::bad_alloc();
  // Half the rules of a page draw a wrong table: none is better.
  if (budget.aborted()) return {};
  // A closed cell needs two rules in each direction, so with fewer there is no need to collect
  // characters.
  if (ruling.h.size() < 2 || ruling.v.size() < 2) return {};
  std::vector<detail::CharBox> chars;
  // Runs on across blocks, so characters share a number exactly when they come from the same text
  // line.
  int line_no = 0;
  for (fz_stext_block* b = stext ? stext->first_block : nullptr; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next, ++line_no)
      for (fz_stext_char* c = l->first_char; c; c = c->next) {
        const fz_rect r = fz_rect_from_quad(c->quad);
        // Drops values that are no Unicode scalar, such as negative ones or the surrogate 0xD800,
        // which have no valid UTF-8 form.
        if (c->c < 0 || c->c > 0x10FFFF || (c->c >= 0xD800 && c->c <= 0xDFFF)) continue;
        const float x = (r.x0 + r.x1) / 2, y = (r.y0 + r.y1) / 2;
        // Text under a degenerate matrix has no place on the page.
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        chars.push_back({x, y, static_cast<char32_t>(c->c), line_no});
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
      // Runs inside mu(), so an exception from push_back must not leave this function; the image
      // is then missing from the list.
      try {
        xrefs.push_back(pdf_to_num(ctx, x));
      } catch (...) {
      }
    } else if (pdf_name_eq(ctx, subtype, PDF_NAME(Form))) {
      list_images(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), xrefs, depth + 1);
    }
  }
}

// What an image declares of itself, read from its dictionary before any
// byte of it is decoded.
struct Declared {
  std::int64_t width = 0, height = 0;
  int components = 4;  // colour components after decoding (+1 for a soft mask)
  bool jpeg = false;   // DCT: the decoder itself can scale down by 2, 4 or 8
  // Computed in double so that huge declared sizes cannot overflow. It counts one byte per
  // component: 1000 x 500 with 3 components is 1,500,000 bytes.
  double bytes() const { return static_cast<double>(width) * static_cast<double>(height) * components; }
};

// Gives the number of components to reckon with for a colour space. Unknown, missing or
// out-of-range values count as 4, the largest result, so the estimate leans high.
int colour_components(fz_context* ctx, pdf_obj* cs) {
  if (pdf_is_array(ctx, cs)) {
    pdf_obj* family = pdf_array_get(ctx, cs, 0);
    if (pdf_name_eq(ctx, family, PDF_NAME(ICCBased))) {
      const int n = pdf_dict_get_int(ctx, pdf_array_get(ctx, cs, 1), PDF_NAME(N));
      return n >= 1 && n <= 4 ? n : 4;
    }
    if (pdf_name_eq(ctx, family, PDF_NAME(CalGray))) return 1;
    if (pdf_name_eq(ctx, family, PDF_NAME(CalRGB)) || pdf_name_eq(ctx, family, PDF_NAME(Lab))) return 3;
    return 4;  // indexed, separation, DeviceN: decoded to a base space, at most CMYK
  }
  if (pdf_name_eq(ctx, cs, PDF_NAME(DeviceGray)) || pdf_name_eq(ctx, cs, PDF_NAME(G))) return 1;
  if (pdf_name_eq(ctx, cs, PDF_NAME(DeviceRGB)) || pdf_name_eq(ctx, cs, PDF_NAME(RGB))) return 3;
  return 4;
}

// Reads only dictionary entries through an indirect reference. A missing width or height reads as
// 0, which page_images skips; a MuPDF error comes out as MuError.
Declared declared_size(fz_context* ctx, pdf_document* doc, int xref) {
  Declared d;
  HeldObj ref(ctx);
  mu(ctx, [&] {
    ref.p = pdf_new_indirect(ctx, doc, xref, 0);
    d.width = pdf_dict_get_int(ctx, ref.p, PDF_NAME(Width));
    d.height = pdf_dict_get_int(ctx, ref.p, PDF_NAME(Height));
    if (pdf_dict_get_bool(ctx, ref.p, PDF_NAME(ImageMask))) d.components = 1;
    else d.components = colour_components(ctx, pdf_dict_get(ctx, ref.p, PDF_NAME(ColorSpace)));
    if (pdf_dict_get(ctx, ref.p, PDF_NAME(SMask))) d.components += 1;
    pdf_obj* filter = pdf_dict_get(ctx, ref.p, PDF_NAME(Filter));
    // Filters are listed in the order they are undone, so the last one is the image codec itself.
    if (pdf_is_array(ctx, filter)) filter = pdf_array_get(ctx, filter, pdf_array_len(ctx, filter) - 1);
    d.jpeg = pdf_name_eq(ctx, filter, PDF_NAME(DCTDecode)) || pdf_name_eq(ctx, filter, PDF_NAME(DCT));
  });
  return d;
}

// Renders one image to PNG. With a size, the image is decoded scaled down
// to about that many pixels (the JPEG decoder scales as it decodes).
std::optional<std::string> render_png(fz_context* ctx, pdf_document* doc, int xref, int want_w = 0, int want_h = 0) {
  try {
    HeldImage image(ctx);
    HeldPixmap pix(ctx), rgb(ctx);
    HeldBuffer png(ctx);
    HeldObj ref(ctx);
    mu(ctx, [&] {
      ref.p = pdf_new_indirect(ctx, doc, xref, 0);
      image.p = pdf_load_image(ctx, doc, ref.p);
      // The image drawn over want_w x want_h pixels: MuPDF picks the
      // decoder's subsampling from that transform.
      fz_matrix drawn = fz_scale(static_cast<float>(want_w), static_cast<float>(want_h));
      int w = 0, h = 0;
      pix.p = want_w > 0 ? fz_get_pixmap_from_image(ctx, image.p, nullptr, &drawn, &w, &h)
                         : fz_get_pixmap_from_image(ctx, image.p, nullptr, nullptr, nullptr, nullptr);
      fz_pixmap* use = pix.p;
      // PNG holds only grey or RGB, so a pixmap with four or more colour components, such as CMYK,
      // is converted first.
      if (use->n - use->alpha >= 4) {
        rgb.p = fz_convert_pixmap(ctx, use, fz_device_rgb(ctx), nullptr, nullptr, fz_default_color_params, 1);
        // Frees the full pixmap before the PNG is built, to keep the memory peak down. The pointer
        // must be nulled, or HeldPixmap would drop it again.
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

// Bytes of images one document may yield. Negative and unparsable settings both reach the warning
// and fall back to the default; 0 is accepted and leaves every image out.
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

// One instance serves all pages of a document, so early images use up room for later ones. The
// flag keeps the encoded-size warning to one per document.
struct ImageBudget {
  std::size_t left;
  bool warned = false;
};

// Lists the page's images, checks each declared size against the remaining budget, renders what
// fits and charges the size of the PNG. Images that fail or do not fit are skipped one by one.
std::vector<ExtractedImage> page_images(fz_context* ctx, pdf_document* doc, fz_page* page, std::int64_t number,
                                        const std::string& caption, const PdfOptions& opts, ImageBudget& budget,
                                        PageBudget& page_budget) {
  std::vector<int> xrefs;
  mu(ctx, [&] {
    pdf_page* pp = pdf_page_from_fz_page(ctx, page);
    if (pp) list_images(ctx, pdf_page_resources(ctx, pp), xrefs, 0);
  });
  std::vector<ExtractedImage> out;
  // The cap applies to images listed, not to images kept, so skipped ones use up places too.
  const std::size_t n = std::min<std::size_t>(xrefs.size(), kMaxImagesPerPage);
  for (std::size_t i = 0; i < n; ++i) {
    if (page_budget.spent()) break;
    // The pixels an image declares are checked against the budget before
    // anything is decoded: a 16000 x 16000 image is 768 MB of pixels.
    Declared d;
    try {
      d = declared_size(ctx, doc, xrefs[i]);
    } catch (const std::exception&) {
      continue;
    }
    int want_w = 0, want_h = 0;
    // Taken afresh for each image, since earlier ones have lowered it.
    const double limit = static_cast<double>(budget.left);
    if (d.width <= 0 || d.height <= 0) continue;
    if (d.bytes() > limit) {
      // JPEG decodes at 1/2, 1/4 or 1/8 of each side; nothing else scales
      // before it is decoded in full.
      if (d.jpeg && d.bytes() / 64 <= limit && limit > 0) {
        // The smallest halving that fits. MuPDF halves while the result
        // stays at least 2 pixels wider than asked, so ask for 2 fewer.
        int k = 1;
        while (k < 3 && d.bytes() / static_cast<double>(1 << (2 * k)) > limit) ++k;
        // Example: 8000 x 6000 with 3 components is 144,000,000 bytes. Against 50,000,000 left, k
        // = 1 gives 36,000,000, which fits, so 3998 x 2998 is asked for. The check above has shown
        // that k = 3 fits, so the loop ends on a size within the limit.
        want_w = static_cast<int>(std::max<std::int64_t>(1, (d.width >> k) - 2));
        want_h = static_cast<int>(std::max<std::int64_t>(1, (d.height >> k) - 2));
        logger().warning("image xref=%s on page %s declares %sx%s pixels (%s bytes decoded), over the image budget "
                         "(%s, %s bytes left); decoded scaled down",
                         xrefs[i], number, d.width, d.height, static_cast<std::int64_t>(d.bytes()), kImageBudgetEnv,
                         static_cast<std::int64_t>(budget.left));
      } else {
        logger().warning("image xref=%s on page %s declares %sx%s pixels (%s bytes decoded), over the image budget "
                         "(%s, %s bytes left); left out",
                         xrefs[i], number, d.width, d.height, static_cast<std::int64_t>(d.bytes()), kImageBudgetEnv,
                         static_cast<std::int64_t>(budget.left));
        continue;
      }
    }
    // A hook may call this renderer for other objects too. The reduced size was worked out for the
    // current image alone, so others are rendered in full.
    const PngRenderer builtin = [&](int xref) {
      return xref == xrefs[i] ? render_png(ctx, doc, xref, want_w, want_h) : render_png(ctx, doc, xref);
    };
    auto png = opts.png_hook ? opts.png_hook(xrefs[i], builtin) : builtin(xrefs[i]);
    // Applied to the encoded PNG, whether it came from the hook or from the built-in renderer.
    if (!png || png->size() < kMinImageBytes || png->size() > kMaxImageBytes) continue;
    if (png->size() > budget.left) {
      if (!budget.warned)
        logger().warning("image bytes for this document exceed %s (%s); later images are left out", kImageBudgetEnv,
                         static_cast<std::int64_t>(budget.left));
      budget.warned = true;
      continue;
    }
    budget.left -= png->size();
    // The name uses the position in the list, so skipped images leave gaps: with the second of
    // three left out, page 3 yields p3-img0 and p3-img2.
    out.push_back({number, "p" + std::to_string(number) + "-img" + std::to_string(i), vt::base64::encode(*png), caption});
  }
  return out;
}

// --- pages ------------------------------------------------------------------

std::string caption_of(const std::string& text) {
  std::size_t i = vt::text::skip_code_points(text, 0, kCaptionChars);
  return text.substr(0, i);
}

// An interrupt is no overrun and is not reported as one. A budget without a recorded reason is
// reported as out of time.
void warn_spent(std::int64_t number, const PageBudget& budget) {
  const char* why = budget.reason() ? budget.reason() : "time";
  if (std::string_view(why) == "interrupt") return;
  if (std::string_view(why) == "operations")
    logger().warning("page %s ran past its budget of %s operations (%s); keeping what was read of it", number,
                     budget.limits().page_operations, kPageOperationsEnv);
  else
    logger().warning("page %s ran past its budget of %s seconds (%s); keeping what was read of it", number,
                     vt::py::float_repr(budget.limits().page_seconds), kPageSecondsEnv);
}

// Reads text, then tables, then images, each in its own try block, so a failure in one stage keeps
// what the others gave. The order matters: tables need the text pass's characters, and images take
// their caption from the text.
ExtractedPage extract_one(fz_context* ctx, pdf_document* doc, fz_page* page, std::int64_t number,
                          const PdfOptions& opts, ImageBudget& budget, PageBudget& page_budget) {
  ExtractedPage out;
  out.page_number = number;
  // Held outside the first try block because page_tables reads it later. After a failed text pass
  // it may be null or partly filled.
  HeldStext stext(ctx);
  try {
    HeldBuffer buf(ctx);
    HeldDevice dev(ctx);
    fz_stext_options so{};
    so.flags = FZ_STEXT_PRESERVE_LIGATURES | FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    {
      // This scope ends the text pass before page_tables starts its own, since two live passes
      // would share one slot.
      Pass pass(page_budget);
      mu(ctx, [&] {
        stext.p = fz_new_stext_page(ctx, fz_bound_page(ctx, page));
        dev.p = fz_new_stext_device(ctx, stext.p, &so);
        pass.count(dev.p);
        fz_run_page_contents(ctx, page, dev.p, fz_identity, &pass.cookie);
        fz_close_device(ctx, dev.p);
      });
    }
    mu(ctx, [&] { buf.p = fz_new_buffer_from_stext_page(ctx, stext.p); });
    out.text = vt::text::strip(decode_utf8_ignore(buffer_text(ctx, buf.p)));
  } catch (const std::exception&) {
    logger().debug("page.get_text failed on page %s", number);
  }
  // A page that has spent its budget skips the remaining stages but keeps its text.
  if (opts.tables && !page_budget.spent()) {
    try {
      out.tables_markdown = page_tables(ctx, page, stext.p, page_budget);
    } catch (const std::exception&) {
      logger().debug("find_tables unavailable on page %s", number);
    }
  }
  if (opts.images && !page_budget.spent()) {
    try {
      out.images = page_images(ctx, doc, page, number, caption_of(out.text), opts, budget, page_budget);
    } catch (const std::exception& e) {
      // The image hook is the caller's code, so an interrupt can surface here. It has to travel on
      // through structured and extract_pdf instead of being logged as a failed image.
      if (vt::is_interrupt(e)) throw;
      logger().debug("image extraction failed on page %s", number);
    }
  }
  if (page_budget.spent()) warn_spent(number, page_budget);
  return out;
}

std::size_t page_bytes(const ExtractedPage& p) {
  std::size_t n = p.text.size();
  for (const auto& t : p.tables_markdown) n += t.size();
  return n;  // images have a budget of their own
}

// Counts what a document has given so far against what its input may give.
struct Expansion {
  std::size_t input, limit, total = 0;
  Expansion(const Limits& l, std::size_t input_bytes) : input(input_bytes), limit(l.expansion_limit(input_bytes)) {}
  // The total runs over the whole document, and reaching the limit exactly is allowed: with a
  // limit of 1000, 600 and then 400 bytes pass, and one more byte refuses the document.
  void add(std::size_t bytes, const char* what) {
    total += bytes;
    if (total <= limit) return;
    const std::string why = std::string(what) + " expands past " + std::to_string(limit) + " bytes of text from " +
                            std::to_string(input) + " bytes (" + kMaxExpansionEnv + ")";
    logger().warning("document refused: %s", why);
    throw DocumentRefused("document refused: " + why);
  }
};

void quiet_poppler(ErrorCategory, Goffset, const char*) {}

// Poppler hands text over in pieces with a length and an untyped pointer, which is the string the
// page is gathered in.
void append_text(void* stream, const char* text, int len) {
  static_cast<std::string*>(stream)->append(text, static_cast<std::size_t>(len));
}

// Wraps the budget so that it can travel through poppler's void pointer.
struct PopplerAbort {
  PageBudget* budget;
};

// Poppler has no cookie for another thread to raise, so it polls this function, which both charges
// the budget and tells poppler whether to stop.
bool poppler_should_abort(void* data) {
  auto* b = static_cast<PopplerAbort*>(data)->budget;
  b->count(10);  // poppler asks about every ten operations
  return b->spent();
}

// Every page's text through poppler's text output, as its C++ interface
// gives it (physical layout, crop box), under the page budget.
std::vector<std::string> poppler_page_texts(std::string_view raw, PageBudget& budget) {
  // Never destroyed: a page may still be read on a worker thread at exit.
  static const GlobalParamsIniter* initer = new GlobalParamsIniter(quiet_poppler);
  (void)initer;
  if (raw.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw std::runtime_error("the bytes are not a readable PDF");
  // MemStream reads the caller's bytes in place, so raw must stay alive as long as doc. The PDFDoc
  // owns the stream.
  auto doc = std::make_unique<PDFDoc>(new MemStream(raw.data(), 0, static_cast<Goffset>(raw.size()), Object(objNull)));
  if (!doc->isOk()) {
    if (doc->getErrorCode() == errEncrypted) throw std::runtime_error("the PDF is encrypted");
    throw std::runtime_error("the bytes are not a readable PDF");
  }
  std::vector<std::string> out;
  const int n = doc->getNumPages();
  PopplerAbort abort{&budget};
  for (int i = 0; i < n; ++i) {
    // Cancelling ends the document and returns the pages read so far, while a page that merely
    // spends its budget is followed by the next.
    if (budget.cancelled()) break;
    budget.begin_page();
    if (!doc->getPage(i + 1)) throw std::runtime_error("cannot read page " + std::to_string(i + 1) + " of the PDF");
    std::string text;
    {
      // The inner scope destroys the output device before the string is read, so nothing can be
      // appended to it afterwards.
      TextOutputDev dev(&append_text, &text, true, 0, false, false);
      if (!dev.isOk()) throw std::runtime_error("cannot read page " + std::to_string(i + 1) + " of the PDF");
      doc->displayPage(&dev, i + 1, 72, 72, 0, false, true, false, poppler_should_abort, &abort);
    }
    // Keeps only what stands before the first NUL, as reading the text as a C string would.
    if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    if (budget.aborted()) warn_spent(i + 1, budget);
    // Empty pages are stored too, so entry i is page i + 1; text_only numbers its pages by that.
    out.push_back(decode_utf8_ignore(text));
  }
  return out;
}

// The last two routes. With poppler hidden, the bytes themselves become one page, unless they look
// binary. Otherwise poppler reads the pages, and a failure is logged and gives a document without
// pages. The version suffix records the route taken.
ExtractedDocument text_only(std::string_view raw, PageBudget& budget) {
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
  Expansion expansion(budget.limits(), raw.size());
  try {
    // Filled apart from doc and moved over at the end, so a failure midway leaves no half-read
    // list of pages.
    std::vector<ExtractedPage> pages;
    const auto texts = poppler_page_texts(raw, budget);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::string text = vt::text::strip(texts[i]);
      expansion.add(text.size(), "the PDF's text");
      if (!text.empty()) pages.push_back({static_cast<std::int64_t>(i + 1), std::move(text), {}, {}});
    }
    doc.pages = std::move(pages);
  } catch (const DocumentRefused&) {
    throw;
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    logger().exception("pypdf fallback failed to extract PDF text");
  }
  return doc;
}

// Opens the document from memory and reads it page by page. Errors in opening the file or loading
// a page leave as MuError, and extract_pdf then starts over with the text-only route. The objects
// are declared so that page, document and stream are dropped before the context.
ExtractedDocument structured(std::string_view raw, const PdfOptions& opts, PageBudget& page_budget) {
  Context c;
  fz_context* ctx = c.ctx;
  ExtractedDocument result;
  // With images switched off the setting is not read, so a bad value causes no warning.
  ImageBudget budget{opts.images ? image_budget() : 0};
  Expansion expansion(page_budget.limits(), raw.size());
  HeldStream stream(ctx);
  HeldDoc doc(ctx);
  int pages = 0;
  mu(ctx, [&] {
    // MuPDF reads these bytes in place, so raw must outlive both stream and document.
    stream.p = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    doc.p = pdf_open_document_with_stream(ctx, stream.p);
    pages = pdf_count_pages(ctx, doc.p);
  });
  for (int i = 0; i < pages && !page_budget.cancelled(); ++i) {
    // Gives each page a fresh allowance, so one slow page does not use up that of the next.
    page_budget.begin_page();
    HeldPage page(ctx);
    mu(ctx, [&] { page.p = fz_load_page(ctx, &doc.p->super, i); });
    ExtractedPage p = extract_one(ctx, doc.p, page.p, i + 1, opts, budget, page_budget);
    expansion.add(page_bytes(p), "the PDF's text");
    // Pages with neither content nor images are left out; the others keep their real number, so
    // numbers may have gaps.
    if (!p.content().empty() || !p.images.empty()) result.pages.push_back(std::move(p));
  }
  return result;
}

// What bytes that are no PDF hold, in words for the error that refuses them.
std::string what_bytes_hold(std::string_view raw) {
  if (raw.starts_with(std::string_view("PK\x03\x04", 4)) || raw.starts_with(std::string_view("PK\x05\x06", 4)))
    return "holds a ZIP archive (such as a DOCX file)";
  if (raw.starts_with("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return "holds an OLE compound file (such as a DOC file)";
  if (raw.starts_with("\x89PNG")) return "holds a PNG image";
  if (raw.starts_with("\xFF\xD8\xFF")) return "holds a JPEG image";
  if (raw.starts_with("GIF8")) return "holds a GIF image";
  if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) return "holds text (UTF-16)";
  // Text: valid UTF-8 (a lone surrogate's form included) with no NUL, in a
  // sample large enough to judge and cut where a character begins.
  std::string_view sample = raw.substr(0, 4096);
  // While the first byte after the sample continues a character, the sample shrinks. With a
  // three-byte character at 4094 to 4096, it goes from 4096 to 4095 to 4094 bytes and so ends just
  // before that character.
  if (sample.size() < raw.size())
    while (!sample.empty() && vt::text::is_continuation(static_cast<unsigned char>(raw[sample.size()])))
      sample.remove_suffix(1);
  std::size_t i = 0;
  char32_t cp = 0;
  bool text = sample.find('\0') == std::string_view::npos;
  while (text && i < sample.size()) text = vt::text::decode_utf8(sample, i, cp);
  return text ? "holds text" : "holds binary data";
}

// Whether the bytes hold an object header ("12 0 obj"), which is what the
// engine's repair looks for: an integer, white space, an integer and the
// keyword obj, each standing alone. Prose that names endobj holds none.
bool holds_pdf_object(std::string_view raw) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; };
  auto apart = [&](char c) { return space(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; };
  // Returns where the run of digits ending at p begins, or p itself when there is none, which the
  // callers take as a failed match.
  auto digits_before = [&](std::size_t p) {
    while (p > 0 && raw[p - 1] >= '0' && raw[p - 1] <= '9') --p;
    return p;
  };
  for (std::size_t at = raw.find("obj"); at != std::string_view::npos; at = raw.find("obj", at + 1)) {
    if (at + 3 < raw.size() && !apart(raw[at + 3])) continue;  // "object"
    std::size_t p = at;
    while (p > 0 && space(raw[p - 1])) --p;
    const std::size_t generation = digits_before(p);
    if (generation == p) continue;
    p = generation;
    while (p > 0 && space(raw[p - 1])) --p;
    // Some white space must separate the two integers; between the generation and "obj" it may be
    // missing.
    if (p == generation) continue;
    const std::size_t number = digits_before(p);
    if (number == p || (number > 0 && !apart(raw[number - 1]))) continue;
    return true;
  }
  return false;
}

// Refuses bytes that are no PDF. Readers look for the header in the first
// 1024 bytes, so a file with a little junk before it still opens; a file
// that lost its header but holds objects is one the engine may repair.
void check_is_pdf(std::string_view raw, const std::string& name) {
  // The 5 extra bytes are the length of "%PDF-", so a header that starts at offset 1024 is still
  // found whole.
  if (!raw.empty() && (raw.substr(0, 1024 + 5).find("%PDF-") != std::string_view::npos || holds_pdf_object(raw)))
    return;
  const std::string who = name.empty() ? "the document (" + std::to_string(raw.size()) + " bytes)"
                                       : vt::py::repr_str(name);
  if (raw.empty()) throw vt::ValueError(who + " is not a PDF: it is empty");
  throw vt::ValueError(who + " is not a PDF: it does not start with %PDF-, holds no PDF object and " +
                       what_bytes_hold(raw));
}

}  // namespace

// Refuses bytes that are no PDF before a backend is tried, then runs the structured route and, if
// that fails, the text-only one. Both share one budget under the same watch.
ExtractedDocument extract_pdf(std::string_view raw, const PdfOptions& opts) {
  check_is_pdf(raw, opts.name);
  const Limits limits = Limits::from_env();
  PageBudget budget(limits);
  ExtractedDocument result;
  run_watched(budget, [&] {
    if (backend_hidden(Backend::mupdf)) {
      logger().warning("PyMuPDF unavailable; falling back to pypdf text-only");
      result = text_only(raw, budget);
      return;
    }
    try {
      result = structured(raw, opts, budget);
      return;
    } catch (const DocumentRefused&) {
      throw;
    } catch (const std::exception& e) {
      if (vt::is_interrupt(e)) throw;
      logger().exception("PyMuPDF structured extraction failed; falling back to pypdf");
    }
    result = text_only(raw, budget);
  });
  return result;
}

// Gives poppler's text for each page, neither stripped nor filtered, so the index is the page
// number less one. Unlike text_only it lets poppler's errors reach the caller, and it checks the
// expansion limit after the pages have been read.
std::vector<std::string> pdf_page_texts(std::string_view raw) {
  const Limits limits = Limits::from_env();
  PageBudget budget(limits);
  std::vector<std::string> out;
  run_watched(budget, [&] {
    Expansion expansion(limits, raw.size());
    out = poppler_page_texts(raw, budget);
    for (const auto& t : out) expansion.add(t.size(), "the PDF's text");
  });
  return out;
}

// Goes straight to the text-only route without check_is_pdf, so bytes poppler cannot open give a
// logged failure and no pages instead of a ValueError.
ExtractedDocument extract_pdf_text_only(std::string_view raw) {
  const Limits limits = Limits::from_env();
  PageBudget budget(limits);
  ExtractedDocument result;
  run_watched(budget, [&] { result = text_only(raw, budget); });
  return result;
}

}  // namespace vt::ingest
