"""The stubs as a user's type checker reads them: Debian's mypy over every
generated stub, the README's examples as printed, and small user scripts:
correct calls into the modules and down the main paths (no error), and
mistakes, among them mistakes with what the main paths return (each one
caught on its line). One mypy run checks all of it."""

import os
import re
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

import core

TREE = Path(core.__file__).resolve().parent.parent
MYPY = shutil.which("mypy")

GOOD = '''
from pathlib import Path
from core.tenancy_scope import ProjectScope, build_project_scope
from core.utils.sanitize import sanitize
from core.audit.sealed_audit_log import SealedAuditLog
from core.ai.converse_hub import ConverseHub
from core.ai.zell_swarm_models import SwarmBudget
from core.config import VTConfig
from core.kgraph.fact_graph_service import FactGraphService
from taskloom.schema import HumanMessage, Document, RunnableConfig
from taskloom.config import AgentConfig
from pursuva import db
from core.ai.azure_identity import ClientSecretCredential, get_bearer_token_provider
from core.ai.azure_openai import AzureChatOpenAI

scope: ProjectScope = build_project_scope(project_id="p", repo_id=None)
clean: str = sanitize("text")
log = SealedAuditLog(Path("/tmp/audit"), chain_key=None)
hub = ConverseHub("user-1", "org-1")
answer: str = hub.answer_question("What changed?")
result = hub.run_task("Summarise the release", project_id="p1", use_memory=True)
budget = SwarmBudget(max_parallelism=4, timeout_s=30.0)
workers: int = budget.max_parallelism
config = VTConfig(data_dir="/tmp/state")
state_dir: Path = config.data_dir
framework = AgentConfig()
message = HumanMessage("hello")
document = Document(page_content="text", metadata={"source": "a.pdf"})
text: str = document.page_content
run_config: RunnableConfig = {"tags": ["nightly"], "recursion_limit": 5}
graph = FactGraphService(config, data_dir="/tmp/graph")
rows: list = db.execute("select 1", [])
provider = get_bearer_token_provider(ClientSecretCredential("tenant", "app", "secret"), "api://scope/.default")
chat = AzureChatOpenAI(azure_endpoint="https://example.invalid", azure_deployment="d", api_version="2024-06-01",
                       azure_ad_token_provider=provider)
token: str = provider()
from taskloom.llm.chat_models import LocalChatModel
reply_text = LocalChatModel().invoke("hello", {"tags": ["smoke"]}).content
from core.ai.skill_agent import SkillAgent
hub.register_skill_agent(SkillAgent("reviewer", "Reviews code", "You review.", ["document_lookup"]))
# Protocols checked by shape at run time, a decision without a card, a
# request type named as a class attribute.
from core.registry.engine_fronts import EngineFacade, EngineHealth, VeritanFacade
from core.memory.guarded_recall_service import InMemoryRecallBackend, MemoryBackend
from core.resources.spend_governor import RoutingDecision, PolicyMode
from core.ai.ask_kind_registry import ZellRequestType
facade: EngineFacade = VeritanFacade()
if isinstance(facade, EngineFacade):
    capabilities: list[str] = facade.capabilities()
    health: EngineHealth = facade.health()
backend: MemoryBackend = InMemoryRecallBackend()
assert isinstance(backend, MemoryBackend)
blocked = RoutingDecision("chat", None, PolicyMode.BUDGET, 1.25, True, True, "budget exhausted")
swarm: str = ZellRequestType.SWARM_TASK
planning: str = ZellRequestType("Planning")
# Directories a binding reads through os.path or pathlib take a Path as well.
from core.verification.proof_check_service import VerificationCheck, get_proof_check_service
repo = Path("/tmp/repo")
checks = get_proof_check_service(project_root=repo).build_profile("default", repo_root=repo)
lint = VerificationCheck("lint", ["true"], cwd=repo)
# A parameter whose default is None takes None when passed.
from core.memory.workspace_gatekeeper import WorkspaceGatekeeper
from core.memory.workspace_recall import Authorization
guard = WorkspaceGatekeeper(Authorization("A", global_admin=True), metrics=None)
# Grants keyed by the scope members themselves.
from core.memory.recall_access_rules import MemoryScope, RecallAccessRules, ScopePermission
grants = {"coder": {MemoryScope.USER: ScopePermission(write=True)}}
rules = RecallAccessRules(grants)
rules = RecallAccessRules.from_grants({"coder": {"user": ScopePermission(read=True)}})
'''

# Each line marked "# E: code" must give exactly that mypy error there.
BAD = '''
from core.tenancy_scope import build_project_scope
from core.ai.zell_swarm_models import SwarmBudget
from core.config import VTConfig
from taskloom.config import AgentConfig
from core.ai.converse_hub import ConverseHub
from taskloom.schema import HumanMessage, Document, RunnableConfig
from pursuva import db
from core.ai.azure_openai import AzureChatOpenAI

build_project_scope(project="p")  # E: call-arg
ConverseHub(1, 2)  # E: arg-type
HumanMessage(content=7)  # E: arg-type
Document(page_content=b"raw")  # E: arg-type
run_config: RunnableConfig = {"recursion_limit": "five"}  # E: typeddict-item
db.execute(b"select 1")  # E: arg-type
AzureChatOpenAI(azure_endpoint="e", azure_deployment="d", api_version="v", max_retries="2")  # E: arg-type
from taskloom.llm.chat_models import LocalChatModel
LocalChatModel().invoke("hello").no_such_field  # E: attr-defined
from core.ai.skill_agent import SkillAgent
SkillAgent("reviewer", "Reviews code", "You review.", "document_lookup", model_role=3)  # E: arg-type
SwarmBudget(max_parallelism="four")  # E: arg-type
SwarmBudget(4)  # E: misc
budget = SwarmBudget()
text: str = budget.timeout_s  # E: assignment
VTConfig(no_such_section={})  # E: call-arg
AgentConfig().not_a_field  # E: attr-defined
ConverseHub("user-1", "org-1").no_such_method()  # E: attr-defined
ConverseHub("user-1", "org-1").run_task("t", project_id=5)  # E: call-overload
ConverseHub.register_bootstrap_hook(print, required="yes")  # E: arg-type
from core.registry.engine_fronts import EngineFacade
facade: EngineFacade = object()  # E: assignment
from core.memory.recall_access_rules import MemoryScope, RecallAccessRules
RecallAccessRules({"coder": {MemoryScope.USER: "write"}})  # E: dict-item
'''

# What the README's examples and its "Using the modules" section use, and
# the main classes a user meets, with their results used as they are.
MAIN = '''
import tempfile
import types
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from core.ai.converse_hub import ConverseHub
from core.ai.depth_agent import DepthAgentRunResult
from core.ai.zell_swarm_models import SwarmRunResult
from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.config import VTConfig, get_module_config_or_load
from core.ingest.chunking import DocChunk, chunk_document
from core.ingest.intake_pipeline import DocumentIngestor
from core.ingest.page_layout_extractor import ExtractedDocument, extract_pdf
from core.integrations.link_registry_service import ConnectionTestResult, LinkRegistryService
from core.integrations.linked_inquiry_service import ConnectedQueryResult, LinkedInquiryService
from core.integrations.zell_connection_models import SavedConnection, SavedConnectionDraft, SavedConnectionRecipe
from core.kgraph.fact_graph_service import FactGraphService
from core.privacy.boundary import PrivacyRedactor
from core.vectorstore.embedding_shelf_service import EmbeddingShelfService, get_embedding_shelf_service
from core.voice.speech_synth_service import get_speech_synth_service
from taskloom.llm.chat_models import ChatModel
from taskloom.llm.llm_factory import LLMFactory
from taskloom.schema import Document

config: VTConfig = get_module_config_or_load()
reloaded: VTConfig = VTConfig.load()
swarm_dir: Path = config.swarm_state_dir
defaults: tuple[Path, ...] = VTConfig.shipped_defaults_paths()

# The assistant: an answer, a stream of event dicts, tasks and their runs.
hub = ConverseHub("dana", "acme", config=config)
answer: str = hub.answer_question("What changed?")
shouted = answer.upper()
events: Iterator[dict[str, Any]] = hub.answer_question_stream("What changed?")
for event in hub.answer_question_stream("What changed?"):
    kind: str = event["type"]
stream = hub.answer_question_stream("What changed?")
stream.close()
reply: str = hub.run_task("Summarise the release")
with_payload: tuple[Any, ...] = hub.run_task("Summarise the release", additional=True)
either: str | tuple[Any, ...] = hub.run_task("Summarise", additional=bool(with_payload))
deep: DepthAgentRunResult = hub.run_deep_task("Plan the migration")
deep_reply: str = deep.reply
todos: list[dict[str, Any]] = hub.resume_deep_task(deep.run_id or "").todos
deep_runs: list[dict[str, Any]] = hub.list_deep_runs()
swarm: SwarmRunResult = hub.run_swarm_task("Review the bid")
swarm_summary: str = hub.resume_swarm_task(swarm.run_id).summary
swarm_map: dict[str, Any] = swarm.to_dict()
swarm_runs: list[dict[str, Any]] = hub.list_swarm_runs()

# Documents: extract, chunk, store, search.
document: ExtractedDocument = extract_pdf(Path("rfp.pdf").read_bytes())
whole_text: str = document.text
chunks: list[DocChunk] = chunk_document(document, size=800, overlap=100)
labels = [f"{c.page_number}:{c.chunk_index}:{c.text.strip()}" for c in chunks]
store: EmbeddingShelfService = get_embedding_shelf_service(config.taskloom)
store.add_texts([c.text for c in chunks], [{"page": c.page_number} for c in chunks], org_id="acme")
hits: list[Document] = store.similarity_search("How long are logs kept?", k=1, org_id="acme")
snippet: str = hits[0].page_content.strip()
page = hits[0].metadata["page"]
best: float = store.similarity_search_with_score("logs", org_id="acme")[0].score
best_text: str = store.similarity_search_with_score("logs", org_id="acme")[0].doc.page_content
stats = store.stats()
if stats is not None:
    provider: str = stats["provider"]
same_store: EmbeddingShelfService = EmbeddingShelfService.from_config(config.taskloom)

# Connections and connected queries.
settings = types.SimpleNamespace(connections_registry_path=Path(tempfile.mkdtemp()) / "connections.json")
registry = LinkRegistryService(settings)
saved: SavedConnection = registry.save_connection(SavedConnectionDraft(
    name="Shop", system_type="sqlite", resource_path="shop.db", owner_user_id="dana", org_id="acme"))
connection_id: str = saved.connection_id
found = registry.get_connection(connection_id)
if found is not None:
    result: ConnectedQueryResult = LinkedInquiryService(registry).query_connection(
        found, "What are the top tables by row count?", user_id="dana", org_id="acme")
    sentence: str = result.answer
    succeeded: bool = result.ok
    rows: int | None = result.trace.row_count
    failure: str | None = result.error
visible: list[SavedConnection] = registry.list_connections(org_id="acme")
every: list[SavedConnection] = registry.list_all_connections()
tested: ConnectionTestResult = registry.test_connection(saved)
verdict: bool = tested.ok and registry.verify_credentials(saved).ok
recipe: SavedConnectionRecipe = registry.save_recipe(connection=saved, title="Top tables", question="Top tables?")
recipes: list[SavedConnectionRecipe] = registry.list_recipes(org_id="acme")
audit_events: list[dict[str, Any]] = registry.list_audit_events(org_id="acme")
history: list[dict[str, Any]] = registry.list_query_history(org_id="acme")

# The audit chain.
audit = SealedAuditLog(tempfile.mkdtemp(), b"kept apart from the log")
row: dict[str, Any] = audit.record(AuditEvent(tenant="acme", scope="bid", actor="role:agent", action="privacy.redact",
                                              decision="redacted", detail={"question_len": 42}))
chained: list[dict[str, Any]] = audit.events("acme")
intact: bool = audit.verify("acme")
head: dict[str, Any] = audit.head_commitment("acme")
length: int = head["length"]
chain_text: str = audit.path_for("acme").read_text()

# Ingestion, the privacy redactor, the knowledge graph.
ingestor = DocumentIngestor()
ingested: dict[str, Any] = ingestor.ingest_source("notes.txt")
extracting: bool = ingestor.enable_fact_extraction
requirements: list[dict[str, Any]] = ingestor.extract_requirements_from_text("The system shall log.")
redactor: PrivacyRedactor = PrivacyRedactor.from_config(config)
sealed: str = redactor.redact("ssn 123-45-6789")
restored: str = redactor.inject(sealed)
graph = FactGraphService(config, data_dir="/tmp/graph")
fact_id: str = graph.upsert_fact("contract-7", "requires", "audit logs", org_id="acme")
facts: list[dict[str, Any]] = graph.search("audit", org_id="acme", user_id="dana")
matching: list[dict[str, Any]] = graph.fetch_by_metadata(org_id="acme", filters={"source": "rfp.pdf"})
project_ref: str = graph.upsert_project("p1", org_id="acme")
refs: dict[str, str] = graph.record_swarm_run_provenance(run_id="r1", objective="o", status="done", mode="analysis",
                                                         tasks=[], artifacts=[], org_id="acme")

# Speech, and a model of the host's own.
wav: bytes = get_speech_synth_service().synthesize("Hello there.")
model: ChatModel = LLMFactory.get_llm_by_role(config=config.taskloom, role="reasoning")


def host_model_factory(config: object = None, role: str = "reasoning") -> ChatModel:
    return model


LLMFactory.get_llm_by_role = staticmethod(host_model_factory)
LLMFactory.get_llm_by_role = staticmethod(lambda config=None, role="reasoning": model)
again: ChatModel = LLMFactory.get_llm_by_role(role="formatting")
'''

# Mistakes with what the main paths return, each caught on its line.
MAIN_MISTAKES = '''
import tempfile
from core.ai.converse_hub import ConverseHub
from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.config import get_module_config_or_load
from core.ingest.chunking import chunk_document
from core.ingest.intake_pipeline import DocumentIngestor
from core.ingest.page_layout_extractor import extract_pdf
from core.integrations.link_registry_service import LinkRegistryService
from core.integrations.linked_inquiry_service import LinkedInquiryService
from core.integrations.zell_connection_models import SavedConnectionDraft
from core.kgraph.fact_graph_service import FactGraphService
from core.privacy.boundary import PrivacyRedactor
from core.vectorstore.embedding_shelf_service import get_embedding_shelf_service
from taskloom.llm.llm_factory import LLMFactory

config = get_module_config_or_load()
hub = ConverseHub("dana", "acme", config=config)
hub.answer_question("What changed?").append("more")  # E: attr-defined
[event.upper() for event in hub.answer_question_stream("What changed?")]  # E: attr-defined
hub.run_task("Summarise the release").append("more")  # E: attr-defined
hub.run_swarm_task("Review the bid").no_such_field  # E: attr-defined
hub.list_swarm_runs()[0].run_id  # E: attr-defined
steps: int = hub.run_deep_task("Plan the migration").todos  # E: assignment
document = extract_pdf(b"%PDF-1.7")
document.text + 1  # E: operator
chunk_document(document, size=800, overlap=100)[0].page_number + "1"  # E: operator
store = get_embedding_shelf_service(config.taskloom)
page_text: int = store.similarity_search("audit", org_id="acme")[0].page_content  # E: assignment
store.similarity_search_with_score("audit", org_id="acme")[0].score.upper()  # E: attr-defined
registry = LinkRegistryService(config)
saved = registry.save_connection(SavedConnectionDraft(name="Shop", system_type="sqlite", resource_path="shop.db"))
saved.connection_id + 1  # E: operator
registry.get_connection(saved.connection_id).name  # E: union-attr
result = LinkedInquiryService(registry).query_connection(saved, "What are the top tables?")
rows: list[str] = result.answer  # E: assignment
result.ok.upper()  # E: attr-defined
registry.test_connection(saved).message + 1  # E: operator
audit = SealedAuditLog(tempfile.mkdtemp(), b"key")
audit.record(AuditEvent(tenant="acme", scope="bid", actor="a", action="x", decision="d")).tenant  # E: attr-defined
audit.events("acme")[0].upper()  # E: attr-defined
verdict: str = audit.verify("acme")  # E: assignment
config.swarm_state_dir.upper()  # E: attr-defined
DocumentIngestor().enable_fact_extraction.upper()  # E: attr-defined
PrivacyRedactor.from_config(config).no_such_method()  # E: attr-defined
FactGraphService(config).search("audit", org_id="acme", user_id="dana")[0].subject  # E: attr-defined
LLMFactory.get_llm_by_role(role="reasoning").no_such_method()  # E: attr-defined
from core.embeddings.eval import RelevanceJudgment, RetrievalEvaluator
from core.voice.speech_synth_service import get_speech_synth_service
judgments = [RelevanceJudgment("q1", "How long are logs kept?", "ops", ["c1"])]
RetrievalEvaluator().evaluate(judgments, lambda query: [])["recall_at_10"]  # E: index
# A retriever may rank into any iterable of items, as the evaluator reads it.
from core.embeddings.eval import RetrievedItem
report = RetrievalEvaluator().evaluate(judgments, lambda query: (RetrievedItem("c1", "d1"),))
RetrievalEvaluator().evaluate(judgments, lambda query: (RetrievedItem("c%d" % i, "d1") for i in range(3)))
recall: str = report.recall_at_10  # E: assignment
report.slices[0].failed.upper()  # E: attr-defined
audio: str = get_speech_synth_service().synthesize("Hello there.")  # E: assignment


def not_a_model(config: object = None, role: str = "reasoning") -> str:
    return "text"


LLMFactory.get_llm_by_role = staticmethod(not_a_model)  # E: arg-type
'''

ROOT = Path(__file__).resolve().parents[2]


def readme_examples():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Using it from Python\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^```python\n(.*?)^```$", section, re.M | re.S)


def expected_errors(text):
    """{(line, code)} of the lines marked "# E: code"."""
    return {(i + 1, m.group(1)) for i, line in enumerate(text.splitlines())
            for m in [re.search(r"# E: ([\w-]+)$", line)] if m}


@pytest.mark.skipif(MYPY is None, reason="mypy is installed by scripts/bootstrap")
def test_mypy_accepts_the_stubs_and_a_correct_script_and_catches_each_mistake(tmp_path):
    examples = readme_examples()
    assert len(examples) == 4
    # File -> its text; a file's marked lines are the only errors it may have.
    scripts = {"good_use.py": GOOD, "bad_use.py": BAD, "main_use.py": MAIN, "main_mistakes.py": MAIN_MISTAKES}
    scripts.update(("readme_%d.py" % i, code) for i, code in enumerate(examples))
    for name, text in scripts.items():
        (tmp_path / name).write_text(textwrap.dedent(text))
    assert len(expected_errors(MAIN_MISTAKES)) >= 15
    env = dict(os.environ, MYPYPATH=str(TREE))
    stubs = sorted(str(p) for pkg in ("core", "taskloom", "pursuva") for p in (TREE / pkg).rglob("*.pyi"))
    assert len(stubs) > 200
    proc = subprocess.run(
        [MYPY, "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--show-error-codes",
         "--hide-error-context", "--no-color-output", "--python-version", "3.12",
         *stubs, *(str(tmp_path / name) for name in scripts)],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode in (0, 1), proc.stderr
    errors = [line for line in proc.stdout.splitlines() if ": error: " in line]
    found, others = {name: set() for name in scripts}, []
    for line in errors:
        m = re.match(r"(.*?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m and Path(m.group(1)).name in found:
            found[Path(m.group(1)).name].add((int(m.group(2)), m.group(3)))
        else:
            others.append(line)
    problems = list(others)
    for name, text in scripts.items():
        expected = expected_errors(textwrap.dedent(text))
        problems += ["%s:%d: %s not caught" % (name, *e) for e in sorted(expected - found[name])]
        problems += ["%s:%d: unexpected %s" % (name, *e) for e in sorted(found[name] - expected)]
    assert not problems, "\n".join(problems)
