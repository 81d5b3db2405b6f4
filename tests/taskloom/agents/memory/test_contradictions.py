"""Contradiction checks and conflict policies, on the embedded graph and on
host graph providers, as the fact graph service's write path calls them."""
import pytest

from taskloom.agents.memory.contradictions import (
    ConflictPolicy,
    ContradictionResolution,
    check_and_flag,
    resolve_contradiction,
)
from taskloom.kgraph.factory import KGraphProvider, SQLiteKGraph


@pytest.fixture
def kg(tmp_path):
    graph = SQLiteKGraph(tmp_path / "kg.db")
    yield graph
    graph.close()


def test_policy_vocabulary():
    assert [(p.name, p.value) for p in ConflictPolicy] == [
        ("SUPERSEDE", "supersede"), ("LOG_ONLY", "log_only"), ("REJECT", "reject")]
    assert ConflictPolicy("log_only") is ConflictPolicy.LOG_ONLY and ConflictPolicy.SUPERSEDE == "supersede"


def test_a_new_value_of_an_attribute_contradicts_the_stored_one(kg):
    old = kg.upsert_fact("Acme Corp", "entity.status", "active", {"org_id": "acme"})
    md = {"org_id": "acme", "confidence": 0.9}
    found = check_and_flag(kg, "acme  corp", "entity.status", "closed", md, threshold=0.85)
    assert found == [{"fact_id": old, "subject": "Acme Corp", "predicate": "entity.status", "object": "active",
                      "new_object": "closed", "similarity": 1.0}]
    assert md == {"org_id": "acme", "confidence": 0.9, "contradicts_fact_ids": [old]}


@pytest.mark.parametrize("subject, predicate, obj, metadata", [
    ("Acme", "entity.status", "Active", {"org_id": "acme"}),        # the same value, other case
    ("Acme", "depends_on", "Billing", {"org_id": "acme"}),          # relations hold many objects
    ("Acme", "entity.status", "closed", {"org_id": "beta"}),        # another tenant's fact
    ("Acme", "entity.status", "closed", {}),                        # a global write vs a tenant fact
    ("Other", "entity.status", "closed", {"org_id": "acme"}),       # another subject
    ("Acme", "entity.owner", "Kim", {"org_id": "acme"}),            # another attribute
])
def test_no_contradiction(kg, subject, predicate, obj, metadata):
    kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"})
    kg.upsert_fact("Acme", "depends_on", "Ledger", {"org_id": "acme"})
    md = dict(metadata)
    assert check_and_flag(kg, subject, predicate, obj, md, threshold=0.85) == []
    assert md == metadata


def test_single_valued_flag_and_threshold(kg):
    kg.upsert_fact("Acme", "headquartered in", "Boston", {"org_id": "acme"})
    kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"})
    marked = {"org_id": "acme", "single_valued": True}
    assert [c["object"] for c in check_and_flag(kg, "Acme", "headquartered in", "Paris", marked, threshold=0.85)] \
        == ["Boston"]
    # a similar but different attribute counts only under a low threshold
    low = check_and_flag(kg, "Acme", "entity.status_code", "200", {"org_id": "acme"}, threshold=0.1)
    high = check_and_flag(kg, "Acme", "entity.status_code", "200", {"org_id": "acme"}, threshold=0.99)
    assert [c["object"] for c in low] == ["active"] and 0.1 <= low[0]["similarity"] < 0.99
    assert high == []


def test_policies():
    found = [{"fact_id": "fact:1", "object": "a"}, {"id": "fact:2", "object": "b"}]
    md = {"org_id": "acme"}
    r = resolve_contradiction(found, policy=ConflictPolicy.SUPERSEDE, metadata=md, kgraph=None)
    assert isinstance(r, ContradictionResolution)
    assert (r.proceed, r.superseded_ids, r.action_taken) == (True, ["fact:1", "fact:2"], "superseded 2 fact(s)")
    r = resolve_contradiction(found, policy="log_only", metadata=md)
    assert (r.proceed, r.superseded_ids) == (True, [])
    assert "logged 2 contradiction(s)" in r.action_taken
    assert md == {"org_id": "acme"}
    r = resolve_contradiction(found, policy=ConflictPolicy.REJECT, metadata=md)
    assert (r.proceed, r.superseded_ids) == (False, [])
    assert md["conflict_resolution"] == "rejected"
    assert resolve_contradiction([], policy=ConflictPolicy.REJECT).proceed is True
    with pytest.raises(ValueError):
        resolve_contradiction(found, policy="keep_both")


def test_the_service_write_path_supersedes_atomically(kg):
    """check -> resolve -> write with supersedes_fact_ids, as the fact graph service does it."""
    old = kg.upsert_fact("Acme", "entity.status", "active", {"org_id": "acme"})
    md = {"org_id": "acme"}
    found = check_and_flag(kg, "Acme", "entity.status", "closed", md, threshold=0.85)
    resolution = resolve_contradiction(found, policy=ConflictPolicy.SUPERSEDE, metadata=md, kgraph=kg)
    assert resolution.superseded_ids == [old]
    md["supersedes_fact_ids"] = resolution.superseded_ids
    new = kg.upsert_fact("Acme", "entity.status", "closed", md)
    current = kg.fetch_by_metadata(org_id="acme", filters={}, include_global=False)
    assert [(f["id"], f["object"]) for f in current] == [(new, "closed")]
    assert current[0]["metadata"]["supersedes_fact_ids"] == [old]
    # the next check compares against the new value only
    assert check_and_flag(kg, "Acme", "entity.status", "closed", {"org_id": "acme"}, threshold=0.85) == []


class HostGraph:
    """A host's provider with only the reads the check needs; not a subclass."""

    def __init__(self, facts):
        self.facts = facts
        self.calls = []

    def fetch_by_metadata(self, *, org_id, filters, include_global):
        self.calls.append((org_id, filters, include_global))
        return self.facts


def test_a_host_provider_is_read_through_its_own_methods_and_still_tenant_checked():
    host = HostGraph([
        {"id": "f1", "subject": "Acme", "predicate": "entity.status", "object": "active",
         "metadata": {"org_id": "acme"}},
        {"id": "f2", "subject": "Acme", "predicate": "entity.status", "object": "paused",
         "metadata": {"org_id": "beta"}},   # a leaky back end: the check must not trust it
        {"subject": "Acme", "predicate": "entity.status", "object": "archived", "org_id": "acme"},  # flat form
        "not a fact",
    ])
    found = check_and_flag(host, "Acme", "entity.status", "closed", {"org_id": "acme"}, threshold=0.85)
    assert [(c["fact_id"], c["object"]) for c in found] == [("f1", "active"), ("", "archived")]
    assert host.calls == [("acme", {}, False)]


def test_a_subclass_stands_in_through_the_trampoline():
    class Graph(KGraphProvider):
        def fetch_by_metadata(self, *, org_id=None, filters=None, include_global=False):
            return [{"id": "g1", "subject": "Acme", "predicate": "entity.version", "object": "1.0",
                     "metadata": {}}]

    found = check_and_flag(Graph(), "Acme", "entity.version", "2.0", {}, threshold=0.85)
    assert [c["fact_id"] for c in found] == ["g1"]
