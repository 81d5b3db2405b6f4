"""The stubs as a user's type checker reads them: Debian's mypy over every
generated stub and over a small user script, once with correct calls into
ten modules (no error) and once with mistakes (each one caught on its line).
One mypy run checks all of it."""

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


@pytest.mark.skipif(MYPY is None, reason="mypy is installed by scripts/bootstrap")
def test_mypy_accepts_the_stubs_and_a_correct_script_and_catches_each_mistake(tmp_path):
    (tmp_path / "good_use.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad_use.py").write_text(textwrap.dedent(BAD))
    env = dict(os.environ, MYPYPATH=str(TREE))
    stubs = sorted(str(p) for pkg in ("core", "taskloom", "pursuva") for p in (TREE / pkg).rglob("*.pyi"))
    assert len(stubs) > 200
    proc = subprocess.run(
        [MYPY, "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", "--show-error-codes",
         "--hide-error-context", "--no-color-output", "--python-version", "3.12",
         *stubs, str(tmp_path / "good_use.py"), str(tmp_path / "bad_use.py")],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert proc.returncode in (0, 1), proc.stderr
    errors = [line for line in proc.stdout.splitlines() if ": error: " in line]
    bad_lines = textwrap.dedent(BAD).splitlines()
    expected = {(i + 1, m.group(1)) for i, line in enumerate(bad_lines)
                for m in [re.search(r"# E: ([\w-]+)$", line)] if m}
    found_bad, others = set(), []
    for line in errors:
        m = re.match(r"(.*?):(\d+): error: .*\[([\w-]+)\]$", line)
        if m and Path(m.group(1)).name == "bad_use.py":
            found_bad.add((int(m.group(2)), m.group(3)))
        else:
            others.append(line)
    missed, unexpected = sorted(expected - found_bad), sorted(found_bad - expected)
    assert not (others or missed or unexpected), "\n".join(
        others + ["bad_use.py:%d: %s not caught" % e for e in missed]
        + ["bad_use.py:%d: unexpected %s" % e for e in unexpected])
