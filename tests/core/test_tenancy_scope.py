import hashlib
import math
import time

import pytest

import core.tenancy_scope as ts
from core.tenancy_scope import (
    ProjectGraphEntityType as ET,
    ProjectGraphPredicate as PR,
    ProjectReferenceKind as RK,
    ProjectScope,
    ProjectVectorDocumentType as DT,
    TenantScopeViolation,
    build_project_metadata,
    build_project_scope,
    entity_ref,
    fact_tenant,
    item_matches_scope,
    merge_metadata,
    merge_scoped_metadata,
    partition_by_tenant,
    scope_filter,
    setdefault_scope_metadata,
    stamp_ingest_metadata,
)


def test_constants_and_vocabularies():
    assert ts.SCOPE_METADATA_KEYS == ("project_id", "repo_id", "bounded_context", "environment")
    assert (ts.INGESTED_AT_KEY, ts.CONTENT_SHA_KEY) == ("created_at", "content_sha")
    assert (len(ET), len(PR), len(DT), len(RK)) == (38, 36, 16, 8)
    assert list(ET)[0] is ET.PROJECT and list(ET)[-1] is ET.PROCESS_SERVICE
    assert ET("GenerationWave") is ET.GENERATION_WAVE and ET.GENERATION_WAVE == "GenerationWave"
    assert [p.value for p in PR][:7] == ["entity.type", "entity.id", "entity.name", "entity.description",
                                         "entity.status", "entity.version", "part_of_project"]
    assert all(p.value == p.name.lower() for p in list(PR)[6:])
    assert all(d.value == d.name.lower() for d in DT)
    assert [k.name for k in RK if k.value != k.name.lower()] == ["ENVIRONMENT_ISSUE"]
    assert RK.ENVIRONMENT_ISSUE == "env_issue"
    assert hash(DT.RUNBOOK) == hash("runbook")
    with pytest.raises(ValueError):
        ET("project")


def test_project_scope_record():
    s = ProjectScope("p1", "r1", environment="prod")
    assert s == ProjectScope(project_id="p1", repo_id="r1", bounded_context=None, environment="prod")
    assert hash(s) == hash(ProjectScope("p1", "r1", None, "prod"))
    assert s != ProjectScope("p1")
    with pytest.raises(AttributeError):
        s.project_id = "p2"
    with pytest.raises(TypeError):
        ProjectScope("a", "b", "c", "d", "e")
    assert repr(ProjectScope("p")) == "ProjectScope(project_id='p', repo_id=None, bounded_context=None, environment=None)"
    # Held unchanged: no trimming, no folding.
    assert ProjectScope(" P ").project_id == " P "


def test_to_metadata_and_filters():
    empty = ProjectScope()
    assert empty.to_metadata() == {}
    assert empty.apply_to_filter() == {}
    f = {"org_id": "acme"}
    out = empty.apply_to_filter(f)
    assert out == f and out is not f
    s = ProjectScope(environment="e", bounded_context="b", repo_id="r", project_id="p")
    assert list(s.to_metadata()) == ["project_id", "repo_id", "bounded_context", "environment"]
    blank = ProjectScope(project_id="", repo_id=" ")
    assert blank.to_metadata() == {"repo_id": " "}
    caller = {"org_id": "acme", "project_id": "old"}
    assert scope_filter(caller, project_id="p1") == {"org_id": "acme", "project_id": "p1"}
    assert caller["project_id"] == "old"
    assert scope_filter(None) == {}
    with pytest.raises(TypeError):
        scope_filter(None, "p1")                    # keyword-only
    with pytest.raises(TypeError):
        build_project_scope("p1")
    assert build_project_scope(project_id="x") == ProjectScope("x")


@pytest.mark.parametrize("etype, eid, expected", [
    (ET.GENERATION_WAVE, "W-7", "generationwave:W-7"),
    ("Requirement", "REQ-12", "requirement:REQ-12"),
    (ET.PROCESS_SERVICE, "Svc-1", "processservice:Svc-1"),
    ("Widget", 7, "widget:7"),
    ("ÉTAPE", "Id", "étape:Id"),
])
def test_entity_ref(etype, eid, expected):
    assert entity_ref(etype, eid) == expected
    assert entity_ref(entity_type=etype, entity_id=eid) == expected


def test_build_project_metadata():
    assert build_project_metadata(project_id="", entity_type="") == {"entity_type": ""}
    assert build_project_metadata(project_id="p1", extra={"project_id": "p2"}) == {"project_id": "p2"}
    md = build_project_metadata(project_id="p1", repo_id="r", entity_type=ET.TASK, entity_id=5,
                                document_type=DT.RUNBOOK, extra={"k": [1]})
    assert md == {"project_id": "p1", "repo_id": "r", "entity_type": "Task", "entity_id": 5,
                  "document_type": "runbook", "k": [1]}
    assert list(md) == ["project_id", "repo_id", "entity_type", "entity_id", "document_type", "k"]
    assert type(md["entity_type"]) is str and type(md["document_type"]) is str
    assert build_project_metadata() == {}


def test_merge_and_setdefault_differ_on_conflicts():
    base = {"project_id": "p0", "k": 1}
    merged = merge_scoped_metadata(base, project_id="p1", entity_type=ET.TASK)
    assert merged == {"project_id": "p1", "k": 1, "entity_type": "Task"} and base == {"project_id": "p0", "k": 1}
    same = setdefault_scope_metadata(base, ProjectScope(project_id="p1", repo_id="r1"))
    assert same is base and base == {"project_id": "p0", "k": 1, "repo_id": "r1"}
    with_null = {"repo_id": None}
    setdefault_scope_metadata(with_null, ProjectScope(repo_id="r1"))
    assert with_null == {"repo_id": None}
    assert merge_metadata(None, None) == {}
    a, b = {"x": 1, "y": 2}, {"y": 3}
    assert merge_metadata(a, b) == {"x": 1, "y": 3} and a == {"x": 1, "y": 2}
    assert merge_scoped_metadata(None) == {}


@pytest.mark.parametrize("item, matches", [
    ({"metadata": {"project_id": "p1"}}, True),
    ({"project_id": "p1"}, True),
    ({"metadata": "text", "project_id": "p1"}, True),
    ({"metadata": {}, "project_id": "p1"}, False),
    ({"metadata": {"project_id": "P1"}}, False),
    ({"metadata": {"project_id": "p1 "}}, False),
    ({"project_id": 1}, False),
    ({}, False),
])
def test_item_matches_scope(item, matches):
    assert item_matches_scope(item, ProjectScope(project_id="p1")) is matches


def test_item_matches_scope_edges():
    assert item_matches_scope(None, ProjectScope()) is True
    with pytest.raises(AttributeError):
        item_matches_scope(None, ProjectScope("p1"))
    blank = ProjectScope(project_id="", repo_id=" ")
    assert item_matches_scope({"repo_id": " "}, blank)
    assert not item_matches_scope({"repo_id": ""}, blank)


def test_stamp_ingest_metadata():
    assert stamp_ingest_metadata({"created_at": 5}, timestamp=10) == {"created_at": 5}
    assert stamp_ingest_metadata(None, timestamp=0) == {"created_at": 0}
    assert stamp_ingest_metadata(None, timestamp=12.9)["created_at"] == 12
    assert stamp_ingest_metadata(None, timestamp=-1.5)["created_at"] == -1
    before = int(time.time())
    out = stamp_ingest_metadata({}, text="")
    assert out["content_sha"] == hashlib.sha256(b"").hexdigest()
    assert before <= out["created_at"] <= time.time()
    assert stamp_ingest_metadata({}, text="é", timestamp=1)["content_sha"] == hashlib.sha256("é".encode()).hexdigest()
    assert "content_sha" not in stamp_ingest_metadata({}, text=None, timestamp=1)
    kept = stamp_ingest_metadata({"content_sha": "old"}, text="new", timestamp=1)
    assert kept["content_sha"] == "old"
    src = {"a": 1}
    assert stamp_ingest_metadata(src, timestamp=1) is not src and src == {"a": 1}
    with pytest.raises(ValueError):
        stamp_ingest_metadata({"created_at": 1}, timestamp=math.nan)
    with pytest.raises(OverflowError):
        stamp_ingest_metadata(None, timestamp=math.inf)


@pytest.mark.parametrize("text", [1, b"x", ["a"]])
def test_stamp_ingest_metadata_refuses_text_that_is_not_str(text):
    with pytest.raises(TypeError, match="text must be str") as err:
        stamp_ingest_metadata({}, text=text, timestamp=1)
    assert "Unable to cast" not in str(err.value)
    with pytest.raises(UnicodeEncodeError):
        stamp_ingest_metadata({}, text="a\udc80", timestamp=1)


ACME = {"metadata": {"org_id": "acme"}, "f": 1}
GLOBAL = {"metadata": {"org_id": None}}
BETA = {"org_id": "beta"}


@pytest.mark.parametrize("org_id, include_global, allowed, rejected", [
    ("acme", False, [ACME], 3),
    ("acme", True, [ACME, GLOBAL], 2),
    (None, True, [GLOBAL], 3),
    ("", False, [GLOBAL], 3),
    ("ACME", True, [GLOBAL], 3),
    ("acme ", True, [GLOBAL], 3),
])
def test_partition_by_tenant(org_id, include_global, allowed, rejected):
    items = [ACME, GLOBAL, BETA, "text value"]
    got, count = partition_by_tenant(items, org_id=org_id, include_global=include_global)
    assert count == rejected
    assert len(got) == len(allowed) and all(a is b for a, b in zip(got, allowed))


def test_partition_edges():
    assert partition_by_tenant(None, org_id="a", include_global=True) == ([], 0)
    assert partition_by_tenant([], org_id="a", include_global=True) == ([], 0)
    tagged_42 = {"org_id": 42}
    got, _ = partition_by_tenant([tagged_42], org_id="42", include_global=False)
    assert got[0] is tagged_42
    with pytest.raises(TypeError):
        partition_by_tenant([], "acme", True)
    with pytest.raises(TypeError):
        partition_by_tenant([], org_id="acme")
    with pytest.raises(TypeError):
        partition_by_tenant(5, org_id="acme", include_global=True)


@pytest.mark.parametrize("item, tag", [
    ({"metadata": {"org_id": "acme"}}, "acme"),
    ({"metadata": {}, "org_id": "acme"}, None),       # nested map hides the top level
    ({"metadata": "text", "org_id": "acme"}, "acme"),  # read flat
    ({"org_id": ""}, None),
    ({"org_id": " "}, " "),
    ({"org_id": 0}, "0"),
    ({"org_id": 42}, "42"),
    ("not a mapping", None),
    (None, None),
])
def test_fact_tenant(item, tag):
    assert fact_tenant(item) == tag


def test_tenant_scope_violation():
    e = TenantScopeViolation(operation="search", org_id="acme", rejected=2, returned=7)
    assert isinstance(e, RuntimeError)
    assert str(e) == "search: backend returned 2 of 7 fact(s) outside tenant scope org_id='acme'; request refused"
    assert (e.operation, e.org_id, e.rejected, e.returned) == ("search", "acme", 2, 7)
    none = TenantScopeViolation(operation="fetch", org_id=None, rejected=1, returned=1)
    assert str(none).endswith("org_id=None; request refused")
    assert TenantScopeViolation.__doc__ == "A backend returned facts outside the requesting tenant's read scope."
    with pytest.raises(TypeError):
        TenantScopeViolation("search", "acme", 2, 7)
    with pytest.raises(TypeError):
        TenantScopeViolation(operation="search", org_id="acme", rejected=2)
    with pytest.raises(TenantScopeViolation):
        raise e
