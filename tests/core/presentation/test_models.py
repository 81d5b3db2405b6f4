"""The presentation records the planner, renderer and service share."""

import copy
import pathlib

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


@pytest.mark.parametrize("title,stem", [
    ("Board Update: Q3/Q4", "board-update-q3-q4"), ("../../etc/passwd", "etc-passwd"), ("..", "presentation"),
    ("", "presentation"), ("\u00dcber \ud800 Plan", "ber-plan"), ("x" * 200, "x" * 80),
])
def test_normalized_basename_is_one_safe_component(title, stem):
    got = PresentationRequest(title=title).normalized_basename()
    assert got == stem and "/" not in got and got not in (".", "..")
    assert pathlib.PurePath(got).name == got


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
