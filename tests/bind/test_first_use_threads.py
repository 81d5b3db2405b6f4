"""Many threads meeting a module's first use at once.

Each case starts a fresh interpreter that imports nothing but the module under
test (and threading), switches the GIL as often as it can, and releases 8
threads at one barrier onto the module's import and then onto a path that
makes what the module caches on first use (a class looked up in another
module, a sentinel, a process-wide service). A process that freezes, as one
whose thread waits on an initialisation guard holding the GIL does, fails its
case at the time-out instead of hanging the suite."""

import os
import subprocess
import sys
import textwrap

import pytest

TIMEOUT = 120  # generous: a loaded machine imports slowly; a hang never ends

HARNESS = r'''
import os, sys, threading
sys.setswitchinterval(1e-6)  # hand the GIL over at every chance
N = 8
TMP = os.environ["VT_CASE_TMP"]

def race(fn, n=N):
    """fn(i) from n threads released together; their results, or the first error."""
    barrier = threading.Barrier(n)
    out, errors = [None] * n, []
    def run(i):
        barrier.wait()
        try:
            out[i] = fn(i)
        except BaseException as e:
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return out

def same(values):
    assert len({id(v) for v in values}) == 1, values
    return values[0]

def script(name, body):
    path = os.path.join(TMP, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path

MODULE = os.environ["VT_CASE_MODULE"]
before = set(sys.modules)
mods = race(lambda i: __import__(MODULE, fromlist=["_"]))
same(mods)
'''


def run_case(tmp_path, module, body, extra_env=None):
    env = dict(os.environ, VT_CASE_TMP=str(tmp_path), VT_CASE_MODULE=module, **(extra_env or {}))
    code = HARNESS + textwrap.dedent(body) + '\nprint("done")\n'
    try:
        proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=TIMEOUT)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"{module}: the interpreter hung at first use (no end after {TIMEOUT} s)\n{e.stderr or ''}")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1:] == ["done"], proc.stdout
    return proc.stdout


# name -> (module under test, what 8 threads do after importing it)
CASES = {
    # Process-wide services built on first use: every thread gets the one stored.
    "get_lattice_crypto_service": ("core.crypto.lattice_crypto_service", """
        same(race(lambda i: mods[0].get_lattice_crypto_service()))
    """),
    "get_bid_index_service": ("core.integrations.bid_index_service", """
        same(race(lambda i: mods[0].get_bid_index_service()) + [mods[0].get_bid_index_service()])
    """),
    "get_transcription_service": ("core.voice.transcription_service", """
        from core.config import VTConfig
        cfg = VTConfig(data_dir=TMP + "/data")
        same(race(lambda i: mods[0].get_transcription_service(cfg)) + [mods[0].get_transcription_service(cfg)])
    """),
    "get_speech_synth_service": ("core.voice.speech_synth_service", """
        from core.config import VTConfig
        cfg = VTConfig(data_dir=TMP + "/data")
        same(race(lambda i: mods[0].get_speech_synth_service(cfg)) + [mods[0].get_speech_synth_service(cfg)])
    """),
    # An outside program through the default runner: its answer is made a subprocess.CompletedProcess.
    "deck renderer probe": ("core.presentation.deck_renderer", """
        from core.config import VTConfig
        assert "subprocess" not in sys.modules
        node = script("node", 'case "$*" in --version) echo v20.0.0;; *--check) echo ready;; esac\\n')
        cfg = VTConfig(data_dir=TMP + "/data", presentation={"project_root": TMP, "node_binary": node})
        r = mods[0].DeckRenderer(cfg)
        found = race(lambda i: r.inspect_environment())
        assert [(d.node_available, d.node_version, d.dependency_installed) for d in found] == \\
            [(True, "v20.0.0", r.renderer_script.exists())] * N
    """),
    "deck renderer render": ("core.presentation.deck_renderer", """
        from core.config import VTConfig
        from core.presentation.models import PresentationRequest, SlideSpec
        assert "subprocess" not in sys.modules
        node = script("node", 'case "$*" in --version) echo v20.0.0;; *--check) echo ready;; esac\\n')
        cfg = VTConfig(data_dir=TMP + "/data", presentation={"project_root": TMP, "node_binary": node})
        r = mods[0].DeckRenderer(cfg)
        def render(i):
            return r.render(PresentationRequest(title=f"Deck {i}"), [SlideSpec(title="One", bullets=["a"])])
        done = race(render)
        assert [(res.request_title, res.slide_count) for res in done] == [(f"Deck {i}", 1) for i in range(N)]
        assert all(res.spec_path.is_file() for res in done)
    """),
    "ProofCheckService.run_checks": ("core.verification.proof_check_service", """
        from core.config import VTConfig
        assert "subprocess" not in sys.modules
        svc = mods[0].ProofCheckService(VTConfig(data_dir=TMP + "/data", verification={"project_root": TMP}))
        check = mods[0].VerificationCheck
        reports = race(lambda i: svc.run_checks("x", [check(name=f"c{i}", command=["sh", "-c", f"echo {i}"])]))
        assert [(r.passed, r.results[0].stdout) for r in reports] == [(True, f"{i}\\n") for i in range(N)]
    """),
    "SafetyChecker scan": ("core.verification.safety_checker", """
        assert "subprocess" not in sys.modules
        py = script("fakepy", 'echo "$@"\\n')
        checker = mods[0].SafetyChecker(TMP, py)
        got = race(lambda i: checker.verify_with_bandit([f"t{i}"]))
        assert got == [(True, f"-m bandit -r t{i}\\n") for i in range(N)]
    """),
    # Records: a path field, an enum value and a section given as a read-only mapping.
    "records": ("core.config", """
        from types import MappingProxyType
        cfgs = race(lambda i: mods[0].VTConfig(data_dir=f"{TMP}/d{i}",
                                               presentation=MappingProxyType({"project_root": f"{TMP}/p{i}"})))
        assert [str(c.presentation.project_root) for c in cfgs] == [f"{TMP}/p{i}" for i in range(N)]
        assert {type(c.data_dir).__name__ for c in cfgs} == {"PosixPath"}
    """),
    "toml": ("core.config.toml", """
        with open(TMP + "/a.toml", "w") as f:
            f.write("when = 1979-05-27T07:32:00Z\\n")
        with open(TMP + "/bad.toml", "w") as f:
            f.write("x = = 1\\n")
        def load(i):
            try:
                mods[0].load_toml(TMP + "/bad.toml")
            except Exception as e:
                bad = type(e).__name__
            return bad, mods[0].load_toml(TMP + "/a.toml")["when"].isoformat()
        assert race(load) == [("ConfigurationError", "1979-05-27T07:32:00+00:00")] * N
    """),
    "mapping arguments": ("core.tenancy_scope", """
        from types import MappingProxyType
        items = [MappingProxyType({"org_id": "a"}), MappingProxyType({"org_id": "b"})]
        got = race(lambda i: mods[0].partition_by_tenant(items, org_id="a", include_global=False))
        assert [(len(a), r) for a, r in got] == [(1, 1)] * N
    """),
    "converse hub": ("core.ai.converse_hub", """
        from _collections_abc import Mapping
        class MappingProxyType(Mapping):  # a mapping that is no dict
            def __init__(self, d):
                self._d = dict(d)
            def __getitem__(self, k):
                return self._d[k]
            def __iter__(self):
                return iter(self._d)
            def __len__(self):
                return len(self._d)
        class Orchestrator:
            llm = None
            def process_request(self, messages, checkpointer=None, config=None, cancel_token=None):
                return "ok"
        hubs = race(lambda i: mods[0].ConverseHub(f"u{i}", "acme", orchestrator=Orchestrator()))
        assert os.environ["TL_ADAPTIVE_MAX_TOOLS"] == "20"
        def prepare(i):
            hub = hubs[i]
            hub.config = MappingProxyType({"configurable": MappingProxyType({"user_display_name": f"U{i}"})})
            return hub._prepare_chat_invocation("hello", chat_history=[MappingProxyType({"role": "user",
                                                                                         "content": "hi"})])
        assert len(race(prepare)) == N
    """),
    "flock agent": ("core.ai.flock_agent", """
        # The gate its workers enter by is taken at import.
        assert mods[0].__name__ == "core.ai.flock_agent"
    """),
    "host frame": ("core.ai.host_frame", """
        class Host:
            def _host_frame(self):
                return ("tenant: acme",)
            @mods[0].host_frame_call
            def ask(self, x):
                return x * 2
        h = Host()
        assert race(lambda i: (h.ask(i), Host.ask.__get__(h)(i))) == [(2 * i, 2 * i) for i in range(N)]
    """),
    "host lifecycle": ("core.ai.host_lifecycle", """
        class Hub:
            thread_id = "t"
            def _notify_host_lifecycle(self, event):
                pass
            @mods[0].host_lifecycle_call
            def ask(self, x):
                return x + 1
        h = Hub()
        assert race(lambda i: h.ask(i)) == [i + 1 for i in range(N)]
    """),
    "typed reply": ("core.ai.typed_reply", """
        class Schema:
            pass
        class Bound:
            def __init__(self, script):
                self.script = list(script)
            def invoke(self, messages, *args, **kwargs):
                reply = self.script.pop(0)
                if isinstance(reply, Exception):
                    raise reply
                return reply
        class Chat:
            def __init__(self, script):
                self.script = script
            def with_structured_output(self, schema, **kwargs):
                return Bound(self.script)
        def ask(i):
            try:
                mods[0].structured_llm(Chat([ConnectionError("down")]), Schema).invoke(["q"])
            except ConnectionError:
                pass
            return mods[0].structured_llm(Chat([None, {"n": i}]), Schema).invoke(["q"])
        assert race(ask) == [{"n": i} for i in range(N)]
    """),
    "prompt specs": ("core.ai.prompts.spec", """
        contracts = race(lambda i: mods[0].OutputContract(name=f"c{i}"))
        assert [c.metadata for c in contracts] == [{}] * N and len({id(c.metadata) for c in contracts}) == N
    """),
    "depth agent": ("core.ai.depth_agent", """
        from core.config import VTConfig
        os.environ["VT_PROMPT_PRIVACY_MASTER_KEY"] = "11" * 32
        cfg = VTConfig(data_dir=TMP + "/data", prompt_privacy={"enabled": True, "boundary": True})
        class Model:
            def invoke(self, messages):
                raise AssertionError("a blocked request reached the model")
        agents = [mods[0].DepthAgent(user_id=f"u{i}", org_id="acme", config=cfg, llm=Model()) for i in range(N)]
        got = race(lambda i: agents[i].run_task("SECRET//NOFORN plan"))
        assert [(r.status, r.run_id) for r in got] == [("blocked", None)] * N
    """),
    "audit log": ("core.audit.sealed_audit_log", """
        events = race(lambda i: mods[0].AuditEvent(f"t{i}", "s", "a", "x", "allow"))
        assert [e.detail for e in events] == [{}] * N and len({id(e.detail) for e in events}) == N
    """),
    "relay audit": ("core.audit.relay_audit", """
        class Log:
            def __init__(self):
                self.events = []
            def record(self, event):
                self.events.append(event)
                return {"ok": True}
        logs = [Log() for _ in range(N)]
        rows = race(lambda i: mods[0].HandoffAuditor(logs[i], tenant="acme").record_handoff("orvane", "veritan"))
        assert rows == [{"ok": True}] * N
        assert [type(log.events[0]).__name__ for log in logs] == ["AuditEvent"] * N
    """),
    "governance link": ("core.governance.framework_link", """
        class Store:
            def __init__(self):
                self.events = []
            def record(self, event):
                self.events.append(event)
                return {}
        stores = [Store() for _ in range(N)]
        race(lambda i: mods[0].TLAuditSink(stores[i]).record({"org_id": "acme", "Password": "p", "k": i}))
        assert [s.events[0].detail for s in stores] == [{"Password": "***", "k": i} for i in range(N)]
    """),
    "stock guards": ("core.governance.stock_guards", """
        from types import SimpleNamespace
        def guard(i):
            tool = SimpleNamespace(name=f"t{i}", func=lambda text: text.upper(), description="d")
            return mods[0].readonly_guard(tool).func(f"select {i}")
        assert race(guard) == [f"SELECT {i}" for i in range(N)]
    """),
    "embedding eval": ("core.embeddings.eval", """
        item, judgment = mods[0].RetrievedItem, mods[0].RelevanceJudgment
        def score(i):
            ranking = [item(f"x{i}", "dx"), item("r", "dr")]
            report = mods[0].RetrievalEvaluator().evaluate([judgment("q", "q", "s", ["r"], ["dr"])],
                                                            lambda q: ranking)
            return report.recall_at_10, report.mrr
        assert race(score) == [(1.0, 0.5)] * N
    """),
    "fact graph": ("core.kgraph.fact_graph_service", """
        from types import SimpleNamespace
        svc = mods[0].FactGraphService(SimpleNamespace(data_dir=TMP, scope=None))
        def write(i):
            svc.upsert_entity("task", f"e{i}", name=f"E{i}", org_id="acme", relations={"blocks": ["x", "y"]})
            return svc.upsert_fact(f"s{i}", "p", "o", org_id="acme")
        race(write)
        assert len(svc.fetch_by_metadata(org_id="acme", filters={})) >= N
    """),
    "bitemporal": ("core.memory.bitemporal", """
        now = race(lambda i: mods[0].utcnow())
        assert {t.utcoffset().total_seconds() for t in now} == {0.0}
    """),
    "workspace gatekeeper": ("core.memory.workspace_gatekeeper", """
        from core.memory.workspace_recall import Authorization
        from types import MappingProxyType
        guard = mods[0].WorkspaceGatekeeper(Authorization("A", {"P1"}))
        got = race(lambda i: guard.stamp_write(MappingProxyType({"k": i}), "A", "P1"))
        assert [(g["k"], g["org_id"], g["project_id"]) for g in got] == [(i, "A", "P1") for i in range(N)]
    """),
    "workspace recall": ("core.memory.workspace_recall", """
        from types import MappingProxyType
        recs = race(lambda i: mods[0].WorkspaceRecallRecord(f"R{i}", "A", None, "c"))
        assert [r.metadata for r in recs] == [{}] * N and {r.created_at.utcoffset() for r in recs} == {recs[0].created_at.utcoffset()}
        recs = race(lambda i: mods[0].WorkspaceRecallRecord(f"R{i}", "A", None, "c", MappingProxyType({"k": "v"})))
        assert [r.metadata for r in recs] == [{"k": "v"}] * N
    """),
    "paper recall": ("core.memory.paper_recall_service", """
        svcs = race(lambda i: mods[0].get_paper_recall_service(org_id="acme", data_dir=TMP + "/papers"))
        same(svcs)
    """),
    "recall lens": ("core.memory.recall_lens_service", """
        class Graph:
            def fetch_by_metadata(self, *, org_id, filters, include_global=False):
                return [{"subject": "a:1", "predicate": "p", "object": "b:2", "metadata": {"org_id": org_id}}]
        svc = mods[0].RecallLensService(kgraph_service=Graph(), vectorstore_service=None,
                                        document_service_factory=lambda org: None, memory_service=None)
        assert [len(f) for f in race(lambda i: svc._org_facts(f"org{i}"))] == [1] * N
    """),
    "flow state": ("core.planning.flow_state_store", """
        store = mods[0].FlowStateStore(TMP + "/flows")
        made = race(lambda i: store.create(f"wf-{i}", "plan", {"0": ["t1"]}))
        assert sorted(s.workflow_id for s in made) == sorted(f"wf-{i}" for i in range(N))
        states = race(lambda i: mods[0].ProcessState(f"w{i}", "p", "running"))
        assert [s.waves for s in states] == [{}] * N and len({id(s.waves) for s in states}) == N
    """),
    "engagement planner": ("core.planning.engagement_planner", """
        assert mods[0]._planner_singleton is None
        planner = same(race(lambda i: mods[0].get_engagement_planner(config=f"cfg-{i}")))
        assert planner is mods[0]._planner_singleton and planner.config.startswith("cfg-")
    """),
    "deck planner": ("core.presentation.deck_planner", """
        from core.presentation.models import PresentationRequest
        slides = race(lambda i: mods[0].DeckPlanner().plan(PresentationRequest(title=f"T{i}")))
        assert all(len(s) >= 1 for s in slides)
        assert {type(s[0]).__name__ for s in slides} == {"SlideSpec"}
    """),
    "deck service": ("core.presentation.deck_service", """
        from core.config import VTConfig
        cfg = VTConfig(data_dir=TMP + "/data", presentation={"project_root": TMP})
        svc = same(race(lambda i: mods[0].get_deck_service(cfg, project_root=TMP)))
        assert list(mods[0]._service_singletons.values()) == [svc]
    """),
    "privacy records": ("core.privacy.models", """
        from types import MappingProxyType
        recs = race(lambda i: mods[0].AnonymizationRecord(anonymized_text=f"x{i}", sealed=MappingProxyType({}),
                                                          hit_count=0))
        assert [r.anonymized_text for r in recs] == [f"x{i}" for i in range(N)]
    """),
    "sealed model gate": ("core.privacy.sealed_model_gate", """
        from types import MappingProxyType
        rbacs = race(lambda i: mods[0].RBAC(MappingProxyType({"analyst": ["llm.invoke"]})))
        assert [r.allowed("analyst", "llm.invoke") for r in rbacs] == [True] * N
    """),
    "grounding context": ("core.rag.grounding_context", """
        from types import SimpleNamespace
        rag = SimpleNamespace(rerank_enabled=False, rerank_strategy="rrf", rerank_fetch_k=20, rrf_k=60,
                              lexical_weight=1.0, recency_weight=0.0, multimodal_enabled=False, max_results=0,
                              min_score=0.0, score_is_distance=False)
        class Shelf:
            def similarity_search_with_score(self, query, *, k, filter, org_id):
                doc = SimpleNamespace(page_content="The notice period is 30 days.", metadata={"source": "c.pdf"},
                                      id="c1")
                return [SimpleNamespace(doc=doc, score=0.5)]
        svc = mods[0].GroundingContextService(Shelf(), rag_config=rag)
        blocks = race(lambda i: svc.get_context("notice", org_id=f"org{i}"))
        assert len(set(blocks)) == 1 and "source=c.pdf" in blocks[0]
    """),
    "multimodal": ("core.rag.multimodal", """
        race(lambda i: mods[0].register_multimodal_embedder(lambda cfg: None, name=f"e{i}"))
        assert sorted(mods[0]._REGISTRY) == sorted(f"e{i}" for i in range(N))
    """),
    "engine facades": ("core.registry.engine_fronts", """
        regs = [mods[0].FacadeRegistry() for _ in range(N)]
        race(lambda i: regs[i].bind("orvane"))
        assert [[h["engine_id"] for h in r.health_report()] for r in regs] == [["orvane"]] * N
    """),
    "spend governor": ("core.resources.spend_governor", """
        from _collections_abc import Mapping
        class Ro(Mapping):  # a mapping that is no dict
            def __init__(self, d):
                self._d = dict(d)
            def __getitem__(self, k):
                return self._d[k]
            def __iter__(self):
                return iter(self._d)
            def __len__(self):
                return len(self._d)
        configs = race(lambda i: mods[0].RoutingConfig(overrides=Ro({})))
        assert configs == [mods[0].RoutingConfig()] * N
    """),
    "vendor profiles": ("core.resources.vendor_profiles", """
        from _collections_abc import Mapping
        class Ro(Mapping):  # a mapping that is no dict
            def __init__(self, d):
                self._d = dict(d)
            def __getitem__(self, k):
                return self._d[k]
            def __iter__(self):
                return iter(self._d)
            def __len__(self):
                return len(self._d)
        assert race(lambda i: mods[0].provider_profiles_from_config(Ro({}))) == [[]] * N
    """),
    "embedding shelf": ("core.vectorstore.embedding_shelf_service", """
        from types import SimpleNamespace
        class Provider:
            def similarity_search_with_score(self, query, *, k, filter, org_id, **kw):
                return [(SimpleNamespace(page_content=query, metadata={"org_id": org_id}, id="d"), 0.5)]
        mods[0].VectorStoreFactory = SimpleNamespace(get_provider=lambda *, config: Provider())
        cfg = SimpleNamespace(vector_store=SimpleNamespace(provider="fake", milvus=SimpleNamespace()))
        svc = mods[0].EmbeddingShelfService(cfg)
        got = race(lambda i: svc.similarity_search_with_score(f"q{i}", k=1, org_id="acme"))
        assert [(type(r[0]).__name__, r[0].score) for r in got] == [("VectorStoreQueryResult", 0.5)] * N
    """),
    "veritan gate": ("core.verification.veritan_gate", """
        inputs = race(lambda i: mods[0].GateInput(f"a{i}", "presentation", "d"))
        assert [g.evidence_ids for g in inputs] == [()] * N
    """),
    "veritan registry": ("core.verification.veritan_registry", """
        from core.verification.veritan_gate import GateInput
        def gate(i):
            g = mods[0].build_gate()
            return mods[0].apply_gate(g, GateInput(f"a{i}", "presentation", "d", provenance_ref="p",
                                                   evidence_ids=["e"], approver="ann", secrets_scanned_clean=True))
        assert [r.disposition.value for r in race(gate)] == ["pass"] * N
    """),
    "speech synth": ("core.voice.speech_synth_service", """
        svcs = race(lambda i: mods[0].SpeechSynthService(provider="piper", voice=f"v{i}"))
        assert [s.voice for s in svcs] == [f"v{i}" for i in range(N)]
    """),
    "transcription": ("core.voice.transcription_service", """
        svcs = race(lambda i: mods[0].TranscriptionService(provider="pocketsphinx"))
        assert len(svcs) == N
    """),
    "voice mimic": ("core.voice.voice_mimic", """
        engine = mods[0].UnavailableVoiceMimicEngine()
        assert race(lambda i: engine.synthesize(None, "x")) == [(b"", "audio/wav")] * N
    """),
    "speaker enrollment": ("core.voice.speaker_enrollment_service", """
        from core.config import VTConfig
        cfg = VTConfig(data_dir=TMP + "/data")
        svc = same(race(lambda i: mods[0].get_speaker_enrollment_service(cfg)))
        assert svc is mods[0]._service_singleton
    """),
    "timbre training": ("core.voice.timbre_training_service", """
        from core.config import VTConfig
        cfg = VTConfig(data_dir=TMP + "/data")
        svc = same(race(lambda i: mods[0].get_timbre_training_service(cfg)))
        assert svc is mods[0]._service_singleton
    """),
    "tool schema": ("taskloom.schema", """
        def make(i):
            @mods[0].tool
            def look(query: str, config: mods[0].RunnableConfig) -> str:
                "Looks."
                return query + str(config["tags"])
            return look.invoke({"query": f"q{i}"})
        assert race(make) == [f"q{i}[]" for i in range(N)]
    """),
    "tool sandbox": ("core.tool_generation.execution", """
        got = race(lambda i: mods[0].sandbox_support())
        assert len({repr(g) for g in got}) == 1
    """),
    "tool registry": ("taskloom.registry.tool_registry", """
        reg = mods[0].ToolRegistry()
        from taskloom.schema import Tool
        race(lambda i: reg.register_tool(Tool(name="same", func=lambda x: x, description=f"d{i}")))
        assert reg.list_tools() == ["same"]
    """),
}


@pytest.mark.parametrize("module,body", CASES.values(), ids=CASES.keys())
def test_first_use_from_eight_threads(tmp_path, module, body):
    run_case(tmp_path, module, body)


# ---- after the first use ------------------------------------------------------------

def test_sixteen_threads_after_the_first_use_get_the_same_objects(tmp_path):
    run_case(tmp_path, "core.verification.safety_checker", """
        import core.planning.engagement_planner as ep
        import core.tenancy_scope as ts
        from types import MappingProxyType
        py = script("fakepy", 'echo "$@"\\n')
        checker = mods[0].SafetyChecker(TMP, py)
        assert checker.verify_with_bandit(["first"]) == (True, "-m bandit -r first\\n")
        planner = ep.get_engagement_planner(config="first")
        items = [MappingProxyType({"org_id": "a"})]
        def calls(i):
            out = []
            for j in range(20):
                out.append(checker.verify_with_bandit([f"t{i}.{j}"]) == (True, f"-m bandit -r t{i}.{j}\\n"))
                out.append(ep.get_engagement_planner(config=f"late-{i}") is planner)
                out.append(ts.partition_by_tenant(items, org_id="a", include_global=False)[1] == 0)
            return all(out)
        assert race(calls, 16) == [True] * 16
        assert planner.config == "first"
    """)


FORK_WAIT = r'''
import time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running is the point here

def child_status(pid, seconds=60):
    """The child's exit status, or a kill and "hung" when it does not end."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
'''


def test_a_forked_child_keeps_what_its_parent_made(tmp_path):
    run_case(tmp_path, "core.verification.safety_checker", FORK_WAIT + textwrap.dedent("""
        import core.planning.engagement_planner as ep
        py = script("fakepy", 'echo "$@"\\n')
        checker = mods[0].SafetyChecker(TMP, py)
        assert checker.verify_with_bandit(["parent"]) == (True, "-m bandit -r parent\\n")
        planner = ep.get_engagement_planner(config="parent")
        pid = os.fork()
        if pid == 0:
            ok = (ep.get_engagement_planner(config="child") is planner and ep._planner_singleton is planner
                  and all(x == (True, f"-m bandit -r c{i}\\n") for i, x in
                          enumerate(race(lambda i: checker.verify_with_bandit([f"c{i}"])))))
            os._exit(0 if ok else 3)
        assert child_status(pid) == 0
        assert checker.verify_with_bandit(["after"]) == (True, "-m bandit -r after\\n")
    """))


def test_a_child_forked_while_another_thread_builds_a_service_builds_its_own(tmp_path):
    # The fork happens while a thread is inside the service's construction:
    # nothing the child needs may be held by that thread, which the child lacks.
    run_case(tmp_path, "core.voice.speaker_enrollment_service", FORK_WAIT + textwrap.dedent("""
        from core.config import VTConfig
        base = VTConfig(data_dir=TMP + "/data")
        building, release = threading.Event(), threading.Event()
        class Slow:
            def __getattr__(self, name):
                building.set()
                release.wait(30)
                return getattr(base, name)
        slow = threading.Thread(target=lambda: mods[0].get_speaker_enrollment_service(Slow()), daemon=True)
        slow.start()
        assert building.wait(30)
        pid = os.fork()
        if pid == 0:
            svc = mods[0].get_speaker_enrollment_service(base)
            os._exit(0 if svc is mods[0]._service_singleton is mods[0].get_speaker_enrollment_service() else 3)
        status = child_status(pid)
        release.set()
        slow.join(30)
        assert status == 0, status
        assert mods[0]._service_singleton is mods[0].get_speaker_enrollment_service(base)
    """))


def test_interpreter_exit_after_first_use_and_with_threads_still_inside(tmp_path):
    # What was made on first use is never released, not at exit either; a
    # thread waiting on a child program, or going round a cached path, when
    # the interpreter ends holds nothing up and breaks nothing.
    out = run_case(tmp_path, "core.verification.safety_checker", """
        import core.planning.engagement_planner as ep
        import core.verification.veritan_registry as vr
        fast, slow = script("fakepy", 'echo "$@"\\n'), script("slowpy", "sleep 30\\n")
        checker, stuck = mods[0].SafetyChecker(TMP, fast), mods[0].SafetyChecker(TMP, slow)
        race(lambda i: (checker.verify_with_bandit([f"t{i}"]), ep.get_engagement_planner(config=f"c{i}"),
                        vr.build_gate()))
        started = threading.Barrier(9)
        def waiting(i):
            started.wait()
            stuck.verify_with_bandit([f"w{i}"])
        def busy(i):
            started.wait()
            while True:
                checker.verify_with_bandit([f"b{i}"])
                ep.get_engagement_planner(config=f"c{i}")
                vr.build_gate()
        for i in range(8):
            threading.Thread(target=waiting if i % 2 else busy, args=(i,), daemon=True).start()
        started.wait()
        print("exiting", flush=True)
    """)
    assert out.splitlines()[-2:] == ["exiting", "done"]
