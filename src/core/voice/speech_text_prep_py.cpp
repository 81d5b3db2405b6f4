// core.voice.speech_text_prep: assistant Markdown made speakable, and cut
// into sentences for streaming.
#include "bind/text.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/speech_text_prep.hpp"
#include "core/voice/voice_py.hpp"

namespace py = pybind11;
namespace pv = vt::voice::py_voice;

PYBIND11_MODULE(speech_text_prep, m) {
  vt::bind::install_common(m);
  pv::install_errors();
  m.doc() = "Text preparation for speech: Markdown to prose, and sentence splitting.";

  m.def(
      "preprocess_for_tts",
      [](vt::bind::As<"str"> text, vt::bind::As<"bool"> skip_code_blocks, py::object pronunciations) -> py::object {
        const std::string t = vt::bind::text_in(text, "text");
        // Empty text goes back as the same Python object, before the other arguments are looked
        // at.
        if (t.empty()) return text;
        const bool skip = vt::bind::truthy(skip_code_blocks);
        vt::voice::Pronunciations overrides;
        // The overrides are copied into a C++ value while the GIL is held, because the work below
        // runs without it and must not touch Python objects. None or an empty mapping leaves them
        // empty, which skips the override step.
        if (vt::bind::truthy(pronunciations)) overrides = pv::snapshot(pronunciations);
        std::string out = vt::bind::without_gil([&] { return vt::voice::preprocess_for_tts(t, skip, overrides); });
        return vt::bind::text_out(out);
      },
      py::arg("text"), py::kw_only(), py::arg("skip_code_blocks") = true, py::arg("pronunciations") = py::none(),
      "The reply as speakable prose: code blocks and tables as spoken placeholders, marks dropped, overrides last.");

  m.def(
      "split_sentences",
      [](vt::bind::As<"str"> text) {
        const std::string t = vt::bind::text_in(text, "text");
        // The lambda reads only the C++ string, so other Python threads can run during the split.
        // The GIL is back before the list is filled, as creating Python strings needs it.
        auto parts = vt::bind::without_gil([&] { return vt::voice::split_sentences(t); });
        py::list out;
        for (const auto& p : parts) out.append(vt::bind::text_out(p));
        return out;
      },
      py::arg("text"), "The trimmed, non-empty sentences of the text, in order.");
}
