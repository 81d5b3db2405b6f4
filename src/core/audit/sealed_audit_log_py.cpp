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
#include "bind/convert.hpp"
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

// The Python-side event. Unlike the core AuditEvent it holds the detail as a live Python object,
// so copying or destroying one touches a reference count and needs the GIL. Conversion to JSON
// waits until record().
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

// Builds a new dict on each call, but the detail goes in by reference: changing result["detail"]
// in place changes the event's own map. Python dicts keep insertion order, so the order of these
// assignments is the order callers see, and record() starts from the same dict.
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

// None gives an unkeyed chain. The error for another type names the type and leaves the value out,
// so a key passed in the wrong form does not end up in a traceback.
audit::Key key_of(py::handle key) {
  if (key.is_none()) return std::nullopt;
  if (PyBytes_Check(key.ptr()) || PyByteArray_Check(key.ptr())) return py::bytes(py::reinterpret_borrow<py::object>(key)).cast<std::string>();
  throw py::type_error("chain_key must be bytes or None, not " +
                       py::str(key.get_type().attr("__name__")).cast<std::string>());
}

// Creates Python objects, so it must run with the GIL held; callers finish the file read first and
// pass in plain C++ rows.
py::list rows_list(const std::vector<vt::json::Value>& rows) {
  py::list out;
  for (const auto& row : rows) out.append(vt::bind::to_py(row));
  return out;
}

// Only the two members an anchor is judged by are read, from a dict or any
// other Mapping; anything else anchors nothing.
std::optional<audit::Anchor> anchor_of(py::handle expected) {
  if (!vt::bind::is_mapping(expected)) return std::nullopt;
  auto anchor = py::reinterpret_borrow<py::object>(expected);
  py::dict picked;
  for (const char* name : {"length", "commitment"}) {
    py::str key(name);
    // Testing for the key first leaves an absent member out of the picked dict instead of raising
    // KeyError, and read_anchor then judges what is there. For {"length": 3, "note": x} just
    // "length" is copied, so x is never converted to JSON and cannot make the call fail.
    if (anchor.contains(key)) picked[key] = anchor[key];
  }
  return audit::read_anchor(vt::bind::to_json(picked, kRowForm));
}

using Log = std::shared_ptr<audit::SealedAuditLog>;

// Works in three steps: the event becomes a dict and then a JSON value under the GIL, the value is
// appended without it, and the returned hashes are joined to the dict under the GIL again.
// Failures of the ordinary kind give back the dict without the joined hashes.
vt::bind::As<"dict[str, Any]"> record(const Log& log, const PyAuditEvent& event) {
  py::dict payload = as_dict(event);
  vt::json::Value body;
  try {
    // Must come before the GIL is released, because it walks the caller's Python objects. The
    // resulting body is a plain C++ value that the append can use without Python.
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
  // The append can wait on other writers and on an fsync, so other Python threads are allowed to
  // run meanwhile. The lambda touches just the tenant string and the body, no Python object.
  auto links = vt::bind::without_gil([&] { return log->try_append(event.tenant, body); });
  // try_append has already logged its failure, so logging here would report it twice.
  if (!links) return payload;
  try {
    return vt::audit::py_rows::chained_row(payload, links->prev_hash, links->row_hash);
  } catch (const py::error_already_set& e) {
    // record never raises for an Exception: the row is stored, so log and go on.
    if (!e.matches(PyExc_Exception)) throw;
    // At this point the row is on disk and the head has moved. Getting the plain payload back is
    // therefore no proof that nothing was stored, and a caller that retries would append a second
    // row.
    audit::SealedAuditLog::log_write_failure(event.tenant);
    return payload;
  }
}

}  // namespace

PYBIND11_MODULE(sealed_audit_log, m) {
  vt::bind::install_common(m);
  // Imported while this module loads, so a failure shows up at import time. _chain_for captures
  // the module object and builds its result from it.
  py::module_ digest_chain = py::module_::import("core.crypto.digest_chain");
  m.doc() = "Append-only, per-tenant, hash-chained audit trail of governance decisions.";

  m.def("_now_iso", &audit::now_iso, "Current UTC time as ISO-8601 text.");

  py::class_<PyAuditEvent> event(m, "AuditEvent", "One governance event, destined for its tenant's audit chain.");
  // Marks an argument left out, so an explicit None stays None as in a dataclass.
  static vt::bind::Lazy<py::object> missing_slot;
  // The marker is a fresh object() compared by identity, so no value a caller passes by accident
  // can equal it. The raw pointer stays valid for the constructor lambda because the slot is
  // static.
  const py::object* missing = &missing_slot.get([] { return py::module_::import("builtins").attr("object")(); });
  // Read by hand: pybind11's argument error would print the detail, and a
  // tenant that is not text must be refused, never stored as its repr.
  const vt::bind::Signature event_args("AuditEvent.__init__",
                                       {{"tenant"}, {"scope"}, {"actor"}, {"action"}, {"decision"},
                                        {"resource", py::str("")}, {"detail", *missing}, {"ts", py::none()}},
                                       true);
  // The indices into a follow the order of the signature above: a[0] is the tenant, a[6] the
  // detail, a[7] the ts. Reordering one means reordering the other.
  event.def(py::init([event_args, missing](py::args args, py::kwargs kwargs) {
              auto a = event_args.bind(args, kwargs);
              auto text = [](py::handle v, const char* what) { return vt::bind::text_in(v, what); };
              // An omitted detail gets a new dict for each event, so events do not share one,
              // while detail=None is stored as None. For ts, leaving it out and passing None mean
              // the same: the time of construction, not of recording.
              return PyAuditEvent{text(a[0], "tenant"), text(a[1], "scope"), text(a[2], "actor"),
                                  text(a[3], "action"), text(a[4], "decision"), text(a[5], "resource"),
                                  a[6].is(*missing) ? py::object(py::dict()) : a[6],
                                  a[7].is_none() ? audit::now_iso() : text(a[7], "ts")};
            }),
            "AuditEvent(tenant: str, scope: str, actor: str, action: str, decision: str, resource: str = '', "
            "detail: dict[str, Any] = ..., ts: str | None = None) -> None");
  // Frozen applies to the fields, not to what they refer to. The detail is still the caller's map,
  // and edits made to it before record() end up in the stored row.
  vt::bind::def_record(event, {.frozen = true, .dict_methods = {}}, vt::bind::field("tenant", &PyAuditEvent::tenant),
                       vt::bind::field("scope", &PyAuditEvent::scope), vt::bind::field("actor", &PyAuditEvent::actor),
                       vt::bind::field("action", &PyAuditEvent::action),
                       vt::bind::field("decision", &PyAuditEvent::decision),
                       vt::bind::field("resource", &PyAuditEvent::resource),
                       vt::bind::field("detail", &PyAuditEvent::detail, "dict[str, Any]"),
                       vt::bind::field("ts", &PyAuditEvent::ts));
  event.def("as_dict", &as_dict, "The eight fields in order; \"detail\" is the event's own map.");

  // The shared_ptr holder lets the methods below take a Log, which shares ownership of the store
  // during calls that run without the GIL.
  py::class_<audit::SealedAuditLog, Log>(m, "SealedAuditLog",
                                         "Per-tenant, append-only, hash-chained audit log: one JSON-lines file per "
                                         "tenant in base_dir, HMAC-SHA256 rows when a chain key is given.")
      // The chain key is secret: the arguments are read by hand.
      .def(py::init([](py::args args, py::kwargs kwargs) {
             auto a = vt::bind::parse_args("SealedAuditLog.__init__", args, kwargs,
                                           {{"base_dir"}, {"chain_key", py::none()}}, true);
             // The key is checked before the store is constructed, so a key of the wrong type
             // raises without any directory having been made.
             auto key = key_of(a[1]);
             // Accepts str, bytes or an object with __fspath__. PyOS_FSPath returns a new
             // reference, hence steal, or null with the Python error already set, which the next
             // line raises.
             py::object dir = py::reinterpret_steal<py::object>(PyOS_FSPath(a[0].ptr()));
             if (!dir) throw py::error_already_set();
             auto base_dir = dir.cast<std::filesystem::path>();
             // The constructor creates directories, so it runs without the GIL; the path and the
             // key are C++ values by now.
             return vt::bind::without_gil([&] { return std::make_shared<audit::SealedAuditLog>(base_dir, std::move(key)); });
           }),
           "SealedAuditLog(base_dir, chain_key=None)")
      .def_property_readonly("_base", &audit::SealedAuditLog::base_dir)
      // Tenants are read as any str, lone surrogates included, as record() writes them.
      .def(
          "path_for", [](const Log& log, const vt::bind::Text& tenant) { return log->path_for(tenant); },
          py::arg("tenant"),
           "The tenant's chain file under the log's base directory.")
      .def("record", &record, py::arg("event"),
           "Appends the event to its tenant's chain and returns the chained row.")
      .def(
          "events",
          [](const Log& log, const vt::bind::Text& tenant, std::optional<vt::bind::Text> scope)
              -> vt::bind::As<"list[dict[str, Any]]"> {
            // The inner call reads and filters the file without the GIL and finishes before
            // rows_list starts, by which time the GIL is held again.
            return rows_list(vt::bind::without_gil([&] { return log->events(tenant, scope); }));
          },
          py::arg("tenant"), py::arg("scope") = py::none(),
          "The tenant's recorded events in order, those of one scope when scope is given.")
      .def(
          "verify", [](const Log& log, const vt::bind::Text& tenant) { return log->verify(tenant); },
          py::arg("tenant"), vt::bind::release_gil(),
          "Whether the tenant's whole chain is intact (every link and, with a chain key, every HMAC).")
      .def(
          "head_commitment",
          [](const Log& log, const vt::bind::Text& tenant) -> vt::bind::As<"dict[str, Any]"> {
            return vt::bind::to_py(vt::bind::without_gil([&] { return log->head_commitment(tenant); }).to_json());
          },
          py::arg("tenant"),
          "The tenant's chain anchor now: its length and the commitment of its last row.")
      .def(
          "verify_with_commitment",
          [](const Log& log, const vt::bind::Text& tenant, vt::bind::As<"dict[str, Any]"> expected) {
            // Read before the GIL is released, since looking into a Mapping can run Python code.
            auto anchor = anchor_of(expected);
            return vt::bind::without_gil([&] {
              // With no anchor the answer is false even when the chain is intact; the result of
              // verify is dropped and the call matters for what it may throw.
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
             // Entries are inserted in the order verify_status returns them, tenant ids in
             // code-point order, and the dict keeps it.
             for (const auto& s : statuses) {
               py::dict entry;
               entry["status"] = s.ok ? "ok" : "broken";
               // Merges the commitment's members in beside "status", so each entry is one flat
               // dict.
               entry.attr("update")(vt::bind::to_py(s.commitment.to_json()));
               out[vt::bind::text_out(s.tenant)] = entry;
             }
             return out;
           },
           "Every tenant's verdict (\"ok\" or \"broken\") with its chain's length and commitment.")
      .def(
          "_chain_for",
          [digest_chain](const Log& log, const vt::bind::Text& tenant) {
            // chain_for hands out a copy of the head. The Python DigestChain built from its key
            // and prev is detached from the log: advancing it writes no row and leaves the log's
            // head alone.
            auto chain = vt::bind::without_gil([&] { return log->chain_for(tenant); });
            py::object key = chain.key() ? py::object(py::bytes(*chain.key())) : py::object(py::none());
            return digest_chain.attr("DigestChain")(py::arg("key") = key, py::arg("prev") = chain.prev());
          },
          py::arg("tenant"));
}
