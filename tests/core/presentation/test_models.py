"""The presentation records the planner, renderer and service share."""

import copy
import hashlib
import json
import pathlib
import re

import pytest

from core.presentation.models import (
    PresentationArtifact,
    PresentationAudience,
    PresentationDeckType,
    PresentationDiagnostics,
    PresentationRequest,
    PresentationResult,
    SlideSpec,
)


def test_vocabularies():
    assert [m.value for m in PresentationDeckType] == [
        "architecture", "delivery_status", "executive_summary", "requirements_briefing"]
    assert {m.name for m in PresentationAudience} >= {"TECHNICAL", "MIXED"}
    assert PresentationDeckType("delivery_status") is PresentationDeckType.DELIVERY_STATUS
    assert {PresentationDeckType.ARCHITECTURE: 1}["architecture"] == 1


def test_request_defaults_and_conversion():
    r = PresentationRequest(title="Board update", deck_type="requirements_briefing", audience="technical")
    assert r.deck_type is PresentationDeckType.REQUIREMENTS_BRIEFING and r.audience is PresentationAudience.TECHNICAL
    assert (r.subtitle, r.bullets, r.slide_specs, r.metadata, r.content_brief, r.include_thumbnails) == \
        ("", [], [], {}, None, False)
    assert r.bullets is not PresentationRequest(title="x").bullets
    assert r.log_scope() == {"project_id": None, "repo_id": None, "bounded_context": None, "environment": None}
    with pytest.raises(ValueError):
        PresentationRequest(title="x", audience="everyone")
    with pytest.raises(TypeError):
        PresentationRequest()


@pytest.mark.parametrize("title,slug", [
    ("Board Update: Q3/Q4", "board-update-q3-q4"), ("../../etc/passwd", "etc-passwd"), ("..", "presentation"),
    ("", "presentation"), ("\u00dcber \ud800 Plan", "ber-plan"), ("x" * 200, "x" * 80),
])
def test_normalized_basename_is_one_safe_component(title, slug):
    got = PresentationRequest(title=title).normalized_basename()
    assert re.fullmatch(re.escape(slug) + r"-[0-9a-f]{12}", got)
    assert "/" not in got and got not in (".", "..") and pathlib.PurePath(got).name == got
    assert got == PresentationRequest(title=title).normalized_basename()


def test_normalized_basename_tells_projects_and_deck_types_apart():
    def stem(**kw):
        return PresentationRequest(title="Status", **kw).normalized_basename()
    stems = {stem(), stem(project_id="a"), stem(project_id="b"), stem(repo_id="a"), stem(environment="prod"),
             stem(bounded_context="a"), stem(deck_type=PresentationDeckType.DELIVERY_STATUS)}
    assert len(stems) == 7
    # The digest covers the deck type, the title and the scope fields, in that order.
    key = json.dumps(["architecture", "Status", "a", None, None, None])
    assert stem(project_id="a") == "status-" + hashlib.sha256(key.encode()).hexdigest()[:12]


def test_slide_and_result_records():
    s = SlideSpec(title="T", bullets=["a"])
    assert s.as_dict() == {"slide_type": "bullet_list", "title": "T", "subtitle": None, "bullets": ["a"],
                           "notes": [], "metadata": {}}
    assert copy.deepcopy(s) == s
    d = PresentationDiagnostics()
    assert (d.node_available, d.node_version, d.stdout, d.messages) == (False, None, "", [])
    d.messages.append("x")
    assert PresentationDiagnostics().messages == []
    art = PresentationArtifact(artifact_type="pptx", path=pathlib.Path("/tmp/d.pptx"))
    res = PresentationResult(ok=True, deck_type=PresentationDeckType.ARCHITECTURE, request_title="T",
                             spec_path=pathlib.Path("/tmp/s.json"), thumbnail_dir=None, slide_count=5,
                             artifacts=[art], warnings=[], diagnostics=d, summary="done")
    assert (res.pptx_path, res.renderer_stdout, res.renderer_stderr, res.slide_count) == (None, "", "", 5)
