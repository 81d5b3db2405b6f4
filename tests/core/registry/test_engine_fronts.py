import inspect
import logging
import threading

import pytest

import core.registry.engine_fronts as ef
from core.audit.relay_audit import HandoffAuditor
from core.audit.sealed_audit_log import SealedAuditLog
from core.planning.flow_state_store import FlowStateStore
from core.registry.roster_catalog import get_component
from core.registry.roster_ids import EngineId
from core.resources.anvara_router import AnvaraRouter, NoCompliantProvider, Workload
from core.resources.vendor_registry import ProviderProfile, VendorRegistry

ORDER = ["orvane", "brisca", "tornel", "anvara", "plintor", "perenne", "veritan"]


class Recorder:
    """A host backing that records every call it receives."""

    def __init__(self, *names):
        self.calls = []
        for n in names:
            setattr(self, n, self._make(n))

    def _make(self, name):
        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return (name, args, kwargs)
        return op


def test_class_tables():
    assert list(ef._FACADE_CLASSES) == [EngineId(v) for v in ORDER]
    assert ef.PerenneFacade.default_capabilities == ("write", "retrieve", "search", "compact")
    assert dict(ef.OrvaneFacade.operations) == {"workflow_state": "get", "handoff": "record_handoff"}
    assert sum(len(c.operations) for c in ef._FACADE_CLASSES.values()) == 12
    assert sum(len(c.default_capabilities) for c in ef._FACADE_CLASSES.values()) == 22
    assert len({c.engine_id for c in ef._FACADE_CLASSES.values()}) == 7
    for engine, cls in ef._FACADE_CLASSES.items():
        assert cls.engine_id is engine and issubclass(cls, ef.BaseEngineFacade)
    assert ef.BaseEngineFacade.engine_id is None and ef.BaseEngineFacade.default_capabilities == ()
    assert isinstance(ef.VeritanFacade(), ef.EngineFacade) and not isinstance(object(), ef.EngineFacade)
    assert ef.EngineFacade not in ef.BaseEngineFacade.__mro__


def test_unbound_facade(caplog):
    hook_calls = []
    f = ef.OrvaneFacade(provenance_hook=lambda e, c: hook_calls.append((e, c)))
    with caplog.at_level(logging.WARNING, logger="core.registry.engine_fronts"):
        h1 = f.health()
        f.health()
    assert [r.getMessage() for r in caplog.records if r.name == "core.registry.engine_fronts"] == [
        "engine facade orvane has no backing bound"] * 2
    assert (h1.ok, h1.backing_bound, h1.detail) == (False, False, "backing implementation not bound")
    assert list(h1.as_dict().items()) == [("engine_id", "orvane"), ("label", "Orvane"), ("ok", False),
                                          ("backing_bound", False), ("detail", "backing implementation not bound")]
    assert f.capability_status() == {"orchestrate": False, "handoff": False, "workflow_state": False}
    with pytest.raises(RuntimeError) as e:
        f.workflow_state("w")
    assert str(e.value) == "Orvane facade has no backing implementation"
    assert not isinstance(e.value, ef.CapabilityNotExecutable)
    with pytest.raises(ef.CapabilityNotExecutable, match=r"^Orvane has no executable operation for capability 'orchestrate'$"):
        f.invoke("orchestrate")
    assert hook_calls == []
    assert f.charter == get_component("orvane").charter
    assert f.backing_modules == ("core/planning/flow_state_store", "core/audit")


def test_bound_facade_capability_lookup_is_static(caplog):
    class Backing:
        route = 5  # a plain value

        @property
        def get(self):
            raise AssertionError("the status test must not run backing code")

        def __getattr__(self, name):
            if name == "record_handoff":
                return lambda *a: ("dynamic", a)
            raise AttributeError(name)
    f = ef.OrvaneFacade(Backing())
    with caplog.at_level(logging.WARNING):
        h = f.health()
    assert h.ok and h.backing_bound and h.detail == "" and not caplog.records
    # The property counts as a member; nothing of the backing ran.
    assert f.capability_status() == {"orchestrate": False, "handoff": False, "workflow_state": False}
    assert f.handoff("a", "b") == ("dynamic", ("a", "b", "", None))
    with pytest.raises(AssertionError):
        f.workflow_state("w")  # invoke uses the ordinary lookup
    a = ef.AnvaraFacade(Backing())
    with pytest.raises(ef.CapabilityNotExecutable, match="Anvara backing does not expose 'route' for capability 'route'"):
        a.route("w")


def test_argument_passing_and_hook_order():
    events = []
    backing = Recorder("graph_search", "compact", "template", "run_profile", "create_schedule", "delete_schedule",
                       "enqueue_due_schedules", "generate", "compose", "record_handoff")
    orig = backing.graph_search

    def hook(engine, capability):
        events.append(("hook", engine, capability, len(backing.calls)))
    fac = {cls: cls(backing, provenance_hook=hook) for cls in ef._FACADE_CLASSES.values()}
    p = fac[ef.PerenneFacade]
    assert p.search("q", org_id="o", user_id="u") == ("graph_search", ("q",), {"org_id": "o", "user_id": "u", "k": 8})
    p.search("q", org_id="o", user_id="u", k=3)
    assert backing.calls[-1][2]["k"] == 3
    p.compact(user_id="u", org_id="o", scope="org")
    assert backing.calls[-1] == ("compact", (), {"user_id": "u", "org_id": "o", "scope": "org"})
    fac[ef.PlintorFacade].template("t1")
    assert backing.calls[-1] == ("template", ("t1",), {"version": None})
    fac[ef.PlintorFacade].template("t1", "2.0")
    assert backing.calls[-1] == ("template", ("t1",), {"version": "2.0"})
    fac[ef.VeritanFacade].verify()
    assert backing.calls[-1] == ("run_profile", ("default",), {})
    fac[ef.BriscaFacade].schedule()
    assert backing.calls[-1] == ("create_schedule", (), {})
    fac[ef.BriscaFacade].cancel(schedule_id=3)
    assert backing.calls[-1] == ("delete_schedule", (), {"schedule_id": 3})
    fac[ef.BriscaFacade].schedule(1, 2, every="day")
    assert backing.calls[-1] == ("create_schedule", (1, 2), {"every": "day"})
    fac[ef.OrvaneFacade].handoff("a", "b")
    assert backing.calls[-1] == ("record_handoff", ("a", "b", "", None), {})
    assert events[0] == ("hook", EngineId.PERENNE, "search", 0)  # before the backing ran
    with pytest.raises(TypeError):
        p.search("q", org_id="o")
    with pytest.raises(TypeError):
        fac[ef.OrvaneFacade].workflow_state()
    backing.graph_search = lambda *a, **k: (_ for _ in ()).throw(LookupError("down"))
    n = len(events)
    with pytest.raises(LookupError):
        p.search("q", org_id="o", user_id="u")
    assert events[n:] == [("hook", EngineId.PERENNE, "search", len(backing.calls))]
    backing.graph_search = orig

    def bad_hook(e, c):
        raise KeyboardInterrupt
    before = len(backing.calls)
    with pytest.raises(KeyboardInterrupt):
        ef.PerenneFacade(backing, provenance_hook=bad_hook).search("q", org_id="o", user_id="u")
    assert len(backing.calls) == before
    # A mapped capability outside the declared ones still runs through invoke.
    class Extra(ef.OrvaneFacade):
        operations = {"workflow_state": "get", "extra": "compose"}
    x = Extra(backing)
    assert "extra" not in x.capability_status() and x.invoke("extra", 1) == ("compose", (1,), {})
    caps = x.capabilities()
    caps.append("z")
    assert x.capabilities() == ["orchestrate", "handoff", "workflow_state"]


def test_invoke_arguments():
    b = Recorder("get")
    f = ef.OrvaneFacade(b)
    assert f.invoke("workflow_state", 1, 2, x=3) == ("get", (1, 2), {"x": 3})
    with pytest.raises(TypeError):
        f.invoke()
    with pytest.raises(ef.CapabilityNotExecutable):
        f.invoke("nope\ud800")
    with pytest.raises(TypeError):
        f.invoke(["unhashable"])
    # The capability is positional only: a keyword of that name is the backing's.
    assert f.invoke("workflow_state", capability="c") == ("get", (), {"capability": "c"})
    P = inspect.Parameter
    assert [(p.name, p.kind) for p in inspect.signature(ef.BaseEngineFacade.invoke).parameters.values()] == [
        ("self", P.POSITIONAL_ONLY), ("capability", P.POSITIONAL_ONLY), ("args", P.VAR_POSITIONAL),
        ("kwargs", P.VAR_KEYWORD)]
    assert str(inspect.signature(f.invoke)) == "(capability, /, *args, **kwargs)"


def test_keyboard_interrupt_from_backing_passes():
    class B:
        def get(self, w):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        ef.OrvaneFacade(B()).workflow_state("w")


def profile(name, provider, cost):
    return ProviderProfile(name, provider, frozenset({"U"}), frozenset({"us"}), frozenset({"commercial"}), cost, 0.0)


def test_with_real_services(tmp_path):
    store = FlowStateStore(tmp_path / "flows")
    store.create("wf", "plan", {"1": ["a"]})
    orvane = ef.OrvaneFacade(store)
    assert orvane.capability_status() == {"orchestrate": False, "handoff": False, "workflow_state": True}
    assert orvane.workflow_state("wf").as_dict() == store.get("wf").as_dict()
    with pytest.raises(KeyError):
        orvane.workflow_state("missing")
    auditor = HandoffAuditor(SealedAuditLog(tmp_path / "audit"), "acme")
    o2 = ef.OrvaneFacade(auditor)
    assert o2.capability_status() == {"orchestrate": False, "handoff": True, "workflow_state": False}
    row = o2.handoff("orvane", "veritan", "review")
    assert row["detail"]["contract"] == "review" and "row_hash" in row
    reg = VendorRegistry()
    reg.register(profile("gpt", "openai", 0.1))
    router = AnvaraRouter(reg)
    anvara = ef.AnvaraFacade(router)
    assert anvara.capability_status() == {"route": True, "authorize_provider": False, "rank": False}
    assert anvara.route(Workload(classification="U", residency="us", deployment_target="commercial")).provider == "openai"
    with pytest.raises(NoCompliantProvider):
        anvara.route(Workload(classification="S", residency="us"))


def test_registry_reports(caplog):
    reg = ef.FacadeRegistry()
    assert reg.get(EngineId.ORVANE) is None and reg.health_report() == [] and reg.capability_report() == []
    unbound = ef.FacadeRegistry.with_all_unbound()
    built = ef.build_engine_facade_registry()
    for r in (unbound, built):
        assert [h["engine_id"] for h in r.health_report()] == ORDER
        assert all(h["ok"] is False and h["detail"] == "backing implementation not bound" for h in r.health_report())
        assert all(not any(e["capabilities"].values()) for e in r.capability_report())
    assert unbound.capability_report() == built.capability_report()
    anvara = Recorder("route")
    hooks = []
    r = ef.build_engine_facade_registry(services={EngineId.ANVARA: anvara, EngineId.BRISCA: None, "other": 1},
                                        provenance_hook=lambda e, c: hooks.append((e, c)))
    report = {e["engine_id"]: e for e in r.capability_report()}
    assert report["anvara"] == {"engine_id": "anvara", "label": "Anvara", "backing_bound": True,
                                "capabilities": {"route": True, "authorize_provider": False, "rank": False}}
    assert report["brisca"]["backing_bound"] is False
    r.get(EngineId.ANVARA).route("w")
    assert hooks == [(EngineId.ANVARA, "route")]
    status = ef.facade_backed_status(r)
    assert status["anvara"] == {"bound": True, "executable": True, "capabilities": report["anvara"]["capabilities"]}
    assert status["orvane"]["bound"] is False and status["orvane"]["executable"] is False
    assert ef.facade_backed_status(ef.FacadeRegistry()) == {}
    assert ef.facade_backed_status(type("R", (), {"capability_report": lambda self: [
        {"engine_id": "x", "backing_bound": True, "capabilities": {}}]})()) == {
        "x": {"bound": True, "executable": False, "capabilities": {}}}
    fresh = ef.FacadeRegistry()
    with caplog.at_level(logging.INFO, logger="core.registry.engine_fronts"):
        first = fresh.bind(EngineId.TORNEL)
        fresh.bind(EngineId.ORVANE)
        second = fresh.bind(EngineId.TORNEL, Recorder("generate"))
    assert "bound engine facade tornel" in caplog.messages
    assert [h["engine_id"] for h in fresh.health_report()] == ["tornel", "orvane"]
    assert fresh.get(EngineId.TORNEL) is second and first is not second
    with pytest.raises(KeyError):
        fresh.bind("tornel-ish")


def test_bind_by_plain_value_keeps_the_registry_readable():
    reg = ef.FacadeRegistry()
    facade = reg.bind("orvane", object())
    assert list(reg._facades) == [EngineId.ORVANE] and type(next(iter(reg._facades))) is EngineId
    assert reg.get(EngineId.ORVANE) is facade
    assert [e["engine_id"] for e in reg.capability_report()] == ["orvane"]
    assert list(ef.facade_backed_status(reg)) == ["orvane"]
    with pytest.raises(KeyError):
        reg.bind("nope")
    assert len(reg._facades) == 1


def test_sixteen_threads_invoke_one_facade():
    lock = threading.Lock()
    seen = []

    class B:
        def get(self, w):
            with lock:
                seen.append(w)
            return w
    f = ef.OrvaneFacade(B(), provenance_hook=lambda e, c: None)
    barrier = threading.Barrier(16)

    def go(i):
        barrier.wait()
        for j in range(50):
            assert f.workflow_state((i, j)) == (i, j)
    threads = [threading.Thread(target=go, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(seen) == 800
