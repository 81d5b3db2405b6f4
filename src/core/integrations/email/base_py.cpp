// core.integrations.email.base: the provider interface (EmailProvider, an
// abstract base a host may subclass), EmailEnvelope and SendResult.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "bind/model.hpp"
#include "bind/module.hpp"
#include "core/integrations/email/models.hpp"

namespace py = pybind11;

PYBIND11_MODULE(base, m) {
  vt::bind::install_common(m);
  m.doc() = "The e-mail provider interface and its records.";
  py::module_::import("core.model_base");
  vt::bind::model::define(m, vt::email::envelope_schema(), {.doc = "One outgoing message."});
  vt::bind::model::define(m, vt::email::send_result_schema(), {.doc = "The outcome of one send; is_transient: a retry may succeed."});
  // An abstract base with nothing but the four operations: providers are
  // classes of their own (C++ or the host's), checked with isinstance.
  py::dict ns;
  ns["__name__"] = m.attr("__name__");
  py::exec(R"(
import abc

class EmailProvider(abc.ABC):
    """An e-mail provider: name, validate_config(), send(envelope), healthcheck()."""

    @property
    @abc.abstractmethod
    def name(self):
        """The provider's name ("smtp", "ses", "ms_graph")."""

    @abc.abstractmethod
    def validate_config(self):
        """The configuration's problems as texts; empty when usable."""

    @abc.abstractmethod
    def send(self, envelope):
        """Sends one envelope; a SendResult, never raising for an ordinary failure."""

    @abc.abstractmethod
    def healthcheck(self):
        """{"healthy": bool, "detail": str}."""
)", ns);
  py::object cls = ns["EmailProvider"];
  cls.attr("__module__") = m.attr("__name__");
  m.attr("EmailProvider") = cls;
}
