// core.integrations.spanlo_transport: the broker's transport that runs each
// executed call through the instrumented external request, with the
// destination policy's time-out.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/imported.hpp"
#include "bind/module.hpp"
#include "bind/annotated.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Carries out a broker call through instrumented_request and reduces its result to the three
// values the broker unpacks. `system` and `operation` are fixed when the transport is created and
// label its calls; method, URL and extra options come from the request, the time-out from the
// policy.
struct Transport {
  py::object system, operation;

  py::tuple call(py::handle request, py::handle policy, py::handle /*secret: never read*/) const {
    // Bound at call time: the meter loads on the first call.
    py::object instrumented =
        vt::bind::imported("core.observability.outbound_call_meter").attr("instrumented_request");
    py::object metadata = request.attr("metadata");
    py::dict options;
    // The same entry in which with_case_header puts its headers, so the case id reaches the
    // outgoing call this way.
    py::object kw = metadata.attr("get")("request_kwargs");
    if (!kw.is_none() && vt::bind::truthy(kw.ptr()))
      options =
          py::reinterpret_steal<py::dict>(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), kw.ptr()));
    if (!options) throw py::error_already_set();  // a new dict: the request's own stays as it is
    // A request can name its own operation in metadata; the transport's label is only the default.
    py::object label = metadata.contains("operation") ? py::object(metadata["operation"]) : operation;
    // These five are supplied below, so a request may not set them as well. Without the test,
    // assigning the time-out would silently replace the request's value; now a request with
    // {"timeout": 5} gets a TypeError.
    for (const char* taken : {"timeout", "system", "operation", "method", "url"})
      if (options.contains(taken))
        throw py::type_error(std::string("instrumented_request() got multiple values for argument '") + taken + "'");
    options["timeout"] = policy.attr("timeout_seconds");
    py::object result = instrumented(system, label, request.attr("method"), request.attr("url"), **options);
    py::object response = result.attr("response");
    // A call without a response has no status code, so None is reported.
    py::object status = response.is_none() ? py::object(py::none()) : py::object(response.attr("status_code"));
    // The order must match execute, which reads ok, status and outcome by position.
    return py::make_tuple(result.attr("ok"), status, py::str(result.attr("outcome").attr("value")));
  }
};

}  // namespace

PYBIND11_MODULE(spanlo_transport, m) {
  vt::bind::install_common(m);
  m.doc() = "The Spanlo broker's transport over the instrumented external request.";
  py::module_::import("core.integrations.spanlo");
  // Binds no constructor, so Python obtains instances only from the factory function below.
  py::class_<Transport>(m, "_InstrumentedSpanloTransport",
                        "transport(request, policy, secret) -> (ok, status_code, outcome)")
      .def("__call__", &Transport::call, py::arg("request"), py::arg("policy"), py::arg("secret"))
      .def_readonly("system", &Transport::system)
      .def_readonly("operation", &Transport::operation);
  m.def(
      "instrumented_spanlo_transport",
      [](vt::bind::As<"str"> system, vt::bind::As<"str"> operation) -> vt::bind::As<"Callable[..., Any]"> {
        return py::cast(Transport{std::move(system), std::move(operation)});
      },
      py::arg("system"), py::arg("operation") = "call",
      "A broker transport that makes each call through instrumented_request with the policy's time-out.");
}
