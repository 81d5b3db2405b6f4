// core.integrations.index_sync_hook: IndexSyncHook writes the domain
// product's saves and deletes through to the search index and, when that
// fails, queues them as rows of es_sync_queue in the product's database.
// The handlers pass the host's own records along, so they work on Python
// objects; the client and pursuva.db are looked up by name when first
// needed, never when this module loads.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bind/convert.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/index_sync_hook.hpp"
#include "vt/digest.hpp"
#include "vt/json.hpp"

namespace py = pybind11;
namespace bx = vt::bidx;

namespace {

constexpr const char* kLogger = "core.integrations.index_sync_hook";

// The logger is built on the first call and never deleted, so no static destructor touches a
// Python object after the interpreter has shut down.
const vt::bind::PyLogger& logger() {
  static const auto* l = new vt::bind::PyLogger(kLogger);
  return *l;
}

// The client stays None until get_es fills it; Python can also read or set it as `_es`.
struct Hook {
  py::object es = py::none();
};

// Only Python's Exception is caught; KeyboardInterrupt and friends pass.
bool ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str error_text(py::error_already_set& e) { return py::str(e.value()); }

// The id always becomes a str. A record without the key "id" gives "", while one that holds None
// under it gives "None".
py::object entity_id_of(py::handle record) { return py::str(record.attr("get")("id", py::str(""))); }

// Turns one failed index operation into a queue row. The imports, the coercion, the JSON text and
// the execute call all sit inside the try, so an ordinary failure in any of them ends in one error
// log line and a normal return.
void enqueue(py::handle entity_type, py::handle entity_id, py::handle operation, py::handle payload) {
  auto failed = [&](py::object text) {
    logger().log(vt::bind::PyLogger::kError, "ES sync queue write failed entity_type=%s entity_id=%s: %s", py::none(),
                 entity_type, entity_id, text);
  };
  try {
    py::object cls = py::module_::import("core.integrations.bid_index_service").attr("BidIndexService");
    py::object db = py::module_::import("pursuva.db");
    py::object execute = db.attr("execute"), placeholder = db.attr("placeholder");
    // A None payload, as deletes pass, skips both the coercion and the JSON step and goes into the
    // row as None, not as the text "null".
    py::object coerced = payload.is_none() ? py::none() : cls.attr("_json_safe")(payload);
    // The marker is asked of the database module for each row, so the statement uses that module's
    // own parameter style.
    std::string marker = vt::bind::str_text(placeholder());
    // Read once, so created_at and updated_at of a new row are equal.
    std::string now = bx::now_iso();
    py::object json_text = py::none();
    if (!coerced.is_none()) {
      vt::json::DumpOptions o;
      o.nan_as_null = true;  // the cluster refuses bare NaN when the row is replayed
      json_text = vt::bind::py_text(vt::json::dumps(vt::bind::to_json(coerced), o));
    }
    // The order must match the column list in enqueue_statement, since the values are bound by
    // position. Attempts starts at 1 because the inline write has already failed once;
    // next_retry(1) therefore picks the second delay, 120 s and not 30 s. The 0 is the dead
    // column.
    py::tuple params = py::make_tuple(vt::bind::py_text(vt::digest::uuid4()), entity_type, entity_id, operation,
                                      json_text, 1, vt::bind::py_text(bx::next_retry(1)), 0, vt::bind::py_text(now),
                                      vt::bind::py_text(now));
    execute(vt::bind::py_text(bx::enqueue_statement(marker)), params);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they leave here unlogged
    // and the row is not reported as failed.
    if (!ordinary(e)) throw;
    failed(error_text(e));
    return;
  } catch (const std::exception& e) {
    // Errors raised on the C++ side end here. pybind11's error_already_set also derives from
    // std::exception, so its handler has to stay first or Python errors would skip the ordinary()
    // test.
    failed(py::str(e.what()));
    return;
  }
  // Reached only once execute has returned without raising, as both handlers return early.
  logger().log(vt::bind::PyLogger::kInfo, "ES sync enqueued entity_type=%s entity_id=%s op=%s", py::none(), entity_type,
               entity_id, operation);
}

// Looks the client up on first use and keeps it for later calls. If the import or the factory
// raises, `es` stays None and the next call tries again.
py::object get_es(Hook& h) {
  if (h.es.is_none())
    h.es = py::module_::import("core.integrations.bid_index_service").attr("get_bid_index_service")();
  return h.es;
}

// One inline attempt; on a result that is not ok, or an error on the way,
// the operation goes to the retry queue. Nothing ordinary reaches the caller.
template <class Call, class Queue>
void write_through(Hook& h, Call call, Queue queue, const char* warning, py::handle id) {
  // The client lookup is inside the try too, so an index service that cannot be imported or built
  // leads to a queued row just like a failed request.
  try {
    py::object result = call(get_es(h));
    // `ok` is judged by Python truth. A false one queues without the warning below; a result that
    // lacks the attribute raises and takes the error path.
    if (!py::bool_(result.attr("ok"))) queue();
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    // Each `warning` format must have two placeholders, first for `id` and then for the error
    // text.
    logger().log(vt::bind::PyLogger::kWarning, warning, py::none(), id, error_text(e));
    queue();
  }
}

// Shared by the plain save handlers: `method` names the client call, and the same record becomes
// the payload if the write has to be queued. The id is read up front because both the warning and
// the queue row need it.
void save(Hook& h, py::handle record, const char* method, const char* entity_type, const char* warning) {
  py::object id = entity_id_of(record);
  write_through(
      h, [&](py::object es) { return es.attr(method)(record); },
      [&] { enqueue(py::str(entity_type), id, py::str("index"), record); }, warning, id);
}

// Unlike save, this hands the id on as the caller gave it, so an int stays an int for the client
// and for the queue row.
void remove(Hook& h, py::handle id, const char* method, const char* entity_type, const char* warning) {
  write_through(
      h, [&](py::object es) { return es.attr(method)(id); },
      [&] { enqueue(py::str(entity_type), id, py::str("delete"), py::none()); }, warning, id);
}

}  // namespace

PYBIND11_MODULE(index_sync_hook, m) {
  vt::bind::install_common(m);
  m.doc() = "Write-through of the domain product's saves and deletes to its search index, with a retry queue.";
  m.attr("_MAX_INLINE_ATTEMPTS") = bx::kMaxInlineAttempts;
  m.attr("logger") = logger().object();
  // Holds the shared hook that get_sync_hook builds; None means not built yet.
  m.attr("_hook") = py::none();

  m.def("_now_iso", [] { return vt::bind::py_text(bx::now_iso()); }, "The current UTC time in ISO-8601 form.");
  m.def("_next_retry", [](std::int64_t attempt) { return vt::bind::py_text(bx::next_retry(attempt)); },
        py::arg("attempt"), "The time of the next retry after `attempt` failures.");
  m.def("_enqueue", &enqueue, py::arg("entity_type"), py::arg("entity_id"), py::arg("operation"), py::arg("payload"),
        "Write one row of es_sync_queue; failures are logged, never raised.");

  py::class_<Hook> cls(m, "IndexSyncHook", "Writes the domain product's changes through to the search index.");
  cls.def(py::init<>());
  cls.def_readwrite("_es", &Hook::es);
  cls.def("_get_es", &get_es);
  cls.def("on_solicitation_saved", [](Hook& h, vt::bind::As<"dict[str, Any]"> record) {
    save(h, record, "index_solicitation", "solicitation", "ES sync solicitation id=%s inline failed: %s");
  }, py::arg("record"), "Indexes the saved solicitation now, or queues it for retry.");
  cls.def("on_solicitation_deleted", [](Hook& h, vt::bind::As<"str | int"> sol_id) {
    remove(h, sol_id, "delete_solicitation", "solicitation", "ES sync delete solicitation id=%s failed: %s");
  }, py::arg("sol_id"), "Removes the solicitation from the index now, or queues the removal.");
  cls.def("on_opportunity_saved", [](Hook& h, vt::bind::As<"dict[str, Any]"> record) {
    save(h, record, "index_opportunity", "opportunity", "ES sync opportunity id=%s inline failed: %s");
  }, py::arg("record"), "Indexes the saved opportunity now, or queues it for retry.");
  cls.def("on_opportunities_bulk_saved", [](Hook& h, vt::bind::As<"Iterable[dict[str, Any]]"> records) {
    py::list snapshot(py::reinterpret_borrow<py::object>(records));
    // An empty batch ends here, before the client is looked up or a row is written.
    if (snapshot.empty()) return;
    // One row per record, so each can be retried by itself. The bulk result is judged as a whole:
    // if it is not ok, the full batch is queued, not just a part of it.
    auto queue_all = [&] {
      for (py::handle r : snapshot) enqueue(py::str("opportunity"), entity_id_of(r), py::str("index"), r);
    };
    // The batch has no single id, so its size takes that place and fills the %d of the warning.
    write_through(
        h, [&](py::object es) { return es.attr("bulk_index_opportunities")(records); }, queue_all,
        "ES bulk sync opportunities count=%d failed: %s", py::int_(snapshot.size()));
  }, py::arg("records"), "Indexes the saved opportunities in one bulk request, or queues each for retry.");
  cls.def("on_proposal_saved", [](Hook& h, vt::bind::As<"dict[str, Any]"> record, vt::bind::As<"Iterable[dict[str, Any]] | None"> sections) {
    py::object id = entity_id_of(record);
    auto queue = [&] {
      // The sections travel inside the payload under "_sections", so one row carries the whole
      // proposal. They are added to a copy, which leaves the caller's record without the extra
      // key; with None for sections the key is left out.
      py::object payload = record.attr("copy")();
      if (!sections.is_none()) payload[py::str("_sections")] = sections;
      enqueue(py::str("proposal"), id, py::str("index"), payload);
    };
    write_through(
        h,
        [&](py::object es) {
          // The keyword is passed only when sections were given, so otherwise the client method's
          // own default applies.
          return sections.is_none() ? es.attr("index_proposal")(record)
                                    : es.attr("index_proposal")(record, py::arg("sections") = sections);
        },
        queue, "ES sync proposal id=%s inline failed: %s", id);
  }, py::arg("record"), py::arg("sections") = py::none(), "Indexes the saved proposal (and its sections) now, or queues it for retry.");
  cls.def("on_proposal_deleted", [](Hook& h, vt::bind::As<"str | int"> session_id) {
    remove(h, session_id, "delete_proposal", "proposal", "ES sync delete proposal id=%s failed: %s");
  }, py::arg("session_id"), "Removes the proposal from the index now, or queues the removal.");
  cls.def("on_capability_saved", [](Hook& h, vt::bind::As<"dict[str, Any]"> record) {
    save(h, record, "index_capability", "capability", "ES sync capability id=%s inline failed: %s");
  }, py::arg("record"), "Indexes the saved capability now, or queues it for retry.");
  cls.def("on_capability_deleted", [](Hook& h, vt::bind::As<"str | int"> cap_id) {
    remove(h, cap_id, "delete_capability", "capability", "ES sync delete capability id=%s failed: %s");
  }, py::arg("cap_id"), "Removes the capability from the index now, or queues the removal.");
  cls.def("on_prior_work_saved", [](Hook& h, vt::bind::As<"dict[str, Any]"> record) {
    save(h, record, "index_prior_work", "prior_work", "ES sync prior_work id=%s inline failed: %s");
  }, py::arg("record"), "Indexes the saved prior work now, or queues it for retry.");
  cls.def("on_prior_work_deleted", [](Hook& h, vt::bind::As<"str | int"> pw_id) {
    remove(h, pw_id, "delete_prior_work", "prior_work", "ES sync delete prior_work id=%s failed: %s");
  }, py::arg("pw_id"), "Removes the prior work from the index now, or queues the removal.");
  // Takes the Python object rather than Hook& so that the handler is found by attribute lookup,
  // which lets a Python subclass's override of, say, on_proposal_deleted run.
  cls.def("on_entity_deleted", [](py::object self, vt::bind::As<"str"> entity_type, vt::bind::As<"str | int"> entity_id) {
    // Maps the type name to the handler; the match is exact and case-sensitive. "opportunity" has
    // no entry, so deleting one only writes the debug line below.
    static const char* handlers[][2] = {{"solicitation", "on_solicitation_deleted"},
                                        {"proposal", "on_proposal_deleted"},
                                        {"capability", "on_capability_deleted"},
                                        {"prior_work", "on_prior_work_deleted"}};
    // A value that is not a str skips the table and is logged like an unknown type.
    if (PyUnicode_Check(entity_type.ptr())) {
      for (const auto& [name, method] : handlers)
        if (py::str(name).equal(entity_type)) {
          self.attr(method)(entity_id);
          return;
        }
    }
    logger().log(vt::bind::PyLogger::kDebug, "on_entity_deleted: no ES handler for entity_type=%s", py::none(),
                 entity_type);
  }, py::arg("entity_type"), py::arg("entity_id"), "Removes an entity of the named type (solicitation, proposal, capability, prior_work); other types are ignored.");

  py::object hook_cls = cls;
  m.def("get_sync_hook", [hook_cls] {
    // The hook is read from and stored in the module attribute, not a C++ static, so Python code
    // that assigns `_hook` decides what is returned here, and setting it to None makes the next
    // call build a new one.
    py::module_ mod = py::module_::import("core.integrations.index_sync_hook");
    py::object current = mod.attr("_hook");
    if (current.is_none()) {
      current = hook_cls();
      mod.attr("_hook") = current;
    }
    return current;
  }, "The process-wide IndexSyncHook, built on first use.");
}
