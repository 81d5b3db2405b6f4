"""The workstream scheduler against a plain-Python oracle of the same
algorithm (sorting the ready list by input position, the passes in the same
order), so every day value and every rounding is compared bit for bit."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

from core.planning.lane_scheduler import (
    CapacityViolation,
    PlanCycleError,
    PlanTask,
    ScenarioResult,
    ScheduledTask,
    ScheduleResult,
    _topological_order,
    check_capacity,
    impact_scenario,
    schedule,
)


# ---- the oracle -------------------------------------------------------------

class OracleCycle(RuntimeError):
    pass


def oracle_order(tasks):
    ids = [t.task_id for t in tasks]
    by_id = {t.task_id: t for t in tasks}
    indeg = {tid: 0 for tid in ids}
    succ = {tid: [] for tid in ids}
    for t in tasks:
        for p in t.predecessors:
            if p not in by_id:
                raise OracleCycle(f"task {t.task_id} references unknown predecessor {p}")
            indeg[t.task_id] += 1
            succ[p].append(t.task_id)
    pos = {}
    for i, tid in enumerate(ids):
        pos.setdefault(tid, i)
    ready = [tid for tid in ids if indeg[tid] == 0]
    order = []
    while ready:
        ready.sort(key=lambda x: pos[x])
        n = ready.pop(0)
        order.append(n)
        for s in succ[n]:
            indeg[s] -= 1
            if indeg[s] == 0:
                ready.append(s)
    if len(order) != len(ids):
        raise OracleCycle("internal dependencies contain a cycle")
    return order


def oracle_schedule(tasks, resolved=None):
    resolved = set(resolved or ())
    order = oracle_order(tasks)
    by_id = {t.task_id: t for t in tasks}
    es, ef = {}, {}
    for tid in order:
        t = by_id[tid]
        es[tid] = max((ef[p] for p in t.predecessors), default=0.0)
        ef[tid] = es[tid] + t.duration_days
    finish = max(ef.values(), default=0.0)
    succ = {tid: [] for tid in by_id}
    for t in tasks:
        for p in t.predecessors:
            succ[p].append(t.task_id)
    lf, ls = {}, {}
    for tid in reversed(order):
        lf[tid] = min((ls[s] for s in succ[tid]), default=finish)
        ls[tid] = lf[tid] - by_id[tid].duration_days
    out = {}
    for tid in order:
        t = by_id[tid]
        total = ls[tid] - es[tid]
        free = min((es[s] for s in succ[tid]), default=finish) - ef[tid]
        waiting = any(m not in resolved for m in t.external_waits)
        out[tid] = {"task_id": tid, "earliest_start": es[tid], "earliest_finish": ef[tid],
                    "latest_start": ls[tid], "latest_finish": lf[tid], "total_slack": round(total, 6),
                    "free_slack": round(free, 6), "on_critical_path": abs(total) < 1e-9,
                    "is_ready": es[tid] == 0.0 and not waiting, "waiting_on_external": waiting}
    critical = [tid for tid in order if out[tid]["on_critical_path"]]
    return {"project_finish": finish, "critical_path": critical, "tasks": out}


def exact(value):
    """JSON text keeps float repr, key order and the sign of zero."""
    return json.dumps(value)


def random_tasks(rng, n, edge_p=0.15, with_cycle=False):
    tasks = []
    for i in range(n):
        preds = [f"t{j}" for j in range(i) if rng.random() < edge_p]
        if with_cycle and i == 0:
            preds.append(f"t{n - 1}")
        dur = rng.choice([0.0, 0.1, 0.2, 0.3, 1.0, 2.5, 1 / 3, rng.random() * 10])
        waits = ["m1"] if rng.random() < 0.2 else []
        tasks.append(PlanTask(f"t{i}", dur, predecessors=tuple(preds), external_waits=tuple(waits)))
    rng.shuffle(tasks)
    return tasks


# ---- order ------------------------------------------------------------------

@pytest.mark.parametrize("tasks,expected", [
    ([], []),
    ([PlanTask("C"), PlanTask("A"), PlanTask("B", predecessors=("A",))], ["C", "A", "B"]),
    ([PlanTask("A"), PlanTask("B", predecessors=("A",)), PlanTask("C")], ["A", "B", "C"]),
    ([PlanTask("A"), PlanTask("B", predecessors=("A",)), PlanTask("C", predecessors=("A",)),
      PlanTask("D", predecessors=("B", "C"))], ["A", "B", "C", "D"]),
    ([PlanTask("A"), PlanTask("B", predecessors=("A", "A")), PlanTask("C")], ["A", "B", "C"]),
])
def test_stable_order_prefers_the_earliest_input_position(tasks, expected):
    assert _topological_order(tasks) == expected
    assert _topological_order(tasks=tasks) == oracle_order(tasks)


@pytest.mark.parametrize("tasks,message", [
    ([PlanTask("a", predecessors=("a",))], "internal dependencies contain a cycle"),
    ([PlanTask("x"), PlanTask("a", predecessors=("b",)), PlanTask("b", predecessors=("a",)), PlanTask("y")],
     "internal dependencies contain a cycle"),
    ([PlanTask("a", external_waits=("x",)), PlanTask("b", predecessors=("x",))],
     "task b references unknown predecessor x"),
    # The unknown predecessor is reported even though a cycle exists too.
    ([PlanTask("a", predecessors=("b",)), PlanTask("b", predecessors=("a", "zz", "yy"))],
     "task b references unknown predecessor zz"),
])
def test_cycles_and_unknown_predecessors_raise(tasks, message):
    for fn in (_topological_order, schedule, impact_scenario):
        with pytest.raises(PlanCycleError) as info:
            fn(tasks)
        assert str(info.value) == message
        assert isinstance(info.value, RuntimeError)


def test_a_long_chain_and_a_long_cycle_use_no_recursion():
    n = 100_000
    chain = [PlanTask(f"t{i}", 1.0, predecessors=((f"t{i - 1}",) if i else ())) for i in range(n)]
    result = schedule(chain)
    assert result.project_finish == float(n)
    assert len(result.critical_path) == n and result.critical_path[-1] == f"t{n - 1}"
    cycle = [PlanTask(f"t{i}", predecessors=(f"t{(i - 1) % n}",)) for i in range(n)]
    with pytest.raises(PlanCycleError, match="cycle"):
        schedule(cycle)


# ---- records ----------------------------------------------------------------

def test_plan_task_defaults_and_immutability():
    t = PlanTask("only")
    assert (t.duration_days, t.resource_pool, t.demand, tuple(t.predecessors), tuple(t.external_waits)) == \
        (1.0, None, 0.0, (), ())
    with pytest.raises(AttributeError):
        t.duration_days = 3.0
    assert t == PlanTask("only") and hash(t) == hash(PlanTask("only"))


@pytest.mark.parametrize("value,rounded", [
    (2.0000004, 2.0), (2.0000006, 2.000001), (0.1234565, 0.123456), (1.2345675, 1.234568),
    (-1e-12, -0.0), (1.23456789, 1.234568),
])
def test_only_slacks_and_deltas_are_rounded(value, rounded):
    assert rounded == round(value, 6)  # the oracle agrees with the table
    t = ScheduledTask("x", value, value, value, value, value, value, False, False, False).as_dict()
    assert exact([t["total_slack"], t["free_slack"]]) == exact([rounded, rounded])
    assert t["earliest_start"] == value and t["latest_finish"] == value
    s = ScenarioResult(value, value, value, False, [], []).as_dict()
    assert exact(s["delta_days"]) == exact(rounded) and s["baseline_finish"] == value


def test_map_forms_are_copies_in_declared_order():
    result = schedule([PlanTask("b"), PlanTask("a", predecessors=("b",))])
    d = result.as_dict()
    assert list(d) == ["project_finish", "critical_path", "tasks"]
    assert list(d["tasks"]) == ["b", "a"]
    d["critical_path"].append("zz")
    assert result.critical_path == ["b", "a"]
    s = ScenarioResult(1.0, 2.0, 1.0, True, ["a"], ["b"])
    m = s.as_dict()
    m["baseline_critical"].append("q")
    assert s.baseline_critical == ["a"]
    assert list(CapacityViolation("p", 1.5, 1.0).as_dict()) == ["resource_pool", "demand", "capacity"]
    assert schedule([]).as_dict() == {"project_finish": 0.0, "critical_path": [], "tasks": {}}


# ---- schedule ---------------------------------------------------------------

SCHEDULE_CASES = {
    "one": [PlanTask("only")],
    "abc": [PlanTask("A", 2), PlanTask("B", 3, predecessors=("A",)), PlanTask("C", 1)],
    "diamond": [PlanTask("A", 1), PlanTask("B", 2, predecessors=("A",)), PlanTask("C", 4, predecessors=("A",)),
                PlanTask("D", 1, predecessors=("B", "C"))],
    "tenths": [PlanTask("A", 0.1), PlanTask("B", 0.2, predecessors=("A",)), PlanTask("C", 0.3)],
    "waits": [PlanTask("X", 2, external_waits=("m",)), PlanTask("Y", 1, predecessors=("X",))],
    "zero": [PlanTask("M", 0, external_waits=("open",)), PlanTask("N", 3, predecessors=("M",))],
}


@pytest.mark.parametrize("name", SCHEDULE_CASES)
@pytest.mark.parametrize("resolved", [None, ["m"]])
def test_golden_schedules_match_the_oracle(name, resolved):
    tasks = SCHEDULE_CASES[name]
    got = schedule(tasks, resolved_external_milestones=resolved).as_dict()
    assert exact(got) == exact(oracle_schedule(tasks, resolved))


def test_the_documented_values():
    abc = schedule(SCHEDULE_CASES["abc"])
    a, b, c = (abc.tasks[k] for k in "ABC")
    assert (c.earliest_start, c.latest_start, c.total_slack, c.free_slack, c.is_ready, c.on_critical_path) == \
        (0.0, 4.0, 4.0, 4.0, True, False)
    assert not b.is_ready and abc.critical_path == ["A", "B"] and abc.project_finish == 5.0
    tenths = schedule(SCHEDULE_CASES["tenths"])
    assert tenths.project_finish == 0.1 + 0.2
    assert 0 < tenths.tasks["C"].total_slack < 1e-9 and tenths.critical_path == ["A", "B", "C"]
    waits = schedule(SCHEDULE_CASES["waits"])
    assert waits.tasks["X"].waiting_on_external and not waits.tasks["X"].is_ready
    assert not waits.tasks["Y"].waiting_on_external
    released = schedule(SCHEDULE_CASES["waits"], resolved_external_milestones=["m"])
    assert released.tasks["X"].is_ready
    assert [released.tasks[k].earliest_start for k in "XY"] == [waits.tasks[k].earliest_start for k in "XY"]
    zero = schedule(SCHEDULE_CASES["zero"])
    assert zero.tasks["N"].is_ready and not zero.tasks["M"].is_ready


@pytest.mark.parametrize("seed", range(12))
def test_random_graphs_match_the_oracle(seed):
    rng = random.Random(seed)
    tasks = random_tasks(rng, rng.randint(1, 60))
    resolved = ["m1"] if seed % 2 else None
    assert _topological_order(tasks) == oracle_order(tasks)
    assert exact(schedule(tasks, resolved_external_milestones=resolved).as_dict()) == \
        exact(oracle_schedule(tasks, resolved))


def test_any_iterable_of_resolved_ids_and_duck_typed_tasks():
    class Task:
        def __init__(self, task_id, predecessors=()):
            self.task_id, self.duration_days, self.resource_pool = task_id, 2, None
            self.demand, self.predecessors, self.external_waits = 0.0, predecessors, ("m",)
    result = schedule([Task("a"), Task("b", ["a"])], resolved_external_milestones=iter({"m"}))
    assert result.tasks["b"].earliest_start == 2.0 and result.tasks["a"].is_ready


# ---- capacity and scenarios -------------------------------------------------

def test_capacity_rules():
    pool = lambda tid, p, d=0.0: PlanTask(tid, resource_pool=p, demand=d)  # noqa: E731
    assert check_capacity([], {}) == []
    three = [pool("a", "p", 1.0), pool("b", "p", 1.0), pool("c", "p", 0.5)]
    assert check_capacity(three, {"p": 2.0}, wip_limit=2) == [CapacityViolation("p", 2.5, 2.0)]
    assert check_capacity([pool("a", "p", 2.0)], {"p": 2.0}) == []
    assert check_capacity([pool("a", "ghost", 0.5)], {}) == [CapacityViolation("ghost", 0.5, 0.0)]
    assert check_capacity([pool("a", "ghost"), pool("b", "ghost")], {}, wip_limit=1) == \
        [CapacityViolation("ghost", 2.0, 1.0)]
    assert check_capacity([pool("a", "q")], {"q": 1.0}, wip_limit=0) == [CapacityViolation("q", 1.0, 0.0)]
    assert check_capacity([PlanTask("x", demand=99.0)], {}) == []
    order = check_capacity([pool("a", "alpha", 1), pool("b", "Zeta", 1), pool("c", "", 1)], {})
    assert [v.resource_pool for v in order] == ["", "Zeta", "alpha"]


def test_impact_scenarios():
    none = impact_scenario([])
    assert (none.baseline_finish, none.scenario_finish, none.delta_days, none.critical_path_changed) == \
        (0.0, 0.0, 0.0, False)
    ab = [PlanTask("A", 5.0), PlanTask("B", 2.0)]
    r = impact_scenario(ab, delays={"B": 3.0, "nobody": 9.0})
    assert (r.delta_days, r.critical_path_changed, r.scenario_critical) == (0.0, True, ["A", "B"])
    chain = [PlanTask("A", 2.0), PlanTask("B", 3.0, predecessors=("A",))]
    r = impact_scenario(chain, delays={"A": 4.0})
    assert (r.baseline_finish, r.scenario_finish, r.delta_days, r.critical_path_changed) == (5.0, 9.0, 4.0, False)
    assert chain[0].duration_days == 2.0 and schedule(chain).project_finish == 5.0
    assert impact_scenario(chain, delays={}).critical_path_changed is False


# ---- hostile callers --------------------------------------------------------

def test_lone_surrogates_in_ids_are_kept():
    odd = "t\ud800"
    result = schedule([PlanTask(odd), PlanTask("b", predecessors=(odd,))])
    assert list(result.tasks) == [odd, "b"] and result.critical_path == [odd, "b"]
    with pytest.raises(PlanCycleError) as info:
        schedule([PlanTask("b", predecessors=("\udfff",))])
    assert str(info.value) == "task b references unknown predecessor \udfff"


@pytest.mark.parametrize("bad", [PlanTask(7), PlanTask("a", duration_days="x"), PlanTask("a", predecessors=(1,))])
def test_wrong_field_types_raise_type_error(bad):
    with pytest.raises(TypeError):
        schedule([bad])


def test_interpreter_exits_with_a_daemon_thread_inside_schedule():
    code = textwrap.dedent("""
        import threading, time
        from core.planning.lane_scheduler import PlanTask, schedule
        tasks = [PlanTask(f"t{i}", 1.0, predecessors=((f"t{i-1}",) if i else ())) for i in range(1_000_000)]
        started = threading.Event()
        def run():
            started.set()
            schedule(tasks)
        threading.Thread(target=run, daemon=True).start()
        started.wait()
        time.sleep(0.05)
        print("bye", flush=True)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "bye"
