// core.integrations.zell_connection_models: the saved-connection records on
// the validated-model base, the system and auth kinds, the draft's save
// check and the fixed-width UTC time stamp.
#include <pybind11/pybind11.h>

#include "bind/enums.hpp"
#include "bind/gil.hpp"
#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/integrations/connection_models.hpp"

namespace py = pybind11;
namespace cn = vt::connections;
using vt::bind::model::define;

PYBIND11_MODULE(zell_connection_models, m) {
  vt::bind::install_common(m);
  // Imported for its effect alone, since the result is dropped. If that module cannot be loaded,
  // the import of this one fails here, before any record class is defined.
  py::module_::import("core.model_base");
  m.doc() = "Saved connections, drafts and question recipes, with their system and auth kinds.";

  auto system = vt::bind::StrEnum<cn::SystemType>::create(m, {.doc = "The kind of system a connection reaches."});
  auto auth = vt::bind::StrEnum<cn::AuthType>::create(m, {.doc = "How a connection authenticates."});
  // Both the connection and the draft get this same list, so their system_type and auth_type
  // fields share one pair of Python enum classes, and a member taken from one record compares as
  // the same member in the other.
  const std::vector<std::pair<std::string, py::object>> enums{{"system_type", system.cls()}, {"auth_type", auth.cls()}};

  define(m, cn::admin_contact_schema(), {.doc = "Someone to contact about a connection."});
  define(m, cn::sla_schema(), {.doc = "The service level agreed for a connected system."});
  define(m, cn::maintenance_window_schema(), {.doc = "A recurring window in which the system may be down."});
  py::object conn = define(m, cn::connection_schema(), {.doc = "A saved connection (credentials live apart).", .enums = enums});
  py::object draft = define(m, cn::draft_schema(), {.doc = "An unsaved connection with its credential fields.", .enums = enums});
  define(m, cn::recipe_schema(), {.doc = "A saved question for one connection."});

  // The method is attached after define returns because py::is_method needs the finished class
  // object. With it, Python binds the function like a method written in the class, so self is the
  // draft it is called on.
  py::setattr(draft, "validate_for_save",
              py::cpp_function(
                  [](py::handle self, py::handle existing) {
                    vt::json::Value values = vt::bind::model::values_of(self);
                    // The optional owns the converted values until the check returns, and the
                    // check receives only a pointer into it. None leaves it empty, which becomes a
                    // null pointer.
                    std::optional<vt::json::Value> ex;
                    if (!existing.is_none()) ex = vt::bind::model::values_of(existing);
                    cn::validate_for_save(values, ex ? &*ex : nullptr);
                  },
                  py::name("validate_for_save"), py::is_method(draft), py::arg("existing") = py::none(),
                  "Raises ValueError when the draft may not be saved."));
  (void)conn;
  m.def("_utc_now_iso", &cn::utc_now_iso, "The current UTC time as fixed-width ISO-8601 text.");
}
