// core.voice.pronunciations: pronunciation overrides read from YAML and
// substituted into text before it is spoken.
#include "bind/text.hpp"

#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/voice/pronunciations.hpp"
#include "core/voice/voice_py.hpp"

namespace py = pybind11;
namespace pv = vt::voice::py_voice;

PYBIND11_MODULE(pronunciations, m) {
  vt::bind::install_common(m);
  pv::install_errors();
  m.doc() = "Pronunciation overrides: written forms replaced by spoken forms before speech.";

  m.def(
      "load_pronunciations",
      [](py::object pronunciations_file, py::object fallback_video_gen_config) {
        // Both arguments become C++ strings while the GIL is held, since the loader below runs
        // without it and must not touch Python objects. An argument error is raised here, before a
        // file is opened.
        const std::string first = pv::path_arg(pronunciations_file, "pronunciations_file");
        const std::string second = pv::path_arg(fallback_video_gen_config, "fallback_video_gen_config");
        vt::json::Value map = vt::bind::without_gil([&] { return vt::voice::load_pronunciations(first, second); });
        // Built only after without_gil has returned, because creating Python objects needs the
        // GIL.
        return vt::bind::to_py(map);
      },
      py::arg("pronunciations_file") = "", py::kw_only(), py::arg("fallback_video_gen_config") = "",
      "The override map of the first usable file, else of the fallback, else {}; never raises for a bad file.");

  m.def(
      "apply_pronunciations",
      [](vt::bind::As<"str"> text, py::object pronunciations) -> py::object {
        // A falsy map or text hands back the caller's own text object before the overrides are
        // read, so None is accepted as the map.
        if (!vt::bind::truthy(pronunciations) || !vt::bind::truthy(text)) return text;
        const std::string t = vt::bind::text_in(text, "text");
        // Taken as C++ data so the substitution can run without the GIL. An entry that is not text
        // does not fail here: it carries its TypeError message, which is raised when its turn
        // comes.
        auto overrides = pv::snapshot(pronunciations);
        std::string out = vt::bind::without_gil([&] { return vt::voice::apply_pronunciations(t, overrides); });
        return vt::bind::text_out(out);
      },
      py::arg("text"), py::arg("pronunciations"),
      "The text with every override applied in the map's order, caseless, as re.sub templates.");
}
