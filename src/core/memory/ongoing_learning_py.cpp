// core.memory.ongoing_learning: proposed memory updates held for a human
// reviewer. Only an approval writes memory, through the governed memory
// service under the queue's apply role.
//
// Tenants: candidates are keyed by (tenant, id), the tenant taken from the
// record when it is submitted; editing the record later moves nothing.
// get, approve and reject take the tenant and see only that tenant's
// candidates; another tenant's id answers as an unknown id (KeyError), so one
// queue can serve every tenant. Such a refusal is recorded as a "deny" row in
// the caller's audit chain when the memory service has an audit log.
//
// The queue keeps the very records it is given (shared, never copied): a
// review is visible to every holder of the record.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/exceptions.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/memory/ongoing_learning.hpp"
#include "vt/errors.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace lq = vt::memory::learning;

namespace {

const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.memory.ongoing_learning");
  return logger;
}

// One proposed update, held inside a Python object. scope and value stay Python objects so that
// approve hands the memory service the same ones the record carries.
struct Candidate {
  std::string tenant;
  py::object scope;
  std::string key;
  py::object value;
  std::string source_run;
  std::string rationale;
  std::string candidate_id;
  // Free text as far as this type goes: the constructor checks nothing, and pending lists a record
  // only while this equals kPending.
  std::string status;
  std::string created_ts;
  std::optional<std::string> reviewed_by;
  std::string review_note;
};

// (tenant as captured at submission, candidate id)
using Slot = std::pair<std::string, std::string>;

// order and by_slot hold the same slots: submit adds to both, and a review changes the record
// without removing its slot. The map sorts by tenant and id, so the vector is what keeps the
// submission order.
struct Queue {
  py::object memory;
  std::string apply_role;
  std::vector<Slot> order;  // first-stored order of the slots
  std::map<Slot, py::object> by_slot;
};

// Gives the C++ object inside the Python one, not a copy, so a change through it reaches whoever
// holds the record. It is valid only while that Python object lives, and the cast throws for
// another type.
Candidate& candidate_of(py::handle obj) { return obj.cast<Candidate&>(); }

// The memory service's audit log: its `_audit`, None when it has none.
py::object audit_of(const py::object& memory) { return vt::bind::attr_or_none(memory, "_audit"); }

// Records a refused review operation in the caller's chain.
void audit_refusal(const Queue& q, const std::string& tenant, const char* op, const std::string& actor,
                   const std::string& candidate_id) {
  py::object audit = audit_of(q.memory);
  if (audit.is_none()) return;
  py::dict detail;
  detail["reason"] = "candidate of another tenant";
  // Imported at the time of a refusal, so a queue whose memory has no audit log does not need this
  // module.
  py::object event_type = py::module_::import("core.audit.sealed_audit_log").attr("AuditEvent");
  // The row goes under the asking tenant with the id it asked for; the tenant that owns the
  // candidate is not named.
  py::object event = event_type(py::arg("tenant") = tenant, py::arg("scope") = "learning", py::arg("actor") = actor,
                                py::arg("action") = std::string("learning.") + op, py::arg("decision") = "deny",
                                py::arg("resource") = candidate_id, py::arg("detail") = detail);
  // An exception raised here passes through find and reaches the caller in place of the KeyError.
  audit.attr("record")(event);
}

// The stored record of `tenant` under the id; another tenant's record is
// not there for this caller (and the attempt is audited).
py::object find(const Queue& q, const std::string& candidate_id, const std::string& tenant, const char* op,
                const std::string& actor) {
  auto it = q.by_slot.find(Slot{tenant, candidate_id});
  if (it != q.by_slot.end()) return it->second;
  bool foreign = false;
  // The map is ordered by tenant first, so an id alone needs a scan of the slots. If only tenant b
  // holds x1, a request for x1 by tenant a is audited; an id held by nobody is not.
  for (const auto& [slot, obj] : q.by_slot) foreign = foreign || slot.second == candidate_id;
  if (foreign) audit_refusal(q, tenant, op, actor, candidate_id);
  // The same error for a foreign id and an unknown one, so the caller cannot tell from it that the
  // id exists elsewhere.
  throw vt::KeyError(candidate_id);
}

// An enum-like scope is shown by its value and anything else by str(), which affects only the
// wording of the contradiction message.
std::string scope_text(py::handle scope) {
  if (py::hasattr(scope, "value")) return py::str(scope.attr("value")).cast<std::string>();
  return py::str(scope).cast<std::string>();
}

}  // namespace

PYBIND11_MODULE(ongoing_learning, m) {
  vt::bind::install_common(m);
  m.doc() = "The learning approval queue: proposed memory updates held until a reviewer approves or rejects them.";

  m.def("_now_iso", &lq::now_iso, "The current UTC instant in ISO-8601 with +00:00.");

  // Static so that the approve lambda can use it without a capture.
  static vt::bind::NamedException contradiction(
      m, "ContradictionError", PyExc_RuntimeError, "Raised when approving a candidate would overwrite a differing fact.");

  py::class_<Candidate> cand(m, "LearningCandidate", "A proposed memory update awaiting review.");
  cand.def(py::init([](std::string tenant, vt::bind::As<"str"> scope, std::string key, py::object value, std::string source_run,
                       std::string rationale, vt::bind::As<"Optional[str]"> candidate_id, std::string status, py::object created_ts,
                       std::optional<std::string> reviewed_by, std::string review_note) {
             Candidate c;
             c.tenant = std::move(tenant);
             c.scope = std::move(scope);
             c.key = std::move(key);
             c.value = std::move(value);
             c.source_run = std::move(source_run);
             c.rationale = std::move(rationale);
             // None is replaced here, per object. A generated default in the argument list would
             // be evaluated once, at module load, and shared by every candidate.
             c.candidate_id = candidate_id.is_none() ? lq::new_candidate_id() : candidate_id.cast<std::string>();
             c.status = std::move(status);
             c.created_ts = created_ts.is_none() ? lq::now_iso() : created_ts.cast<std::string>();
             c.reviewed_by = std::move(reviewed_by);
             c.review_note = std::move(review_note);
             return c;
           }),
           py::arg("tenant"), py::arg("scope"), py::arg("key"), py::arg("value"), py::arg("source_run"),
           py::arg("rationale") = "", py::arg("candidate_id") = py::none(), py::arg("status") = lq::kPending,
           py::arg("created_ts") = py::none(), py::arg("reviewed_by") = py::none(), py::arg("review_note") = "");
  vt::bind::def_record(cand, {.frozen = false, .dict_methods = {}}, vt::bind::field("tenant", &Candidate::tenant),
                       vt::bind::field("scope", &Candidate::scope), vt::bind::field("key", &Candidate::key),
                       vt::bind::field("value", &Candidate::value), vt::bind::field("source_run", &Candidate::source_run),
                       vt::bind::field("rationale", &Candidate::rationale),
                       vt::bind::field("candidate_id", &Candidate::candidate_id),
                       vt::bind::field("status", &Candidate::status),
                       vt::bind::field("created_ts", &Candidate::created_ts),
                       vt::bind::field("reviewed_by", &Candidate::reviewed_by),
                       vt::bind::field("review_note", &Candidate::review_note));

  py::class_<Queue> queue(m, "OngoingLearningQueue", "Learning candidates in process memory, applied on approval.");
  queue.def(py::init([](py::object memory, std::string apply_role) {
              return Queue{std::move(memory), std::move(apply_role), {}, {}};
            }),
            py::arg("memory"), py::arg("apply_role"));
  queue.def_property_readonly("_memory", [](const Queue& q) { return q.memory; });
  queue.def_property_readonly("_apply_role", [](const Queue& q) { return q.apply_role; });
  // A new dict on each access: adding or deleting keys leaves the queue alone, but the values are
  // the queued records themselves.
  queue.def_property_readonly("_candidates", [](const Queue& q) {
    py::dict out;
    for (const auto& slot : q.order) out[py::make_tuple(slot.first, slot.second)] = q.by_slot.at(slot);
    return out;
  });

  queue.def(
      "submit",
      [](Queue& q, vt::bind::As<"core.memory.ongoing_learning.LearningCandidate"> candidate) {
        const Candidate& c = candidate_of(candidate);
        Slot slot{c.tenant, c.candidate_id};
        log().debug("learning candidate queued: %s (%s/%s)", c.candidate_id, c.tenant, c.key);
        // Resubmitting a known slot replaces the record but keeps its place: after A, B and a new
        // A the order is still A, B. A second entry would make pending list the record twice.
        if (!q.by_slot.contains(slot)) q.order.push_back(slot);
        q.by_slot[slot] = candidate;
        return slot.second;
      },
      py::arg("candidate"),
      "Queues the candidate under its tenant (replacing that tenant's one with the same id); memory is not touched.");
  queue.def(
      "get", [](const Queue& q, const std::string& candidate_id, const std::string& tenant) {
        // get has no reviewer argument, so a refusal is recorded with the tenant as actor, for
        // example org:acme for tenant acme.
        return find(q, candidate_id, tenant, "get", "org:" + tenant);
      },
      py::arg("candidate_id"), py::kw_only(), py::arg("tenant"), "The tenant's queued candidate; KeyError otherwise.");
  queue.def(
      "pending",
      [](const Queue& q, const std::string& tenant) {
        py::list out;
        for (const auto& slot : q.order) {
          if (slot.first != tenant) continue;
          const py::object& obj = q.by_slot.at(slot);
          // Status is read from the live record, so a review, or an edit by another holder, takes
          // effect at the next call.
          if (candidate_of(obj).status == lq::kPending) out.append(obj);
        }
        return out;
      },
      py::arg("tenant"), "The tenant's candidates still pending, in queue order.");
  queue.def(
      "approve",
      [](Queue& q, const std::string& candidate_id, const std::string& approver, bool override_existing,
         const std::string& tenant) {
        py::object obj = find(q, candidate_id, tenant, "approve", approver);
        py::object scope, value;
        std::string key;
        const std::string owner = tenant;  // the tenant it was submitted under, whatever the record says now
        {
          // Copies taken before any call into the memory service: that Python code could change
          // the record, and the value compared below must be the value written.
          const Candidate& c = candidate_of(obj);
          scope = c.scope;
          value = c.value;
          key = c.key;
        }
        py::object memory = q.memory;
        const std::string role = q.apply_role;
        py::object existing = memory.attr("read")(role, scope, key, py::arg("tenant") = owner);
        // None counts as no stored value. A stored 5 against a proposed 5 goes on to the write; 5
        // against 7 raises unless override is set, leaving memory and the candidate's status
        // unchanged.
        if (!existing.is_none() && existing.not_equal(value) && !override_existing) {
          std::string message = lq::contradiction_message(candidate_id, scope_text(scope), key);
          PyErr_SetString(contradiction.type().ptr(), message.c_str());
          throw py::error_already_set();
        }
        // Written before the record is marked: if the service refuses, the exception leaves the
        // status as it was and approve can be called again.
        memory.attr("write")(role, scope, key, value, py::arg("tenant") = owner);
        Candidate& c = candidate_of(obj);
        c.status = lq::kApproved;
        c.reviewed_by = approver;
        log().info("learning candidate approved: %s by %s", candidate_id, approver);
      },
      py::arg("candidate_id"), py::arg("approver"), py::arg("override") = false, py::kw_only(), py::arg("tenant"),
      "Writes the candidate's value to memory and marks it approved.");
  queue.def(
      "reject",
      [](Queue& q, const std::string& candidate_id, const std::string& approver, const std::string& reason,
         const std::string& tenant) {
        // The temporary returned by find ends with this statement; the reference stays valid
        // because by_slot still holds the record.
        Candidate& c = candidate_of(find(q, candidate_id, tenant, "reject", approver));
        c.status = lq::kRejected;
        c.reviewed_by = approver;
        c.review_note = reason;
        log().info("learning candidate rejected: %s by %s", candidate_id, approver);
      },
      py::arg("candidate_id"), py::arg("approver"), py::arg("reason") = "", py::kw_only(), py::arg("tenant"),
      "Marks the candidate rejected; memory is not touched.");
}
