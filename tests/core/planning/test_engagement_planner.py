"""Wave planning against a pass-by-pass Python oracle, recovery replanning,
onboarding items from specialist contracts and plan persistence (the write
order through a recording service, the real embedded graph end to end)."""

import random
import subprocess
import sys
import textwrap
import types

import pytest

from core.kgraph import fact_graph_service as fgs
from core.planning import engagement_planner as ep
from core.planning.engagement_planner import (
    EngagementPlanner,
    MultiRepoExecutionPlan,
    PlannedWave,
    RepositoryTopology as Repo,
    WorkItem as Item,
)

PREFIX = "Cannot build execution waves due to cyclic or unresolved dependencies: "


def oracle_plan(plan_id, repositories, work_items):
    """The planning passes exactly as described: a rescan per pass."""
    repo_deps = {}
    for r in repositories:
        repo_deps[r.repo_id] = set(r.depends_on)
    items = {}
    for w in work_items:
        items[w.item_id] = w
    remaining, completed, waves, number = set(items), set(), [], 1
    while remaining:
        ready, blocked = [], {}
        for iid in sorted(remaining):
            item = items[iid]
            deps = set(item.depends_on)
            for r in repo_deps.get(item.repo_id, ()):
                deps.update(w.item_id for w in work_items if w.repo_id == r)
            unmet = sorted(d for d in deps if d in remaining and d not in completed)
            if unmet:
                blocked[item.item_id] = unmet
            else:
                ready.append(item)
        if not ready:
            raise ValueError(PREFIX + str({i: blocked.get(i, []) for i in sorted(remaining)}))
        blocked_by = sorted({d for w in ready for d in w.depends_on if d not in completed})
        waves.append((f"{plan_id}:wave-{number}", [w.item_id for w in ready],
                      sorted({w.repo_id for w in ready}), blocked_by))
        for w in ready:
            completed.add(w.item_id)
            remaining.discard(w.item_id)
        number += 1
    return waves


def shape(plan):
    return [(w.wave_id, w.work_item_ids, w.repo_ids, w.blocked_by) for w in plan.waves]


@pytest.fixture
def planner():
    return EngagementPlanner(config=types.SimpleNamespace(taskloom=types.SimpleNamespace()))


def plan(planner, repos, items, plan_id="P"):
    return planner.plan_execution(plan_id=plan_id, project_id="proj", repositories=repos, work_items=items)


# ---- planning ---------------------------------------------------------------

CASES = {
    "empty": ([Repo("api")], []),
    "flat": ([], [Item("b", "B", "r"), Item("a", "A", "r")]),
    "chain": ([], [Item("c", "C", "r", depends_on=["b"]), Item("b", "B", "r", depends_on=["a"]), Item("a", "A", "r")]),
    "ten": ([], [Item(f"i{k:02}", "t", "r", depends_on=[f"i{k - 1:02}"] if k else []) for k in range(10)]),
    "repos": ([Repo("api", depends_on=["db"]), Repo("db")],
              [Item("x", "X", "api"), Item("y", "Y", "db", depends_on=["z"]), Item("z", "Z", "db")]),
    "unknown_repo": ([Repo("api", depends_on=["ghost"])], [Item("x", "X", "api"), Item("y", "Y", "nowhere")]),
    "outside_dep": ([], [Item("a", "A", "r", depends_on=["ext-2", "ext-1"]), Item("b", "B", "r", depends_on=["a"])]),
    "dup_repo": ([Repo("api", depends_on=["db"]), Repo("api"), Repo("db")],
                 [Item("x", "X", "api"), Item("y", "Y", "db")]),
    "dup_item": ([], [Item("a", "first", "r", depends_on=["b"]), Item("b", "B", "r"), Item("a", "second", "r")]),
}


@pytest.mark.parametrize("name", CASES)
def test_golden_waves_match_the_oracle(planner, name):
    repos, items = CASES[name]
    result = plan(planner, repos, items)
    assert shape(result) == oracle_plan("P", repos, items)
    assert result.repositories == list(repos) and result.plan_id == "P" and result.project_id == "proj"


def test_documented_waves(planner):
    assert shape(plan(planner, *CASES["repos"])) == [
        ("P:wave-1", ["z"], ["db"], []), ("P:wave-2", ["y"], ["db"], []), ("P:wave-3", ["x"], ["api"], [])]
    assert plan(planner, *CASES["ten"]).waves[-1].wave_id == "P:wave-10"
    assert shape(plan(planner, *CASES["outside_dep"]))[0][3] == ["ext-1", "ext-2"]
    dup = plan(planner, *CASES["dup_item"])
    assert [w.title for wave in dup.waves for w in wave.work_items] == ["second", "B"]
    # The caller's own item objects go into the waves.
    items = CASES["flat"][1]
    assert plan(planner, [], items).waves[0].work_items[0] is items[1]


@pytest.mark.parametrize("seed", range(15))
def test_random_plans_match_the_oracle(planner, seed):
    rng = random.Random(seed)
    repos = [Repo(f"r{k}", depends_on=[f"r{j}" for j in range(k) if rng.random() < 0.3]) for k in range(5)]
    items = []
    for k in range(rng.randint(0, 40)):
        deps = [f"w{j}" for j in range(k) if rng.random() < 0.08] + (["outside"] if rng.random() < 0.1 else [])
        items.append(Item(f"w{k}", "t", rng.choice([r.repo_id for r in repos] + ["loose"]), depends_on=deps))
    rng.shuffle(items)
    rng.shuffle(repos)
    try:
        want = oracle_plan("P", repos, items)
    except ValueError as stall:
        with pytest.raises(ValueError) as got:
            plan(planner, repos, items)
        assert str(got.value) == str(stall)
    else:
        assert shape(plan(planner, repos, items)) == want


@pytest.mark.parametrize("repos,items", [
    ([], [Item("a", "A", "r", depends_on=["b"]), Item("b", "B", "r", depends_on=["a"]), Item("c", "C", "r"),
          Item("d", "D", "r", depends_on=["a"])]),
    ([], [Item("self", "S", "r", depends_on=["self"])]),
    ([Repo("api", depends_on=["api"])], [Item("x", "X", "api"), Item("y", "Y", "api")]),
    ([Repo("a", depends_on=["b"]), Repo("b", depends_on=["a"])], [Item("it's", "q", "a"), Item('say "hi"', "q", "b")]),
])
def test_stall_messages_match_the_oracle(planner, repos, items):
    with pytest.raises(ValueError) as got:
        plan(planner, repos, items)
    with pytest.raises(ValueError) as want:
        oracle_plan("P", repos, items)
    assert str(got.value) == str(want.value)
    assert str(got.value).startswith(PREFIX)


def test_a_huge_stall_message_is_cut_at_an_entry_boundary(planner):
    # Two repositories that depend on each other: every item waits on every
    # item of the other, so the full message would be quadratic.
    n = 3000
    repos = [Repo("a", depends_on=["b"]), Repo("b", depends_on=["a"])]
    items = [Item(f"a{k:05}", "t", "a") for k in range(n)] + [Item(f"b{k:05}", "t", "b") for k in range(n)]
    with pytest.raises(ValueError) as info:
        plan(planner, repos, items)
    text = str(info.value)
    assert len(text.encode()) <= 1 << 20
    assert text.startswith(PREFIX + "{'a00000': ['b00000', 'b00001'") and text.endswith("'], ...}")
    body = text[len(PREFIX):-len(", ...}")] + "}"
    entries = eval(body)  # a prefix of the full map, whole entries only
    assert list(entries) == [f"a{k:05}" for k in range(len(entries))]
    assert all(v == [f"b{k:05}" for k in range(n)] for v in entries.values())


def test_lone_surrogates_and_wrong_types(planner):
    odd = "x\udc80"
    result = plan(planner, [], [Item(odd, "t\ud800", "r", depends_on=["y\ud800"])])
    assert shape(result) == [("P:wave-1", [odd], ["r"], ["y\ud800"])]
    with pytest.raises(TypeError):
        plan(planner, [], [Item(5, "t", "r")])


def test_records_are_frozen_values():
    item = Item("a", "A", "r")
    assert (item.description, item.entity_refs, item.depends_on) == (None, [], [])
    assert item.depends_on is not Item("b", "B", "r").depends_on
    with pytest.raises(AttributeError):
        item.title = "x"
    repo = Repo("api")
    assert (repo.name, repo.description, repo.repo_type, repo.owner_id) == (None, None, "service", None)
    assert PlannedWave("w", [item], ["r"]).blocked_by == []
    assert EngagementPlanner._repo_dependency_map([Repo("a", depends_on=["x"]), Repo("a", depends_on=["y", "y"])]) \
        == {"a": {"y"}}


def test_the_planner_reads_the_process_configuration_when_none_is_given():
    import core.config
    assert type(EngagementPlanner().config) is type(core.config.get_module_config_or_load())


def test_the_accessor_builds_one_planner_once_across_threads():
    code = textwrap.dedent("""
        import threading
        from core.planning import engagement_planner as ep
        assert ep._planner_singleton is None
        got = []
        def call(i):
            got.append(ep.get_engagement_planner(config=f"cfg-{i}"))
        threads = [threading.Thread(target=call, args=(i,)) for i in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        assert len({id(p) for p in got}) == 1
        assert ep.get_engagement_planner(config="later") is got[0] is ep._planner_singleton
        print(got[0].config.startswith("cfg-"))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_a_failing_configuration_leaves_no_planner():
    code = textwrap.dedent("""
        import core.config
        from core.planning import engagement_planner as ep
        def broken():
            raise OSError("no configuration")
        core.config.get_module_config_or_load = broken
        try:
            ep.get_engagement_planner()
        except OSError as e:
            print("raised", e)
        assert ep._planner_singleton is None
        print(ep.get_engagement_planner(config="ok").config)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["raised no configuration", "ok"]


# ---- recovery ---------------------------------------------------------------

def test_recovery_from_the_first_wave_keeps_the_layout(planner):
    repos, items = CASES["repos"]
    original = plan(planner, repos, items)
    again = planner.replan_failed_wave(original, "P:wave-1", ["z", "x"], "disk full")
    assert again.plan_id == "P-recovery" and again.repositories == original.repositories
    assert [w.work_item_ids for w in again.waves] == [w.work_item_ids for w in original.waves]
    assert [w.wave_id for w in again.waves] == ["P-recovery:wave-1", "P-recovery:wave-2", "P-recovery:wave-3"]
    z = again.waves[0].work_items[0]
    assert z.description == "\n\n[Recovery Context: Previous attempt failed: disk full]"
    assert again.waves[2].work_items[0].description.endswith("disk full]")
    assert again.waves[1].work_items[0] is original.waves[1].work_items[0]


def test_recovery_from_the_last_wave_and_unknown_waves(planner):
    items = [Item("a", "A", "r"), Item("b", "B", "r", depends_on=["a"], description="do b")]
    original = plan(planner, [], items)
    last = planner.replan_failed_wave(original, "P:wave-2", ["b"], "")
    assert shape(last) == [("P-recovery:wave-1", ["b"], ["r"], ["a"])]
    assert last.waves[0].work_items[0].description == "do b\n\n[Recovery Context: Previous attempt failed: ]"
    twice = planner.replan_failed_wave(last, "P-recovery:wave-1", ["b"], "again")
    assert twice.plan_id == "P-recovery-recovery" and twice.waves[0].work_items[0].description.count("[Recovery") == 2
    none = planner.replan_failed_wave(original, "nope", ["a"], "x")
    assert none.waves == [] and none.plan_id == "P-recovery"


# ---- onboarding -------------------------------------------------------------

def test_onboarding_items(planner):
    repos = [Repo("api"), Repo("api-gateway")]
    contracts = [
        "not a map",
        {"contract": {}, "role": "ignored"},
        {"role": "qa", "contract": {"role": "dev", "proposed_actions": [" Add tests ", "", "   "],
                                    "risks": "Add tests", "inspected_paths": ["services/api-gateway/main.py"],
                                    "artifacts": ["art:1"]}},
        {"proposed_actions": ["a1", "a2"], "onboarding_actions": ["a3", "a4"], "boundary_recommendations": ["a5"],
         "specification_gaps": ["a6", "a7"], "risks": ["a8"], "summary": "sum", "source_paths": ["API-GATEWAY/x"]},
        {"contract": "text contract", "risks": ["x" * 200]},
    ]
    items = planner.build_onboarding_work_items(project_id="p", repositories=repos, specialist_contracts=contracts)
    assert [i.item_id for i in items] == ["p:onboarding:qa:1"] + [f"p:onboarding:specialist:{k}" for k in range(2, 9)]
    first = items[0]
    assert (first.title, first.repo_id, first.description, first.entity_refs) == \
        ("qa: Add tests", "api", "Add tests", ["art:1"])
    assert [i.title for i in items[1:7]] == [f"specialist: a{k}" for k in range(1, 7)]
    assert items[1].repo_id == "api" and items[1].description == "sum"
    long = items[7]
    assert long.title == "specialist: " + "x" * 96 and long.description == "x" * 200 and long.repo_id == "api"


@pytest.mark.parametrize("repos,contract,expected", [
    ([Repo("api"), Repo("api-gateway")], {"inspected_paths": ["services/api-gateway/main.py"]}, "api"),
    ([Repo("api-gateway"), Repo("api")], {"inspected_paths": ["services/api-gateway/main.py"]}, "api-gateway"),
    ([Repo("API"), Repo("web")], {"dependencies": "api/handlers"}, "API"),
    ([Repo("only")], {"inspected_paths": ["other/x"]}, "only"),
    ([], {"inspected_paths": ["x"]}, "repo-1"),
    ([Repo("web"), Repo("db")], {"artifacts": {"DB/schema.sql": 1}}, "db"),
    ([Repo("web"), Repo("db")], {}, "web"),
])
def test_repository_matching(repos, contract, expected):
    assert EngagementPlanner._match_repo_for_contract(contract, repos) == expected


def test_contract_payload_and_bad_values(planner):
    assert EngagementPlanner._contract_payload({"contract": {"a": 1}}) == {"a": 1}
    assert EngagementPlanner._contract_payload({"contract": "x", "b": 2}) == {"contract": "x", "b": 2}
    assert EngagementPlanner._contract_payload(["x"]) == {}
    with pytest.raises(TypeError):
        planner.build_onboarding_work_items(project_id="p", repositories=[Repo("a"), Repo("b")],
                                            specialist_contracts=[{"risks": 5}])


# ---- persistence ------------------------------------------------------------

class RecordingService:
    def __init__(self, fail_at=None):
        self.calls, self.fail_at = [], fail_at

    def _record(self, _method, *args, **kwargs):
        if self.fail_at is not None and len(self.calls) == self.fail_at:
            raise RuntimeError("graph down")
        self.calls.append((_method, args, kwargs))
        return f"task:{args[0]}" if _method == "upsert_task" else None

    def __getattr__(self, name):
        return lambda *a, **k: self._record(name, *a, **k)


@pytest.fixture
def recording(monkeypatch):
    holder = {"service": RecordingService(), "sections": []}

    def get(section):
        holder["sections"].append(section)
        return holder["service"]
    monkeypatch.setattr(fgs, "get_fact_graph_service", get)
    return holder


def test_persist_plan_write_order(planner, recording):
    repos = [Repo("api", name="", depends_on=["db", "ghost"], services=["s1", "s2", "s3"], owner_id="o1",
                  owner_name="Team"),
             Repo("db", name="Database", owner_name="nobody")]
    items = [Item("a", "A", "api", depends_on=["x"], description="do a"), Item("b", "B", "api")]
    p = plan(planner, repos, items)
    planner.persist_plan(p, org_id="acme", user_id="u1")
    scope = {"project_id": "proj", "bounded_context": None, "environment": None, "org_id": "acme", "user_id": "u1"}
    expected = [
        ("upsert_repository", ("api",), {"name": "api", "description": None, **scope}),
        ("record_ownership", ("repository:api", "o1"), {"owner_name": "Team", "repo_id": "api", **scope}),
        ("record_repository_dependency", ("api", "db"), scope),
        ("record_repository_dependency", ("api", "ghost"), scope),
        ("upsert_service", ("s1",), {"name": "s1", "repo_id": "api", **scope}),
        ("upsert_service", ("s2",), {"name": "s2", "repo_id": "api", **scope}),
        ("upsert_service", ("s3",), {"name": "s3", "repo_id": "api", **scope}),
        ("upsert_repository", ("db",), {"name": "Database", "description": None, **scope}),
        ("upsert_task", ("a",), {"name": "A", "description": "do a", "repo_id": "api",
                                 "relations": {"targets_repository": "repository:api"}, **scope}),
        ("record_task_dependency", ("a", "x"), {"repo_id": "api", **scope}),
        ("upsert_task", ("b",), {"name": "B", "description": None, "repo_id": "api",
                                 "relations": {"targets_repository": "repository:api"}, **scope}),
        ("record_planned_wave", ("P:wave-1",), {"repo_refs": ["repository:api"], "task_refs": ["task:a", "task:b"],
                                               **scope}),
    ]
    assert recording["service"].calls == expected
    assert recording["sections"] == [planner.config.taskloom]


def test_persist_plan_keeps_earlier_writes_on_failure_and_needs_tenant(planner, recording):
    recording["service"] = RecordingService(fail_at=2)
    p = plan(planner, [Repo("api", depends_on=["a", "b"])], [])
    with pytest.raises(RuntimeError, match="graph down"):
        planner.persist_plan(p, org_id="o", user_id="u")
    assert [c[0] for c in recording["service"].calls] == ["upsert_repository", "record_repository_dependency"]
    with pytest.raises(TypeError):
        planner.persist_plan(p, user_id="u")
    empty = MultiRepoExecutionPlan("E", "proj", [PlannedWave("E:wave-1", [], [])], [])
    recording["service"] = RecordingService()
    planner.persist_plan(empty, org_id="o", user_id="u", bounded_context="bc", environment="prod")
    assert recording["service"].calls == [("record_planned_wave", ("E:wave-1",), {
        "repo_refs": [], "task_refs": [], "project_id": "proj", "bounded_context": "bc", "environment": "prod",
        "org_id": "o", "user_id": "u"})]


def test_persist_plan_into_the_embedded_graph(planner, tmp_path):
    fgs.close_fact_graph_service()
    try:
        planner.config = types.SimpleNamespace(taskloom=types.SimpleNamespace(data_dir=str(tmp_path)))
        repos = [Repo("api", depends_on=["db"]), Repo("db")]
        p = plan(planner, repos, [Item("a", "A", "api"), Item("d", "D", "db")])
        planner.persist_plan(p, org_id="acme", user_id="u1")
        service = fgs.get_fact_graph_service(None)
        waves = service.fetch_by_metadata(org_id="acme", filters={"entity_type": "GenerationWave"})
        assert {w["metadata"]["entity_id"] for w in waves} == {"P:wave-1", "P:wave-2"}
        tasks = service.fetch_by_metadata(org_id="acme", filters={"entity_type": "Task", "entity_id": "a"})
        assert any(t["object"] == "repository:api" for t in tasks)
        assert service.fetch_by_metadata(org_id="other", filters={"entity_type": "Task"}) == []
    finally:
        fgs.close_fact_graph_service()
