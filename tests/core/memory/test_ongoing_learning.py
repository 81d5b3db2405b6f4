import enum
import logging
import re
from datetime import datetime, timedelta

import pytest

from core.memory.ongoing_learning import ContradictionError, LearningCandidate, OngoingLearningQueue, _now_iso

LOGGER = "core.memory.ongoing_learning"

try:
    from core.memory.recall_access_rules import MemoryAccessDenied, MemoryScope
except ImportError:  # the governed memory modules are built separately
    class MemoryScope(enum.StrEnum):
        THREAD = "thread"
        USER = "user"
        PROJECT = "project"
        ORG = "org"
        GLOBAL = "global"
        AUDIT = "audit"

    class MemoryAccessDenied(PermissionError):
        def __init__(self, role, scope, op):
            self.role, self.scope, self.op = role, scope, op
            super().__init__(f"role '{role}' denied {op} on memory scope '{MemoryScope(scope).value}'")


class GovernedMemory:
    """The governed memory service's surface: grants per role and scope, one
    audit row per access, and storage kept apart per tenant."""

    def __init__(self, grants):
        self.grants = grants
        self.store = {}
        self.calls = []
        self.audit = []

    def _guard(self, role, scope, op, key, tenant):
        allowed = op in self.grants.get(role, {}).get(scope, ())
        self.audit.append((tenant, scope.value, f"role:{role}", f"memory.{op}", "allow" if allowed else "deny", key))
        if not allowed:
            raise MemoryAccessDenied(role, scope, op)

    def read(self, role, scope, key, *, tenant):
        self.calls.append(("read", role, scope, key, tenant))
        self._guard(role, scope, "read", key, tenant)
        return self.store.get((tenant, scope.value, key))

    def write(self, role, scope, key, value, *, tenant):
        self.calls.append(("write", role, scope, key, tenant))
        self._guard(role, scope, "write", key, tenant)
        self.store[(tenant, scope.value, key)] = value


RW = {MemoryScope.USER: ("read", "write"), MemoryScope.ORG: ("read", "write")}


@pytest.fixture
def memory():
    return GovernedMemory({"curator": RW, "reader": {MemoryScope.USER: ("read",)}})


@pytest.fixture
def queue(memory):
    return OngoingLearningQueue(memory, "curator")


def cand(tenant="acme", key="pref.lang", value=None, **kw):
    return LearningCandidate(tenant, MemoryScope.USER, key, {"lang": "fr"} if value is None else value, "run-1", **kw)


# ------------------------------------------------------------- candidates

def test_candidate_defaults():
    a, b = cand(), cand()
    assert re.fullmatch(r"[0-9a-f]{32}", a.candidate_id) and a.candidate_id != b.candidate_id
    assert (a.status, a.rationale, a.reviewed_by, a.review_note) == ("pending", "", None, "")
    assert a.created_ts.endswith("+00:00")
    assert abs(datetime.fromisoformat(a.created_ts) - datetime.now(datetime.fromisoformat(a.created_ts).tzinfo)) \
        < timedelta(seconds=5)


def test_candidate_fields_by_position_and_mutable():
    c = LearningCandidate("acme", MemoryScope.ORG, "k", [1], "run", "why", "id1", "approved", "ts", "ann", "note")
    assert (c.tenant, c.scope, c.key, c.value, c.source_run, c.rationale, c.candidate_id, c.status, c.created_ts,
            c.reviewed_by, c.review_note) == ("acme", MemoryScope.ORG, "k", [1], "run", "why", "id1", "approved",
                                              "ts", "ann", "note")
    c.status = "pending"
    assert c.status == "pending"
    with pytest.raises(TypeError):
        LearningCandidate("acme", MemoryScope.ORG, "k", [1])  # source_run is required


@pytest.mark.parametrize("_", range(3))
def test_now_iso_form(_):
    text = _now_iso()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", text)
    assert not text.endswith(".000000+00:00")


# ------------------------------------------------------------------ queue

def test_submit_stores_the_very_record(queue, memory, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    c = cand(value={"secret": "do not log"}, rationale="private reasoning")
    assert queue.submit(c) == c.candidate_id
    assert queue.get(c.candidate_id, tenant="acme") is c
    assert memory.calls == []
    assert caplog.messages == [f"learning candidate queued: {c.candidate_id} (acme/pref.lang)"]
    queue.approve(c.candidate_id, "ann", tenant="acme")
    assert c.status == "approved"  # seen through the submitter's own record
    assert "do not log" not in caplog.text and "private reasoning" not in caplog.text


def test_resubmitting_an_id_replaces_it_in_its_first_place(queue):
    first, other = cand(candidate_id="x"), cand(candidate_id="y")
    queue.submit(first)
    queue.submit(other)
    replacement = cand(candidate_id="x", key="replaced")
    queue.submit(replacement)
    assert queue.pending("acme") == [replacement, other]
    assert queue.pending("acme")[0] is replacement


def test_pending_lists_only_the_tenants_pending_records_in_order(queue):
    a1, b1, a2, a3, a4 = cand(), cand(tenant="globex"), cand(), cand(status="approved"), cand()
    for c in (a1, b1, a2, a3, a4):
        queue.submit(c)
    queue.reject(a4.candidate_id, "ann", tenant="acme")
    assert queue.pending("acme") == [a1, a2]
    assert queue.pending("globex") == [b1]
    assert queue.pending("initech") == []
    with pytest.raises(TypeError):
        queue.pending()
    assert list(queue._candidates) == [(c.tenant, c.candidate_id) for c in (a1, b1, a2, a3, a4)]


def test_approve_with_nothing_stored(queue, memory, caplog):
    c = cand()
    queue.submit(c)
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert queue.approve(c.candidate_id, "ann", tenant="acme") is None
    assert memory.store == {("acme", "user", "pref.lang"): {"lang": "fr"}}
    assert [call[:2] + call[3:] for call in memory.calls] == [("read", "curator", "pref.lang", "acme"),
                                                               ("write", "curator", "pref.lang", "acme")]
    assert memory.calls[0][2] is MemoryScope.USER
    assert (c.status, c.reviewed_by, c.review_note) == ("approved", "ann", "")
    assert caplog.messages == [f"learning candidate approved: {c.candidate_id} by ann"]


def test_equal_value_is_written_again(queue, memory):
    memory.store[("acme", "user", "pref.lang")] = {"lang": "fr"}
    c = cand()
    queue.submit(c)
    queue.approve(c.candidate_id, "ann", tenant="acme")
    assert [k for k, *_ in memory.calls] == ["read", "write"] and c.status == "approved"


@pytest.mark.parametrize("stored", [{"lang": "de"}, "", 0, {}, [], False])
def test_contradiction_blocks_until_override(queue, memory, stored):
    memory.store[("acme", "user", "pref.lang")] = stored
    c = cand()
    queue.submit(c)
    with pytest.raises(ContradictionError) as err:
        queue.approve(c.candidate_id, "ann", tenant="acme")
    assert str(err.value) == (f"candidate {c.candidate_id} contradicts existing value for user/pref.lang; "
                              "approve with override=True to replace")
    assert memory.store[("acme", "user", "pref.lang")] == stored and c.status == "pending"
    assert [k for k, *_ in memory.calls] == ["read"]
    queue.approve(c.candidate_id, "ann", override=True, tenant="acme")
    assert memory.store[("acme", "user", "pref.lang")] == {"lang": "fr"} and c.status == "approved"


def test_contradiction_error_is_a_runtime_error():
    assert issubclass(ContradictionError, RuntimeError)
    assert ContradictionError.__doc__ == "Raised when approving a candidate would overwrite a differing fact."


def test_values_compare_by_their_own_equality(queue, memory):
    memory.store[("acme", "user", "n")] = 1
    c = cand(key="n", value=1.0)
    queue.submit(c)
    queue.approve(c.candidate_id, "ann", tenant="acme")
    assert c.status == "approved"


@pytest.mark.parametrize("override", [False, True])
def test_without_read_grant_every_approval_is_denied(memory, override):
    queue = OngoingLearningQueue(memory, "nobody")
    c = cand()
    queue.submit(c)
    with pytest.raises(MemoryAccessDenied):
        queue.approve(c.candidate_id, "ann", override, tenant="acme")
    assert c.status == "pending" and memory.store == {}
    assert memory.audit == [("acme", "user", "role:nobody", "memory.read", "deny", "pref.lang")]


def test_read_without_write_grant_fails_at_the_write(memory):
    queue = OngoingLearningQueue(memory, "reader")
    c = cand()
    queue.submit(c)
    with pytest.raises(MemoryAccessDenied) as err:
        queue.approve(c.candidate_id, "ann", tenant="acme")
    assert err.value.op == "write" and c.status == "pending" and memory.store == {}


def test_other_failures_of_memory_pass_through_and_keep_the_status(memory):
    class Broken(GovernedMemory):
        def write(self, *a, **kw):
            raise OSError("backend down")

    queue = OngoingLearningQueue(Broken(memory.grants), "curator")
    c = cand()
    queue.submit(c)
    with pytest.raises(OSError, match="backend down"):
        queue.approve(c.candidate_id, "ann", tenant="acme")
    assert c.status == "pending" and c.reviewed_by is None


def test_reject_never_touches_memory(queue, memory, caplog):
    c = cand()
    queue.submit(c)
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert queue.reject(c.candidate_id, "bob", tenant="acme") is None
    assert (c.status, c.reviewed_by, c.review_note) == ("rejected", "bob", "")
    assert memory.calls == []
    assert caplog.messages == [f"learning candidate rejected: {c.candidate_id} by bob"]


def test_review_order_is_free(queue, memory):
    c = cand()
    queue.submit(c)
    queue.reject(c.candidate_id, "bob", "stale", tenant="acme")
    queue.approve(c.candidate_id, "ann", tenant="acme")
    assert (c.status, c.reviewed_by, c.review_note) == ("approved", "ann", "stale")
    queue.reject(c.candidate_id, "carol", reason="changed mind", tenant="acme")
    assert (c.status, c.reviewed_by, c.review_note) == ("rejected", "carol", "changed mind")
    assert memory.store[("acme", "user", "pref.lang")] == {"lang": "fr"}


def test_unknown_ids(queue, memory):
    for op in (lambda: queue.get("nope", tenant="acme"),
               lambda: queue.approve("nope", "ann", tenant="acme"),
               lambda: queue.reject("nope", "ann", tenant="acme")):
        with pytest.raises(KeyError) as err:
            op()
        assert err.value.args == ("nope",)
    assert memory.calls == []


# ---------------------------------------------------------------- tenancy

def test_another_tenants_candidate_is_not_there(queue, memory):
    theirs = cand(tenant="globex", value={"lang": "de"})
    queue.submit(theirs)
    for op in (lambda: queue.get(theirs.candidate_id, tenant="acme"),
               lambda: queue.approve(theirs.candidate_id, "mallory", tenant="acme"),
               lambda: queue.approve(theirs.candidate_id, "mallory", True, tenant="acme"),
               lambda: queue.reject(theirs.candidate_id, "mallory", "spite", tenant="acme")):
        with pytest.raises(KeyError):
            op()
    assert (theirs.status, theirs.reviewed_by, theirs.review_note) == ("pending", None, "")
    assert memory.calls == [] and queue.pending("acme") == []
    assert queue.get(theirs.candidate_id, tenant="globex") is theirs
    with pytest.raises(TypeError):
        queue.get(theirs.candidate_id)  # the tenant is required


def test_tenants_with_the_same_scope_and_key_stay_apart(queue, memory):
    a = cand(tenant="acme", value={"lang": "fr"})
    g = cand(tenant="globex", value={"lang": "de"})
    queue.submit(a)
    queue.submit(g)
    queue.approve(a.candidate_id, "ann", tenant="acme")
    # globex's approval compares with globex's memory only: no contradiction.
    queue.approve(g.candidate_id, "gus", tenant="globex")
    assert memory.store == {("acme", "user", "pref.lang"): {"lang": "fr"},
                            ("globex", "user", "pref.lang"): {"lang": "de"}}
    assert {call[-1] for call in memory.calls} == {"acme", "globex"}
    assert [row[0] for row in memory.audit] == ["acme", "acme", "globex", "globex"]


def test_one_tenant_cannot_evict_or_take_another_tenants_candidate(queue, memory):
    theirs = cand(tenant="globex", value={"lang": "de"}, candidate_id="shared")
    queue.submit(theirs)
    mine = cand(tenant="acme", value={"lang": "fr"}, candidate_id="shared")
    assert queue.submit(mine) == "shared"
    assert queue.get("shared", tenant="globex") is theirs  # not evicted
    assert queue.get("shared", tenant="acme") is mine
    assert queue.pending("globex") == [theirs] and queue.pending("acme") == [mine]

    # Editing a queued record does not move it: it stays with the tenant it was submitted under.
    theirs.tenant = "acme"
    with pytest.raises(KeyError):
        queue.get("other", tenant="acme")
    assert queue.get("shared", tenant="acme") is mine
    assert queue.pending("globex") == [theirs]
    queue.approve("shared", "gus", tenant="globex")
    assert memory.store == {("globex", "user", "pref.lang"): {"lang": "de"}}
    assert theirs.status == "approved" and mine.status == "pending"


def test_refused_review_calls_land_in_the_callers_audit_chain(tmp_path):
    from core.audit.sealed_audit_log import SealedAuditLog
    from core.memory.guarded_recall_service import GuardedRecallService, InMemoryRecallBackend
    from core.memory.recall_access_rules import RecallAccessRules, ScopePermission

    audit = SealedAuditLog(tmp_path / "audit")
    rules = RecallAccessRules({"curator": {MemoryScope.USER: ScopePermission(read=True, write=True)}})
    service = GuardedRecallService(rules, audit, InMemoryRecallBackend())
    queue = OngoingLearningQueue(service, "curator")
    theirs = cand(tenant="globex")
    queue.submit(theirs)
    for op in (lambda: queue.get(theirs.candidate_id, tenant="acme"),
               lambda: queue.approve(theirs.candidate_id, "mallory", True, tenant="acme"),
               lambda: queue.reject(theirs.candidate_id, "mallory", "spite", tenant="acme"),
               lambda: queue.get("never-queued", tenant="acme")):
        with pytest.raises(KeyError):
            op()
    rows = audit.events("acme")
    assert [(r["scope"], r["actor"], r["action"], r["decision"], r["resource"]) for r in rows] == [
        ("learning", "org:acme", "learning.get", "deny", theirs.candidate_id),
        ("learning", "mallory", "learning.approve", "deny", theirs.candidate_id),
        ("learning", "mallory", "learning.reject", "deny", theirs.candidate_id),
    ]
    assert audit.verify("acme") and audit.events("globex") == []
    assert theirs.status == "pending"

    # A memory service whose audit attribute fails is not taken for one without an audit log.
    class Broken:
        @property
        def _audit(self):
            raise RuntimeError("audit unavailable")
    broken = OngoingLearningQueue(Broken(), "curator")
    broken.submit(cand(tenant="globex", candidate_id="x"))
    with pytest.raises(RuntimeError, match="audit unavailable"):
        broken.get("x", tenant="acme")
    # Without one (the attribute is missing), a refusal is just the KeyError.
    plain = OngoingLearningQueue(object(), "curator")
    plain.submit(cand(tenant="globex", candidate_id="x"))
    with pytest.raises(KeyError):
        plain.get("x", tenant="acme")
