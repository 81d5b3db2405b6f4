// core.audit.sealed_audit_log: the per-tenant hash-chained audit trail. The
// event keeps the host's own detail map; rows are chained and stored in C++.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/args.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/audit/sealed_audit_log.hpp"
#include "core/crypto/digest_chain_py.hpp"

namespace py = pybind11;
namespace audit = vt::audit;

namespace {

using vt::audit::py_rows::kRowForm;

struct PyAuditEvent {
  std::string tenant;
  std::string scope;
  std::string actor;
  std::string action;
  std::string decision;
  std::string resource;
  py::object detail;  // the caller's own map
  std::string ts;
};

py::dict as_dict(const PyAuditEvent& e) {
  py::dict d;
  d["tenant"] = e.tenant;
  d["scope"] = e.scope;
  d["actor"] = e.actor;
  d["action"] = e.action;
  d["decision"] = e.decision;
  d["resource"] = e.resource;
  d["detail"] = e.detail;
  d["ts"] = e.ts;
  return d;
}

audit::Key key_of(py::handle key) {
  if (key.is_none()) return std::nullopt;
  if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) return py::bytes(py::reinterpret_borrow<py::object>(key)).cast<std::string>();
  throw py::type_error("chain_key must be bytes or None, not " +
                       py::str(key.get_type().attr("__name__")).cast<std::string>());
}

py::list rows_list(const std::vector<vt::json::Value>& rows) {
  py::list out;
  for (const auto& row : rows) out.append(vt::bind::to_py(row));
  return out;
}

// Only the two members an anchor is judged by are read.
std::optional<audit::Anchor> anchor_of(py::handle expected) {
  if (!PyDict_Check(expected.ptr())) return std::nullopt;
  auto anchor = py::reinterpret_borrow<py::dict>(expected);
  py::dict picked;
  for (const char* name : {"length", "commitment"})
    if (anchor.contains(name)) picked[name] = anchor[name];
  return audit::read_anchor(vt::bind::to_json(picked, kRowForm));
}

using Log = std::shared_ptr<audit::SealedAuditLog>;

py::object record(const Log& log, const PyAuditEvent& event) {
  py::dict payload = as_dict(event);
  vt::json::Value body;
  try {
    body = vt::audit::py_rows::row_json(payload);
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C and exits go through
    audit::SealedAuditLog::log_write_failure(event.tenant);
    return payload;
  } catch (...) {
    // A detail value that cannot be written: no row, and the caller goes on.
    audit::SealedAuditLog::log_write_failure(event.tenant);
    return payload;
  }
  auto links = vt::bind::without_gil([&] { return log->try_append(event.tenant, body); });
  if (!links) return payload;
  try {
    return vt::audit::py_rows::chained_row(payload, links->prev_hash, links->row_hash);
  } catch (const py::error_already_set& e) {
    // record never raises for an Exception: the row is stored, so log and go on.
    if (!e.matches(PyExc_Exception)) throw;
    audit::SealedAuditLog::log_write_failure(event.tenant);
    return payload;
  }
}

}  // namespace

PYBIND11_MODULE(sealed_audit_log, m) {
  vt::bind::install_common(m);
  py::module_ digest_chain = py::module_::import("core.crypto.digest_chain");
  m.doc() = "Append-only, per-tenant, hash-chained audit trail of governance decisions.";

  m.def("_now_iso", &audit::now_iso, "Current UTC time as ISO-8601 text.");

  py::class_<PyAuditEvent> event(m, "AuditEvent", "One governance event, destined for its tenant's audit chain.");
  // Marks an argument left out, so an explicit None stays None as in a dataclass.
  static vt::bind::Lazy<py::object> missing;
  missing.get([] { return py::module_::import("builtins").attr("object")(); });
  event.def(py::init([](std::string tenant, std::string scope, std::string actor, std::string action,
                        std::string decision, std::string resource, vt::bind::As<"dict[str, Any]"> detail,
                        std::optional<std::string> ts) {
              return PyAuditEvent{std::move(tenant), std::move(scope), std::move(actor), std::move(action),
                                  std::move(decision), std::move(resource),
                                  detail.is(*missing.peek()) ? py::object(py::dict()) : py::object(std::move(detail)),
                                  ts ? std::move(*ts) : audit::now_iso()};
            }),
            py::arg("tenant"), py::arg("scope"), py::arg("actor"), py::arg("action"), py::arg("decision"),
            py::arg("resource") = "", py::arg_v("detail", *missing.peek(), "<factory>"),
            py::arg_v("ts", py::none(), "<factory>"));
  vt::bind::def_record(event, {.frozen = true, .dict_methods = {}}, vt::bind::field("tenant", &PyAuditEvent::tenant),
                       vt::bind::field("scope", &PyAuditEvent::scope), vt::bind::field("actor", &PyAuditEvent::actor),
                       vt::bind::field("action", &PyAuditEvent::action),
                       vt::bind::field("decision", &PyAuditEvent::decision),
                       vt::bind::field("resource", &PyAuditEvent::resource),
                       vt::bind::field("detail", &PyAuditEvent::detail), vt::bind::field("ts", &PyAuditEvent::ts));
  event.def("as_dict", &as_dict, "The eight fields in order; \"detail\" is the event's own map.");

  py::class_<audit::SealedAuditLog, Log>(m, "SealedAuditLog",
                                         "Per-tenant, append-only, hash-chained audit log: one JSON-lines file per "
                                         "tenant in base_dir, HMAC-SHA256 rows when a chain key is given.")
      // The chain key is secret: the arguments are read by hand.
      .def(py::init([](py::args args, py::kwargs kwargs) {
             auto a = vt::bind::parse_args("SealedAuditLog.__init__", args, kwargs,
                                           {{"base_dir"}, {"chain_key", py::none()}}, true);
             auto key = key_of(a[1]);
             py::object dir = py::reinterpret_steal<py::object>(PyOS_FSPath(a[0].ptr()));
             if (!dir) throw py::error_already_set();
             auto base_dir = dir.cast<std::filesystem::path>();
             return vt::bind::without_gil([&] { return std::make_shared<audit::SealedAuditLog>(base_dir, std::move(key)); });
           }),
           "SealedAuditLog(base_dir, chain_key=None)")
      .def_property_readonly("_base", &audit::SealedAuditLog::base_dir)
      .def("path_for", &audit::SealedAuditLog::path_for, py::arg("tenant"),
           "The tenant's chain file under the log's base directory.")
      .def("record", &record, py::arg("event"),
           "Appends the event to its tenant's chain and returns the chained row.")
      .def(
          "events",
          [](const Log& log, const std::string& tenant, std::optional<std::string> scope) {
            return rows_list(vt::bind::without_gil([&] { return log->events(tenant, scope); }));
          },
          py::arg("tenant"), py::arg("scope") = py::none(),
          "The tenant's recorded events in order, those of one scope when scope is given.")
      .def(
          "verify", [](const Log& log, const std::string& tenant) { return log->verify(tenant); },
          py::arg("tenant"), vt::bind::release_gil(),
          "Whether the tenant's whole chain is intact (every link and, with a chain key, every HMAC).")
      .def(
          "head_commitment",
          [](const Log& log, const std::string& tenant) -> vt::bind::As<"dict[str, Any]"> {
            return vt::bind::to_py(vt::bind::without_gil([&] { return log->head_commitment(tenant); }).to_json());
          },
          py::arg("tenant"),
          "The tenant's chain anchor now: its length and the commitment of its last row.")
      .def(
          "verify_with_commitment",
          [](const Log& log, const std::string& tenant, vt::bind::As<"dict[str, Any]"> expected) {
            auto anchor = anchor_of(expected);
            return vt::bind::without_gil([&] {
              if (!anchor) {
                log->verify(tenant);  // a file that cannot be read still fails loudly
                return false;
              }
              return log->verify_with_commitment(tenant, anchor->length, anchor->commitment);
            });
          },
          py::arg("tenant"), py::arg("expected"),
          "Whether the tenant's chain is intact and still agrees with an anchor from head_commitment().")
      .def("verify_status",
           [](const Log& log) {
             auto statuses = vt::bind::without_gil([&] { return log->verify_status(); });
             py::dict out;
             for (const auto& s : statuses) {
               py::dict entry;
               entry["status"] = s.ok ? "ok" : "broken";
               entry.attr("update")(vt::bind::to_py(s.commitment.to_json()));
               out[vt::bind::text_out(s.tenant)] = entry;
             }
             return out;
           },
           "Every tenant's verdict (\"ok\" or \"broken\") with its chain's length and commitment.")
      .def(
          "_chain_for",
          [digest_chain](const Log& log, const std::string& tenant) {
            auto chain = vt::bind::without_gil([&] { return log->chain_for(tenant); });
            py::object key = chain.key() ? py::object(py::bytes(*chain.key())) : py::object(py::none());
            return digest_chain.attr("DigestChain")(py::arg("key") = key, py::arg("prev") = chain.prev());
          },
          py::arg("tenant"));
}
