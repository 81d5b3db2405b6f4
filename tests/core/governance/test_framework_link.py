import hashlib
import hmac
import json
import os
import threading

import pytest

import core.governance.framework_link as fl
from core.audit.relay_audit import HandoffAuditor
from core.audit.sealed_audit_log import SealedAuditLog
from core.governance.wrappers import construction_wrappers
from core.memory.ongoing_learning import OngoingLearningQueue
from core.memory.recall_access_rules import MemoryScope, RecallAccessRules, ScopePermission
from core.planning.flow_state_store import FlowStateStore, TaskStatus
from core.resources.anvara_router import AnvaraRouter, NoCompliantProvider
from core.resources.vendor_registry import ProviderProfile, VendorRegistry
from core.tool_generation.assembly_policy import AssemblyPolicy, ToolConstructionGovernor
from core.verification.compliance_rules.engine import ComplianceFinding, ComplianceRuleEngine
from core.verification.reverification import ReverificationRegistry
from taskloom.utils.exceptions import MemoryAccessDenied

import core.governance.stock_guards  # noqa: F401  (registers the stock guards)

GENESIS = "0" * 64
EVENT_KEYS = ["tenant", "scope", "actor", "action", "decision", "resource", "detail", "ts"]


def oracle_hash(row, prev, key=None):
    body = {k: v for k, v in row.items() if k not in ("prev_hash", "row_hash")}
    text = (json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str)
            + "|" + prev).encode()
    return hashlib.sha256(text).hexdigest() if key is None else hmac.new(key, text, hashlib.sha256).hexdigest()


def chain_rows(log, tenant, key=None):
    """The tenant's rows as stored, each checked against the oracle."""
    rows = [json.loads(line) for line in open(log.path_for(tenant), encoding="utf-8")]
    prev = GENESIS
    for row in rows:
        assert list(row)[:8] == EVENT_KEYS
        assert row["prev_hash"] == prev and row["row_hash"] == oracle_hash(row, prev, key)
        prev = row["row_hash"]
    return rows


@pytest.fixture(params=[None, b"chain-key"], ids=["plain", "hmac"])
def key(request):
    return request.param


# ---------------------------------------------------------------- audit sink

def test_audit_sink_fields_and_oracle(tmp_path, key):
    log = SealedAuditLog(tmp_path, chain_key=key)
    sink = fl.TLAuditSink(log)
    events = [
        {},
        {"org_id": "", "actor": "", "role": 7, "tool_name": "", "resource": "doc-1", "x": [1, 2]},
        {"org_id": "acme", "actor": "svc", "role": "r", "tool_name": "grep", "resource": "kept",
         "scope": None, "event_type": "tool.call", "decision": "allow", "extra": {"n": 1.5}},
    ]
    originals = [dict(e) for e in events]
    for e in events:
        assert sink.record(e) is None
    assert events == originals
    d = chain_rows(log, "default", key)
    assert [(r["tenant"], r["scope"], r["actor"], r["action"], r["decision"], r["resource"], r["detail"])
            for r in d] == [
        ("default", "agent", "role:unknown", "agent.event", "recorded", "", {}),
        ("default", "agent", "role:7", "agent.event", "recorded", "doc-1", {"x": [1, 2]}),
    ]
    a = chain_rows(log, "acme", key)
    assert (a[0]["scope"], a[0]["actor"], a[0]["action"], a[0]["decision"], a[0]["resource"]) == (
        "None", "svc", "tool.call", "allow", "grep")
    assert a[0]["detail"] == {"role": "r", "resource": "kept", "extra": {"n": 1.5}}
    assert log.verify("acme") and log.verify("default")


def test_audit_sink_default_tenant_and_bad_events(tmp_path):
    log = SealedAuditLog(tmp_path)
    fl.TLAuditSink(log, default_tenant="fallback").record({"org_id": None})
    assert [r["tenant"] for r in log.events("fallback")] == ["fallback"]
    with pytest.raises((TypeError, ValueError)):
        fl.TLAuditSink(log).record(42)
    assert not os.path.exists(log.path_for("default"))


def test_secrets_never_reach_the_audit_dir(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    sink.record({"org_id": "acme", "args": {"password": "hunter2"}})
    sink.record({"org_id": "acme", "args": [{"Client_Secret": "hunter2", "API_KEY": "hunter2"}],
                 "headers": {"Authorization": "Bearer hunter2", "access_token": "hunter2"},
                 "credential": ("hunter2",), "tokens": "visible", "passwd": "visible", "secret_id": "visible"})
    for root, _dirs, files in os.walk(tmp_path):
        for f in files:
            assert b"hunter2" not in open(os.path.join(root, f), "rb").read()
    rows = chain_rows(log, "acme")
    assert rows[0]["detail"] == {"args": {"password": "***"}}
    second = rows[1]["detail"]
    assert second["args"] == [{"Client_Secret": "***", "API_KEY": "***"}]
    assert second["headers"] == {"Authorization": "***", "access_token": "***"}
    assert second["credential"] == "***"
    assert (second["tokens"], second["secret_id"]) == ("visible",) * 2
    assert second["passwd"] == "***"


class _SneakyKey(str):
    def lower(self):
        return "harmless"


def test_header_spellings_and_sneaky_keys_are_masked(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    sink.record({"org_id": "acme",
                 "headers": {"X-Api-Key": "hunter2", "Proxy-Authorization": "Basic hunter2",
                             "X-Auth-Token": "hunter2", "Content-Type": "text/plain"},
                 "args": {"client-secret": "hunter2", _SneakyKey("password"): "hunter2"}})
    for root, _dirs, files in os.walk(tmp_path):
        for f in files:
            assert b"hunter2" not in open(os.path.join(root, f), "rb").read()
    (row,) = chain_rows(log, "acme")
    assert row["detail"]["headers"] == {"X-Api-Key": "***", "Proxy-Authorization": "***",
                                        "X-Auth-Token": "***", "Content-Type": "text/plain"}
    assert row["detail"]["args"] == {"client-secret": "***", "password": "***"}


def test_audit_sink_surrogates_and_threads(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    sink.record({"org_id": "t\ud800", "actor": "a\udc80", "note": "x\ud800", "tool_name": "\udfff"})
    (chain,) = [p for p in tmp_path.iterdir() if p.name.startswith("t%ED%A0%80")]
    row = json.loads(chain.read_text())
    assert row["tenant"] == "t\ud800" and row["actor"] == "a\udc80" and row["resource"] == "\udfff"
    assert row["detail"] == {"note": "x\ud800"} and row["row_hash"] == oracle_hash(row, GENESIS)
    barrier = threading.Barrier(16)

    def go(i):
        barrier.wait()
        for j in range(10):
            sink.record({"org_id": "busy", "i": i, "j": j})
    threads = [threading.Thread(target=go, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(chain_rows(log, "busy")) == 160


def test_audit_sink_detail_key_json_cannot_hold(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    sink.record({"org_id": "acme", b"raw": 1})
    assert not os.path.exists(log.path_for("acme"))
    sink.record({"org_id": "acme", "n": 1})
    assert [r["detail"] for r in chain_rows(log, "acme")] == [{"n": 1}]


def test_audit_sink_cyclic_and_deep_details_are_the_logs_concern(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    cyclic = {"password": "hunter2"}
    cyclic["self"] = [cyclic]
    sink.record({"org_id": "acme", "x": cyclic})  # the log refuses a cycle: no row, no error
    assert not os.path.exists(log.path_for("acme"))
    deep = node = {}
    for _ in range(300):
        node["n"] = node = {}
    node["token"] = "hunter2"
    sink.record({"org_id": "acme", "d": deep})
    (row,) = chain_rows(log, "acme")
    assert b"hunter2" not in log.path_for("acme").read_bytes() and "***" in json.dumps(row)


def test_audit_sink_with_a_host_store():
    class HostLog:
        def __init__(self):
            self.events = []

        def record(self, event):
            self.events.append(event)
            return {}
    host = HostLog()
    fl.TLAuditSink(host).record({"org_id": "acme", "k": 1})
    ev = host.events[0]
    assert (ev.tenant, ev.scope, ev.actor, ev.detail) == ("acme", "agent", "role:unknown", {"k": 1})


# ---------------------------------------------------------------- memory hook

RULES = {"curator": {MemoryScope.USER: ScopePermission(read=True, write=True),
                     MemoryScope.ORG: ScopePermission(read=True)}}


def test_memory_hook_allow_and_deny(tmp_path, key):
    log = SealedAuditLog(tmp_path, chain_key=key)
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    assert hook.check(role="curator", scope="episodic", op="write", key="k1", tenant="acme") is None
    with pytest.raises(MemoryAccessDenied) as e:
        hook.check(role="curator", scope="org", op="write", key="k2", tenant="acme")
    assert str(e.value) == "role 'curator' may not write scope 'org'"
    assert type(e.value) is MemoryAccessDenied and fl.TLMemoryAccessDenied is MemoryAccessDenied
    # The deny row was chained before the refusal reached us.
    rows = chain_rows(log, "acme", key)
    assert [(r["scope"], r["actor"], r["action"], r["decision"], r["resource"], r["detail"]) for r in rows] == [
        ("user", "role:curator", "memory.write", "allow", "k1", {}),
        ("org", "role:curator", "memory.write", "deny", "k2", {}),
    ]
    for role, op in [("stranger", "read"), ("curator", "delete")]:
        with pytest.raises(MemoryAccessDenied):
            hook.check(role=role, scope="user", op=op, key="k", tenant="acme")
    assert [r["decision"] for r in chain_rows(log, "acme", key)][2:] == ["deny", "deny"]


def test_memory_hook_framework_code_catches_its_own_class(tmp_path):
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), SealedAuditLog(tmp_path))

    def framework_write():
        try:
            hook.check(role="nobody", scope="user", op="write", key="k", tenant="t")
        except MemoryAccessDenied as exc:  # the framework's own except clause
            return "refused: " + str(exc)
        return "written"
    assert framework_write() == "refused: role 'nobody' may not write scope 'user'"


@pytest.mark.parametrize("scope", ["USER", "EPISODIC", "memory", "", "user "], ids=str)
def test_memory_hook_bad_scope_writes_nothing(tmp_path, scope):
    log = SealedAuditLog(tmp_path)
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    with pytest.raises(ValueError):
        hook.check(role="curator", scope=scope, op="read", key="k", tenant="acme")
    assert not os.path.exists(log.path_for("acme"))


def test_memory_hook_arguments_and_hostile_text(tmp_path):
    log = SealedAuditLog(tmp_path)
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    with pytest.raises(TypeError):
        hook.check("curator", "user", "read", "k", "t")
    with pytest.raises(MemoryAccessDenied) as e:
        hook.check(role="stranger", scope="user", op="read", key="k\udc80", tenant="")
    assert str(e.value) == "role 'stranger' may not read scope 'user'"
    row = chain_rows(log, "")[0]
    assert (row["tenant"], row["action"], row["resource"]) == ("", "memory.read", "k\udc80")
    assert fl._to_memory_scope("episodic") is MemoryScope.USER
    assert fl._to_memory_scope(MemoryScope.ORG) is MemoryScope.ORG


def test_memory_hook_keyboard_interrupt_from_rules(tmp_path):
    class Interrupting:
        def can(self, role, scope, op):
            raise KeyboardInterrupt
    log = SealedAuditLog(tmp_path)
    with pytest.raises(KeyboardInterrupt):
        fl.TLMemoryHook(Interrupting(), log).check(role="r", scope="user", op="read", key="k", tenant="t")
    assert not os.path.exists(log.path_for("t"))


# ---------------------------------------------------------------- construction hook and resolver

POLICY = dict(tenant="acme", version="3", deny={"drop"}, wrap={"delete": "readonly_guard", "purge": "missing"},
              constraints={"search": {"limit": 10}})


def test_construction_hook_decisions(tmp_path):
    log = SealedAuditLog(tmp_path)
    policy = AssemblyPolicy(**POLICY)
    wrappers = construction_wrappers()
    hook = fl.TLConstructionHook(ToolConstructionGovernor(policy, audit=log), wrappers)
    assert hook.decide("read") == {"action": "allow", "policy_version": "3"}
    assert hook.decide("drop") == {"action": "withhold", "policy_version": "3"}
    d = hook.decide("delete")
    assert list(d) == ["action", "policy_version", "wrapper"] and d["wrapper"] is wrappers["readonly_guard"]
    c = hook.decide("search")
    assert c == {"action": "constrain", "policy_version": "3", "constraints": {"limit": 10}}
    c["constraints"]["limit"] = 99
    assert hook.decide("search")["constraints"] == {"limit": 10}
    with pytest.raises(ValueError) as e:
        hook.decide("purge")
    assert str(e.value) == ("construction policy wraps 'purge' with 'missing' but no such wrapper callable "
                            "is registered")
    assert len(log.events("acme")) == 6  # the failed wrap decision is on the chain too
    wrappers["missing"] = lambda t: t
    with pytest.raises(ValueError):
        hook.decide("purge")
    for empty in (None, {}):
        with pytest.raises(ValueError, match="'delete' with 'readonly_guard'"):
            fl.TLConstructionHook(ToolConstructionGovernor(policy), empty).decide("delete")


def profile(name, provider, cost, latency=0.0, targets=("commercial",)):
    return ProviderProfile(name, provider, frozenset({"U"}), frozenset({"us"}), frozenset(targets), cost, latency)


def test_provider_resolver(tmp_path):
    reg = VendorRegistry()
    for p in [profile("gpt", "openai", 0.1, targets=("commercial", "airgap")),
              profile("local", "ollama", 0.5, targets=("airgap", "onprem"))]:
        reg.register(p)
    log = SealedAuditLog(tmp_path)
    resolver = fl.TLProviderResolver(AnvaraRouter(reg, audit=log, tenant="acme"))
    assert resolver.resolve(classification="U", residency="us", task_class="chat",
                            deployment_target="commercial") == "openai"
    assert resolver.resolve(classification="U", residency="us", task_class="chat",
                            deployment_target="airgap") == "ollama"
    with pytest.raises(NoCompliantProvider):
        resolver.resolve(classification="S", residency="us", task_class="chat", deployment_target=None)
    with pytest.raises(TypeError):
        resolver.resolve(classification="U", residency="us", task_class="chat")
    assert [r["decision"] for r in log.events("acme")][-1] == "deny"


# ---------------------------------------------------------------- handoff and workflow observers

def test_handoff_observer_rows(tmp_path, caplog):
    log = SealedAuditLog(tmp_path)
    obs = fl.TLHandoffObserver(HandoffAuditor(log, "acme"), {"planner": "brisca"})
    detail = {"wave": 1, "raw_from": "mine"}
    obs.on_handoff(frm="planner", to="mystery role", contract="c1", detail=detail)
    obs.on_handoff(frm="orvane", to="deployer", contract="c2", detail={"token": "s3cret"})
    obs.on_handoff(frm="Planner", to="orvane", contract="c3", detail={})
    assert detail == {"wave": 1, "raw_from": "mine"}
    rows = chain_rows(log, "acme")
    assert (rows[0]["actor"], rows[0]["resource"]) == ("engine:brisca", "unknown")
    assert rows[0]["detail"]["raw_from"] == "mine" and rows[0]["detail"]["raw_to"] == "mystery role"
    assert rows[0]["detail"]["to_known"] is False
    assert "raw_from" not in rows[1]["detail"] and rows[1]["detail"]["token"] == "***"
    assert rows[1]["resource"] == obs._canonical("deployer") != "deployer"
    assert rows[2]["detail"]["raw_from"] == "Planner"
    assert "handoff involves unknown component: brisca -> unknown" in caplog.text
    with pytest.raises(TypeError):
        obs.on_handoff("a", "b", "c", {})
    assert fl.TLHandoffObserver(HandoffAuditor(log), None)._role_map == {}


def test_workflow_observer_drives_a_real_store(tmp_path):
    store = FlowStateStore(tmp_path)
    obs = fl.TLWorkflowObserver(store)
    obs.on_created(workflow_id="wf", plan_id="p", waves=[{"wave_id": 1, "task_ids": ["a"]},
                                                         {"wave_id": "1", "task_ids": ["b", "c"]},
                                                         {"wave_id": "w2", "task_ids": ("d",)}])
    s = store.get("wf")
    assert s.status == "running" and list(s.waves) == ["1", "w2"] and list(s.waves["1"]) == ["b", "c"]
    obs.on_transition(workflow_id="wf", wave_id="1", task_id="b", status="completed")
    obs.on_transition(workflow_id="wf", wave_id="1", task_id="c", status="skipped")
    obs.on_lifecycle(workflow_id="wf", status="paused")
    assert store.get("wf").status == "paused"
    obs.on_transition(workflow_id="wf", wave_id="w2", task_id="d", status="completed")
    assert store.get("wf").status == "paused"
    for word in ("Paused", "completed", "whatever"):
        obs.on_lifecycle(workflow_id="wf", status=word)
    assert store.get("wf").status == "paused"
    obs.on_lifecycle(workflow_id="wf", status="running")
    assert store.get("wf").status == "running"
    before = store.get("wf").as_dict()
    with pytest.raises(KeyError):
        obs.on_transition(workflow_id="wf", wave_id="1", task_id="b", status="done")
    assert store.get("wf").as_dict() == before
    with pytest.raises(KeyError):
        obs.on_created(workflow_id="wf2", plan_id="p", waves=[{"wave_id": 1}])
    with pytest.raises(KeyError):
        store.get("wf2")
    with pytest.raises(KeyError):
        obs.on_lifecycle(workflow_id="nope", status="paused")
    obs.on_lifecycle(workflow_id="nope", status="other")
    assert fl._TASK_STATUS_MAP["skipped"] is TaskStatus.COMPLETED


def test_workflow_observer_completes_on_skipped(tmp_path):
    store = FlowStateStore(tmp_path)
    obs = fl.TLWorkflowObserver(store)
    obs.on_created(workflow_id="w", plan_id="p", waves=[{"wave_id": "1", "task_ids": ["a", "b"]}])
    obs.on_transition(workflow_id="w", wave_id="1", task_id="a", status="completed")
    obs.on_transition(workflow_id="w", wave_id="1", task_id="b", status="skipped")
    assert store.get("w").status == "completed"


# ---------------------------------------------------------------- learning capture

class Memory:
    def __init__(self):
        self.writes = []

    def write(self, *a, **k):
        self.writes.append((a, k))


def test_learning_capture_queues_only():
    memory = Memory()
    queue = OngoingLearningQueue(memory, "curator")
    cap = fl.TLLearningCapture(queue)
    event = {"source_run": 42, "tenant": "acme", "scope": "episodic", "lesson": "x", "n": 1}
    cap.on_candidate(event)
    cap.on_candidate({"source_run": "r", "tenant": "acme", "scope": "org"})
    cap.on_candidate({})
    assert event == {"source_run": 42, "tenant": "acme", "scope": "episodic", "lesson": "x", "n": 1}
    acme = queue.pending("acme")
    assert [(c.key, c.source_run, c.scope, c.value, c.status) for c in acme] == [
        ("learning:42", "42", MemoryScope.USER, {"lesson": "x", "n": 1}, "pending"),
        ("learning:r", "r", MemoryScope.ORG, {}, "pending"),
    ]
    assert acme[0].rationale == "captured from TL orchestrator run completion"
    d = queue.pending("default")
    assert [(c.key, c.source_run, c.scope) for c in d] == [("learning:", "", MemoryScope.USER)]
    with pytest.raises(ValueError):
        cap.on_candidate({"scope": "ORG"})
    assert len(queue.pending("default")) == 1 and memory.writes == []


# ---------------------------------------------------------------- artifact sink

CLEAN = "def f(x):\n    return x + 1\n"
BLOCKED = "\n".join(f"y{i} = eval(s)" for i in range(7)) + "\nimport hashlib\nh = hashlib.md5(b)\n"


class Verifier:
    def __init__(self, fail=False):
        self.calls = []
        self.fail = fail

    def __call__(self, artifact_id, version):
        self.calls.append((artifact_id, version))
        if self.fail:
            raise RuntimeError("verifier down")
        return True


@pytest.mark.parametrize("gate", [False, True], ids=["gate-off", "gate-on"])
def test_artifact_sink(tmp_path, gate):
    log = SealedAuditLog(tmp_path)
    verifier = Verifier()
    registry = ReverificationRegistry(verifier)
    sink = fl.TLArtifactSink(ComplianceRuleEngine(), log, registry, gate=gate)
    sink.on_artifact({"artifact_id": "ok", "code": CLEAN, "tenant": "acme", "provenance": {"run": 1}})
    event = {"artifact_id": "bad", "code": BLOCKED, "tenant": "", "benchmark_version": "",
             "provenance": "wave-2"}
    if gate:
        with pytest.raises(fl.ComplianceGateBlocked) as e:
            sink.on_artifact(event)
        err = e.value
        assert isinstance(err, RuntimeError) and err.artifact_id == "bad" and len(err.findings) == 7
        assert str(err) == ("artifact 'bad' blocked by compliance gate: " +
                            "; ".join(["SI-10-DYNAMIC-EXEC: dynamic code execution (eval/exec)"] * 5))
    else:
        assert sink.on_artifact(event) is None
    ok = chain_rows(log, "acme")[0]
    assert (ok["scope"], ok["actor"], ok["action"], ok["decision"], ok["resource"]) == (
        "artifact", "engine:veritan", "artifact.scan", "passed", "ok")
    assert ok["detail"] == {"findings": 0, "provenance": {"run": 1}}
    bad = chain_rows(log, "default")[0]
    assert bad["decision"] == "blocked" and bad["detail"] == {"findings": 8, "provenance": "wave-2"}
    assert verifier.calls == [("ok", "v1"), ("bad", "v1")]


def test_artifact_sink_edges(tmp_path):
    sink = fl.TLArtifactSink(ComplianceRuleEngine(), gate=True)
    sink.on_artifact({"code": CLEAN})
    with pytest.raises(fl.ComplianceGateBlocked) as e:
        fl.TLArtifactSink(ComplianceRuleEngine(), None, None, True).on_artifact({"code": "x = 1\n"} | {
            "code": "import subprocess\nsubprocess.run(c, shell=True)\n"})
    assert e.value.artifact_id == ""
    err = fl.ComplianceGateBlocked("a", [])
    assert str(err) == "artifact 'a' blocked by compliance gate: " and err.findings == []
    f = ComplianceFinding("R", "high", "m")
    assert str(fl.ComplianceGateBlocked(artifact_id=3, findings=(f,))) == "artifact '3' blocked by compliance gate: R: m"
    # A raising verifier: audited, not registered, no gate error.
    log = SealedAuditLog(tmp_path)
    reg = ReverificationRegistry(Verifier(fail=True))
    sink = fl.TLArtifactSink(ComplianceRuleEngine(), log, reg, True, "t")
    with pytest.raises(RuntimeError, match="verifier down"):
        sink.on_artifact({"artifact_id": "x", "code": BLOCKED})
    assert [r["decision"] for r in log.events("t")] == ["blocked"]
    # Audit-only without a chain: a bare audit-less, registry-less sink only scans.
    fl.TLArtifactSink(ComplianceRuleEngine()).on_artifact({"artifact_id": "z", "code": BLOCKED})


@pytest.mark.parametrize("tenant", ["a\nb", "a\rb", "a\x00b", "../x", "..", "/etc/x"],
                         ids=["lf", "cr", "nul", "dotdot-x", "dotdot", "abs"])
def test_hostile_tenants_stay_in_their_own_chain(tmp_path, tenant):
    base = tmp_path / "audit"
    log = SealedAuditLog(base)
    fl.TLAuditSink(log).record({"org_id": tenant, "n": 1})
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    hook.check(role="curator", scope="user", op="read", key="k", tenant=tenant)
    files = [p for p in tmp_path.rglob("*") if p.is_file()]
    assert all(p.parent == base for p in files)
    rows = chain_rows(log, tenant)
    assert [r["tenant"] for r in rows] == [tenant, tenant] and log.verify(tenant)
