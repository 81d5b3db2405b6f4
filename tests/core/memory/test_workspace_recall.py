import datetime as dt
import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from core.memory.workspace_recall import (
    Authorization,
    InMemoryWorkspaceRecallStore,
    MemoryAuthorizationError,
    MemoryMetrics,
    SqliteWorkspaceRecallStore,
    WorkspaceRecallRecord,
    WorkspaceRecallService,
    WorkspaceRecallStore,
)

LOGGER = "core.memory.workspace_recall"
UTC = dt.timezone.utc
COUNTERS = ["migrated", "quarantined", "denied", "compacted", "expired", "deleted"]


def rec(rid, org="A", project="P1", content="text", **kw):
    return WorkspaceRecallRecord(rid, org, project, content, **kw)


def ids(records):
    return [r.record_id for r in records]


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    return InMemoryWorkspaceRecallStore() if request.param == "memory" else SqliteWorkspaceRecallStore(tmp_path / "pm")


@pytest.fixture
def svc(store):
    return WorkspaceRecallService(store)


A_P1 = Authorization("A", frozenset({"P1"}))
A_P1P2 = Authorization("A", {"P1", "P2"})
A_DISCOVER = Authorization("A", {"P1"}, discovery_grant=True)
ADMIN_A = Authorization("A", global_admin=True)


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


# --------------------------------------------------------------- authorisation

@pytest.mark.parametrize("auth, org, project, expected", [
    (Authorization("A"), "A", None, True),
    (Authorization("A"), "A", "P1", False),
    (Authorization("A"), "B", None, False),
    (A_P1, "A", "P1", True),
    (A_P1, "A", "P2", False),
    (A_P1, "B", "P1", False),
    (A_P1, "a", None, False),
    (ADMIN_A, "B", "anything", True),
    (ADMIN_A, "B", None, True),
    (Authorization("A", discovery_grant=True), "A", "P1", False),
    (Authorization("A", discovery_grant=True), "B", None, False),
    (Authorization("A"), "A", "", False),
    (Authorization("A", {""}), "A", "", True),
    (ADMIN_A, "A", "", True),
])
def test_may_access(auth, org, project, expected):
    assert auth.may_access(org, project) is expected
    assert auth.may_access(org_id=org, project_id=project) is expected


def test_authorization_record():
    a = Authorization("A", ["P2", "P1", "P1"])
    assert a.granted_project_ids == frozenset({"P1", "P2"}) and isinstance(a.granted_project_ids, frozenset)
    assert a == Authorization(org_id="A", granted_project_ids=frozenset({"P1", "P2"}))
    assert hash(a) == hash(Authorization("A", {"P1", "P2"}))
    assert Authorization("A").granted_project_ids == frozenset()
    assert (a.discovery_grant, a.global_admin) == (False, False)
    with pytest.raises(AttributeError):
        a.org_id = "B"
    with pytest.raises(TypeError):
        Authorization("A", [1])


# --------------------------------------------------------------- records

def test_record_defaults_are_fresh_per_record():
    before = dt.datetime.now(UTC)
    r1 = rec("R1")
    r2 = rec("R2")
    after = dt.datetime.now(UTC)
    assert r1.metadata == {} and r2.metadata == {}
    r1.metadata = {"k": "v"}
    assert r2.metadata == {}
    assert before <= r1.created_at <= r2.created_at <= after
    assert r1.created_at.tzinfo is UTC
    assert (r1.retain_until, r1.legal_hold) == (None, False)


def test_record_fields_round_trip():
    plus2 = dt.timezone(dt.timedelta(hours=2))
    created = dt.datetime(2020, 5, 17, 10, 30, 0, 123456, tzinfo=plus2)
    retain = dt.datetime(2031, 1, 1)  # naive stays naive
    r = WorkspaceRecallRecord("R1", "A", None, "c", {"a": "1", "n": 2}, created, retain, 1)
    assert r.project_id is None and r.legal_hold is True
    assert r.created_at == created and r.created_at.utcoffset() == dt.timedelta(hours=2)
    assert r.created_at.isoformat() == created.isoformat()
    assert r.retain_until == retain and r.retain_until.tzinfo is None
    assert r == WorkspaceRecallRecord("R1", "A", None, "c", {"a": "1", "n": 2}, created, retain, True)
    assert r != WorkspaceRecallRecord("R1", "A", None, "c", {"a": "1"}, created, retain, True)
    with pytest.raises(TypeError):
        hash(r)
    assert repr(r).startswith("WorkspaceRecallRecord(record_id='R1', org_id='A', project_id=None, content='c', ")


def test_record_metadata_reads_as_a_copy_and_must_be_a_mapping():
    r = rec("R1", metadata={"k": "v"})
    r.metadata["k"] = "changed"  # a copy: the record keeps its own map
    assert r.metadata == {"k": "v"}
    for bad in (None, ["k"], "k=v"):
        with pytest.raises(TypeError):
            r.metadata = bad
        with pytest.raises(TypeError):
            rec("R2", metadata=bad)
    with pytest.raises(TypeError):
        rec("R3", created_at="2020-01-01")


def test_metrics_record():
    m = MemoryMetrics()
    assert m.as_dict() == dict.fromkeys(COUNTERS, 0) and list(m.as_dict()) == COUNTERS
    m.denied += 2
    assert m.as_dict()["denied"] == 2 and m == MemoryMetrics(denied=2) and m != MemoryMetrics()
    assert repr(m) == "MemoryMetrics(migrated=0, quarantined=0, denied=2, compacted=0, expired=0, deleted=0)"


# --------------------------------------------------------------- stores

def test_put_refuses_a_record_outside_the_trusted_scope(store):
    for org, project, record in (("A", "P1", rec("R1", project="P2")), ("A", "P1", rec("R1", org="B")),
                                 ("A", None, rec("R1")), ("A", "P1", rec("R1", project=None))):
        with pytest.raises(ValueError, match="^record scope does not match the trusted store scope$"):
            store.put(org, project, record)
    assert store.list_all("A", None) == [] and store.list_all("B", None) == []


def test_an_id_belongs_to_one_project_per_org(store):
    store.put("A", "P1", rec("R1", content="first"))
    with pytest.raises(MemoryAuthorizationError, match="^record R1 already belongs to another project$"):
        store.put("A", "P2", rec("R1", project="P2"))
    with pytest.raises(MemoryAuthorizationError):
        store.put("A", None, rec("R1", project=None))
    assert ids(store.list_all("A", None)) == ["R1"] and store.get("A", "P2", "R1") is None
    store.put("B", "P1", rec("R1", org="B"))  # ids are unique per org only
    store.put("A", "P1", rec("R0"))
    store.put("A", "P1", rec("R1", content="second"))
    listed = store.list_all("A", "P1")
    assert ids(listed) == ["R1", "R0"] and listed[0].content == "second"


def test_get_and_delete_are_exact_on_org_project_and_id(store):
    store.put("A", "P1", rec("R1"))
    assert store.get("A", "P2", "R1") is None and store.get("B", "P1", "R1") is None
    store.delete("A", "P2", "R1")
    store.delete("B", "P1", "R1")
    store.delete("A", "P1", "missing")
    assert store.get("A", "P1", "R1").record_id == "R1"
    store.delete(org_id="A", project_id="P1", record_id="R1")
    assert store.get("A", "P1", "R1") is None


def test_an_org_level_record_is_not_the_empty_project(store):
    store.put("A", None, rec("R1", project=None))
    store.put("A", "", rec("R2", project=""))
    assert store.get("A", None, "R1").project_id is None and store.get("A", "", "R1") is None
    assert ids(store.list_all("A", "")) == ["R2"] and ids(store.list_all("A", None)) == ["R1", "R2"]


def test_org_wide_listing_is_one_org_and_a_snapshot(store):
    for org, project, rid in (("A", "P1", "a1"), ("B", "P1", "b1"), ("A", "P2", "a2"), ("A", None, "a3")):
        store.put(org, project, rec(rid, org=org, project=project))
    listed = store.list_all("A", None)
    assert ids(listed) == ["a1", "a2", "a3"]
    for r in listed:
        store.delete("A", r.project_id, r.record_id)
    assert store.list_all("A", None) == [] and ids(store.list_all("B", None)) == ["b1"]


def test_order_survives_many_removals(store):
    for i in range(200):
        store.put("A", "P1", rec(f"R{i}"))
    for i in range(0, 200, 3):
        store.delete("A", "P1", f"R{i}")
    for i in range(1, 200, 3):
        store.delete("A", "P1", f"R{i}")
    store.put("A", "P1", rec("R2", content="replaced"))
    store.put("A", "P1", rec("R0"))
    listed = store.list_all("A", "P1")
    assert ids(listed) == [f"R{i}" for i in range(2, 200, 3)] + ["R0"]
    assert listed[0].content == "replaced"


def test_quarantine_is_filed_apart_and_counted_per_scope(store):
    store.add_quarantine("A", "P1", {"record_id": "Q1", "content": "secret"})
    store.add_quarantine("A", "P1", {"anything": [1, 2]})
    store.add_quarantine("A", "P2", {})
    assert store.quarantine_count("A", "P1") == 2 and store.quarantine_count("A", "P2") == 1
    assert store.quarantine_count("B", "P1") == 0 and store.quarantine_count("A", None) == 0
    assert store.get("A", "P1", "Q1") is None and store.list_all("A", None) == []


def test_in_memory_store_hands_out_the_records_it_was_given():
    store = InMemoryWorkspaceRecallStore()
    r = rec("R1")
    store.put("A", "P1", r)
    assert store.get("A", "P1", "R1") is r and store.list_all("A", "P1")[0] is r


def test_durable_store_refuses_unsafe_org_ids(tmp_path):
    store = SqliteWorkspaceRecallStore(tmp_path / "pm")
    for bad in ("", ".", "..", "a/b", "/etc", "a\\b", "a\0b", "../escape"):
        with pytest.raises(ValueError, match="org_id"):
            store.put(bad, "P1", rec("R1", org=bad))
        with pytest.raises(ValueError):
            store.list_all(bad, None)
        with pytest.raises(ValueError):
            store.path_for(bad)
    assert sorted(os.listdir(tmp_path)) == ["pm"] and os.listdir(tmp_path / "pm") == []
    assert store.path_for("acme") == tmp_path / "pm" / "acme" / "workspace_recall.db"
    store.list_all("acme", None)  # reading creates nothing
    assert os.listdir(tmp_path / "pm") == []


def test_durable_store_takes_org_ids_too_long_for_a_directory_name(tmp_path):
    import hashlib
    store = SqliteWorkspaceRecallStore(tmp_path / "pm")
    long_id = "o" * 300
    digest = "%%" + hashlib.sha256(long_id.encode()).hexdigest()
    assert store.path_for(long_id) == tmp_path / "pm" / digest / "workspace_recall.db"
    store.put(long_id, "P1", rec("R1", org=long_id))
    assert ids(store.list_all(long_id, "P1")) == ["R1"]
    assert store.list_all(digest, "P1") == []  # the digest's spelling is another tenant
    assert store.path_for(digest) != store.path_for(long_id)
    assert store.path_for("e" * 255) == tmp_path / "pm" / ("e" * 255) / "workspace_recall.db"
    again = SqliteWorkspaceRecallStore(tmp_path / "pm")
    assert ids(again.list_all(long_id, "P1")) == ["R1"]


class DictStore(WorkspaceRecallStore):
    """A host's own store, written in Python."""

    def __init__(self):
        super().__init__()
        self.rows, self.filed, self.calls = {}, [], []

    def get(self, org_id, project_id, record_id):
        self.calls.append("get")
        return self.rows.get((org_id, project_id, record_id))

    def put(self, org_id, project_id, record):
        self.calls.append("put")
        self.rows[(org_id, project_id, record.record_id)] = record

    def delete(self, org_id, project_id, record_id):
        self.calls.append("delete")
        self.rows.pop((org_id, project_id, record_id), None)

    def list_all(self, org_id, project_id):
        self.calls.append("list_all")
        return (r for (o, p, _), r in list(self.rows.items()) if o == org_id and project_id in (None, p))

    def add_quarantine(self, org_id, project_id, raw_record):
        self.filed.append((org_id, project_id, raw_record))

    def quarantine_count(self, org_id, project_id):
        return sum(1 for o, p, _ in self.filed if (o, p) == (org_id, project_id))


def test_a_store_written_in_python_serves_the_service():
    store = DictStore()
    svc = WorkspaceRecallService(store)
    r = svc.write(A_P1, rec("R1", content="Quarterly Budget"))
    assert store.rows[("A", "P1", "R1")] is r
    assert svc.search(A_P1, "P1", "budget") == [r] and svc.retrieve(A_P1, "P1", "R1") is r
    assert svc.migrate_legacy(A_P1, "P1", [{"record_id": "L1", "org_id": "B", "project_id": "P1"}]) == \
        {"migrated": 0, "quarantined": 1}
    assert store.filed == [("A", "P1", {"record_id": "L1", "org_id": "B", "project_id": "P1"})]
    assert svc.quarantined_count(A_P1, "P1") == 1 and svc.compact(A_P1, "P1") == 0


def test_the_store_contract_is_abstract():
    with pytest.raises(TypeError, match="abstract methods 'add_quarantine', 'delete', 'get', 'list_all', "
                                        "'put', 'quarantine_count'"):
        WorkspaceRecallStore()

    class Half(WorkspaceRecallStore):
        def get(self, o, p, r):
            return None

    with pytest.raises(TypeError, match="^Can't instantiate abstract class Half without an implementation for "
                                        "abstract methods 'add_quarantine', 'delete', 'list_all', 'put', "
                                        "'quarantine_count'$"):
        Half()


# --------------------------------------------------------------- access

def test_write_stamps_the_records_own_project(svc, store):
    r = rec("R1", metadata={"source": "chat", "project_id": "P9", "z": "1"})
    assert svc.write(A_P1, r) is r
    assert r.metadata == {"source": "chat", "project_id": "P1", "z": "1"}
    assert list(r.metadata) == ["source", "project_id", "z"]
    assert store.get("A", "P1", "R1").metadata == {"source": "chat", "project_id": "P1", "z": "1"}
    org_level = svc.write(A_P1, rec("R2", project=None, metadata={"k": "v"}))
    assert org_level.metadata == {"k": "v"}
    assert svc.metrics.as_dict() == dict.fromkeys(COUNTERS, 0)


def test_write_for_another_tenant_is_refused_before_anything_changes(svc, store, caplog):
    r = rec("R1", org="U", metadata={"project_id": "P9"})
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=U project=P1$"):
        svc.write(A_P1, r)
    assert r.metadata == {"project_id": "P9"}
    assert svc.metrics.denied == 1 and warnings(caplog) == ["workspace-recall access denied: org=U project=P1"]
    assert [rr.levelno for rr in caplog.records if rr.name == LOGGER] == [logging.WARNING]
    assert store.list_all("U", None) == [] and store.list_all("A", None) == []
    # An administrator passes the check, but a record is only ever stored under
    # the context's own tenant: refused as the store would, before any stamping.
    with pytest.raises(ValueError, match="^record scope does not match the trusted store scope$"):
        svc.write(ADMIN_A, r)
    assert svc.metrics.denied == 1 and r.metadata == {"project_id": "P9"}
    assert store.list_all("U", None) == [] and store.list_all("A", None) == []


def test_retrieve(svc, caplog):
    svc.write(A_P1, rec("R1"))
    assert svc.retrieve(A_P1, "P1", "R1").record_id == "R1"
    assert svc.retrieve(A_P1, "P1", "nope") is None and svc.metrics.denied == 0
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=A project=P2$"):
        svc.retrieve(A_P1, "P2", "R1")
    assert svc.metrics.denied == 1


def test_retrieve_refuses_a_record_the_store_should_not_have_returned(caplog):
    class Leaky(DictStore):
        def get(self, org_id, project_id, record_id):
            return rec(record_id, org="B", project="P7")

    svc = WorkspaceRecallService(Leaky())
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=B project=P7$"):
        svc.retrieve(A_P1, "P1", "R1")
    assert svc.metrics.denied == 1 and warnings(caplog) == ["workspace-recall access denied: org=B project=P7"]


def test_search(svc):
    for rid, content in (("R1", "annual BUDGET review"), ("R2", "roadmap"), ("R3", "Budgetary notes")):
        svc.write(A_P1, rec(rid, content=content))
    svc.write(A_P1P2, rec("R4", project="P2", content="budget in P2"))
    assert ids(svc.search(A_P1, "P1", "Budget")) == ["R1", "R3"]
    assert ids(svc.search(A_P1, "P1", "")) == ["R1", "R2", "R3"]
    assert svc.search(A_P1, "P1", "missing") == []


def test_search_folds_case_as_python_does(svc):
    contents = ["İSTANBUL office", "ΟΔΟΣ ΑΘΗΝΑΣ", "Straße", "ǅemal", "ΣΑΣ", "plain ascii", "K for Kelvin"]
    queries = ["i̇stanbul", "i̇", "istanbul", "οδος", "οδοσ", "STRASSE", "straße", "ǆ", "σας", "ASCII", "k for",
               "σ"]
    for i, content in enumerate(contents):
        svc.write(A_P1, rec(f"R{i}", content=content))
    for q in queries:
        expected = [f"R{i}" for i, c in enumerate(contents) if q.lower() in c.lower()]
        assert ids(svc.search(A_P1, "P1", q)) == expected, q


def test_search_of_an_ungranted_project_never_reads_the_store():
    store = DictStore()
    svc = WorkspaceRecallService(store)
    with pytest.raises(MemoryAuthorizationError):
        svc.search(A_P1, "P2", "x")
    with pytest.raises(MemoryAuthorizationError):
        svc.search(A_P1, "P3", "x")
    assert store.calls == [] and svc.metrics.denied == 2


def test_discover(svc, caplog):
    svc.write(A_P1P2, rec("R1", content="shared pattern"))
    svc.write(A_P1P2, rec("R2", project="P2", content="Pattern two"))
    svc.write(A_P1P2, rec("R3", project=None, content="org-level pattern"))
    svc.write(Authorization("B", {"P1"}), rec("R9", org="B", content="pattern of B"))
    with pytest.raises(MemoryAuthorizationError,
                       match="^cross-project discovery requires a separately authorized grant$"):
        svc.discover(A_P1P2, "pattern")
    assert svc.metrics.denied == 1 and warnings(caplog) == []
    assert ids(svc.discover(A_DISCOVER, "PATTERN")) == ["R1", "R2", "R3"]
    assert ids(svc.discover(ADMIN_A, "two")) == ["R2"]
    assert svc.metrics.denied == 1


def test_quarantined_count(svc):
    assert svc.quarantined_count(A_P1, "P1") == 0
    svc.migrate_legacy(A_P1, "P1", [{"content": "no id"}])
    assert svc.quarantined_count(A_P1, "P1") == 1
    with pytest.raises(MemoryAuthorizationError):
        svc.quarantined_count(A_P1, "P2")


# --------------------------------------------------------------- lifecycle

def seed(svc, *contents, held=()):
    for i, c in enumerate(contents):
        svc.write(A_P1, rec(f"R{i}", content=c, legal_hold=i in held))


@pytest.mark.parametrize("contents, held, removed, left", [
    (["a", "A", "a"], (), 1, ["R0", "R1"]),
    ([], (), 0, []),
    (["a", "a"], (1,), 0, ["R0", "R1"]),
    (["a", "a", "a"], (0,), 1, ["R0", "R1"]),
    (["x ", "x", " x", "x", "x"], (), 2, ["R0", "R1", "R2"]),
])
def test_compact(svc, contents, held, removed, left):
    seed(svc, *contents, held=held)
    assert svc.compact(A_P1, "P1") == removed
    assert ids(svc.search(A_P1, "P1", "")) == left
    assert svc.metrics.compacted == removed


def test_expire(svc):
    t = dt.datetime(2030, 1, 1, tzinfo=UTC)
    svc.write(A_P1, rec("past", retain_until=t - dt.timedelta(seconds=1)))
    svc.write(A_P1, rec("edge", retain_until=t))
    svc.write(A_P1, rec("held", retain_until=t - dt.timedelta(days=3650), legal_hold=True))
    svc.write(A_P1, rec("forever"))
    svc.write(A_P1, rec("other-zone", retain_until=dt.datetime(2030, 1, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=1)))))
    assert svc.expire(A_P1, "P1", now=t) == 2
    assert ids(svc.search(A_P1, "P1", "")) == ["edge", "held", "forever"]
    assert svc.expire(A_P1, "P1", now=t + dt.timedelta(microseconds=1)) == 1
    assert svc.metrics.expired == 3
    with pytest.raises(TypeError):
        svc.expire(A_P1, "P1", t)  # now is keyword-only


def test_expire_defaults_to_now_and_stops_at_a_naive_deadline(svc):
    svc.write(A_P1, rec("old", retain_until=dt.datetime.now(UTC) - dt.timedelta(minutes=1)))
    svc.write(A_P1, rec("naive", retain_until=dt.datetime(2000, 1, 1)))
    svc.write(A_P1, rec("old2", retain_until=dt.datetime(2000, 1, 1, tzinfo=UTC)))
    with pytest.raises(TypeError, match="can't compare offset-naive and offset-aware datetimes"):
        svc.expire(A_P1, "P1")
    assert ids(svc.search(A_P1, "P1", "")) == ["naive", "old2"]
    assert svc.metrics.expired == 0


def test_delete_project(svc):
    for i in range(100):
        svc.write(A_P1, rec(f"R{i}", legal_hold=i == 57))
    svc.migrate_legacy(A_P1, "P1", [{"record_id": "x"}])
    with pytest.raises(MemoryAuthorizationError, match="^cannot delete project P1: 1 record\\(s\\) under legal hold$"):
        svc.delete_project(A_P1, "P1")
    assert len(svc.search(A_P1, "P1", "")) == 100 and svc.metrics.denied == 0
    held = svc.retrieve(A_P1, "P1", "R57")
    held.legal_hold = False
    svc.write(A_P1, held)
    assert svc.delete_project(A_P1, "P1") == {"project_id": "P1", "deleted": 100}
    assert svc.search(A_P1, "P1", "") == [] and svc.quarantined_count(A_P1, "P1") == 1
    assert svc.delete_project(A_P1P2, "P2") == {"project_id": "P2", "deleted": 0}
    assert svc.metrics.deleted == 100


def test_migrate_legacy(svc, store):
    first = [{"record_id": "L1", "org_id": "A", "project_id": "P1", "content": "kept", "metadata": {"x": 1}},
             {"record_id": 7, "org_id": "A", "project_id": "P1"},
             {"record_id": "L2", "org_id": "A", "project_id": "P2", "content": "other project"},
             {"record_id": "L3", "org_id": "B", "project_id": "P1"},
             {"org_id": "A", "project_id": "P1", "content": "no id"},
             {"record_id": "", "org_id": "A", "project_id": "P1"},
             {"record_id": 0, "org_id": "A", "project_id": "P1"},
             {"record_id": "L4", "org_id": "A", "project_id": ""},
             {"record_id": "L5", "org_id": ["A"], "project_id": "P1"}]
    assert svc.migrate_legacy(A_P1, "P1", first) == {"migrated": 2, "quarantined": 7}
    l1, seven = store.get("A", "P1", "L1"), store.get("A", "P1", "7")
    assert (l1.content, l1.metadata, l1.legal_hold, l1.retain_until) == ("kept", {}, False, None)
    assert (seven.content, seven.org_id, seven.project_id) == ("", "A", "P1")
    assert store.get("A", "P2", "L2") is None and store.list_all("B", None) == []
    assert svc.migrate_legacy(A_P1, "P1", first) == {"migrated": 2, "quarantined": 14}
    assert svc.quarantined_count(A_P1, "P1") == 14 and len(store.list_all("A", None)) == 2
    # A record already migrated is left as it is.
    l1.content = "edited"
    store.put("A", "P1", l1)
    svc.migrate_legacy(A_P1, "P1", first[:1])
    assert store.get("A", "P1", "L1").content == "edited"


def test_migrate_legacy_stops_midway_with_the_earlier_maps_done(svc, store):
    svc.write(A_P1P2, rec("taken", project="P2"))
    with pytest.raises(AttributeError):
        svc.migrate_legacy(A_P1, "P1", [{"record_id": "a", "org_id": "A", "project_id": "P1"}, 42, {}])
    assert svc.metrics.migrated == 1 and svc.metrics.quarantined == 0
    with pytest.raises(MemoryAuthorizationError, match="^record taken already belongs to another project$"):
        svc.migrate_legacy(A_P1, "P1", [{"record_id": "b", "org_id": "A", "project_id": "P1"},
                                        {"record_id": "taken", "org_id": "A", "project_id": "P1"},
                                        {"record_id": "c", "org_id": "A", "project_id": "P1"}])
    assert ids(store.list_all("A", "P1")) == ["a", "b"] and svc.metrics.migrated == 2


@pytest.mark.parametrize("call", [
    lambda s: s.compact(A_P1, "P2"),
    lambda s: s.expire(A_P1, "P2", now=dt.datetime(2100, 1, 1, tzinfo=UTC)),
    lambda s: s.delete_project(A_P1, "P2"),
    lambda s: s.migrate_legacy(A_P1, "P2", [{"record_id": "z", "org_id": "A", "project_id": "P2"}]),
])
def test_a_refused_lifecycle_call_touches_nothing_but_denied(call, caplog):
    store = InMemoryWorkspaceRecallStore()
    seeder = WorkspaceRecallService(store)
    seeder.write(A_P1P2, rec("R1", project="P2", retain_until=dt.datetime(2000, 1, 1, tzinfo=UTC)))
    seeder.write(A_P1P2, rec("R2", project="P2"))
    svc = WorkspaceRecallService(store)
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=A project=P2$"):
        call(svc)
    assert svc.metrics.as_dict() == {**dict.fromkeys(COUNTERS, 0), "denied": 1}
    assert ids(store.list_all("A", "P2")) == ["R1", "R2"] and store.quarantine_count("A", "P2") == 0
    assert warnings(caplog) == ["workspace-recall access denied: org=A project=P2"]


def test_org_wide_refusal_is_written_with_none(caplog):
    svc = WorkspaceRecallService(InMemoryWorkspaceRecallStore())
    with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=B project=None$"):
        svc._authorize(A_P1, "B", None)
    assert warnings(caplog) == ["workspace-recall access denied: org=B project=None"]


def test_the_service_shares_a_metrics_record():
    svc = WorkspaceRecallService(InMemoryWorkspaceRecallStore())
    assert svc.metrics is svc.metrics
    shared = MemoryMetrics()
    svc.metrics = shared
    with pytest.raises(MemoryAuthorizationError):
        svc.search(A_P1, "P9", "")
    assert shared.denied == 1


# --------------------------------------------------------------- org-wide lifecycle and host stores

def seed_org(svc):
    svc.write(A_P1P2, rec("R1", content="dup"))
    svc.write(A_P1P2, rec("R2", project="P2", content="dup", retain_until=dt.datetime(2000, 1, 1, tzinfo=UTC)))
    svc.write(A_P1P2, rec("R3", project=None, content="dup"))
    svc.write(A_P1P2, rec("R4", project="P2", content="other", retain_until=dt.datetime(2000, 1, 1, tzinfo=UTC)))


def left_in_org(svc):
    return sorted(ids(svc.discover(A_DISCOVER, "")))


def test_org_wide_lifecycle_calls_remove_each_record_under_its_own_project(svc):
    seed_org(svc)
    assert svc.compact(A_P1, None) == 2  # R2 (P2) and R3 (org level) repeat R1
    assert left_in_org(svc) == ["R1", "R4"] and svc.metrics.compacted == 2

    seed_org(svc)
    assert svc.expire(A_P1, None, now=dt.datetime(2020, 1, 1, tzinfo=UTC)) == 2
    assert left_in_org(svc) == ["R1", "R3"] and svc.metrics.expired == 2

    seed_org(svc)
    assert svc.delete_project(A_P1, None) == {"project_id": None, "deleted": 4}
    assert left_in_org(svc) == [] and svc.metrics.deleted == 4


def test_lifecycle_counts_only_what_the_store_removed():
    class Sticky(DictStore):
        """Lists what it holds but keeps P2's records whatever delete is asked."""

        def delete(self, org_id, project_id, record_id):
            self.calls.append("delete")
            if project_id != "P2":
                self.rows.pop((org_id, project_id, record_id), None)

    svc = WorkspaceRecallService(Sticky())
    seed_org(svc)
    assert svc.compact(A_P1, None) == 1  # R3 went, R2 stayed
    assert svc.delete_project(A_P1P2, "P2") == {"project_id": "P2", "deleted": 0}
    assert svc.delete_project(A_P1, None) == {"project_id": None, "deleted": 1}  # R1; R2 and R4 stayed
    assert (svc.metrics.compacted, svc.metrics.deleted) == (1, 1)


def test_search_and_discover_refuse_rows_of_another_tenant(caplog):
    class Leaky(DictStore):
        def list_all(self, org_id, project_id):
            return [rec("R1", org=org_id, content="budget"), rec("R9", org="B", project="P7", content="budget")]

    for auth, call in ((A_P1, lambda s: s.search(A_P1, "P1", "budget")),
                       (ADMIN_A, lambda s: s.search(ADMIN_A, "P1", "budget")),
                       (A_DISCOVER, lambda s: s.discover(A_DISCOVER, "budget")),
                       (ADMIN_A, lambda s: s.discover(ADMIN_A, "budget")),
                       (ADMIN_A, lambda s: s.compact(ADMIN_A, None))):
        caplog.clear()
        svc = WorkspaceRecallService(Leaky())
        with pytest.raises(MemoryAuthorizationError, match="^not authorized for org=B project=P7$"):
            call(svc)
        assert svc.metrics.denied == 1 and warnings(caplog) == ["workspace-recall access denied: org=B project=P7"]


SQLITE_MANY_TENANTS = textwrap.dedent("""
    import resource, sys
    from core.memory.workspace_recall import *
    resource.setrlimit(resource.RLIMIT_NOFILE, (400, 400))
    svc = WorkspaceRecallService(SqliteWorkspaceRecallStore(sys.argv[1]))
    for i in range(2):
        for n in range(300):
            auth = Authorization(f"t{n}", {"P1"})
            svc.write(auth, WorkspaceRecallRecord(f"R{i}", f"t{n}", "P1", f"note {n}"))
    assert [len(svc.search(Authorization(f"t{n}", {"P1"}), "P1", "note")) for n in range(300)] == [2] * 300
    print("ok")
""")


def test_sqlite_store_keeps_a_bounded_number_of_tenant_files_open(tmp_path):
    assert run_python(SQLITE_MANY_TENANTS, tmp_path / "pm").strip() == "ok"


# --------------------------------------------------------------- durability

WRITER = textwrap.dedent("""
    import datetime as dt, sys
    from core.memory.workspace_recall import *
    store = SqliteWorkspaceRecallStore(sys.argv[1])
    svc = WorkspaceRecallService(store)
    auth = Authorization("acme", {"P1"})
    plus5 = dt.timezone(dt.timedelta(hours=5, minutes=30))
    svc.write(auth, WorkspaceRecallRecord("R1", "acme", "P1", "Ünïcode budget", {"src": "chat"},
              dt.datetime(2021, 3, 4, 5, 6, 7, 89, tzinfo=plus5), dt.datetime(2022, 1, 1, tzinfo=dt.timezone.utc)))
    svc.write(auth, WorkspaceRecallRecord("R2", "acme", "P1", "held", legal_hold=True,
              retain_until=dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)))
    svc.write(auth, WorkspaceRecallRecord("R3", "acme", None, "org level", created_at=dt.datetime(2020, 1, 1)))
    svc.write(auth, WorkspaceRecallRecord("R4", "acme", "P1", "held"))
    svc.migrate_legacy(auth, "P1", [{"record_id": "bad", "org_id": "other", "project_id": "P1",
                                     "when": dt.date(2020, 1, 1)}])
""")

READER = textwrap.dedent("""
    import datetime as dt, json, sys
    from core.memory.workspace_recall import *
    svc = WorkspaceRecallService(SqliteWorkspaceRecallStore(sys.argv[1]))
    auth = Authorization("acme", {"P1"}, discovery_grant=True)
    out = {"records": [[r.record_id, r.project_id, r.content, r.metadata, r.created_at.isoformat(),
                        r.retain_until and r.retain_until.isoformat(), r.legal_hold] for r in svc.discover(auth, "")],
           "quarantined": svc.quarantined_count(auth, "P1"),
           "expired": svc.expire(auth, "P1", now=dt.datetime(2023, 1, 1, tzinfo=dt.timezone.utc)),
           "compacted": svc.compact(auth, "P1")}
    try:
        svc.delete_project(auth, "P1")
    except MemoryAuthorizationError as e:
        out["delete"] = str(e)
    out["left"] = [r.record_id for r in svc.discover(auth, "")]
    print(json.dumps(out))
""")


def run_python(code, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_project_memory_survives_a_restart(tmp_path):
    base = tmp_path / "pm"
    run_python(WRITER, base)
    out = json.loads(run_python(READER, base))
    assert out["records"] == [
        ["R1", "P1", "Ünïcode budget", {"src": "chat", "project_id": "P1"}, "2021-03-04T05:06:07.000089+05:30",
         "2022-01-01T00:00:00+00:00", False],
        ["R2", "P1", "held", {"project_id": "P1"}, out["records"][1][4], "2000-01-01T00:00:00+00:00", True],
        ["R3", None, "org level", {}, "2020-01-01T00:00:00", None, False],
        ["R4", "P1", "held", {"project_id": "P1"}, out["records"][3][4], None, False],
    ]
    # Retention and legal hold, applied by a later process: R1 expires, the
    # held R2 neither expires nor is compacted away, R4 is a duplicate of R2
    # that compaction removes, and the hold blocks deleting the project.
    assert (out["quarantined"], out["expired"], out["compacted"]) == (1, 1, 0)
    assert out["delete"] == "cannot delete project P1: 1 record(s) under legal hold"
    assert out["left"] == ["R2", "R3", "R4"]
    assert sorted(os.listdir(base)) == ["acme"]


def test_one_service_shared_by_threads(store):
    import threading

    svc = WorkspaceRecallService(store)
    auths = [Authorization(org, {"P1"}, discovery_grant=True) for org in ("A", "B")]

    def work(t):
        auth = auths[t % 2]
        for n in range(40):
            svc.write(auth, rec(f"T{t}-{n}", org=auth.org_id, content=f"thread {t} note {n % 10}"))
            assert all(r.org_id == auth.org_id for r in svc.search(auth, "P1", f"thread {t} "))
            with pytest.raises(MemoryAuthorizationError):
                svc.search(auth, "P2", "")

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert svc.metrics.denied == 320
    assert len(svc.discover(auths[0], "")) == 160 and len(svc.discover(auths[1], "")) == 160
    assert svc.compact(auths[0], "P1") == 160 - 40


SHARED_RECORD_RACE = r"""
import sys, threading
from core.memory.workspace_recall import *
store = InMemoryWorkspaceRecallStore() if sys.argv[1] == "memory" else SqliteWorkspaceRecallStore(sys.argv[2])
svc = WorkspaceRecallService(store)
auth = Authorization("A", {"P1"})
shared = WorkspaceRecallRecord("R1", "A", "P1", "hello", metadata={"k": "v" * 100})

def writer():
    for _ in range(1500):
        svc.write(auth, shared)
        store.put("A", "P1", shared)
        svc.search(auth, "P1", "hel")

def mutator():
    for i in range(1500):
        shared.metadata = {"k%d" % i: "x" * (i % 200)}
        shared.content = "hello" * (i % 50)

threads = [threading.Thread(target=f) for f in [writer] * 4 + [mutator] * 4]
for t in threads: t.start()
for t in threads: t.join()
svc.write(auth, shared)
print(svc.retrieve(auth, "P1", "R1").metadata["project_id"])
"""


@pytest.mark.parametrize("kind", ["memory", "sqlite"])
def test_threads_sharing_one_record_object_do_not_crash(kind, tmp_path):
    # Python threads write one record object while others write it through
    # the service: C++ must never touch it without the GIL.
    done = subprocess.run([sys.executable, "-c", SHARED_RECORD_RACE, kind, str(tmp_path / "pm")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "P1\n"
