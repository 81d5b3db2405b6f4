import logging
import threading

import pytest

from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.memory.guarded_recall_service import GuardedRecallService, InMemoryRecallBackend, MemoryBackend
from core.memory.recall_access_rules import MemoryAccessDenied, MemoryScope, RecallAccessRules, ScopePermission

RW = ScopePermission(True, True)
EVENT_FIELDS = ("tenant", "scope", "actor", "action", "decision", "resource")


class Journal:
    """One ordered list of what the policy, the audit log and the backend saw."""

    def __init__(self):
        self.calls = []


class SpyPolicy:
    def __init__(self, journal, rules):
        self.journal, self.rules = journal, rules

    def can(self, role, scope, op):
        self.journal.calls.append(("can", role, scope, op))
        return self.rules.can(role, scope, op)


class SpyAudit:
    def __init__(self, journal, inner=None, fail=None):
        self.journal, self.inner, self.fail = journal, inner, fail
        self.events = []

    def record(self, event):
        self.journal.calls.append(("record", event.decision))
        if self.fail:
            raise self.fail
        self.events.append(event)
        return self.inner.record(event) if self.inner else event.as_dict()


class SpyBackend:
    def __init__(self, journal, fail=None):
        self.journal, self.fail = journal, fail
        self.data = {}

    def read(self, scope, key, *, tenant):
        self.journal.calls.append(("read", scope, key, tenant))
        if self.fail:
            raise self.fail
        return self.data.get((tenant, scope, key))

    def write(self, scope, key, value, *, tenant):
        self.journal.calls.append(("write", scope, key, value, tenant))
        if self.fail:
            raise self.fail
        self.data[(tenant, scope, key)] = value
        return "stored"


def rules(**grants):
    return RecallAccessRules({role: scopes for role, scopes in grants.items()})


@pytest.fixture
def log(tmp_path):
    return SealedAuditLog(tmp_path / "audit")


def make(grants, log=None, backend_fail=None, audit_fail=None):
    j = Journal()
    audit = SpyAudit(j, log, audit_fail)
    backend = SpyBackend(j, backend_fail)
    return GuardedRecallService(SpyPolicy(j, RecallAccessRules(grants)), audit, backend), j, audit, backend


def fields(event):
    return tuple(getattr(event, f) for f in EVENT_FIELDS)


def test_allowed_read_is_checked_audited_then_served(log):
    svc, j, audit, backend = make({"clerk": {MemoryScope.USER: RW}}, log)
    assert svc.read("clerk", MemoryScope.USER, "pref", tenant="acme") is None
    backend.data[("acme", "user", "pref")] = {"lang": "fr"}
    value = svc.read("clerk", MemoryScope.USER, "pref", tenant="acme")
    assert value is backend.data[("acme", "user", "pref")]
    assert j.calls[:3] == [("can", "clerk", MemoryScope.USER, "read"), ("record", "allow"),
                           ("read", "user", "pref", "acme")]
    assert j.calls[0][2] is MemoryScope.USER
    assert [fields(e) for e in audit.events] == [("acme", "user", "role:clerk", "memory.read", "allow", "pref")] * 2
    assert all(e.detail == {} for e in audit.events)
    rows = log.events("acme")
    assert [r["decision"] for r in rows] == ["allow", "allow"] and log.verify("acme")


def test_refused_write_is_recorded_and_never_reaches_the_backend(log):
    svc, j, audit, backend = make({"clerk": {MemoryScope.USER: ScopePermission(read=True)}}, log)
    with pytest.raises(MemoryAccessDenied) as err:
        svc.write("clerk", MemoryScope.ORG, "policy", "v", tenant="acme")
    assert str(err.value) == "role 'clerk' denied write on memory scope 'org'"
    assert (err.value.role, err.value.scope, err.value.op) == ("clerk", MemoryScope.ORG, "write")
    assert j.calls == [("can", "clerk", MemoryScope.ORG, "write"), ("record", "deny")]
    assert backend.data == {}
    [row] = log.events("acme")
    assert {k: row[k] for k in EVENT_FIELDS} == dict(zip(EVENT_FIELDS, (
        "acme", "org", "role:clerk", "memory.write", "deny", "policy")))


@pytest.mark.parametrize("grants, role, scope, read_ok, write_ok", [
    ({"w": {MemoryScope.USER: ScopePermission(write=True)}}, "w", MemoryScope.USER, False, True),
    ({"w": {MemoryScope.USER: RW}}, "stranger", MemoryScope.USER, False, False),
    ({"w": {MemoryScope.USER: RW}}, "w", MemoryScope.THREAD, False, False),
    ({"a": {MemoryScope.AUDIT: ScopePermission(write=True)}}, "a", MemoryScope.AUDIT, False, True),
])
def test_each_decision_is_recorded_whatever_it_is(grants, role, scope, read_ok, write_ok):
    svc, j, audit, backend = make(grants)
    for op, ok, call in (("read", read_ok, lambda: svc.read(role, scope, "k", tenant="t")),
                         ("write", write_ok, lambda: svc.write(role, scope, "k", 1, tenant="t"))):
        if ok:
            call()
        else:
            with pytest.raises(MemoryAccessDenied):
                call()
        assert fields(audit.events[-1]) == ("t", scope.value, f"role:{role}", f"memory.{op}",
                                            "allow" if ok else "deny", "k")
    if write_ok:
        assert backend.data == {("t", scope.value, "k"): 1}
    assert len(audit.events) == 2


def test_the_backend_is_reached_with_the_tenant_scope_value_and_key():
    svc, j, audit, backend = make({"c": {MemoryScope.PROJECT: RW}})
    assert svc.write("c", "project", "k", [1, 2], tenant="acme") == "stored"
    assert ("write", "project", "k", [1, 2], "acme") in j.calls
    assert isinstance(j.calls[-1][1], str) and type(j.calls[-1][1]) is str


def test_a_failing_audit_log_neither_blocks_an_allow_nor_turns_a_deny_into_an_allow(tmp_path, caplog):
    log = SealedAuditLog(tmp_path)
    log.path_for("acme").mkdir()  # the chain file cannot be written
    svc = GuardedRecallService(RecallAccessRules({"c": {MemoryScope.USER: ScopePermission(write=True)}}),
                               log, InMemoryRecallBackend())
    assert svc.write("c", MemoryScope.USER, "k", 5, tenant="acme") == 5
    with pytest.raises(MemoryAccessDenied):
        svc.read("c", MemoryScope.USER, "k", tenant="acme")
    failures = [r.getMessage() for r in caplog.records if r.name == "core.audit.sealed_audit_log"]
    assert len(failures) == 2 and all(m.startswith("Failed to write audit event for tenant=acme") for m in failures)


def test_an_exception_escaping_the_audit_log_stops_the_access():
    svc, j, audit, backend = make({"c": {MemoryScope.USER: RW}}, audit_fail=OSError("disk gone"))
    with pytest.raises(OSError, match="disk gone"):
        svc.write("c", MemoryScope.USER, "k", 1, tenant="t")
    with pytest.raises(OSError):  # not MemoryAccessDenied: the audit failure comes first
        svc.write("nobody", MemoryScope.USER, "k", 1, tenant="t")
    assert [c[0] for c in j.calls] == ["can", "record", "can", "record"]


def test_a_backend_failure_reaches_the_caller_after_the_allow_was_recorded(log):
    svc, j, audit, backend = make({"c": {MemoryScope.USER: RW}}, log, backend_fail=KeyError("boom"))
    with pytest.raises(KeyError):
        svc.read("c", MemoryScope.USER, "k", tenant="acme")
    assert [r["decision"] for r in log.events("acme")] == ["allow"]


def test_without_a_tenant_nothing_is_asked_recorded_or_stored():
    svc, j, audit, backend = make({"c": {MemoryScope.USER: RW}})
    with pytest.raises(TypeError):
        svc.read("c", MemoryScope.USER, "k")
    with pytest.raises(TypeError):
        svc.write("c", MemoryScope.USER, "k", 1)
    with pytest.raises(TypeError):
        svc.write("c", MemoryScope.USER, "k", 1, "acme")  # tenant is keyword-only
    assert j.calls == []


def test_a_scope_that_is_not_a_member_fails_before_anything_is_recorded():
    svc, j, audit, backend = make({"c": {MemoryScope.USER: RW}})
    for scope in ("session", "USER", None):
        with pytest.raises((ValueError, TypeError)):
            svc.read("c", scope, "k", tenant="t")
    assert j.calls == []


def test_any_policy_audit_and_backend_objects_serve():
    class Always:
        def can(self, role, scope, op):
            return 1  # truthy, not True

    class Rows:
        def __init__(self):
            self.rows = []

        def record(self, event):
            assert isinstance(event, AuditEvent)
            self.rows.append(event.as_dict())

    rows = Rows()
    svc = GuardedRecallService(policy=Always(), audit=rows, backend=InMemoryRecallBackend())
    svc.write("anyone", MemoryScope.GLOBAL, "k", "v", tenant="t")
    assert svc.read("anyone", MemoryScope.GLOBAL, "k", tenant="t") == "v"
    assert [r["action"] for r in rows.rows] == ["memory.write", "memory.read"]
    assert svc._policy.__class__ is Always and svc._audit is rows


def test_guard_alone():
    svc, j, audit, backend = make({"c": {MemoryScope.USER: ScopePermission(read=True)}})
    assert svc._guard("c", MemoryScope.USER, "read", "k", "t") is None
    with pytest.raises(MemoryAccessDenied):
        svc._guard(role="c", scope=MemoryScope.USER, op="write", key="k", tenant="t")
    assert [e.decision for e in audit.events] == ["allow", "deny"] and backend.data == {}


def test_in_memory_backend_keeps_tenants_apart():
    b = InMemoryRecallBackend()
    assert isinstance(b, MemoryBackend)
    assert b.read("user", "k", tenant="A") is None
    assert b.write("user", "k", {"v": 1}, tenant="A") == {"v": 1}
    b.write("user", "k", {"v": 2}, tenant="B")
    b.write("org", "k", "org-level", tenant="A")
    assert (b.read("user", "k", tenant="A"), b.read("user", "k", tenant="B"), b.read("org", "k", tenant="A")) == \
        ({"v": 1}, {"v": 2}, "org-level")
    assert len(b) == 3
    with pytest.raises(TypeError):
        b.write("user", "k", object(), tenant="A")


def test_concurrent_governed_writes_chain_every_decision(log):
    backend = InMemoryRecallBackend()
    svc = GuardedRecallService(RecallAccessRules({"c": {MemoryScope.USER: RW}}), log, backend)

    def work(i):
        for n in range(25):
            svc.write("c", MemoryScope.USER, f"k{i}.{n}", n, tenant="acme")
            with pytest.raises(MemoryAccessDenied):
                svc.write("c", MemoryScope.ORG, f"k{i}.{n}", n, tenant="acme")

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    rows = log.events("acme")
    assert len(rows) == 400 and log.verify("acme")
    assert sum(r["decision"] == "deny" for r in rows) == 200 and len(backend) == 200
