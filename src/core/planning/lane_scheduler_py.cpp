// core.planning.lane_scheduler: the workstream scheduler's records and
// functions. The computation (core/planning/lane_scheduler.hpp) runs with
// the GIL released; this file copies the tasks in and builds the records out.
#include <pybind11/pybind11.h>

#include <optional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/planning/lane_scheduler.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace pl = vt::planning;

namespace {

// Fields hold the caller's own objects; their names give the kinds.
using Str = vt::bind::As<"str">;
using Float = vt::bind::As<"float">;
using Bool = vt::bind::As<"bool">;
using Ids = vt::bind::As<"list[str]">;
using IdSeq = vt::bind::As<"Sequence[str]">;
using Tasks = vt::bind::As<"Iterable[core.planning.lane_scheduler.PlanTask]">;

struct PlanTask {
  Str task_id;
  Float duration_days;
  vt::bind::As<"Optional[str]"> resource_pool;
  Float demand;
  IdSeq predecessors, external_waits;
};

struct ScheduledTask {
  Str task_id;
  Float earliest_start, earliest_finish, latest_start, latest_finish, total_slack, free_slack;
  Bool on_critical_path, is_ready, waiting_on_external;
};

struct ScheduleResult {
  vt::bind::As<"dict[str, core.planning.lane_scheduler.ScheduledTask]"> tasks;
  Float project_finish;
  Ids critical_path;
};

struct CapacityViolation {
  Str resource_pool;
  Float demand, capacity;
};

struct ScenarioResult {
  Float baseline_finish, scenario_finish, delta_days;
  Bool critical_path_changed;
  Ids baseline_critical, scenario_critical;
};

// The PlanTask behind a Python object of exactly that class (no pybind11
// cast on the hot path), else null.
PyTypeObject* g_plan_task_type = nullptr;
// The type test is exact, so an instance of a subclass gets null and is read through its
// attributes, where overridden properties take effect. The cast relies on pybind11's own instance
// layout. The pointer borrows from the Python object and is valid only while that object is alive.
const PlanTask* plan_task_of(PyObject* o) {
  if (Py_TYPE(o) != g_plan_task_type) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(o);
  return static_cast<const PlanTask*>(inst->get_value_and_holder().value_ptr());
}

// Exact floats take the short way; anything else goes through PyFloat_AsDouble, which also accepts
// an int or an object with __float__ or __index__. The GIL must be held.
double float_of(py::handle v, const char* what) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  const double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both the failure signal and a legal value: an int -1 converts to -1.0 with no error
  // pending and must pass, so the error state decides.
  if (d == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is replaced by one that names the field. Others keep their own type, such
    // as the OverflowError for an int like 10**400 that no double can hold.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw py::type_error(std::string(what) + " must be a real number, not " + Py_TYPE(v.ptr())->tp_name);
    }
    throw py::error_already_set();
  }
  return d;
}

// Any str as UTF-8 (lone surrogates in their three-byte form), through the
// str's cached UTF-8 when it has one.
std::string text_of(py::handle v, const char* what) {
  if (PyUnicode_Check(v.ptr())) {
    Py_ssize_t n = 0;
    // The buffer belongs to the str, so the bytes are copied, and with their explicit length,
    // since a str may hold a NUL character that would end a C string early.
    if (const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &n)) return std::string(data, static_cast<std::size_t>(n));
    // Strict UTF-8 encoding fails on a lone surrogate and leaves a Python error pending; it must
    // be cleared before text_in takes over, or it could surface later in an unrelated call.
    PyErr_Clear();
  }
  return vt::bind::text_in(v, what);
}

std::vector<std::string> texts_of(py::handle seq, const char* what) {
  std::vector<std::string> out;
  if (seq.is_none()) return out;
  // Only exact tuples and lists are read through their item array; a subclass may define its own
  // iteration, so it takes the general loop below, like sets and generators.
  if (PyTuple_CheckExact(seq.ptr()) || PyList_CheckExact(seq.ptr())) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(text_of(items[i], what));
    return out;
  }
  for (py::handle item : seq) out.push_back(text_of(item, what));
  return out;
}

// The tasks, copied into C++ values, and their id objects for the results.
struct TaskInput {
  // Parallel to ids: entry i of both comes from input task i, which lets positions returned by the
  // scheduler be turned back into the caller's id objects.
  std::vector<pl::PlanTaskData> data;
  std::vector<py::object> ids;
};

// Does the reading of Python task objects up front, so that the computation can run without the
// GIL. The iterable is walked once, which lets a generator serve as input. The first field that
// cannot be converted throws, and nothing is returned.
TaskInput read_tasks(py::handle tasks) {
  TaskInput in;
  if (PyList_Check(tasks.ptr()) || PyTuple_Check(tasks.ptr())) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(tasks.ptr());
    in.data.reserve(static_cast<std::size_t>(n));
    in.ids.reserve(static_cast<std::size_t>(n));
  }
  for (py::handle t : tasks) {
    pl::PlanTaskData d;
    py::object id, dur, pool, demand, preds, waits;
    // A plain PlanTask is read straight from its C++ struct; another object needs just the six
    // attributes. The references taken in either branch keep the field objects alive while they
    // are converted.
    if (const PlanTask* found = plan_task_of(t.ptr())) {
      const auto& p = *found;
      id = p.task_id;
      dur = p.duration_days;
      pool = p.resource_pool;
      demand = p.demand;
      preds = p.predecessors;
      waits = p.external_waits;
    } else {
      id = t.attr("task_id");
      dur = t.attr("duration_days");
      pool = t.attr("resource_pool");
      demand = t.attr("demand");
      preds = t.attr("predecessors");
      waits = t.attr("external_waits");
    }
    d.task_id = text_of(id, "task_id");
    d.duration_days = float_of(dur, "duration_days");
    if (!pool.is_none()) d.resource_pool = text_of(pool, "resource_pool");
    d.demand = float_of(demand, "demand");
    d.predecessors = texts_of(preds, "predecessor id");
    d.external_waits = texts_of(waits, "milestone id");
    in.data.push_back(std::move(d));
    in.ids.push_back(std::move(id));
  }
  return in;
}

// round(x, 6) of a held value: exact for floats, Python's own for the rest.
py::object round6(py::handle v) {
  // Float subclasses are included here. An int goes to the builtin instead and stays an int: 3
  // gives 3, while 1.23456789 gives 1.234568.
  if (PyFloat_Check(v.ptr())) return py::float_(vt::py::round_half_even(PyFloat_AS_DOUBLE(v.ptr()), 6));
  return py::module_::import("builtins").attr("round")(v, 6);
}

// Gives the caller a list of its own, so editing an as_dict result leaves the record's list alone.
// Takes any iterable; PySequence_List returns a new reference, hence the steal.
py::list list_copy(py::handle v) {
  PyObject* out = PySequence_List(v.ptr());
  if (!out) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(out);
}

// Maps positions back to id objects, so in must be the same input that s was computed from.
// Entries are inserted in the order of s.tasks, which fixes the iteration order of the dict.
py::object make_schedule(const TaskInput& in, const pl::ScheduleData& s) {
  py::dict tasks;
  for (const auto& t : s.tasks) {
    const py::object& id = in.ids[t.task];
    tasks[id] = py::cast(ScheduledTask{id, py::float_(t.earliest_start), py::float_(t.earliest_finish),
                                       py::float_(t.latest_start), py::float_(t.latest_finish),
                                       py::float_(t.total_slack), py::float_(t.free_slack),
                                       py::bool_(t.on_critical_path), py::bool_(t.is_ready),
                                       py::bool_(t.waiting_on_external)});
  }
  py::list critical;
  for (std::size_t pos : s.critical_path) critical.append(in.ids[pos]);
  return py::cast(ScheduleResult{tasks, py::float_(s.project_finish), critical});
}

std::vector<std::string> resolved_of(py::handle v) {
  if (v.is_none()) return {};
  return texts_of(v, "milestone id");
}

// (key, float) pairs of a mapping, in its order.
std::vector<std::pair<std::string, double>> float_map(py::handle v, const char* what) {
  std::vector<std::pair<std::string, double>> out;
  if (v.is_none()) return out;
  for (py::handle kv : v.attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    out.emplace_back(vt::bind::text_in(pair[0], what), float_of(pair[1], what));
  }
  return out;
}

// f runs without the GIL, so it may use only C++ values and must not touch py objects, not even to
// copy one, as that changes a reference count. Callers read their inputs before this and build
// Python results after it.
template <class F>
auto compute(F&& f) {
  return vt::bind::without_gil(std::forward<F>(f));
}

}  // namespace

PYBIND11_MODULE(lane_scheduler, m) {
  vt::bind::install_common(m);
  m.doc() = "Deterministic critical-path scheduling of workstream tasks: stable order, slack, external waits, "
            "capacity checks and delay scenarios.";

  // A static is needed because the translator lambda captures nothing yet uses cycle_error. The
  // object is allocated and not deleted, so its destructor does not run during process exit, when
  // the interpreter may be gone.
  static const auto& cycle_error = *new vt::bind::NamedException(
      m, "PlanCycleError", PyExc_RuntimeError, "Internal dependencies that cannot be ordered.");
  // The message may carry an id with a lone surrogate: decoded as the id was.
  cycle_error.translate<pl::PlanCycleError>([](const pl::PlanCycleError& e) {
    return py::reinterpret_borrow<py::object>(cycle_error.type())(vt::bind::text_out(e.what()));
  });

  py::class_<PlanTask> task(m, "PlanTask", "A schedulable workstream or work item (immutable).");
  g_plan_task_type = reinterpret_cast<PyTypeObject*>(task.ptr());
  // The defaults are evaluated once and shared by the records that use them. The sequence defaults
  // are tuples, which cannot be changed in place, so one record cannot alter another's.
  task.def(py::init([](Str task_id, Float duration_days, vt::bind::As<"Optional[str]"> resource_pool, Float demand,
                       IdSeq predecessors, IdSeq external_waits) {
             return PlanTask{task_id, duration_days, resource_pool, demand, predecessors, external_waits};
           }),
           py::arg("task_id"), py::arg("duration_days") = 1.0, py::arg("resource_pool") = py::none(),
           py::arg("demand") = 0.0, py::arg("predecessors") = py::tuple(), py::arg("external_waits") = py::tuple());
  vt::bind::def_record(task, {.frozen = true}, vt::bind::field("task_id", &PlanTask::task_id),
                       vt::bind::field("duration_days", &PlanTask::duration_days),
                       vt::bind::field("resource_pool", &PlanTask::resource_pool),
                       vt::bind::field("demand", &PlanTask::demand),
                       vt::bind::field("predecessors", &PlanTask::predecessors),
                       vt::bind::field("external_waits", &PlanTask::external_waits));

  py::class_<ScheduledTask> st(m, "ScheduledTask", "One task of a computed schedule.");
  // The letters follow the field order of ScheduledTask and the names given to py::arg. The six
  // floats share one type, so swapping two in one of these places still compiles and silently
  // exchanges their values.
  st.def(py::init([](Str a, Float b, Float c, Float d, Float e, Float f, Float g, Bool h, Bool i, Bool j) {
           return ScheduledTask{a, b, c, d, e, f, g, h, i, j};
         }),
         py::arg("task_id"), py::arg("earliest_start"), py::arg("earliest_finish"), py::arg("latest_start"),
         py::arg("latest_finish"), py::arg("total_slack"), py::arg("free_slack"), py::arg("on_critical_path"),
         py::arg("is_ready"), py::arg("waiting_on_external"));
  vt::bind::def_record(st, {.frozen = false, .dict_methods = {}}, vt::bind::field("task_id", &ScheduledTask::task_id),
                       vt::bind::field("earliest_start", &ScheduledTask::earliest_start),
                       vt::bind::field("earliest_finish", &ScheduledTask::earliest_finish),
                       vt::bind::field("latest_start", &ScheduledTask::latest_start),
                       vt::bind::field("latest_finish", &ScheduledTask::latest_finish),
                       vt::bind::field("total_slack", &ScheduledTask::total_slack),
                       vt::bind::field("free_slack", &ScheduledTask::free_slack),
                       vt::bind::field("on_critical_path", &ScheduledTask::on_critical_path),
                       vt::bind::field("is_ready", &ScheduledTask::is_ready),
                       vt::bind::field("waiting_on_external", &ScheduledTask::waiting_on_external));
  st.def(
      "as_dict",
      [](const ScheduledTask& t) {
        py::dict out;
        out["task_id"] = t.task_id;
        out["earliest_start"] = t.earliest_start;
        out["earliest_finish"] = t.earliest_finish;
        out["latest_start"] = t.latest_start;
        out["latest_finish"] = t.latest_finish;
        // Slacks can carry the residue of double subtraction, and rounding hides it: 0.3 - 0.1 is
        // 0.19999999999999998 and comes out as 0.2. The starts and finishes above pass through
        // unrounded, so slacks recomputed from them can differ in the last digits.
        out["total_slack"] = round6(t.total_slack);
        out["free_slack"] = round6(t.free_slack);
        out["on_critical_path"] = t.on_critical_path;
        out["is_ready"] = t.is_ready;
        out["waiting_on_external"] = t.waiting_on_external;
        return out;
      },
      "The JSON-ready map; the two slacks rounded to 6 decimal places.");

  py::class_<ScheduleResult> sr(m, "ScheduleResult", "A whole computed schedule.");
  sr.def(py::init([](vt::bind::As<"dict[str, core.planning.lane_scheduler.ScheduledTask]"> tasks, Float finish, Ids critical) {
           return ScheduleResult{tasks, finish, critical};
         }),
         py::arg("tasks"), py::arg("project_finish"), py::arg("critical_path"));
  vt::bind::def_record(sr, {.frozen = false, .dict_methods = {}}, vt::bind::field("tasks", &ScheduleResult::tasks),
                       vt::bind::field("project_finish", &ScheduleResult::project_finish),
                       vt::bind::field("critical_path", &ScheduleResult::critical_path));
  sr.def(
      "as_dict",
      [](const ScheduleResult& r) {
        py::dict out;
        out["project_finish"] = r.project_finish;
        out["critical_path"] = list_copy(r.critical_path);
        py::dict tasks;
        for (py::handle kv : r.tasks.attr("items")()) {
          auto pair = py::reinterpret_borrow<py::tuple>(kv);
          tasks[pair[0]] = pair[1].attr("as_dict")();
        }
        out["tasks"] = tasks;
        return out;
      },
      "The JSON-ready map: project_finish, critical_path, then tasks in the record's order.");

  py::class_<CapacityViolation> cv(m, "CapacityViolation", "A resource pool whose load exceeds a limit.");
  cv.def(py::init([](Str pool, Float demand, Float capacity) {
           return CapacityViolation{pool, demand, capacity};
         }),
         py::arg("resource_pool"), py::arg("demand"), py::arg("capacity"));
  vt::bind::def_record(cv, {.frozen = false}, vt::bind::field("resource_pool", &CapacityViolation::resource_pool),
                       vt::bind::field("demand", &CapacityViolation::demand),
                       vt::bind::field("capacity", &CapacityViolation::capacity));

  py::class_<ScenarioResult> sc(m, "ScenarioResult", "A delay scenario compared with its baseline.");
  sc.def(py::init([](Float a, Float b, Float c, Bool d, Ids e, Ids f) {
           return ScenarioResult{a, b, c, d, e, f};
         }),
         py::arg("baseline_finish"), py::arg("scenario_finish"), py::arg("delta_days"),
         py::arg("critical_path_changed"), py::arg("baseline_critical"), py::arg("scenario_critical"));
  vt::bind::def_record(sc, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("baseline_finish", &ScenarioResult::baseline_finish),
                       vt::bind::field("scenario_finish", &ScenarioResult::scenario_finish),
                       vt::bind::field("delta_days", &ScenarioResult::delta_days),
                       vt::bind::field("critical_path_changed", &ScenarioResult::critical_path_changed),
                       vt::bind::field("baseline_critical", &ScenarioResult::baseline_critical),
                       vt::bind::field("scenario_critical", &ScenarioResult::scenario_critical));
  sc.def(
      "as_dict",
      [](const ScenarioResult& r) {
        py::dict out;
        out["baseline_finish"] = r.baseline_finish;
        out["scenario_finish"] = r.scenario_finish;
        out["delta_days"] = round6(r.delta_days);
        out["critical_path_changed"] = r.critical_path_changed;
        out["baseline_critical"] = list_copy(r.baseline_critical);
        out["scenario_critical"] = list_copy(r.scenario_critical);
        return out;
      },
      "The JSON-ready map; delta_days rounded to 6 decimal places.");

  m.def(
      "_topological_order",
      [](py::object tasks) {
        TaskInput in = read_tasks(tasks);
        // The constructor rejects unknown predecessors and order() rejects cycles; both run
        // without the GIL and leave through PlanCycleError, which the translator above turns into
        // the Python exception.
        auto order = compute([&] {
          pl::TaskGraph graph(in.data);
          return graph.order();
        });
        py::list out;
        // order holds input positions: for ids c, a, b and positions 1, 0, 2 the result is a, c,
        // b, made of the caller's own objects.
        for (std::size_t pos : order) out.append(in.ids[pos]);
        return out;
      },
      py::arg("tasks"), "Task ids in stable dependency order: of the ready tasks, the earliest in the input first.");

  m.def(
      "schedule",
      [](Tasks tasks, vt::bind::As<"Optional[Iterable[str]]"> resolved)
          -> vt::bind::As<"core.planning.lane_scheduler.ScheduleResult"> {
        TaskInput in = read_tasks(tasks);
        std::vector<std::string> done = resolved_of(resolved);
        pl::ScheduleData s = compute([&] { return pl::schedule(in.data, done); });
        return make_schedule(in, s);
      },
      py::arg("tasks"), py::kw_only(), py::arg("resolved_external_milestones") = py::none(),
      "The critical-path forecast of the tasks. Raises PlanCycleError for an unknown predecessor or a cycle.");

  m.def(
      "check_capacity",
      [](Tasks tasks, vt::bind::As<"dict[str, float]"> pool_capacity, vt::bind::As<"Optional[int]"> wip_limit) {
        // Only the pool and the demand are read; loads are summed in task
        // order as they are read, each pool found by its str object first.
        std::vector<pl::PoolLoad> loads;
        // Two lookups in a row: the address finds a pool already met without encoding its text
        // again, and the name joins distinct str objects with equal text. Two separate "gpu"
        // strings with demands 2 and 3 both lead to the same index, whose load becomes 5.0 with a
        // count of 2.
        std::unordered_map<PyObject*, std::size_t> by_object;
        std::unordered_map<std::string, std::size_t> by_name;
        // A pool read from an attribute may be a temporary. Were it freed, a later str could be
        // given the same address and its demand would be added to the wrong pool.
        std::vector<py::object> keep;  // the pool objects whose address is a key
        for (py::handle t : tasks) {
          py::object pool, demand;
          if (const PlanTask* p = plan_task_of(t.ptr())) {
            pool = p->resource_pool;
            demand = p->demand;
          } else {
            pool = t.attr("resource_pool");
            demand = t.attr("demand");
          }
          // Such a task adds to no load and no count, so wip_limit does not see it, and its demand
          // is neither converted nor checked.
          if (pool.is_none()) continue;
          auto it = by_object.find(pool.ptr());
          if (it == by_object.end()) {
            // loads.size() is the index the new entry will get; if the name is already known,
            // emplace leaves the map as it is and named->second is the earlier index.
            auto [named, fresh] = by_name.emplace(text_of(pool, "resource_pool"), loads.size());
            if (fresh) loads.push_back({named->first, 0.0, 0});
            it = by_object.emplace(pool.ptr(), named->second).first;
            keep.push_back(pool);
          }
          // Taken only after the push_back above, which may move the vector's storage and leave an
          // older reference dangling.
          pl::PoolLoad& l = loads[it->second];
          // The order of addition shows in the last digit: 0.1, 0.2, 0.3 sum to
          // 0.6000000000000001, and 0.3, 0.2, 0.1 to 0.6.
          l.demand = l.demand + float_of(demand, "demand");
          l.count += 1;
        }
        auto capacity = float_map(pool_capacity, "pool capacity");
        std::optional<double> wip;
        if (!wip_limit.is_none()) wip = float_of(wip_limit, "wip_limit");
        auto found = pl::capacity_violations(std::move(loads), capacity, wip);
        py::list out;
        for (const auto& v : found) {
          py::object demand = py::float_(v.demand), cap = py::float_(v.capacity);
          out.append(py::cast(CapacityViolation{py::str(vt::bind::text_out(v.resource_pool)), demand, cap}));
        }
        return out;
      },
      py::arg("tasks"), py::arg("pool_capacity"), py::kw_only(), py::arg("wip_limit") = py::none(),
      "Pools whose summed demand exceeds their capacity, else whose task count exceeds wip_limit; by pool name.");

  m.def(
      "impact_scenario",
      [](Tasks tasks, vt::bind::As<"Optional[dict[str, float]]"> delays,
         vt::bind::As<"Optional[Iterable[str]]"> resolved) -> vt::bind::As<"core.planning.lane_scheduler.ScenarioResult"> {
        TaskInput in = read_tasks(tasks);
        auto delay = float_map(delays, "delay");
        std::vector<std::string> done = resolved_of(resolved);
        pl::ScenarioData s = compute([&] { return pl::impact_scenario(in.data, delay, done); });
        // The scenario returns ids as text rather than positions, so new str objects are made
        // here, unlike in make_schedule, which hands back the caller's own.
        auto ids = [](const std::vector<std::string>& v) {
          py::list out;
          for (const auto& id : v) out.append(vt::bind::text_out(id));
          return out;
        };
        return py::cast(ScenarioResult{py::float_(s.baseline_finish), py::float_(s.scenario_finish),
                                       py::float_(s.delta_days), py::bool_(s.critical_path_changed),
                                       ids(s.baseline_critical), ids(s.scenario_critical)});
      },
      py::arg("tasks"), py::kw_only(), py::arg("delays") = py::none(),
      py::arg("resolved_external_milestones") = py::none(),
      "Schedules the tasks as given and with the delays added, and compares finishes and critical paths.");
}
