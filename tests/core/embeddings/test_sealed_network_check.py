"""Zero-egress preflight, attestation and start-up gate, and the secure
embedding policy they stand on."""

import logging
import subprocess
import sys
import textwrap

import pytest

from core.embeddings import sealed_network_check as snc
from core.embeddings.secure import (
    DEFAULT_APPROVED_LOCAL_RUNTIMES,
    EXTERNAL_RUNTIMES,
    SecurePolicy,
    SecureProfileViolation,
    assert_secure_startup,
    secure_resolve,
)
from core.embeddings.sealed_network_check import (
    ATTESTATION_VERSION,
    AttestationContext,
    EgressCheck,
    EgressPolicy,
    SealedNetworkCheckAttestor,
)
from core.embeddings.spec import EmbeddingSpec, Runtime
from core.utils.sanitize import CheckStatus, ReasonClass

ONNX = EmbeddingSpec("local", "minilm", Runtime.ONNX)
OPENAI = EmbeddingSpec("openai", "text-embedding-3-small", Runtime.OPENAI)
HASHING = EmbeddingSpec("local", "hash", Runtime.HASHING)
LOGGER = "core.embeddings.sealed_network_check"


def wired(**overrides):
    fields = dict(configured_specs=[ONNX], offline_flag=True, telemetry_enabled=False, remote_code_enabled=False,
                  signatures_valid=lambda: True, sbom_present=lambda: True, licenses_ok=lambda: True,
                  binding_ok=lambda: True, egress_denied_probe=lambda: True)
    fields.update(overrides)
    return AttestationContext(**fields)


def outcomes(checks):
    return [(c.check_id, c.status.value, c.reason_class.value, c.detail) for c in checks]


def test_default_context_ten_outcomes():
    checks = SealedNetworkCheckAttestor(EgressPolicy()).preflight(AttestationContext())
    assert outcomes(checks) == [
        ("approved_providers", "blocked", "unexecuted", "no configured specs supplied"),
        ("offline_mode", "fail", "changed_rule", "offline flag must be set"),
        ("telemetry_disabled", "fail", "changed_rule", "telemetry must be disabled"),
        ("remote_code_disabled", "fail", "changed_rule", "remote code execution must be disabled"),
        ("proxy_internal_only", "pass", "ok", ""),
        ("signatures", "blocked", "unexecuted", "verifier not wired"),
        ("sbom", "blocked", "unexecuted", "verifier not wired"),
        ("licenses", "blocked", "unexecuted", "verifier not wired"),
        ("binding", "blocked", "unexecuted", "verifier not wired"),
        ("network_deny", "blocked", "unexecuted", "live packet/DNS capture not run in this context"),
    ]


def test_records_and_their_defaults():
    c = EgressCheck("sbom", CheckStatus.PASS)
    assert c.as_dict() == {"check_id": "sbom", "status": "pass", "reason_class": "ok", "detail": ""} and c.ok
    assert not EgressCheck("x", CheckStatus.BLOCKED).ok and not EgressCheck("x", CheckStatus.NOT_APPLICABLE).ok
    a, b = EgressPolicy(), EgressPolicy()
    a.approved_hosts.append("10.0.0.5")
    assert b.approved_hosts == [] and a.secure is not b.secure and a.secure == SecurePolicy.secure_local()
    ctx = AttestationContext()
    assert (list(ctx.configured_specs), ctx.offline_flag, ctx.telemetry_enabled, ctx.remote_code_enabled, ctx.proxy,
            ctx.signatures_valid, ctx.egress_denied_probe) == ([], False, True, True, None, None, None)


def test_raw_detail_stays_in_the_record_only():
    c = EgressCheck("signatures", CheckStatus.FAIL, ReasonClass.VT_DEFECT, "upstream said Bearer abc.def-123 twice")
    assert c.detail == "upstream said Bearer abc.def-123 twice"
    assert c.as_dict()["detail"] == "upstream said [REDACTED] twice"
    assert "abc.def" not in repr(c) and "[REDACTED]" in repr(c)


def test_flags_not_required_are_not_applicable():
    policy = EgressPolicy(offline_required=False, telemetry_must_be_disabled=False, remote_code_must_be_disabled=False)
    for flag in (True, False):
        ctx = wired(offline_flag=flag, telemetry_enabled=flag, remote_code_enabled=flag)
        checks = SealedNetworkCheckAttestor(policy).preflight(ctx)[1:4]
        assert {(c.status, c.reason_class, c.detail) for c in checks} == {
            (CheckStatus.NOT_APPLICABLE, ReasonClass.OK, "not required")}
    assert SealedNetworkCheckAttestor(policy).attest(wired())["attestable"] is True


def test_providers_stop_at_the_first_refusal():
    seen = []

    class Watching(SecurePolicy):
        def authorize(self, spec):
            seen.append(spec.model)
            super().authorize(spec)

    att = SealedNetworkCheckAttestor(EgressPolicy(secure=Watching(True)))
    ok = att.preflight(wired(configured_specs=[ONNX, ONNX, ONNX]))[0]
    assert (ok.status, ok.detail) == (CheckStatus.PASS, "3 spec(s) approved-local")
    seen.clear()
    bad = att.preflight(wired(configured_specs=[ONNX, OPENAI, ONNX]))[0]
    assert (bad.status, bad.reason_class) == (CheckStatus.FAIL, ReasonClass.VT_DEFECT)
    assert bad.detail == ("secure profile forbids external embedding runtime 'openai'; "
                          "an approved local provider is required")
    assert seen == ["minilm", "text-embedding-3-small"]


@pytest.mark.parametrize(
    "proxy, approved, ok",
    [
        (None, [], True),
        ("", [], True),
        ("http://proxy.corp:3128", [], False),
        ("http://user:pw@PROXY.corp:3128/path", ["proxy.CORP"], True),
        ("proxy.corp:3128", ["proxy.corp"], True),
        ("10.0.0.5", ["10.0.0.5"], True),
        ("http://110.0.0.50:3128", ["10.0.0.5"], False),
        ("http://10.0.0.5.evil.example:3128", ["10.0.0.5"], False),
        ("[fd00::5]:3128", ["fd00::5"], True),
        ("fd00::5", ["fd00::5"], True),
        ("proxy.corp\r\nX: y", ["proxy.corp"], False),
        ("proxy.corp\x00", ["proxy.corp"], False),
        ("http://:3128", [""], False),
        ("a:b:c", ["a"], False),
    ],
    ids=lambda v: repr(v),
)
def test_proxy_host_comparison(proxy, approved, ok):
    check = SealedNetworkCheckAttestor(EgressPolicy(approved_hosts=approved)).preflight(wired(proxy=proxy))[4]
    expected = ("pass", "ok", "") if ok else ("fail", "changed_rule", "proxy is not an approved internal host")
    assert (check.status.value, check.reason_class.value, check.detail) == expected


def test_verifiers_errors_and_false_answers():
    calls = []

    def boom():
        calls.append("sbom")
        raise RuntimeError("sbom store unreachable: token=hunter2")

    def no():
        calls.append("licenses")
        return 0

    checks = SealedNetworkCheckAttestor(EgressPolicy()).preflight(
        wired(sbom_present=boom, licenses_ok=no, binding_ok=lambda: calls.append("binding") or True))
    assert outcomes(checks)[6:9] == [
        ("sbom", "fail", "vt_defect", "sbom store unreachable: token=hunter2"),
        ("licenses", "fail", "unavailable_prerequisite", "licenses verification failed"),
        ("binding", "pass", "ok", ""),
    ]
    assert calls == ["sbom", "licenses", "binding"]
    assert checks[6].as_dict()["detail"] == "sbom store unreachable: [REDACTED]"


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_verifiers_and_probes(exc):
    def interrupt():
        raise exc()

    att = SealedNetworkCheckAttestor(EgressPolicy())
    with pytest.raises(exc):
        att.preflight(wired(signatures_valid=interrupt))
    with pytest.raises(exc):
        att.attest(wired(egress_denied_probe=interrupt))


def test_probe_error_ends_the_preflight_without_a_map(caplog):
    def probe():
        raise OSError("capture unreadable")

    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(OSError, match="capture unreadable"):
        SealedNetworkCheckAttestor(EgressPolicy()).attest(AttestationContext(egress_denied_probe=probe))
    assert caplog.records == []


def test_attestation_map_and_start_up(caplog):
    att = SealedNetworkCheckAttestor(EgressPolicy())
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        report = att.attest(wired())
        att.assert_secure_startup(wired())
    assert list(report) == ["attestation_version", "attestable", "failed", "blocked", "checks"]
    assert report["attestation_version"] == ATTESTATION_VERSION == "2026-08-22.1"
    assert (report["attestable"], report["failed"], report["blocked"]) == (True, [], [])
    assert [c["check_id"] for c in report["checks"]] == [
        "approved_providers", "offline_mode", "telemetry_disabled", "remote_code_disabled", "proxy_internal_only",
        "signatures", "sbom", "licenses", "binding", "network_deny"]
    assert caplog.records == []

    with caplog.at_level(logging.WARNING, logger=LOGGER), pytest.raises(SecureProfileViolation) as err:
        att.assert_secure_startup(wired(egress_denied_probe=lambda: False))
    assert str(err.value) == "zero-egress startup failed: failed=['network_deny'] blocked=[]"
    assert [r.getMessage() for r in caplog.records] == [
        "zero-egress NOT attestable: failed=['network_deny'] blocked=[]"]

    report = att.attest(wired(egress_denied_probe=None, sbom_present=None, offline_flag=False))
    assert (report["failed"], report["blocked"]) == (["offline_mode"], ["sbom", "network_deny"])


def test_dns_servers_change_nothing_and_calls_repeat():
    att = SealedNetworkCheckAttestor(EgressPolicy())
    counted = []
    ctx = wired(egress_denied_probe=lambda: counted.append(1) or True)
    first = att.attest(ctx)
    ctx.dns_servers = ["8.8.8.8"]
    assert att.attest(ctx) == first and len(counted) == 2


# --- the secure policy -------------------------------------------------------------

def test_connected_and_secure_local_profiles(caplog):
    assert SecurePolicy() == SecurePolicy.connected() and not SecurePolicy().secure
    with caplog.at_level(logging.WARNING):
        SecurePolicy.connected().authorize(OPENAI)
    assert caplog.records == []
    p = SecurePolicy.secure_local()
    assert (p.secure, p.approved_runtimes, p.approved_fingerprints) == (True, DEFAULT_APPROVED_LOCAL_RUNTIMES, frozenset())
    assert SecurePolicy.secure_local(approved_runtimes=[]).approved_runtimes == DEFAULT_APPROVED_LOCAL_RUNTIMES
    assert EXTERNAL_RUNTIMES == frozenset({Runtime.OPENAI})
    with pytest.raises(TypeError):
        SecurePolicy.secure_local([Runtime.ONNX])
    with pytest.raises(AttributeError):
        p.secure = False
    assert hash(p) == hash(SecurePolicy.secure_local())


@pytest.mark.parametrize(
    "policy, spec, message, warning",
    [
        (SecurePolicy(True, frozenset({Runtime.OPENAI})), OPENAI,
         "secure profile forbids external embedding runtime 'openai'; an approved local provider is required",
         "secure profile rejected external runtime openai"),
        (SecurePolicy(True, frozenset()), ONNX,
         "secure profile does not approve embedding runtime 'onnx'; approved=[]", "secure profile rejected runtime onnx"),
        (SecurePolicy(True, frozenset({Runtime.ONNX, Runtime.LLAMA_CPP})), EmbeddingSpec("a", "b", "sentence_transformers"),
         "secure profile does not approve embedding runtime 'sentence_transformers'; approved=['llama_cpp', 'onnx']",
         "secure profile rejected runtime sentence_transformers"),
        (SecurePolicy(True, frozenset({Runtime.HASHING})), HASHING,
         "secure profile forbids non-semantic embedding runtime 'hashing'; an approved local provider is required",
         "secure profile rejected non-semantic runtime hashing"),
        (SecurePolicy.secure_local(approved_fingerprints=["0" * 16]), ONNX,
         f"secure profile does not approve this vector space ({ONNX.vector_space_fingerprint()}); "
         "add it to the approved allowlist",
         f"secure profile rejected fingerprint {ONNX.vector_space_fingerprint()}"),
    ],
    ids=["external-even-if-listed", "empty-approved", "not-approved", "hashing-never", "fingerprint"],
)
def test_refusals(policy, spec, message, warning, caplog):
    with caplog.at_level(logging.WARNING, logger="core.embeddings.secure"):
        with pytest.raises(SecureProfileViolation) as err:
            policy.authorize(spec)
        assert policy.is_authorized(spec) is False
    assert str(err.value) == message and isinstance(err.value, RuntimeError)
    assert [r.getMessage() for r in caplog.records] == [warning, warning]


def test_fingerprint_allowlist_admits_its_own():
    spec = EmbeddingSpec("local", "minilm", Runtime.ONNX)
    SecurePolicy.secure_local(approved_fingerprints={spec.vector_space_fingerprint()}).authorize(spec)

    class NoFingerprint:
        runtime = Runtime.ONNX

        def vector_space_fingerprint(self):
            raise AssertionError("computed without an allowlist")

    SecurePolicy.secure_local().authorize(NoFingerprint())


def test_startup_gathers_every_refusal(caplog):
    specs = [OPENAI, ONNX, HASHING]
    with caplog.at_level(logging.INFO, logger="core.embeddings.secure"):
        with pytest.raises(SecureProfileViolation) as err:
            assert_secure_startup(specs, SecurePolicy.secure_local())
        assert_secure_startup([], SecurePolicy.secure_local())
        assert_secure_startup([object()], SecurePolicy.connected())
    assert str(err.value).split("\n") == [
        "secure embedding startup validation failed:",
        "  openai:text-embedding-3-small \u2014 secure profile forbids external embedding runtime 'openai'; "
        "an approved local provider is required",
        "  local:hash \u2014 secure profile forbids non-semantic embedding runtime 'hashing'; "
        "an approved local provider is required",
    ]
    assert [r.getMessage() for r in caplog.records][-1] == "secure embedding startup validated: 0 spec(s) authorized"
    assert len([r for r in caplog.records if r.levelno == logging.WARNING]) == 2


def test_refused_specification_never_loads_the_registry():
    script = textwrap.dedent("""
        import sys
        from core.embeddings.secure import SecurePolicy, SecureProfileViolation, secure_resolve
        from core.embeddings.spec import EmbeddingSpec, Runtime
        try:
            secure_resolve(EmbeddingSpec("openai", "m", Runtime.OPENAI), SecurePolicy.secure_local())
        except SecureProfileViolation:
            pass
        print("core.embeddings.registry" in sys.modules)
        p = secure_resolve(EmbeddingSpec("local", "m", Runtime.LLAMA_CPP), SecurePolicy.secure_local())
        print("core.embeddings.registry" in sys.modules, p.health().ok, p.health().detail)
    """)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert r.stdout.split("\n")[:2] == ["False", "True False runtime not installed"], r.stderr


def test_registry_has_no_external_provider():
    from core.embeddings.registry import resolve_provider

    with pytest.raises(LookupError, match="no embedding provider registered for runtime 'openai'"):
        secure_resolve(OPENAI, SecurePolicy.connected())
    vec = resolve_provider(HASHING).embed_query("zero egress")
    assert len(vec) == 384 and abs(sum(x * x for x in vec) - 1.0) < 1e-5
