"""The deck service: planning, rendering and one cached service per root."""

import logging
import threading
import types

import pytest

from core.presentation import deck_service
from core.presentation.deck_planner import DeckPlanner
from core.presentation.deck_service import DeckService, get_deck_service
from core.presentation.models import (
    PresentationAudience,
    PresentationDeckType,
    PresentationDiagnostics,
    PresentationRequest,
    SlideSpec,
)
from core.presentation.zell_presentation_llm_planner import LLMPresentationPlanner


class RecordingRenderer:
    def __init__(self, project_root="elsewhere"):
        self.project_root = project_root
        self.calls = []

    def render(self, request, slides):
        self.calls.append((request, slides))
        return types.SimpleNamespace(ok=True, slide_count=len(slides), summary="s")

    def inspect_environment(self):
        return PresentationDiagnostics()


def test_standard_decks_build_their_requests(make_config):
    renderer = RecordingRenderer()
    svc = DeckService(make_config(), planner=DeckPlanner(), renderer=renderer)
    assert svc.renderer is renderer and renderer.project_root == "elsewhere"
    svc.generate_architecture_deck("Arch")
    svc.generate_delivery_status_deck("Status", bullets=["one"], include_thumbnails=True, project_id="p")
    (arch, arch_slides), (status, _) = renderer.calls
    assert (arch.deck_type, arch.audience, arch.bullets, arch.subtitle, arch.project_id, arch.include_thumbnails) == \
        (PresentationDeckType.ARCHITECTURE, PresentationAudience.TECHNICAL, [], None, None, False)
    assert (status.deck_type, status.audience, status.bullets, status.include_thumbnails, status.project_id) == \
        (PresentationDeckType.DELIVERY_STATUS, PresentationAudience.MIXED, ["one"], True, "p")
    assert arch_slides == DeckPlanner().plan(arch)


def test_generate_logs_and_a_planner_error_stops_before_rendering(make_config, caplog):
    renderer = RecordingRenderer()

    class Broken:
        def plan(self, request):
            raise RuntimeError("planner down")
    svc = DeckService(make_config(), planner=Broken(), renderer=renderer)
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_service")
    with pytest.raises(RuntimeError, match="planner down"):
        svc.generate_presentation(PresentationRequest(title="T", project_id="p"))
    assert renderer.calls == []
    assert caplog.messages[-1] == ("Generating presentation title='T' deck_type=architecture audience=mixed "
                                   "scope={'project_id': 'p', 'repo_id': None, 'bounded_context': None, "
                                   "'environment': None}")
    svc = DeckService(make_config(), planner=DeckPlanner(), renderer=renderer)
    svc.generate_presentation(PresentationRequest(title="T", slide_specs=[SlideSpec(title="x")]))
    assert caplog.messages[-1] == "Presentation generation finished title='T' ok=True slide_count=1 summary='s'"
    assert "renderer=RecordingRenderer planner=DeckPlanner" in caplog.messages[-3]


def test_default_collaborators_render_a_real_deck(make_config, tmp_path):
    svc = DeckService(make_config(), project_root=str(tmp_path))
    assert isinstance(svc.planner, LLMPresentationPlanner)
    assert svc.renderer.project_root == tmp_path.resolve() == svc.project_root
    res = svc.generate_delivery_status_deck("Wave 3", bullets=["done", "next"])
    assert res.ok and res.pptx_path.is_file() and res.slide_count >= 3
    first, second = svc.check_dependencies(), svc.check_dependencies()
    assert first is not second and first.dependency_installed


def test_accessor_caches_per_resolved_root(make_config, tmp_path, monkeypatch):
    monkeypatch.setattr(deck_service, "_service_singletons", {})
    cfg = make_config()
    (tmp_path / "proj").mkdir()
    monkeypatch.chdir(tmp_path)
    a = get_deck_service(cfg, project_root="proj")
    assert a is get_deck_service(make_config(node_binary="other"), project_root=str(tmp_path / "proj"))
    assert a.project_root == tmp_path / "proj" and a.renderer.node_binary == "node"
    assert get_deck_service(cfg, project_root="") is get_deck_service(cfg) is not a
    assert set(deck_service._service_singletons) == {str(tmp_path / "proj"), str(tmp_path)}


def test_accessor_builds_one_service_for_sixteen_threads(make_config, tmp_path, monkeypatch):
    monkeypatch.setattr(deck_service, "_service_singletons", {})
    cfg = make_config()
    got = []
    threads = [threading.Thread(target=lambda: got.append(get_deck_service(cfg, project_root=str(tmp_path))))
               for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 16 and len({id(s) for s in got}) == 1
