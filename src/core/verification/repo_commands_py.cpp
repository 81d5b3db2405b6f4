// core.verification.repo_commands: a repository's declared commands, one per
// slot (test, lint, typecheck, build, security). This form reads no files:
// the caller's overrides fill their slots, every other slot is undeclared.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"

namespace py = pybind11;

namespace {
// The kinds the fields hold, as a type checker reads them.
using Cmd = vt::bind::As<"Optional[str]">;
// The fields stay Python objects. A slot holds a command or None, and source maps the slot's name
// to a label telling where it came from; discover fills both in one pass so that they agree.
struct RepoCommands {
  py::object root;
  Cmd test, lint, typecheck, build, security;
  vt::bind::As<"dict[str, str]"> source;
};
// These names double as the constructor's keyword arguments: discover passes each one through
// **kwargs, so a name added here also needs a py::arg and a field, or the call raises TypeError.
constexpr const char* kSlots[] = {"test", "lint", "typecheck", "build", "security"};
}  // namespace

PYBIND11_MODULE(repo_commands, m) {
  vt::bind::install_common(m);
  m.doc() = "A repository's declared verification commands.";
  py::class_<RepoCommands> cls(m, "ZellRepoCommands", "The commands a repository declares, slot by slot.");
  cls.def(py::init([](py::object root, Cmd test, Cmd lint, Cmd typecheck, Cmd build, Cmd security,
                      vt::bind::As<"Optional[dict[str, str]]"> source) {
            // A source of None becomes a new dict for this record, so two records built without
            // one do not share their labels.
            return RepoCommands{root, test, lint, typecheck, build, security,
                                source.is_none() ? py::object(py::dict()) : py::object(source)};
          }),
          py::arg("root"), py::arg("test") = py::none(), py::arg("lint") = py::none(),
          py::arg("typecheck") = py::none(), py::arg("build") = py::none(), py::arg("security") = py::none(),
          py::arg("source") = py::none());
  vt::bind::def_record(cls, {.frozen = true}, vt::bind::field("root", &RepoCommands::root),
                       vt::bind::field("test", &RepoCommands::test), vt::bind::field("lint", &RepoCommands::lint),
                       vt::bind::field("typecheck", &RepoCommands::typecheck),
                       vt::bind::field("build", &RepoCommands::build),
                       vt::bind::field("security", &RepoCommands::security),
                       vt::bind::field("source", &RepoCommands::source));
  py::object cls_obj = cls;
  cls.def_static(
      "discover",
      [cls_obj](py::object root, vt::bind::As<"Optional[dict[str, Optional[str]]]"> overrides) {
        py::object path = py::module_::import("pathlib").attr("Path")(root);
        py::dict kwargs, source;
        // With overrides {"test": "make check"}, test becomes "make check" with source "override",
        // and the other four slots become None with "not declared". Keys outside kSlots are not
        // looked at.
        for (const char* slot : kSlots) {
          py::object cmd = py::none();
          // An override that is present but None ends up the same as an absent one.
          if (!overrides.is_none() && overrides.contains(slot)) cmd = overrides[py::str(slot)];
          // One bad value fails the whole call before a record is built. An empty string is still
          // a str, so it counts as an override.
          if (!cmd.is_none() && !py::isinstance<py::str>(cmd))
            throw py::type_error(std::string("override for ") + slot + " must be str or None");
          kwargs[slot] = cmd;
          source[slot] = cmd.is_none() ? py::str("not declared") : py::str("override");
        }
        kwargs["source"] = source;
        return cls_obj(path, **kwargs);
      },
      py::arg("root"), py::kw_only(), py::arg("overrides") = py::none(),
      "The repository's commands: each override fills its slot (source \"override\"); other slots are None "
      "with source \"not declared\".");
}
