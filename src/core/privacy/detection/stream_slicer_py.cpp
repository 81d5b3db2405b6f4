// core.privacy.detection.stream_slicer: a detector over long text in
// overlapping chunks, hits mapped back to whole-text offsets.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/crypto/py_support.hpp"
#include "core/privacy/detection/lane_py.hpp"
#include "core/privacy/detection/stream_slicer.hpp"

namespace py = pybind11;
namespace ss = vt::privacy::detection::stream_slicer;
namespace lp = vt::privacy::detection::lane_py;
namespace ps = vt::crypto::py_support;

namespace {

std::string_view str_view(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error(std::string("text must be str, not ") + Py_TYPE(text.ptr())->tp_name);
  return lp::text_view(text);
}

// The lazy chunk sequence: nothing is read or checked before the first next.
struct PyChunks {
  py::object text, size, overlap;
  // Has to live as long as `it`, whose view and chunks point into this storage.
  py::object holder;  // owns the UTF-8 the iterator reads
  std::optional<ss::ChunkIterator> it;

  py::object next() {
    // A failed check leaves `it` empty, so the next call runs the checks again and raises again.
    if (!it) {
      const std::int64_t s = ps::clamped_int_arg(size, "size");
      const std::int64_t o = ps::clamped_int_arg(overlap, "overlap");
      ss::ChunkIterator::check_args(s, o);  // before anything about the text
      str_view(text);  // the type check
      auto [owner, view] = lp::owned_text(text);
      holder = std::move(owner);
      it.emplace(view, s, o);
    }
    auto chunk = it->next();
    if (!chunk) throw py::stop_iteration();
    // The base counts code points, as Python string indices do, so it can be added to an index in
    // the chunk as it is.
    return py::make_tuple(vt::bind::text_out(chunk->text), chunk->base);
  }
};

py::list detect_streaming(py::handle text, py::handle detector, py::handle size, py::handle overlap) {
  const std::int64_t s = ps::clamped_int_arg(size, "size");
  const std::int64_t o = ps::clamped_int_arg(overlap, "overlap");
  // The type of text is tested here before the range of size and overlap, which the template's
  // iterator checks at its first next(). PyChunks has the reverse order: with size 0 and a text
  // that is no str, this function raises the type error, PyChunks the size error.
  const std::string_view t = str_view(text);
  auto hits = ss::detect_streaming_with<py::object>(
      t,
      [&](std::string_view chunk) {
        std::vector<py::object> out;
        // The loop's handle is borrowed from the Python iterator, so each hit takes its own
        // reference to outlast the loop. Any iterable of hits will do.
        for (py::handle h : detector(vt::bind::text_out(chunk))) out.push_back(py::reinterpret_borrow<py::object>(h));
        return out;
      },
      [](const py::object& h) {
        return std::pair{h.attr("start").cast<std::int64_t>(), h.attr("end").cast<std::int64_t>()};
      },
      [](const py::object& h, std::int64_t start, std::int64_t end) {
        // The detector's own object stays as it was, so a hit object returned for several chunks
        // is shifted from its chunk offsets each time. With the default sizes the second chunk has
        // base 448, and a hit at (5, 9) in it becomes (453, 457).
        py::dict update;
        update["start"] = start;
        update["end"] = end;
        return h.attr("model_copy")(py::arg("update") = update);
      },
      s, o);
  // The list starts at full length with unset slots; the loop fills each of them before Python
  // code gets the list.
  py::list out(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) out[i] = std::move(hits[i]);
  return out;
}

}  // namespace

PYBIND11_MODULE(stream_slicer, m) {
  vt::bind::install_common(m);
  py::module_::import("core.privacy.models");
  m.doc() = "Detection over long text in overlapping chunks (a look-back buffer of `overlap` characters).";

  // __iter__ returns the object itself, so a second loop goes on where the first stopped instead
  // of starting over.
  py::class_<PyChunks>(m, "_ChunkIterator", "Lazy (chunk text, base offset) pairs of iter_chunks().")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyChunks::next);

  m.def(
      "iter_chunks",
      [](vt::bind::As<"str"> text, vt::bind::As<"int"> size,
         vt::bind::As<"int"> overlap) -> vt::bind::As<"Iterator[tuple[str, int]]"> {
        // Only stores the arguments: a size of 0 gives an iterator here and raises at its first
        // __next__.
        return py::cast(PyChunks{std::move(text), std::move(size), std::move(overlap), py::none(), std::nullopt});
      },
      py::arg("text"), py::arg("size"), py::arg("overlap"),
      "Lazy (chunk text, base offset) pairs: chunks of `size` characters starting size - overlap\n"
      "apart, the last one the first that reaches the end. The arguments are checked when the\n"
      "first chunk is asked for.");
  // The default overlap still applies when only size is passed, so a size of 64 or less needs a
  // smaller overlap with it, or the range check raises.
  m.def("detect_streaming", &detect_streaming, py::arg("text"), py::arg("detector"),
        py::arg("size") = ss::kDefaultSize, py::arg("overlap") = ss::kDefaultOverlap,
        "detector(chunk) over every chunk, hits moved to whole-text offsets (copies made with\n"
        "model_copy), the first hit of each span kept, stably sorted by start.");
}
