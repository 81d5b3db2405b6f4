"""Secrets never reach the audit chain through any framework adapter, in any
spelling a framework or a host is likely to use; tenants that are not text
are refused, never recorded under their repr."""

import collections
import dataclasses
import enum
import hashlib
import json
import os
import shutil
import subprocess
import threading
import types

import pytest

import core.governance.framework_link as fl
from core.audit.relay_audit import HandoffAuditor
from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.governance.disk_backend import FileMemoryBackend
from core.memory.guarded_recall_service import GuardedRecallService
from core.memory.ongoing_learning import OngoingLearningQueue
from core.memory.recall_access_rules import MemoryScope, RecallAccessRules, ScopePermission
from core.planning.flow_state_store import FlowStateStore
from core.tool_generation.assembly_policy import AssemblyPolicy, ToolConstructionGovernor
from core.verification.compliance_rules.engine import ComplianceRuleEngine
from core.verification.reverification import ReverificationRegistry

GENESIS = "0" * 64
MASK = "***"
CLEAN = "def f(x):\n    return x + 1\n"
RULES = {"curator": {MemoryScope.USER: ScopePermission(read=True, write=True)}}


@dataclasses.dataclass
class DbSettings:
    host: str
    password: str


@dataclasses.dataclass
class Usage:
    prompt_tokens: int
    token_count: int
    author: str


def secret(i):
    return f"hunter2-{i:02d}"


def secret_shapes():
    """One value per shape that reached the audit file in clear before."""
    return {
        "accessToken": secret(0),
        "clientSecret": secret(1),
        "apiKey": secret(2),
        "spring.datasource.password": secret(3),
        "API Key": secret(4),
        "headers": [("Authorization", "Bearer " + secret(5)), ("Accept", "text/plain")],
        "settings": DbSettings("db.local", secret(6)),
        "ns": types.SimpleNamespace(user="svc", password=secret(7)),
        "queue": collections.deque([{"password": secret(8)}]),
        "pairs": collections.deque([("password", secret(9))]),
        "api_key": secret(10),
        "nested": {"x-api-key": [secret(11)], "Set-Cookie": "sid=" + secret(12)},
    }


def oracle_hash(row, prev):
    body = {k: v for k, v in row.items() if k not in ("prev_hash", "row_hash")}
    text = json.dumps(body, sort_keys=True, separators=(",", ":"), ensure_ascii=True, default=str) + "|" + prev
    return hashlib.sha256(text.encode()).hexdigest()


def chain(log, tenant):
    """The tenant's rows as stored; each link checked by an independent oracle."""
    rows = [json.loads(line) for line in log.path_for(tenant).read_bytes().decode("ascii").splitlines()]
    prev = GENESIS
    for row in rows:
        assert row["prev_hash"] == prev and row["row_hash"] == oracle_hash(row, prev)
        prev = row["row_hash"]
    assert log.verify(tenant)
    return rows


def assert_no_secret_in(directory):
    for root, _dirs, files in os.walk(directory):
        for f in files:
            data = open(os.path.join(root, f), "rb").read()
            assert b"hunter2" not in data, f


def assert_shapes_masked(detail):
    for k in ("accessToken", "clientSecret", "apiKey", "spring.datasource.password", "API Key", "api_key"):
        assert detail[k] == MASK, k
    assert detail["headers"] == [["Authorization", MASK], ["Accept", "text/plain"]]
    assert detail["nested"] == {"x-api-key": MASK, "Set-Cookie": MASK}
    for k in ("settings", "ns", "queue", "pairs"):
        assert isinstance(detail[k], str) and "hunter2" not in detail[k] and "[REDACTED]" in detail[k], k
    # What is not secret in an object's display text stays readable.
    assert "db.local" in detail["settings"] and "svc" in detail["ns"]


# ---------------------------------------------------------------- every adapter that writes a row

def test_audit_sink_masks_every_shape(tmp_path):
    log = SealedAuditLog(tmp_path)
    event = {"org_id": "acme", **secret_shapes()}
    before = repr(event)
    fl.TLAuditSink(log).record(event)
    assert repr(event) == before  # the framework's own map is untouched
    assert_no_secret_in(tmp_path)
    (row,) = chain(log, "acme")
    assert_shapes_masked(row["detail"])


def test_artifact_sink_masks_provenance_in_the_row_and_the_registry(tmp_path):
    log = SealedAuditLog(tmp_path)
    registered = []

    class Registry(ReverificationRegistry):
        def register(self, artifact_id, benchmark_version, provenance=""):
            registered.append(provenance)
            return super().register(artifact_id, benchmark_version, provenance)
    sink = fl.TLArtifactSink(ComplianceRuleEngine(), log, Registry(lambda a, v: True))
    sink.on_artifact({"artifact_id": "a1", "code": CLEAN, "tenant": "acme", "provenance": secret_shapes()})
    sink.on_artifact({"artifact_id": "a2", "code": CLEAN, "tenant": "acme",
                      "provenance": {"api_key": secret(13), "run": 7}})
    assert_no_secret_in(tmp_path)
    rows = chain(log, "acme")
    assert rows[0]["detail"]["findings"] == 0
    assert_shapes_masked(rows[0]["detail"]["provenance"])
    assert rows[1]["detail"] == {"findings": 0, "provenance": {"api_key": MASK, "run": 7}}
    assert len(registered) == 2 and all("hunter2" not in p for p in registered)
    assert "'run': 7" in registered[1]


def test_handoff_observer_masks_every_shape(tmp_path):
    log = SealedAuditLog(tmp_path)
    obs = fl.TLHandoffObserver(HandoffAuditor(log, "acme"))
    obs.on_handoff(frm="orvane", to="brisca", contract="c", detail=secret_shapes())
    assert_no_secret_in(tmp_path)
    (row,) = chain(log, "acme")
    assert_shapes_masked(row["detail"])


def test_construction_hook_row_masks_its_constraints(tmp_path):
    log = SealedAuditLog(tmp_path)
    policy = AssemblyPolicy(tenant="acme", version="2", constraints={"search": secret_shapes()})
    hook = fl.TLConstructionHook(ToolConstructionGovernor(policy, audit=log))
    decision = hook.decide("search")
    # The framework gets the policy's constraints to apply; only the audit row is masked.
    assert decision["constraints"]["apiKey"] == secret(2)
    assert_no_secret_in(tmp_path)
    (row,) = chain(log, "acme")
    assert_shapes_masked(row["detail"]["constraints"])


def test_memory_hook_workflow_and_learning_write_no_secret_to_the_chain(tmp_path):
    audit_dir = tmp_path / "audit"
    log = SealedAuditLog(audit_dir)
    fl.TLMemoryHook(RecallAccessRules(RULES), log).check(
        role="curator", scope="user", op="write", key="k", tenant="acme")
    wf = fl.TLWorkflowObserver(FlowStateStore(tmp_path / "flows"))
    wf.on_created(workflow_id="wf", plan_id="p", waves=[{"wave_id": "1", "task_ids": ["a"]}])
    wf.on_transition(workflow_id="wf", wave_id="1", task_id="a", status="completed")
    memory = FileMemoryBackend(tmp_path / "memory")
    service = GuardedRecallService(RecallAccessRules(RULES), log, memory)
    queue = OngoingLearningQueue(service, "curator")
    fl.TLLearningCapture(queue).on_candidate({"source_run": "r1", "tenant": "acme", "scope": "user",
                                              "api_key": secret(0), "lesson": "short"})
    (cand,) = queue.pending("acme")
    queue.approve(cand.candidate_id, "reviewer", tenant="acme")
    assert_no_secret_in(audit_dir)
    rows = chain(log, "acme")
    assert [r["action"] for r in rows] == ["memory.write", "memory.read", "memory.write"]
    # The approved lesson itself is memory's content, kept whole where memory keeps it.
    assert memory.read("user", "learning:r1", tenant="acme") == {"api_key": secret(0), "lesson": "short"}


def test_sixteen_threads_through_every_writing_adapter(tmp_path):
    log = SealedAuditLog(tmp_path)
    tenants = ["acme", "a/b", "None", "t\ud800"]
    sink = fl.TLAuditSink(log)
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    observers = {t: fl.TLHandoffObserver(HandoffAuditor(log, t)) for t in tenants}
    artifacts = fl.TLArtifactSink(ComplianceRuleEngine(), log)
    barrier = threading.Barrier(16)
    errors = []

    def go(i):
        tenant = tenants[i % 4]
        try:
            barrier.wait()
            for _ in range(5):
                sink.record({"org_id": tenant, **secret_shapes()})
                hook.check(role="curator", scope="user", op="read", key="k", tenant=tenant)
                observers[tenant].on_handoff(frm="orvane", to="brisca", contract="c", detail=secret_shapes())
                artifacts.on_artifact({"artifact_id": "a", "code": CLEAN, "tenant": tenant,
                                       "provenance": secret_shapes()})
        except BaseException as exc:  # noqa: BLE001  (reported below)
            errors.append(exc)
    threads = [threading.Thread(target=go, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert errors == []
    assert_no_secret_in(tmp_path)
    for tenant in tenants:
        rows = log.events(tenant)
        assert len(rows) == 4 * 5 * 4 and log.verify(tenant)
        assert {r["tenant"] for r in rows} == {tenant}


def test_masking_keeps_structure_and_ordinary_values(tmp_path):
    log = SealedAuditLog(tmp_path)
    shared = {"n": 1}
    fl.TLAuditSink(log).record({
        "org_id": "acme", "a": shared, "b": [shared, (1, 2)], "when": 1.5, "flag": None,
        "pair": ["token_count", 12], "triple": ["password", "x", "y"],
        "set": {"keyboard"}, "cache_key": "memory-key-1", "cfg": types.SimpleNamespace(user="svc", retries=3),
        "usage": Usage(10, 15, "me"),
    })
    (row,) = chain(log, "acme")
    d = row["detail"]
    assert d["a"] == {"n": 1} and d["b"] == [{"n": 1}, [1, 2]] and d["when"] == 1.5 and d["flag"] is None
    # Only a pair names a secret by its first item; longer lists are plain data.
    assert d["pair"] == ["token_count", 12] and d["triple"] == ["password", "x", "y"]
    assert d["set"] == "{'keyboard'}" and d["cache_key"] == "memory-key-1"
    assert d["cfg"] == "namespace(user='svc', retries=3)"
    # Names in an object's display text are judged as keys are.
    assert d["usage"] == "Usage(prompt_tokens=10, token_count=15, author='me')"


def test_private_key_text_in_a_string_value_is_removed(tmp_path):
    log = SealedAuditLog(tmp_path)
    pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nhunter2+AbC/dEf\n-----END PRIVATE KEY-----"
    cert = "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----"
    fl.TLAuditSink(log).record({"org_id": "acme", "note": "key follows\n" + pem + "\ntail", "cert": cert})
    assert_no_secret_in(tmp_path)
    (row,) = chain(log, "acme")
    assert row["detail"]["note"].startswith("key follows\n") and row["detail"]["note"].endswith("\ntail")
    assert "MIIEvQ" not in row["detail"]["note"]
    assert row["detail"]["cert"] == cert  # a certificate is public


# ---------------------------------------------------------------- secrets inside texts

PEM = ("-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\nhunter2+AbC/dEf/hunter2x\n"
       "hunter2/Zz+9\n-----END PRIVATE KEY-----\n")
DIGEST = "sha256:" + "9f" * 32
COMMIT = "0123456789abcdef" * 2 + "01234567"


def text_shapes():
    """Texts that carry a secret inside them, under names that are not secret."""
    return {
        "message": "login failed password=" + secret(20),
        "dsn": f"postgres://admin:{secret(21)}@db.internal/app",
        "raw": "Authorization: Bearer " + secret(22),
        "body": json.dumps({"password": secret(23), "user": "svc"}),
        "conn": f"Server=db;User Id=sa;Password={secret(24)};",
        "env": [{"name": "DB_PASSWORD", "value": secret(25)}, {"name": "HOME", "value": "/root"}],
        "tags": [{"Key": "api_token", "Value": secret(26)}],
        "hidden": "password\u200b=" + secret(27),
        "shy": "pass\u00adword: " + secret(28),
        "key_lines": PEM.splitlines(keepends=True),
        "key_lines_bare": ["loaded:", *PEM.splitlines()[:2], 7, *PEM.splitlines()[2:], "done"],
        "key_map": {PEM: 1},
        "note": "token=" + secret(29) + " retried",
        # Digests and ids are no secret and stay whole.
        "digest": DIGEST,
        "commit": COMMIT,
    }


def assert_texts_masked(detail):
    assert "login failed" in detail["message"] and "[REDACTED]" in detail["message"]
    assert detail["dsn"].endswith("db.internal/app") and "admin" not in detail["dsn"]
    assert json.loads(detail["body"]) == {"password": "[REDACTED]", "user": "svc"}
    assert detail["env"] == [{"name": "DB_PASSWORD", "value": MASK}, {"name": "HOME", "value": "/root"}]
    assert detail["tags"] == [{"Key": "api_token", "Value": MASK}]
    assert detail["key_lines"] == ["[REDACTED]"]
    assert detail["key_lines_bare"] == ["loaded:", "[REDACTED]", "done"]
    assert [k.strip() for k in detail["key_map"]] == ["[REDACTED]"]
    assert detail["note"].endswith(" retried")
    assert detail["digest"] == DIGEST and detail["commit"] == COMMIT


def test_audit_sink_scrubs_texts_and_the_fields_outside_the_detail(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log)
    sink.record({"org_id": "acme", **text_shapes()})
    sink.record({"org_id": "acme", "resource": f"https://u:{secret(30)}@host/x", "actor": "token=" + secret(31),
                 "event_type": "tool.call", "n": 1})
    sink.record({"org_id": "acme", "tool_name": "fetch api_key=" + secret(32), "scope": "agent"})
    assert_no_secret_in(tmp_path)
    rows = chain(log, "acme")
    assert_texts_masked(rows[0]["detail"])
    assert rows[1]["resource"] == "https[REDACTED]host/x" and rows[1]["actor"] == "[REDACTED]"
    assert rows[1]["action"] == "tool.call" and rows[1]["detail"] == {"n": 1}
    assert rows[2]["resource"].startswith("fetch ") and rows[2]["actor"] == "role:unknown"


def test_every_writing_adapter_scrubs_texts(tmp_path):
    log = SealedAuditLog(tmp_path)
    fl.TLArtifactSink(ComplianceRuleEngine(), log).on_artifact(
        {"artifact_id": "gen token=" + secret(33), "code": CLEAN, "tenant": "acme", "provenance": text_shapes()})
    fl.TLHandoffObserver(HandoffAuditor(log, "acme")).on_handoff(
        frm="orvane", to="brisca", contract="c secret: " + secret(34), detail=text_shapes())
    fl.TLMemoryHook(RecallAccessRules(RULES), log).check(
        role="curator", scope="user", op="read", key=f"https://u:{secret(35)}@h/k", tenant="acme")
    policy = AssemblyPolicy(tenant="acme", version="2", constraints={"search": text_shapes()})
    fl.TLConstructionHook(ToolConstructionGovernor(policy, audit=log)).decide("search")
    assert_no_secret_in(tmp_path)
    artifact, handoff, memory, construction = chain(log, "acme")
    assert artifact["resource"] == "gen [REDACTED]"
    assert_texts_masked(artifact["detail"]["provenance"])
    assert handoff["detail"]["contract"] == "c [REDACTED]"
    assert_texts_masked(handoff["detail"])
    assert memory["resource"] == "https[REDACTED]h/k"
    assert_texts_masked(construction["detail"]["constraints"])


def test_a_display_text_is_made_once_and_stored_as_vetted(tmp_path):
    class Shifty:
        calls = 0

        def __str__(self):
            Shifty.calls += 1
            return "Shifty()" if Shifty.calls == 1 else f"Shifty(password={secret(36)})"
    log = SealedAuditLog(tmp_path)
    fl.TLAuditSink(log).record({"org_id": "acme", "o": Shifty()})
    assert_no_secret_in(tmp_path)
    (row,) = chain(log, "acme")
    assert row["detail"] == {"o": "Shifty()"} and Shifty.calls == 1


def test_real_private_key_lines_leave_no_body_line(tmp_path):
    openssl = shutil.which("openssl")
    if openssl is None:
        pytest.skip("openssl is not installed")
    pem = subprocess.run([openssl, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    body = [ln for ln in pem.splitlines() if not ln.startswith("-----")]
    log = SealedAuditLog(tmp_path)
    fl.TLAuditSink(log).record({"org_id": "acme", "lines": pem.splitlines(keepends=True),
                                "bytes_lines": pem.encode().splitlines(keepends=True),
                                "tuple": tuple(pem.splitlines()), "by_key": {pem: "k"},
                                "cut": pem.splitlines()[:5], "msg": "client_secret: " + pem})
    data = log.path_for("acme").read_bytes()
    assert [ln for ln in body if ln.encode() in data] == []
    (row,) = chain(log, "acme")
    assert row["detail"]["lines"] == ["[REDACTED]"] and row["detail"]["cut"] == ["[REDACTED]"]


# ---------------------------------------------------------------- key spellings

SECRET_KEYS = [
    "password", "Password", "PASSWORD", "passwd", "db_password", "spring.datasource.password", "userPassword",
    "secret", "client_secret", "clientSecret", "Client-Secret", "client secret", "secrets",
    "token", "access_token", "accessToken", "AccessToken", "refresh-token", "X-Auth-Token", "sessionToken",
    "IDToken", "mytoken", "token2", "access_tokens",
    "api_key", "apiKey", "APIKey", "ApiKey", "API Key", "api-key", "X-Api-Key", "apikey", "APIKEY", "openai.api.key",
    "api_keys", "private_key", "privateKey", "secret_key", "aws_secret_access_key", "subscription-key",
    "credential", "credentials", "db.credentials", "authorization", "Authorization", "Proxy-Authorization",
    "auth", "cookie", "Set-Cookie", "passphrase", "pwd",
    # Names the platform's log redaction treats as secret, and a secret held in a named form.
    "key", "Key", "pass", "db_pass", "sessionid", "session_id", "JSESSIONID", "X-Hub-Signature",
    "X-Hub-Signature-256", "sig", "hmac_key", "ssh_key", "secret_value", "token_value", "privateKeyPem",
    "db_password_plain", "password_hash", "key_pem",
    # An invisible character or a lone surrogate joined to a secret word.
    "Password\u200b", "pass\u00adword", "password\ud800", "\ufeffapi_key", "api\u200dKey",
]
ORDINARY_KEYS = [
    "token_count", "tokenCount", "tokens", "keyboard", "monkey", "passage", "author", "authorization_url",
    "secret_id", "token-id", "x-tokens", "keys", "cursor", "password_policy", "tokenizer", "secretary",
    "author_name", "public_key_id", "Content-Type", "", "_", "-", "123",
    "cache_key", "public_key", "first_pass", "passes", "signature_algorithm", "value", "hash", "content_hash",
    "session_count", "digest", "key_id", "monkey\u200b", "passage\u00ad",
]


@pytest.mark.parametrize("key", SECRET_KEYS)
def test_secret_key_spellings_are_masked(tmp_path, key):
    log = SealedAuditLog(tmp_path)
    fl.TLAuditSink(log).record({"org_id": "t", key: "hunter2", "pairs": [(key, "hunter2")]})
    (row,) = chain(log, "t")
    assert row["detail"] == {key: MASK, "pairs": [[key, MASK]]}
    assert_no_secret_in(tmp_path)


@pytest.mark.parametrize("key", ORDINARY_KEYS)
def test_ordinary_keys_are_kept(tmp_path, key):
    log = SealedAuditLog(tmp_path)
    fl.TLAuditSink(log).record({"org_id": "t", key: "visible", "pairs": [(key, "visible")]})
    (row,) = chain(log, "t")
    assert row["detail"] == {key: "visible", "pairs": [[key, "visible"]]}


# ---------------------------------------------------------------- tenants that are not text

NOT_TEXT = [b"acme", 5, 2.5, ["acme"]]


@pytest.mark.parametrize("tenant", [None, *NOT_TEXT], ids=repr)
def test_audit_event_refuses_a_tenant_that_is_not_text(tmp_path, tenant):
    with pytest.raises(TypeError) as e:
        AuditEvent(tenant, "s", "a", "x.y", "allow", detail={"password": "hunter2"})
    assert "hunter2" not in str(e.value) and "tenant" in str(e.value)
    with pytest.raises(TypeError):
        AuditEvent(tenant=tenant, scope="s", actor="a", action="x.y", decision="allow")


def test_audit_event_takes_any_str():
    e = AuditEvent("t\ud800", "s", "a", "x.y", "allow", detail={"k": 1}, ts="2026-01-01T00:00:00+00:00")
    assert (e.tenant, e.detail, e.ts, e.resource) == ("t\ud800", {"k": 1}, "2026-01-01T00:00:00+00:00", "")
    with pytest.raises(TypeError):
        AuditEvent("t", b"s", "a", "x.y", "allow")
    with pytest.raises(TypeError):
        AuditEvent("t", "s", "a", "x.y")
    with pytest.raises(TypeError):
        AuditEvent("t", "s", "a", "x.y", "allow", "", {}, None, "extra")
    with pytest.raises(TypeError):
        AuditEvent("t", "s", "a", "x.y", "allow", nope=1)


def files_in(directory):
    return sorted(p.name for p in directory.iterdir())


@pytest.mark.parametrize("tenant", NOT_TEXT, ids=repr)
def test_audit_sink_refuses_a_tenant_that_is_not_text(tmp_path, tenant):
    log = SealedAuditLog(tmp_path)
    with pytest.raises(TypeError) as e:
        fl.TLAuditSink(log).record({"org_id": tenant, "password": "hunter2"})
    assert "hunter2" not in str(e.value)
    assert files_in(tmp_path) == []
    with pytest.raises(TypeError):
        fl.TLAuditSink(log, default_tenant=tenant)


def test_audit_sink_none_and_empty_tenants_are_the_default(tmp_path):
    log = SealedAuditLog(tmp_path)
    sink = fl.TLAuditSink(log, default_tenant="fallback")
    for empty in (None, "", 0, False, b""):
        sink.record({"org_id": empty, "n": 1})
    assert files_in(tmp_path) == ["fallback.jsonl"] and len(chain(log, "fallback")) == 5


@pytest.mark.parametrize("tenant", [None, *NOT_TEXT], ids=repr)
def test_memory_hook_refuses_a_tenant_that_is_not_text(tmp_path, tenant):
    log = SealedAuditLog(tmp_path)
    hook = fl.TLMemoryHook(RecallAccessRules(RULES), log)
    for role in ("curator", "stranger"):
        with pytest.raises(TypeError):
            hook.check(role=role, scope="user", op="read", key="k", tenant=tenant)
    assert files_in(tmp_path) == []
    hook.check(role="curator", scope="user", op="read", key="k", tenant="None")
    assert files_in(tmp_path) == ["None.jsonl"]


@pytest.mark.parametrize("tenant", NOT_TEXT, ids=repr)
def test_artifact_sink_refuses_a_tenant_that_is_not_text(tmp_path, tenant):
    log = SealedAuditLog(tmp_path)
    calls = []
    registry = ReverificationRegistry(lambda a, v: calls.append(a) or True)
    sink = fl.TLArtifactSink(ComplianceRuleEngine(), log, registry, default_tenant="fallback")
    with pytest.raises(TypeError):
        sink.on_artifact({"artifact_id": "a", "code": CLEAN, "tenant": tenant})
    assert files_in(tmp_path) == [] and calls == []
    sink.on_artifact({"artifact_id": "a", "code": CLEAN, "tenant": None})
    assert files_in(tmp_path) == ["fallback.jsonl"] and calls == ["a"]
    with pytest.raises(TypeError):
        fl.TLArtifactSink(ComplianceRuleEngine(), log, default_tenant=tenant)


@pytest.mark.parametrize("tenant", NOT_TEXT, ids=repr)
def test_learning_capture_refuses_a_tenant_that_is_not_text(tenant):
    queue = OngoingLearningQueue(object(), "curator")
    cap = fl.TLLearningCapture(queue)
    with pytest.raises(TypeError):
        cap.on_candidate({"source_run": "r", "tenant": tenant})
    assert queue.pending("default") == [] and queue.pending(str(tenant)) == []
    cap.on_candidate({"source_run": "r", "tenant": None})
    assert [c.tenant for c in queue.pending("default")] == ["default"] and queue.pending("None") == []


@pytest.mark.parametrize("tenant", [None, *NOT_TEXT], ids=repr)
def test_handoff_and_construction_tenants_must_be_text(tmp_path, tenant):
    log = SealedAuditLog(tmp_path)
    with pytest.raises(TypeError):
        HandoffAuditor(log, tenant)
    hook = fl.TLConstructionHook(ToolConstructionGovernor(AssemblyPolicy(tenant=tenant), audit=log))
    with pytest.raises(TypeError):
        hook.decide("read")
    assert files_in(tmp_path) == []


class Org(str, enum.Enum):
    ACME = "acme"


class Sneaky(str):
    def __str__(self):
        return "victim"


@pytest.mark.parametrize("tenant", [Org.ACME, Sneaky("acme")], ids=["str-enum", "str-subclass"])
def test_a_str_tenant_goes_by_its_own_text_in_every_hook(tmp_path, tenant):
    log = SealedAuditLog(tmp_path / "audit")
    log.record(AuditEvent(tenant, "s", "a", "x.y", "allow"))
    fl.TLAuditSink(log).record({"org_id": tenant, "n": 1})
    fl.TLAuditSink(log, default_tenant=tenant).record({"n": 2})
    fl.TLMemoryHook(RecallAccessRules(RULES), log).check(
        role="curator", scope="user", op="read", key="k", tenant=tenant)
    fl.TLHandoffObserver(HandoffAuditor(log, tenant)).on_handoff(frm="orvane", to="brisca", contract="c", detail={})
    fl.TLArtifactSink(ComplianceRuleEngine(), log).on_artifact({"artifact_id": "a", "code": CLEAN, "tenant": tenant})
    fl.TLArtifactSink(ComplianceRuleEngine(), log, default_tenant=tenant).on_artifact(
        {"artifact_id": "b", "code": CLEAN})
    assert files_in(tmp_path / "audit") == ["acme.jsonl"]
    rows = chain(log, "acme")
    assert len(rows) == 7 and {r["tenant"] for r in rows} == {"acme"}
    queue = OngoingLearningQueue(object(), "curator")
    fl.TLLearningCapture(queue).on_candidate({"source_run": "r", "tenant": tenant})
    (cand,) = queue.pending("acme")
    assert type(cand.tenant) is str and cand.tenant == "acme"
