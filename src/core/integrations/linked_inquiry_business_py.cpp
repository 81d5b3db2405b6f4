// The business-system executors of LinkedInquiryService: Unanet probe, read
// and search, Salesforce SOQL and versions, Power BI workspaces. Every call
// builds its own connector, which owns the credentials, the token and the
// boundary; these methods fill the trace and shape the answer.
#include "bind/text.hpp"

#include "core/integrations/linked_inquiry_py.hpp"

#include <pybind11/pybind11.h>

#include "bind/json.hpp"
#include "core/integrations/linked_inquiry/business.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace lk = vt::linked;
using namespace pybind11::literals;

namespace vt::linked_py {

namespace {

// The import runs on each call; once a module is loaded, Python hands back the same module object,
// so repeated calls cost a lookup. A failing import surfaces as a Python exception at the first
// use of that connector.
py::object connectors(const char* name) {
  return py::module_::import(("core.integrations.connectors." + std::string(name)).c_str());
}

// A function of no arguments that reads the connection's secret payload only
// when the connector asks for it.
py::object credentials_resolver(py::object registry, py::object connection) {
  // Both handles are captured by value, so the registry and the connection stay alive for as long
  // as a connector keeps the callable. Each call of it asks the registry again; nothing is
  // remembered here.
  return py::cpp_function([registry, connection]() { return registry.attr("resolve_credentials")(connection); });
}

// str(base_url or "").rstrip("/")
py::object base_text(py::handle connection) {
  py::object base = vt::bind::attr_or_none(connection, "base_url");
  py::str text = truthy(base) ? py::str(base) : py::str("");
  return text.attr("rstrip")("/");
}

// A truthy value passes through with its own type, not converted to text; None and other falsy
// values become "". The connectors' guards therefore get "" rather than None for a plan field that
// was left out.
py::object text_of(py::handle value) {
  return truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::str(""));
}

// The function is looked up on the Python module because its C++ definition has internal linkage
// in the REST executors' source. Call it before refuse_failed_call, or a failed call leaves no
// status or timing on the trace.
void apply_call_result(py::handle trace, py::handle call) {
  py::module_::import("core.integrations.linked_inquiry_service").attr("_apply_call_result")(trace, call);
}

// "<what> failed with status <code or n/a>." once measurements are on the trace.
void refuse_failed_call(py::handle call, const std::string& what) {
  // Success is the Python truth of call.ok. Otherwise a status of 503 gives "Unanet read failed
  // with status 503.", and a call whose response is None gives "n/a" in place of the number.
  if (truthy(call.attr("ok"))) return;
  py::object response = call.attr("response");
  std::string status = response.is_none() ? "n/a" : vt::bind::text_in(py::str(response.attr("status_code")));
  throw vt::ValueError(what + " failed with status " + status + ".");
}

// There is no None check on the response here, so callers run refuse_failed_call first.
py::object decoded_body(py::handle call) { return call.attr("response").attr("json")(); }

// Rows written to the trace and returned.
py::dict rows_out(py::handle trace, const vt::json::Value& rows) {
  // The trace counts all the rows but previews only the first ten: 25 rows give row_count 25 and a
  // preview of 10. The full list goes into the returned dict, to which callers may add their own
  // keys.
  py::object list = vt::bind::to_py(rows);
  trace.attr("row_count") = py::len(list);
  trace.attr("response_shape") = "rows";
  trace.attr("response_preview") = first_n(list, 10);
  return rows_result(list);
}

// The search filter: the plan's json_body, else its first note parsed as JSON.
py::object search_filter(py::handle plan) {
  // Only None sends the lookup to the notes. An empty dict in json_body counts as a given filter
  // and is returned as it is.
  py::object filter = plan.attr("json_body");
  if (filter.is_none()) {
    py::object notes = plan.attr("notes");
    // With no notes the empty text goes to the parser, which avoids an IndexError on notes[0].
    py::object first = truthy(notes) ? py::object(notes[py::int_(0)]) : py::object(py::str(""));
    const std::string text = vt::text::strip(vt::bind::text_in(first, "notes[0]"));
    try {
      filter = vt::bind::to_py(vt::json::loads(text));
    } catch (const vt::json::DecodeError& e) {
      // The C++ parse error is rebuilt as Python's json.JSONDecodeError with the same message,
      // document and position, so Python callers find the usual exception type as the cause of the
      // ValueError.
      py::object cause = py::module_::import("json").attr("JSONDecodeError")(
          vt::bind::text_out(e.msg()), vt::bind::text_out(e.doc()), py::int_(e.pos()));
      // The order matters: the error is first made pending, error_already_set then takes it over,
      // and raise_from sets it as the cause of the new ValueError, which the last throw carries
      // out.
      PyErr_SetObject(cause.get_type().ptr(), cause.ptr());
      py::error_already_set parse_failure;
      py::raise_from(parse_failure, PyExc_ValueError,
                     ("The Unanet search filter is not valid JSON: " + std::string(e.what())).c_str());
      throw py::error_already_set();
    }
  }
  // Both sources meet here, so a note that holds valid JSON of another kind, such as [1] or 5, is
  // refused too.
  if (!py::isinstance<py::dict>(filter)) throw vt::ValueError("A Unanet search filter must be a JSON object.");
  return filter;
}

// A connector of the service's registry and broker, its boundary policy
// narrowed to the connection's host.
py::object connector_for(py::object self, py::object connection, const char* destination, const char* module,
                         const char* cls) {
  // The reference points into the object behind self, which the caller keeps alive during the
  // call.
  Service& s = self.cast<Service&>();
  // The policy is asked for through the Python object, so an override of the method is honoured.
  // It is None when the service has no broker.
  py::object policy = self.attr("_spanlo_policy_for")(destination, connection);
  return connectors(module).attr(cls)(connection, credentials_resolver(s.connections, connection),
                                      "spanlo_broker"_a = s.spanlo, "spanlo_policy"_a = policy);
}

}  // namespace

// The executors take self as a Python object and reach their connector through attribute lookup,
// so a subclass or a test can replace a connector method and the executor picks it up.
void bind_business(py::module_& m, py::class_<Service>& svc) {
  (void)m;
  svc.def(
      "_project_erp_connector",
      [](py::object self, py::object connection) {
        // "unanet" is the destination the policy is looked up under; the module and class names
        // only choose the connector.
        return connector_for(self, connection, "unanet", "project_erp_connector", "ProjectErpConnector");
      },
      py::arg("connection"));

  svc.def(
      "_execute_unanet_probe",
      [](py::object self, py::object connection, py::object trace) {
        py::object connector = self.attr("_project_erp_connector")(connection);
        // The trace is filled before the login is tried, so a refused login still shows the method
        // and address.
        trace.attr("method") = "POST";
        trace.attr("operation_name") = "token_refresh";
        trace.attr("url") = base_text(connection) + py::str("/login");
        try {
          // The return value is dropped: success means that no exception was raised.
          connector.attr("login_probe")();
        } catch (py::error_already_set& e) {
          // The connector's message is safe to show; it becomes the refusal's text.
          if (!e.matches(connectors("project_erp_connector").attr("UnanetAuthError"))) throw;
          // The message is copied before raise_from, which hands the caught error back to Python
          // to become the cause of the ValueError. Exceptions other than UnanetAuthError have
          // already been rethrown unchanged.
          const std::string message = vt::bind::text_in(py::str(e.value()));
          py::raise_from(e, PyExc_ValueError, message.c_str());
          throw py::error_already_set();
        }
        py::dict preview;
        preview["authenticated"] = true;
        trace.attr("response_shape") = "authentication";
        trace.attr("response_preview") = preview;
        // The preview and the answer are separate dicts, so a change to the returned one does not
        // alter the trace.
        py::dict out;
        out["authenticated"] = true;
        return out;
      },
      py::arg("connection"), py::arg("trace"));

  svc.def(
      "_execute_unanet_get",
      [](py::object self, py::object connection, py::object plan, py::object trace) {
        py::object connector = self.attr("_project_erp_connector")(connection);
        // The guard runs before the trace is touched, and the path it returns is used for both the
        // shown address and the request, so the two cannot differ.
        py::object path = connector.attr("guard_resource_path")(text_of(plan.attr("path")));
        trace.attr("method") = "GET";
        trace.attr("operation_name") = "read";
        trace.attr("url") = base_text(connection) + py::str(path);
        py::object call = connector.attr("get")(path);
        apply_call_result(trace, call);
        refuse_failed_call(call, "Unanet read");
        return rows_out(trace, lk::unanet_read_rows(vt::bind::to_json(decoded_body(call))));
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));

  svc.def(
      "_execute_unanet_search",
      [](py::object self, py::object connection, py::object plan, py::object trace) {
        py::object connector = self.attr("_project_erp_connector")(connection);
        py::object path = connector.attr("guard_search_path")(text_of(plan.attr("path")));
        // The filter is settled before the trace is written or the request sent, so a malformed
        // one raises with no call made.
        py::object filter = search_filter(plan);
        trace.attr("method") = "POST";
        trace.attr("operation_name") = "search";
        trace.attr("url") = base_text(connection) + py::str(path);
        py::object call = connector.attr("search")(path, filter);
        apply_call_result(trace, call);
        refuse_failed_call(call, "Unanet search");
        const vt::json::Value rows = lk::unanet_search_rows(vt::bind::to_json(decoded_body(call)));
        const std::string term = lk::unanet_search_term(vt::bind::to_json(filter));
        // The count compares the decoded rows with the term taken from the filter, so it covers
        // the rows of this response, not only the ten in the preview.
        const std::size_t exact = lk::unanet_exact_matches(rows, term);
        py::dict out = rows_out(trace, rows);
        out["exact_match_count"] = exact;
        // A filter that yields no term is reported as None, which a caller can tell apart from a
        // real search text.
        out["search_term"] = term.empty() ? py::object(py::none()) : py::object(vt::bind::text_out(term));
        return out;
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));

  svc.def(
      "_crm_connector",
      [](py::object self, py::object connection) {
        return connector_for(self, connection, "salesforce", "crm_connector", "CrmConnector");
      },
      py::arg("connection"));

  svc.def(
      "_execute_salesforce_soql",
      [](py::object self, py::object connection, py::object plan, py::object trace, py::object process) {
        py::object connector = self.attr("_crm_connector")(connection);
        // The text returned by guard_soql is what gets traced and run, rather than the plan's own
        // text.
        py::object soql = connector.attr("guard_soql")(text_of(plan.attr("sql")));
        trace.attr("method") = "GET";
        trace.attr("operation_name") = "soql_query";
        trace.attr("sql") = soql;
        // The connector answers with a mapping: "call" holds the measurements for the trace and
        // "payload" the decoded body. The process is passed on even when it is None.
        py::object answer = connector.attr("soql_query")(soql, "process"_a = process);
        apply_call_result(trace, answer["call"]);
        vt::json::Value result = lk::salesforce_result(vt::bind::to_json(answer["payload"]));
        py::dict out = rows_out(trace, result["rows"]);
        // This replaces or adds the count in the returned dict with the one from
        // salesforce_result, while the trace keeps the length of the row list.
        out["row_count"] = vt::bind::to_py(result["row_count"]);
        out["done"] = result["done"].get<bool>();
        return out;
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"), py::kw_only(), py::arg("process") = py::none());

  svc.def(
      "_execute_salesforce_versions",
      [](py::object self, py::object connection, py::object plan, py::object trace) {
        (void)plan;
        py::object connector = self.attr("_crm_connector")(connection);
        trace.attr("method") = "GET";
        trace.attr("operation_name") = "version_list";
        py::object call = connector.attr("list_versions")();
        apply_call_result(trace, call);
        refuse_failed_call(call, "Salesforce version probe");
        // The body is decoded once and serves both the trace's preview and the returned versions.
        const vt::json::Value body = vt::bind::to_json(decoded_body(call));
        trace.attr("response_shape") = "versions";
        trace.attr("response_preview") = vt::bind::to_py(lk::salesforce_versions_preview(body));
        py::dict out;
        out["versions"] = vt::bind::to_py(lk::salesforce_versions(body));
        return out;
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));

  svc.def(
      "_execute_powerbi_workspaces",
      [](py::object self, py::object connection, py::object plan, py::object trace) {
        (void)plan;
        // This executor builds its connector directly instead of through connector_for, because
        // its policy is not narrowed to the connection's host.
        Service& s = self.cast<Service&>();
        // One registry policy for every Power BI connection; consulted only when governed.
        py::object policy = s.spanlo.is_none() ? py::object(py::none())
                                               : py::module_::import("core.integrations.spanlo_registry")
                                                     .attr("policy_for")("powerbi");
        py::object cls = connectors("bi_report_connector").attr("BiReportConnector");
        py::object connector = cls(connection, credentials_resolver(s.connections, connection),
                                   "spanlo_broker"_a = s.spanlo, "spanlo_policy"_a = policy);
        trace.attr("method") = "GET";
        trace.attr("operation_name") = "workspace_list";
        py::object call = connector.attr("list_workspaces")();
        apply_call_result(trace, call);
        refuse_failed_call(call, "Power BI workspace probe");
        // The trace gets the first ten names; the answer gets the whole list.
        py::list names;
        for (const auto& name : lk::powerbi_workspace_names(vt::bind::to_json(decoded_body(call))))
          names.append(vt::bind::text_out(name));
        trace.attr("response_shape") = "workspaces";
        trace.attr("response_preview") = first_n(names, 10);
        py::dict out;
        out["workspaces"] = names;
        return out;
      },
      py::arg("connection"), py::arg("plan"), py::arg("trace"));
}

}  // namespace vt::linked_py
