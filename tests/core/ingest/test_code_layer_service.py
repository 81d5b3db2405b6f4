import hashlib
import threading

import pytest

import core.ingest.code_layer_service as cls
from core.ingest.code_layer_service import (
    CodeLayerService, ZellCodeScopeArtifactSummary, get_code_layer_service, reset_code_layer_services)
from core.tenancy_scope import build_project_scope
from taskloom.agents.code_scope import CodeScopeLayer


@pytest.fixture(autouse=True)
def clean():
    reset_code_layer_services()
    yield
    reset_code_layer_services()


@pytest.mark.parametrize(
    "project,repo,rev,slice_id",
    [
        ("p", "r", "  abc ", "p:r@abc"),
        ("p", "r", "  ", "p:r"),
        ("p", None, None, "p:_default"),
        (None, "r", "v", "_default:r@v"),
        ("p", None, "v", "p:_default@v"),
        (None, None, "v", None),
    ],
)
def test_slice_ids(project, repo, rev, slice_id):
    svc = CodeLayerService(project_scope=build_project_scope(project_id=project, repo_id=repo), repo_rev=rev)
    assert svc.repo_slice_id == slice_id


def test_late_slice_and_layers():
    svc = CodeLayerService()
    assert (svc.repo_slice_id, svc.clear(), svc.invalidate("nope"), svc.invalidate_file("a.py"), svc.snapshot()) == (
        None, 0, False, False, [])
    assert svc.to_dict() == {"project_id": None, "repo_id": None, "repo_rev": None, "repo_slice_id": None,
                             "artifacts": []}
    assert svc.register_skeleton("tree", file_paths=["a.py", "b.py"]) == 1
    assert svc.repo_slice_id == "sha:" + hashlib.sha256(b"tree").hexdigest()[:12]
    svc.register_skeleton("other tree")
    assert svc.repo_slice_id == "sha:" + hashlib.sha256(b"tree").hexdigest()[:12]
    assert CodeLayerService()._ensure_slice_id("\ud800x") == "sha:" + hashlib.sha256(b"x").hexdigest()[:12]
    assert svc.register_active_file("a.py", "print()") == 1
    with pytest.raises(ValueError, match="register_active_file requires a non-empty path"):
        svc.register_active_file("", "x")
    svc.register_hot_files("hot", file_paths=("a.py",))
    svc.register_kg_subgraph("kg")
    snap = {s.layer: s for s in svc.snapshot()}
    assert snap["active_file"].file_paths == ("a.py",) and snap["active_file"].content_chars == len("# a.py\nprint()")
    assert snap["active_file"].to_dict()["file_paths"] == ["a.py"]
    # The finest layer listing the path is bumped; coarser layers keep their version.
    assert svc.invalidate_file("a.py") is True
    snap2 = {s.layer: s.version for s in svc.snapshot()}
    assert snap2 == {"skeleton": 2, "hot_files": 1, "active_file": 2, "kg_subgraph": 1}
    assert svc.invalidate(" HOT_files ") is True and svc.invalidate() is True
    with pytest.raises(ValueError) as err:
        svc.invalidate("bogus")
    assert str(err.value) == ("Unknown CodeScopeLayer 'bogus'; expected one of active_file, hot_files, kg_subgraph, "
                              "skeleton")
    assert isinstance(err.value.__cause__, KeyError)
    assert cls._layer(CodeScopeLayer.SKELETON) is CodeScopeLayer.SKELETON
    assert svc.clear() == 4 and svc.snapshot() == [] and svc.repo_slice_id is not None
    assert ZellCodeScopeArtifactSummary("s", "skeleton", 1, 2, ()).to_dict() == {
        "repo_slice_id": "s", "layer": "skeleton", "version": 1, "content_chars": 2, "file_paths": []}


def test_service_cache_keys():
    a = get_code_layer_service(project_id="p", repo_id="r", repo_rev="v", environment="dev")
    assert get_code_layer_service(project_id="p", repo_id="r", repo_rev="v", environment="prod") is a
    assert a.project_scope.environment == "dev"
    b = get_code_layer_service(project_id="p", repo_id="r", repo_rev="v", bounded_context="bc")
    assert b is not a and b.repo_slice_id == a.repo_slice_id
    ws = get_code_layer_service(project_id="p", repo_id="r", repo_rev=" ")
    assert ws is not get_code_layer_service(project_id="p", repo_id="r") and ws.repo_slice_id == "p:r"
    results = []
    ts = [threading.Thread(target=lambda: results.append(get_code_layer_service(project_id="x", org_id="o")))
          for _ in range(16)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert len({id(r) for r in results}) == 1


def test_tenants_never_share_slices():
    acme = get_code_layer_service(project_id="p", repo_id="r", org_id="acme")
    beta = get_code_layer_service(project_id="p", repo_id="r", org_id="beta")
    assert acme is not beta and acme.repo_slice_id != beta.repo_slice_id
    acme.register_skeleton("acme tree")
    beta.register_skeleton("beta tree")
    assert [s.version for s in acme.snapshot()] == [1]
    assert beta.clear() == 1 and [s.layer for s in acme.snapshot()] == ["skeleton"]
    beta.register_skeleton("beta again")
    anon_a = get_code_layer_service(org_id="acme")
    anon_b = get_code_layer_service(org_id="beta")
    anon_a.register_hot_files("x")
    anon_b.register_hot_files("x")
    assert anon_a.repo_slice_id != anon_b.repo_slice_id
    # One tenant's reset leaves the other's context and services alone.
    reset_code_layer_services(org_id="beta")
    assert beta.snapshot() == [] and len(acme.snapshot()) == 1
    assert get_code_layer_service(project_id="p", repo_id="r", org_id="acme") is acme
    assert get_code_layer_service(project_id="p", repo_id="r", org_id="beta") is not beta
