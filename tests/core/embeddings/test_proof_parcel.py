"""The evidence bundle: assembly, Markdown, stored files and their seal,
checked by sha256sum and openssl; and the whole path from a capture file to
a verified bundle."""

import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from core.embeddings import proof_parcel as pp
from core.embeddings.proof_parcel import (
    BOUNDARY,
    BUNDLE_VERSION,
    build_evidence_bundle,
    bundle_to_markdown,
    persist_bundle,
    verify_bundle,
)
from core.embeddings.sealed_network_check import AttestationContext, EgressPolicy, SealedNetworkCheckAttestor
from core.embeddings.secure import SecurePolicy, SecureProfileViolation
from core.embeddings.spec import EmbeddingSpec, Runtime
from core.embeddings.traffic_log_parser import EgressAllowlist, parse_capture, parse_capture_files
from taskloom.crypto.factory import PQCFactory

JSON_NAME = "sealed-network-check-attestation.json"
MD_NAME = "sealed-network-check-attestation.md"
MANIFEST = "sealed-network-check-attestation.sha256"
SIG = MANIFEST + ".sig"
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")


def keypair():
    return PQCFactory.get_provider("kyber").generate_signing_keypair()


def wired_context(probe):
    return AttestationContext(
        configured_specs=[EmbeddingSpec("local", "minilm", Runtime.ONNX)], offline_flag=True,
        telemetry_enabled=False, remote_code_enabled=False, proxy="http://proxy.corp:3128",
        signatures_valid=lambda: True, sbom_present=lambda: True, licenses_ok=lambda: True, binding_ok=lambda: True,
        egress_denied_probe=probe)


def fixed_bundle(**kwargs):
    policy = EgressPolicy(approved_hosts=["proxy.corp", "10.0.0.5"])
    report = SealedNetworkCheckAttestor(policy).attest(AttestationContext())
    bundle = build_evidence_bundle(report, policy=policy, **kwargs)
    bundle["generated_at"] = "2026-08-29T12:00:00+00:00"
    return bundle


def test_bundle_assembly():
    policy = EgressPolicy(secure=SecurePolicy(True, frozenset({Runtime.ONNX, Runtime.LLAMA_CPP})),
                          approved_hosts=["b.corp", "a.corp"])
    report = {"attestable": 1, "checks": []}
    before = datetime.datetime.now(datetime.timezone.utc)
    b = build_evidence_bundle(report, policy=policy, meta={"instance_class": 7, "note": "api_key=abc123", "n": None})
    after = datetime.datetime.now(datetime.timezone.utc)
    assert list(b) == ["bundle_version", "generated_at", "instance_class", "meta", "policy_summary", "attestation",
                       "capture", "attestable", "boundary"]
    assert before <= datetime.datetime.fromisoformat(b["generated_at"]) <= after
    assert b["instance_class"] == "7" and b["meta"] == {"instance_class": "7", "note": "[REDACTED]", "n": "None"}
    assert b["policy_summary"] == {"approved_runtimes": ["llama_cpp", "onnx"], "approved_hosts": ["b.corp", "a.corp"],
                                   "offline_required": True, "telemetry_must_be_disabled": True,
                                   "remote_code_must_be_disabled": True}
    assert b["attestation"] is report and b["attestable"] is True and b["capture"] is None
    assert (b["bundle_version"], b["boundary"]) == (BUNDLE_VERSION, BOUNDARY) == ("2026-08-29.1", BOUNDARY)
    assert build_evidence_bundle({}, policy=policy)["attestable"] is False
    plain = build_evidence_bundle({}, policy=policy, meta={})
    assert plain["meta"] == {} and plain["instance_class"] == "ziz-lab"
    with pytest.raises(TypeError):
        build_evidence_bundle({}, policy)
    with pytest.raises(TypeError):
        build_evidence_bundle({})
    with pytest.raises(AttributeError):
        build_evidence_bundle({}, policy=policy, meta=["not", "a", "mapping"])


def test_json_bytes_match_pythons_writer(tmp_path):
    capture = parse_capture("out a:1 -> 1.2.3.4:443", "query[A] \u00e9vil.example from x")
    bundle = fixed_bundle(capture=capture, meta={"site": "Z\u00fcrich \U0001f600", "when": datetime.date(2026, 8, 29)})
    json_path, md_path = persist_bundle(bundle, tmp_path / "a" / "b")
    assert (json_path, md_path) == (tmp_path / "a" / "b" / JSON_NAME, tmp_path / "a" / "b" / MD_NAME)
    data = json_path.read_bytes()
    assert data == (json.dumps(bundle, indent=2, default=str) + "\n").encode("ascii")
    assert b"\\u2014" in data and b"\\ud83d\\ude00" in data and data.endswith(b"}\n")
    assert list(json.loads(data)["capture"]) == ["clean", "offending_destinations", "offending_dns",
                                                 "inspected_packets", "inspected_queries", "detail",
                                                 "unclassified_lines"]
    assert json.loads(data)["meta"]["when"] == "2026-08-29"


def test_markdown_document(tmp_path):
    bundle = fixed_bundle(capture=parse_capture("out a:1 -> 127.0.0.1:1"), meta={"instance_class": "lab-1"})
    bundle["attestation"]["checks"][0]["detail"] = "key: Bearer abc.def"
    bundle["attestation"]["checks"][1]["check_id"] = "offline|mode"
    md = bundle_to_markdown(bundle)
    lines = md.split("\n")
    assert lines[:12] == [
        "# Sealed-network-check attestation \u2014 evidence bundle (#207)", "",
        "- Bundle version: `2026-08-29.1`", "- Generated: `2026-08-29T12:00:00+00:00`", "- Instance class: `lab-1`",
        "- **Attestable: `False`**", "", "## Policy summary", "",
        "- Approved runtimes: llama_cpp, onnx, sentence_transformers", "- Approved internal hosts: proxy.corp, 10.0.0.5",
        "- offline_required=True, telemetry_disabled_required=True, remote_code_disabled_required=True"]
    assert lines[13:18] == ["## Checks", "", "| Check | Status | Reason | Detail |", "|---|---|---|---|",
                            "| approved_providers | blocked | unexecuted | key: [REDACTED] |"]
    assert lines[18] == "| offline|mode | fail | changed_rule | offline flag must be set |"
    assert lines[27:36] == ["", "## Packet/DNS capture", "",
                            "- clean=True; inspected 1 outbound packet(s), 0 DNS query(ies)",
                            "- offending destinations: none", "- offending DNS names: none", "", "## Boundary", ""]
    assert lines[36:] == [BOUNDARY, ""] and md.endswith(BOUNDARY + "\n")
    _, md_path = persist_bundle(bundle, tmp_path)
    assert md_path.read_text(encoding="utf-8") == md + "\n"


def test_markdown_defaults_and_failures():
    bare = bundle_to_markdown({})
    assert "- Approved runtimes: \u2014" in bare and "- offline_required=None" in bare
    assert "|---|---|---|---|\n\n## Packet/DNS capture" in bare
    assert "- No capture supplied \u2014 `network_deny` is blocked, not passed." in bare
    assert bare.endswith("## Boundary\n\n\n")
    with pytest.raises(TypeError):
        bundle_to_markdown({"policy_summary": {"approved_runtimes": [1]}})
    with pytest.raises(AttributeError):
        bundle_to_markdown({"policy_summary": None})
    with pytest.raises(TypeError):
        bundle_to_markdown({"capture": {"clean": False, "offending_dns": [None]}})
    with pytest.raises(TypeError):
        bundle_to_markdown({"attestation": {"checks": 5}})


def test_seal_verified_by_sha256sum_and_openssl(tmp_path):
    public, private = keypair()
    persist_bundle(fixed_bundle(), tmp_path, signing_key=private)
    assert sorted(os.listdir(tmp_path)) == sorted([JSON_NAME, MD_NAME, MANIFEST, SIG])
    r = subprocess.run(["sha256sum", "-c", MANIFEST], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout.count(": OK") == 2
    der = tmp_path.parent / (tmp_path.name + "-pub.der")
    der.write_bytes(ED25519_SPKI_PREFIX + public)
    r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", str(der), "-rawin",
                        "-in", str(tmp_path / MANIFEST), "-sigfile", str(tmp_path / SIG)], capture_output=True, text=True)
    assert r.returncode == 0 and "Signature Verified Successfully" in r.stdout
    assert verify_bundle(tmp_path) and verify_bundle(str(tmp_path), public_key=public)
    other_public, _ = keypair()
    assert not verify_bundle(tmp_path, public_key=other_public)


def test_tampering_shows(tmp_path):
    public, private = keypair()
    first, second = tmp_path / "one", tmp_path / "two"
    persist_bundle(fixed_bundle(), first, signing_key=private)
    persist_bundle(fixed_bundle(meta={"instance_class": "other"}), second, signing_key=private)

    data = bytearray((first / JSON_NAME).read_bytes())
    data[40] ^= 1
    (first / JSON_NAME).write_bytes(bytes(data))
    assert not verify_bundle(first)
    data[40] ^= 1
    (first / JSON_NAME).write_bytes(bytes(data))
    assert verify_bundle(first, public_key=public)

    shutil.copy(second / MD_NAME, first / MD_NAME)
    assert not verify_bundle(first)
    shutil.copy(second / MD_NAME, first / MD_NAME)
    # A manifest rewritten to match the swap no longer matches its signature.
    shutil.copy(second / MANIFEST, first / MANIFEST)
    shutil.copy(second / JSON_NAME, first / JSON_NAME)
    assert verify_bundle(first) and not verify_bundle(first, public_key=public)
    (first / MANIFEST).write_text((second / MANIFEST).read_text() + "\n")
    assert not verify_bundle(first)
    os.remove(second / SIG)
    assert verify_bundle(second) and not verify_bundle(second, public_key=public)
    assert not verify_bundle(tmp_path / "missing")


def test_failure_between_the_writes_leaves_a_stale_manifest(tmp_path):
    persist_bundle(fixed_bundle(), tmp_path)
    old_md = (tmp_path / MD_NAME).read_bytes()
    broken = fixed_bundle(meta={"instance_class": "new"})
    broken["policy_summary"] = {"approved_runtimes": [3]}
    with pytest.raises(TypeError):
        persist_bundle(broken, tmp_path)
    assert json.loads((tmp_path / JSON_NAME).read_text())["instance_class"] == "new"
    assert (tmp_path / MD_NAME).read_bytes() == old_md
    assert not verify_bundle(tmp_path)

    surrogate = fixed_bundle(meta={"instance_class": "\ud800"})
    with pytest.raises(UnicodeEncodeError):
        persist_bundle(surrogate, tmp_path)
    assert json.loads((tmp_path / JSON_NAME).read_text())["instance_class"] == "\ud800"
    assert not verify_bundle(tmp_path)
    persist_bundle(fixed_bundle(), tmp_path)
    assert verify_bundle(tmp_path)


def test_signing_keys_are_parsed_here_and_never_shown(tmp_path):
    secret = b"S" * 31
    for bad, exc in ((secret, ValueError), ("k" * 32, TypeError), (bytearray(b"x" * 33), ValueError)):
        with pytest.raises(exc) as err:
            persist_bundle(fixed_bundle(), tmp_path, signing_key=bad)
        assert "SSS" not in str(err.value) and "kkk" not in str(err.value) and "xxx" not in str(err.value)
    assert not (tmp_path / JSON_NAME).exists()
    with pytest.raises(TypeError) as err:
        persist_bundle(fixed_bundle(), tmp_path, secret)
    assert "SSS" not in str(err.value)
    with pytest.raises(ValueError):
        verify_bundle(tmp_path, public_key=b"short")


def test_storing_twice_replaces_both_files(tmp_path):
    persist_bundle(fixed_bundle(meta={"instance_class": "a"}), tmp_path)
    persist_bundle(fixed_bundle(meta={"instance_class": "b"}), tmp_path)
    assert "`b`" in (tmp_path / MD_NAME).read_text() and verify_bundle(tmp_path)
    assert [f for f in os.listdir(tmp_path) if f not in (JSON_NAME, MD_NAME, MANIFEST)] == []


def test_generated_at_format():
    stamp = build_evidence_bundle({}, policy=EgressPolicy())["generated_at"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", stamp)


# --- end to end -----------------------------------------------------------------------

def test_clean_capture_file_to_verified_bundle(tmp_path):
    packets = tmp_path / "packets.log"
    packets.write_text("12:00:00.000001 IP 10.0.0.5.51234 > 10.0.0.9.5432: Flags [S]\n"
                       "OUT 10.0.0.5:40000 -> [fd00::9]:443\n")
    dns = tmp_path / "dns.log"
    dns.write_text("dnsmasq[1]: query[A] db.corp.test from 10.0.0.5\n")
    allow = EgressAllowlist(cidrs=("10.0.0.0/8", "fd00::/8"), dns_suffixes=(".corp.test",))
    verdict = parse_capture_files(packets, dns, allow)
    policy = EgressPolicy(approved_hosts=["proxy.corp"])
    attestor = SealedNetworkCheckAttestor(policy)
    ctx = wired_context(verdict.to_probe())
    attestor.assert_secure_startup(ctx)
    report = attestor.attest(ctx)
    public, private = keypair()
    persist_bundle(build_evidence_bundle(report, policy=policy, capture=verdict), tmp_path / "out",
                   signing_key=private)
    stored = json.loads((tmp_path / "out" / JSON_NAME).read_text())
    assert stored["attestable"] is True and stored["capture"]["inspected_packets"] == 2
    assert verify_bundle(tmp_path / "out", public_key=public)


@pytest.mark.parametrize(
    "packets, message",
    [
        ("OUT 10.0.0.5:40000 -> 8.8.8.8:53\n", "zero-egress startup failed: failed=['network_deny'] blocked=[]"),
        ("not a packet line\n", "zero-egress startup failed: failed=['network_deny'] blocked=[]"),
    ],
    ids=["offending", "no-evidence"],
)
def test_offending_or_empty_capture_stops_start_up(tmp_path, packets, message):
    path = tmp_path / "packets.log"
    path.write_text(packets)
    verdict = parse_capture_files(path, allowlist=EgressAllowlist(cidrs=("10.0.0.0/8",)))
    attestor = SealedNetworkCheckAttestor(EgressPolicy(approved_hosts=["proxy.corp"]))
    with pytest.raises(SecureProfileViolation) as err:
        attestor.assert_secure_startup(wired_context(verdict.to_probe()))
    assert str(err.value) == message


def test_sixteen_threads_parse_attest_and_store(tmp_path):
    log = "out a:1 -> 127.0.0.1:1\n" * 500
    policy = EgressPolicy(approved_hosts=["proxy.corp"])

    def one(i):
        verdict = parse_capture(log)
        report = SealedNetworkCheckAttestor(policy).attest(wired_context(verdict.to_probe()))
        persist_bundle(build_evidence_bundle(report, policy=policy, capture=verdict), tmp_path / str(i))
        return report["attestable"] and verify_bundle(tmp_path / str(i))

    with ThreadPoolExecutor(16) as pool:
        assert all(pool.map(one, range(32)))


def test_example_attests_and_refuses(tmp_path):
    import sys
    from pathlib import Path

    example = Path(__file__).resolve().parents[3] / "examples" / "zero_egress_attest.py"
    r = subprocess.run([sys.executable, str(example), "--out", str(tmp_path / "ok")], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert "start-up: attestable" in r.stdout and "verified: True" in r.stdout
    (tmp_path / "bad.log").write_text("OUT 10.0.0.5:1 -> 8.8.8.8:53\n")
    r = subprocess.run([sys.executable, str(example), "--out", str(tmp_path / "bad"), "--packets",
                        str(tmp_path / "bad.log")], capture_output=True, text=True, timeout=120)
    assert r.returncode == 1 and "offending destination: 8.8.8.8" in r.stdout
    assert "start-up refused: zero-egress startup failed: failed=['network_deny'] blocked=[]" in r.stdout


def test_hostile_directories(tmp_path):
    with pytest.raises(ValueError, match="embedded null byte"):
        persist_bundle(fixed_bundle(), str(tmp_path / "a\x00b"))
    with pytest.raises(ValueError, match="embedded null byte"):
        verify_bundle(str(tmp_path) + "\x00")
    assert not (tmp_path / "a").exists()
    (tmp_path / "file").write_text("x")
    with pytest.raises(OSError):
        persist_bundle(fixed_bundle(), tmp_path / "file" / "sub")
    odd = tmp_path / "line\nbreak \u00e9"
    persist_bundle(fixed_bundle(), odd)
    assert verify_bundle(odd)


HOSTILE_VERIFY = r"""
import os, sys
from core.embeddings.proof_parcel import verify_bundle
d, name, kind = sys.argv[1:4]
os.remove(os.path.join(d, name))
if kind == "fifo":
    os.mkfifo(os.path.join(d, name))
else:
    os.symlink("/dev/zero", os.path.join(d, name))
print(verify_bundle(d))
"""


@pytest.mark.parametrize("name,kind", [(MANIFEST, "fifo"), (JSON_NAME, "fifo"), (MD_NAME, "device")])
def test_verify_refuses_fifos_and_devices_planted_in_the_bundle(tmp_path, name, kind):
    # A reviewed bundle is outside input: a FIFO would block the read forever,
    # a link to /dev/zero would read without end.
    _, private = keypair()
    persist_bundle(fixed_bundle(), tmp_path, signing_key=private)
    r = subprocess.run([sys.executable, "-c", HOSTILE_VERIFY, str(tmp_path), name, kind],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "False", r.stderr
