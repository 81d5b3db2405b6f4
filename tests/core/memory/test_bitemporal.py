import dataclasses
import logging
import re
import subprocess
import sys
from datetime import datetime, timedelta, timezone

import pytest

from core.memory.bitemporal import (
    BitemporalStore,
    BitemporalVersioner,
    InMemoryBitemporalStore,
    VersionRecord,
    VersionWrite,
    freeze_identity,
    select_version,
    utcnow,
)

T0 = datetime(2025, 1, 1, tzinfo=timezone.utc)
LOGGER = "core.memory.bitemporal"
UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


def day(n):
    return T0 + timedelta(days=n)


def version(vid, *, valid_from, recorded_at, valid_to=None, superseded_at=None, kind="register",
            scope_key="org-a", identity=(("id", 1),), content=None):
    return VersionRecord(vid, kind, scope_key, identity, content or {"v": vid}, valid_from, valid_to, recorded_at,
                         superseded_at)


@pytest.fixture
def store():
    return InMemoryBitemporalStore()


@pytest.fixture
def versioner(store):
    return BitemporalVersioner(store)


# ---------------------------------------------------------------- contract

def test_utcnow_is_aware_utc_and_current():
    before = datetime.now(timezone.utc)
    now = utcnow()
    after = datetime.now(timezone.utc)
    assert now.utcoffset() == timedelta(0)
    assert before <= now <= after


def test_freeze_identity_is_sorted_order_independent_and_null_safe():
    assert freeze_identity({"b": 2, "a": 1}) == freeze_identity({"a": 1, "b": 2}) == (("a", 1), ("b", 2))
    assert isinstance(freeze_identity({"a": 1}), tuple)
    assert freeze_identity({"x": None, "y": "z"}) == freeze_identity({"y": "z", "x": None})
    assert freeze_identity({}) == ()
    # Code-point order, not locale order.
    assert [k for k, _ in freeze_identity({"b": 0, "B": 0, "é": 0, "a": 0})] == ["B", "a", "b", "é"]


def test_version_record_is_frozen_with_nine_required_fields():
    rec = version("v1", valid_from=day(0), recorded_at=day(1), content={"a": [1, 2]})
    assert [f for f in VersionRecord.__match_args__] == [
        "version_id", "kind", "scope_key", "identity", "content", "valid_from", "valid_to", "recorded_at",
        "superseded_at"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        rec.kind = "other"
    with pytest.raises(TypeError):
        VersionRecord("v1", "k", "s", (), {}, day(0), None, day(0))  # superseded_at missing
    assert rec == version("v1", valid_from=day(0), recorded_at=day(1), content={"a": [1, 2]})
    assert rec != version("v1", valid_from=day(0), recorded_at=day(1), content={"a": [1, 3]})
    # The record's content cannot be changed through what it hands out.
    rec.content["a"] = "changed"
    assert rec.content == {"a": [1, 2]}


def test_instants_must_be_timezone_aware_and_come_back_in_utc():
    with pytest.raises(TypeError):
        version("v1", valid_from=datetime(2025, 1, 1), recorded_at=day(0))
    plus_two = timezone(timedelta(hours=2))
    rec = version("v1", valid_from=datetime(2025, 1, 1, 2, 0, tzinfo=plus_two), recorded_at=day(0))
    assert rec.valid_from == T0 and rec.valid_from.utcoffset() == timedelta(0)
    precise = T0 + timedelta(microseconds=123457)
    assert version("v1", valid_from=precise, recorded_at=precise).recorded_at == precise


# ---------------------------------------------------------- select_version

@pytest.mark.parametrize("kwargs", [{}, {"valid_at": day(1)}, {"recorded_at": day(1)},
                                    {"valid_at": day(1), "recorded_at": day(1)}])
def test_select_over_nothing_is_none(kwargs):
    assert select_version([], **kwargs) is None


def test_event_windows_are_half_open():
    old = version("old", valid_from=day(0), valid_to=day(5), recorded_at=day(0), superseded_at=day(5))
    new = version("new", valid_from=day(5), recorded_at=day(5))
    assert select_version([old, new], valid_at=day(0)) is old
    assert select_version([old, new], valid_at=day(5)) is new
    assert select_version([old, new], valid_at=day(-1)) is None


def test_record_windows_are_half_open():
    old = version("old", valid_from=day(0), recorded_at=day(1), superseded_at=day(3))
    assert select_version([old], recorded_at=day(1)) is old
    assert select_version([old], recorded_at=day(3)) is None
    assert select_version([old], recorded_at=day(0)) is None


def test_no_instant_needs_open_event_and_record_windows(store):
    ended = version("ended", valid_from=day(0), valid_to=day(2), recorded_at=day(0))
    store.append(ended)
    # get_current only looks at record time; the as-of default needs both open.
    assert store.get_current("register", "org-a", (("id", 1),)) is ended
    assert select_version([ended]) is None


def test_record_time_alone_ignores_later_event_closure():
    rec = version("v", valid_from=day(0), valid_to=day(1), recorded_at=day(0), superseded_at=day(10))
    assert select_version([rec], recorded_at=day(5)) is rec
    assert select_version([rec], valid_at=day(5), recorded_at=day(5)) is None


def test_latest_knowledge_wins_and_ties_go_to_the_first():
    first = version("first", valid_from=day(0), recorded_at=day(2))
    second = version("second", valid_from=day(0), recorded_at=day(2))
    older = version("older", valid_from=day(0), recorded_at=day(1))
    assert select_version([older, first, second], valid_at=day(3)) is first
    assert select_version([second, first, older], valid_at=day(3)) is second
    assert select_version(iter([older, first]), valid_at=day(3)) is first


# ----------------------------------------------------------- in-memory store

def test_store_keys_lookups_on_kind_scope_and_identity(store):
    a = version("a", valid_from=day(0), recorded_at=day(0))
    other_kind = version("b", kind="finding", valid_from=day(0), recorded_at=day(0))
    other_scope = version("c", scope_key="org-b", valid_from=day(0), recorded_at=day(0))
    other_id = version("d", identity=(("id", 2),), valid_from=day(0), recorded_at=day(0))
    for r in (a, other_kind, other_scope, other_id):
        store.append(r)
    assert store.get_versions("register", "org-a", (("id", 1),)) == [a]
    assert store.get_versions("register", "org-a", (("id", 3),)) == []
    assert store.get_current("register", "org-a", (("id", 1),)) is a
    # Python equality of identity values: 1 == 1.0.
    assert store.get_current("register", "org-a", (("id", 1.0),)) is a
    assert store.get_current("register", "org-c", (("id", 1),)) is None
    assert store._rows == [a, other_kind, other_scope, other_id]


REENTRANT_EQ = r"""
from datetime import datetime, timezone
from core.memory.bitemporal import InMemoryBitemporalStore, VersionRecord, BitemporalVersioner
T0 = datetime(2025, 1, 1, tzinfo=timezone.utc)
store = InMemoryBitemporalStore()

def row(vid, key):
    return VersionRecord(vid, "register", "org-a", (("id", key),), {"v": vid}, T0, None, T0, None)

class Meddler:
    # An identity value whose == writes to the store being scanned.
    def __eq__(self, other):
        for n in range(200):
            store.append(row("x", n))
        return False
    __hash__ = object.__hash__

for n in range(50):
    store.append(row(str(n), Meddler()))
store.get_versions("register", "org-a", (("id", 1),))
store.get_current("register", "org-a", (("id", 1),))
BitemporalVersioner(store).write_version(kind="register", scope_key="org-a", identity={"id": 1}, content={"v": 1})
print(len(store._rows))
"""


def test_a_value_whose_eq_writes_to_the_store_does_not_crash_a_scan():
    done = subprocess.run([sys.executable, "-c", REENTRANT_EQ], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert int(done.stdout) > 50


def test_null_identity_values_match_each_other(store):
    rec = version("n", identity=(("a", None),), valid_from=day(0), recorded_at=day(0))
    store.append(rec)
    assert store.get_current("register", "org-a", (("a", None),)) is rec
    assert store.get_current("register", "org-a", (("a", 0),)) is None


def test_mark_superseded_is_bound_to_the_id_and_the_partition(store):
    rec = version("v1", valid_from=day(0), recorded_at=day(0))
    store.append(rec)
    store.mark_superseded("nope", scope_key="org-a", superseded_at=day(1), valid_to=day(1))
    store.mark_superseded("v1", scope_key="org-b", superseded_at=day(1), valid_to=day(1))
    assert store._rows == [rec] and store._rows[0] is rec

    store.mark_superseded("v1", scope_key="org-a", superseded_at=day(2), valid_to=day(2))
    (closed,) = store._rows
    assert (closed.superseded_at, closed.valid_to) == (day(2), day(2))
    assert rec.superseded_at is None  # the stored record was replaced, not changed

    # Closing again: the record time moves, the event end stays.
    store.mark_superseded("v1", scope_key="org-a", superseded_at=day(4), valid_to=day(4))
    assert (store._rows[0].superseded_at, store._rows[0].valid_to) == (day(4), day(2))
    with pytest.raises(TypeError):
        store.mark_superseded("v1", "org-a", day(1), day(1))  # keyword-only


def test_mark_superseded_keeps_an_event_end_already_set(store):
    store.append(version("v1", valid_from=day(0), valid_to=day(1), recorded_at=day(0)))
    store.mark_superseded("v1", scope_key="org-a", superseded_at=day(3), valid_to=day(3))
    assert (store._rows[0].valid_to, store._rows[0].superseded_at) == (day(1), day(3))


def test_two_current_versions_give_the_first_appended(store):
    first = version("first", valid_from=day(0), recorded_at=day(0))
    store.append(first)
    store.append(version("second", valid_from=day(0), recorded_at=day(1)))
    assert store.get_current("register", "org-a", (("id", 1),)) is first


def test_abstract_store_methods_are_not_implemented():
    base = BitemporalStore()
    with pytest.raises(NotImplementedError):
        base.get_current("k", "s", ())
    with pytest.raises(NotImplementedError):
        base.append(version("v", valid_from=day(0), recorded_at=day(0)))


# ---------------------------------------------------------------- versioner

IDENT = {"obligation": "GDPR-30", "entity": "acme"}


def write(versioner, content, **kw):
    return versioner.write_version(kind="register", scope_key="org-a", identity=IDENT, content=content, **kw)


def test_first_write_stamps_both_timelines_at_the_write_instant(versioner):
    before = utcnow()
    result = write(versioner, {"status": "open"})
    after = utcnow()
    assert isinstance(result, VersionWrite) and result.created is True
    assert UUID4.match(result.version_id)
    cur = versioner.current("register", "org-a", IDENT)
    assert cur.version_id == result.version_id
    assert cur.identity == freeze_identity(IDENT)
    assert before <= cur.recorded_at <= after and cur.valid_from == cur.recorded_at
    assert cur.valid_to is None and cur.superseded_at is None
    with pytest.raises(TypeError):
        versioner.write_version("register", "org-a", IDENT, {})  # keyword-only


def test_the_callers_content_is_not_retained(versioner):
    content = {"status": "open", "tags": ["a"]}
    write(versioner, content, now=day(0))
    content["status"] = "closed"
    assert versioner.current("register", "org-a", IDENT).content["status"] == "open"


@pytest.mark.parametrize("second", [
    {"status": "open", "owner": "ann"},  # the same
    {"status": "open"},                  # a key left out
    {"status": "open", "extra": None},   # a new key holding null
    {},                                  # empty
    {"status": "open", "owner": "ann", "n": None},
])
def test_unchanged_writes_reuse_the_current_version(store, versioner, caplog, second):
    first = write(versioner, {"status": "open", "owner": "ann"}, now=day(0))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    again = write(versioner, second, now=day(1), valid_from=day(1))
    assert again == VersionWrite(first.version_id, False)
    assert len(store._rows) == 1 and store._rows[0].superseded_at is None
    assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER] == [
        ("DEBUG", "Unchanged register in scope org-a; reusing version")]


def test_values_compare_by_python_equality(store, versioner):
    write(versioner, {"n": 1}, now=day(0))
    assert write(versioner, {"n": 1.0}, now=day(1)).created is False
    assert write(versioner, {"n": True}, now=day(1)).created is False
    assert write(versioner, {"n": 2}, now=day(1)).created is True


def test_empty_content_without_a_current_version_creates_one(versioner):
    result = write(versioner, {}, now=day(0))
    assert result.created and versioner.current("register", "org-a", IDENT).content == {}


def test_changed_content_closes_the_old_version_at_the_write_instant(store, versioner, caplog):
    old = write(versioner, {"status": "open"}, now=day(0))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    new = write(versioner, {"status": "closed"}, now=day(3))
    assert new.created and new.version_id != old.version_id
    closed, current = store.get_versions("register", "org-a", freeze_identity(IDENT))
    assert closed.version_id == old.version_id
    assert (closed.superseded_at, closed.valid_to) == (day(3), day(3))
    assert (current.valid_from, current.recorded_at, current.valid_to, current.superseded_at) == (
        day(3), day(3), None, None)
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert messages == ["Superseding register version in scope org-a"]
    assert "closed" not in caplog.text and "GDPR" not in caplog.text


def test_late_correction(store, versioner):
    # Recorded on day 0 as valid from day 0; on day 10 we learn it changed on day 5.
    write(versioner, {"rate": 10}, now=day(0), valid_from=day(0))
    write(versioner, {"rate": 12}, now=day(10), valid_from=day(5))
    old, new = store.get_versions("register", "org-a", freeze_identity(IDENT))
    assert (old.valid_to, old.superseded_at) == (day(5), day(10))
    assert (new.valid_from, new.recorded_at) == (day(5), day(10))

    as_of = lambda **kw: versioner.as_of("register", "org-a", IDENT, **kw)  # noqa: E731
    assert as_of(valid_at=day(7)).content == {"rate": 12}
    assert as_of(recorded_at=day(7)).content == {"rate": 10}
    assert as_of(valid_at=day(7), recorded_at=day(7)) is None
    assert as_of(valid_at=day(2), recorded_at=day(7)).content == {"rate": 10}
    assert as_of().content == {"rate": 12}


def test_correction_before_the_old_start_leaves_it_covering_nothing(store, versioner):
    write(versioner, {"rate": 10}, now=day(5), valid_from=day(5))
    write(versioner, {"rate": 11}, now=day(6), valid_from=day(1))
    old = store.get_versions("register", "org-a", freeze_identity(IDENT))[0]
    assert old.valid_to == day(1) < old.valid_from
    assert [versioner.as_of("register", "org-a", IDENT, valid_at=day(d), recorded_at=day(5)) for d in (0, 1, 5, 9)] \
        == [None, None, None, None]


def test_identity_order_kind_and_scope(versioner):
    write(versioner, {"a": 1}, now=day(0))
    reordered = dict(reversed(list(IDENT.items())))
    assert versioner.current("register", "org-a", reordered) is not None
    assert versioner.current("finding", "org-a", IDENT) is None
    assert versioner.current("register", "org-b", IDENT) is None


def test_retire(store, versioner, caplog):
    assert versioner.retire("register", "org-a", IDENT, now=day(0)) is False
    assert store._rows == []
    write(versioner, {"a": 1}, now=day(1))
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert versioner.retire("register", "org-a", IDENT, now=day(4)) is True
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == ["Retiring register version in scope org-a"]
    assert versioner.current("register", "org-a", IDENT) is None
    assert versioner.as_of("register", "org-a", IDENT) is None
    assert versioner.as_of("register", "org-a", IDENT, recorded_at=day(2)).content == {"a": 1}
    retired = store._rows[0]
    assert (retired.valid_to, retired.superseded_at) == (day(4), day(4))
    again = write(versioner, {"a": 1}, now=day(6))
    assert again.created and versioner.current("register", "org-a", IDENT).valid_from == day(6)
    assert len(store._rows) == 2


def test_retire_keeps_an_event_end_already_set(store, versioner):
    store.append(version("v", identity=freeze_identity(IDENT), valid_from=day(0), valid_to=day(2),
                         recorded_at=day(0)))
    assert versioner.retire("register", "org-a", IDENT, now=day(5)) is True
    assert (store._rows[0].valid_to, store._rows[0].superseded_at) == (day(2), day(5))


def test_only_retired_record_has_no_current_as_of(versioner):
    write(versioner, {"a": 1}, now=day(0))
    versioner.retire("register", "org-a", IDENT, now=day(1))
    assert versioner.as_of("register", "org-a", IDENT) is None


def test_now_defaults_to_the_clock_for_retire(store, versioner):
    write(versioner, {"a": 1}, now=day(0))
    before = utcnow()
    versioner.retire("register", "org-a", IDENT)
    assert before <= store._rows[0].superseded_at <= utcnow()


# --------------------------------------------------------------- tenancy

def test_a_scope_never_sees_or_closes_another_scopes_versions(store, versioner):
    a = versioner.write_version(kind="register", scope_key="tenant-a", identity=IDENT, content={"x": 1}, now=day(0))
    versioner.write_version(kind="register", scope_key="tenant-b", identity=IDENT, content={"x": 2}, now=day(0))
    assert versioner.current("register", "tenant-b", IDENT).content == {"x": 2}
    # Closing tenant-a's version through tenant-b's partition changes nothing.
    store.mark_superseded(a.version_id, scope_key="tenant-b", superseded_at=day(1), valid_to=day(1))
    assert versioner.current("register", "tenant-a", IDENT).version_id == a.version_id
    assert versioner.retire("register", "tenant-b", IDENT, now=day(2)) is True
    assert versioner.current("register", "tenant-a", IDENT).content == {"x": 1}
    assert versioner.as_of("register", "tenant-b", IDENT, recorded_at=day(1)).content == {"x": 2}
    assert versioner.retire("register", "tenant-c", IDENT) is False


# ------------------------------------------------------ host stores, failures

class FlakyStore(InMemoryBitemporalStore):
    """Refuses to append content that holds the marker."""

    def __init__(self, refuse_all=False):
        super().__init__()
        self.calls = []
        self.refuse_all = refuse_all

    def append(self, record):
        self.calls.append(("append", record.content))
        if self.refuse_all or record.content.get("bad"):
            raise OSError("disk full")
        super().append(record)

    def mark_superseded(self, version_id, *, scope_key, superseded_at, valid_to):
        self.calls.append(("mark", version_id))
        super().mark_superseded(version_id, scope_key=scope_key, superseded_at=superseded_at, valid_to=valid_to)


def test_a_failed_append_leaves_the_record_with_a_current_version():
    store = FlakyStore()
    versioner = BitemporalVersioner(store)
    first = write(versioner, {"rate": 10}, now=day(0))
    with pytest.raises(OSError, match="disk full"):
        write(versioner, {"rate": 11, "bad": True}, now=day(3))
    current = versioner.current("register", "org-a", IDENT)
    assert current is not None and current.content == {"rate": 10}
    assert current.valid_from == day(0) and current.valid_to is None
    # History says what happened: the old version was closed at day 3 and the
    # same fact recorded again from then on.
    old, restored = store.get_versions("register", "org-a", freeze_identity(IDENT))
    assert old.version_id == first.version_id and old.superseded_at == day(3)
    assert restored.recorded_at == day(3) and restored.version_id != first.version_id
    assert versioner.as_of("register", "org-a", IDENT, recorded_at=day(1)).version_id == first.version_id
    assert versioner.as_of("register", "org-a", IDENT, valid_at=day(1)).content == {"rate": 10}
    # A later good write supersedes the restored version normally.
    assert write(versioner, {"rate": 12}, now=day(4)).created
    assert versioner.current("register", "org-a", IDENT).content == {"rate": 12}


def test_when_the_store_refuses_every_append_the_first_error_is_raised():
    store = FlakyStore()
    versioner = BitemporalVersioner(store)
    write(versioner, {"rate": 10}, now=day(0))
    store.refuse_all = True
    with pytest.raises(OSError, match="disk full"):
        write(versioner, {"rate": 11}, now=day(3))
    assert [c[0] for c in store.calls] == ["append", "mark", "append", "append"]


def test_a_store_error_on_first_write_reaches_the_caller_unchanged():
    versioner = BitemporalVersioner(FlakyStore(refuse_all=True))
    with pytest.raises(OSError, match="disk full"):
        write(versioner, {"a": 1})


class DictStore:
    """A host store that is not a subclass: the four methods are enough."""

    def __init__(self):
        self.rows = []
        self.seen = []

    def get_current(self, kind, scope_key, identity):
        self.seen.append(("get_current", identity))
        for r in self.rows:
            if (r.kind, r.scope_key, r.identity) == (kind, scope_key, identity) and r.superseded_at is None:
                return r
        return None

    def append(self, record):
        self.rows.append(record)

    def mark_superseded(self, version_id, *, scope_key, superseded_at, valid_to):
        for i, r in enumerate(self.rows):
            if r.version_id == version_id and r.scope_key == scope_key:
                self.rows[i] = VersionRecord(r.version_id, r.kind, r.scope_key, r.identity, r.content, r.valid_from,
                                             r.valid_to or valid_to, r.recorded_at, superseded_at)
                return

    def get_versions(self, kind, scope_key, identity):
        return [r for r in self.rows if (r.kind, r.scope_key, r.identity) == (kind, scope_key, identity)]


def test_duck_typed_host_store():
    host = DictStore()
    versioner = BitemporalVersioner(host)
    assert versioner._store is host
    write(versioner, {"a": 1}, now=day(0))
    write(versioner, {"a": 2}, now=day(2), valid_from=day(1))
    assert host.seen[0] == ("get_current", (("entity", "acme"), ("obligation", "GDPR-30")))
    assert [r.content for r in host.rows] == [{"a": 1}, {"a": 2}]
    assert host.rows[0].valid_to == day(1) and host.rows[0].superseded_at == day(2)
    assert versioner.as_of("register", "org-a", IDENT, recorded_at=day(1)).content == {"a": 1}
    assert versioner.retire("register", "org-a", IDENT, now=day(3)) is True
    assert versioner.current("register", "org-a", IDENT) is None
