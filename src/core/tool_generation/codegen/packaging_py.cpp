// core.tool_generation.codegen.packaging: a generated tool's manifest and
// its digest (SHA-256 of the canonical JSON: sorted keys, no blanks, ASCII).
//
//   manifest = build_manifest(spec, code)
//   manifest_digest(manifest)    # 64 lower-case hex digits
#include <pybind11/pybind11.h>

#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/tool_generation/manifest.hpp"
#include "vt/digest.hpp"

namespace py = pybind11;

// Publishes two functions that a caller uses in turn. The first gathers a spec's attributes and a
// hash of the source into a new dict, and the second converts such a dict to JSON and hashes that.
// The module keeps no state, so the dict is the only link, and a value edited between the calls
// goes into the digest.
PYBIND11_MODULE(packaging, m) {
  vt::bind::install_common(m);
  m.doc() = "Manifests of generated tools and their digests.";
  m.def(
      "build_manifest",
      [](vt::bind::As<"core.tool_generation.models.ToolSpec"> spec, vt::bind::As<"str"> code) {
        py::dict out;
        out["name"] = spec.attr("name");
        out["description"] = spec.attr("description");
        out["data_source"] = spec.attr("data_source");
        out["operation"] = spec.attr("operation");
        // The dict holds a reference to the object the attribute returned, so changing it in place
        // through the manifest changes that object too.
        out["parameters"] = spec.attr("parameters");
        out["returns"] = spec.attr("returns");
        // Hashing covers the UTF-8 bytes; a source with a lone surrogate raises UnicodeEncodeError
        // here, and no manifest is returned.
        py::bytes data = code.attr("encode")("utf-8");
        out["code_sha256"] = vt::digest::sha256_hex(std::string(data));
        out["schema_version"] = 1;
        return out;
      },
      py::arg("spec"), py::arg("code"), "The eight-member manifest of a tool's spec and code.");
  m.def(
      "manifest_digest",
      [](vt::bind::As<"dict[str, Any]"> manifest) {
        vt::json::Value v = vt::bind::to_json(manifest, {.sort_keys = true});
        return vt::toolgen::manifest_digest(v);
      },
      py::arg("manifest"), "SHA-256 of the manifest's canonical JSON, in lower-case hex.");
}
