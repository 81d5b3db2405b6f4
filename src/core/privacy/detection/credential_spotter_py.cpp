// core.privacy.detection.credential_spotter: secrets in free text ("secrets").
#include <pybind11/pybind11.h>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/privacy/detection/credential_spotter.hpp"
#include "core/privacy/detection/lane_py.hpp"

namespace py = pybind11;
namespace lane = vt::privacy::detection::credential_spotter;
namespace lp = vt::privacy::detection::lane_py;

PYBIND11_MODULE(credential_spotter, m) {
  vt::bind::install_common(m);
  py::module_::import("core.privacy.models");
  py::module_::import("core.privacy.detection._util");
  m.doc() =
      "Credential detection: bearer tokens, Authorization values, password-like assignments, opaque tokens, and "
      "the passwords of URLs and quoted connection strings.";
  // Compiling at import spares the first detect call that cost, and the scan that runs without the
  // interpreter lock finds the patterns ready.
  lane::warm();

  m.def(
      "detect",
      [](vt::bind::As<"str"> text) {
        // The view is used while the lock is released; the text parameter outlives the scan, which
        // keeps the Python string alive.
        const std::string_view t = lp::text_view(text);
        // Only the C++ scan runs without the lock. The list is built after without_gil returns,
        // since creating Python objects requires holding it.
        return lp::hits_to_list(vt::bind::without_gil([&] { return lane::detect(t); }));
      },
      py::arg("text"),
      "CREDENTIAL hits, pass by pass (bearer, authorization, assignment, high entropy, URL password,\n"
      "connection-string password), each pass in text order. One span may be reported by several passes.\n"
      "Lower-case words joined by single underscores or hyphens are identifiers, never high-entropy hits.");
}
