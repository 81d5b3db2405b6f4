"""Private keys made by the real tools (openssl, ssh-keygen) that reach a
check's detail or a bundle's metadata leave no line of their body in the
evidence bundle, its stored files, the check records or the attestation."""

import json
import shutil
import subprocess

import pytest

from core.embeddings.proof_parcel import build_evidence_bundle, bundle_to_markdown, persist_bundle
from core.embeddings.sealed_network_check import AttestationContext, EgressPolicy, SealedNetworkCheckAttestor
from core.embeddings.spec import EmbeddingSpec, Runtime
from core.utils.sanitize import sanitize

OPENSSL = shutil.which("openssl")
SSH_KEYGEN = shutil.which("ssh-keygen")
pytestmark = pytest.mark.skipif(OPENSSL is None, reason="openssl is not installed")


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, timeout=120).stdout


def openssl_keys(tmp):
    keys = {}
    rsa = tmp / "rsa.pem"
    run(OPENSSL, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", str(rsa))
    keys["rsa-pkcs8"] = rsa.read_text()
    keys["rsa-pkcs1"] = run(OPENSSL, "pkey", "-in", str(rsa), "-traditional").decode()
    ec = tmp / "ec.pem"
    run(OPENSSL, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", str(ec))
    keys["ec-pkcs8"] = ec.read_text()
    keys["ec-sec1"] = run(OPENSSL, "pkey", "-in", str(ec), "-traditional").decode()
    ed = tmp / "ed.pem"
    run(OPENSSL, "genpkey", "-algorithm", "Ed25519", "-out", str(ed))
    keys["ed25519-pkcs8"] = ed.read_text()
    keys["rsa-encrypted-pkcs8"] = run(OPENSSL, "pkcs8", "-topk8", "-in", str(rsa), "-v2", "aes-256-cbc",
                                      "-passout", "pass:correct horse").decode()
    return keys


def openssh_keys(tmp):
    keys = {}
    for kind, extra in (("ed25519", []), ("rsa", ["-b", "2048"]), ("ecdsa", ["-b", "256"])):
        path = tmp / f"id_{kind}"
        run(SSH_KEYGEN, "-q", "-t", kind, *extra, "-N", "", "-C", "", "-f", str(path))
        keys[f"openssh-{kind}"] = path.read_text()
    return keys


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("keys")
    made = openssl_keys(tmp)
    if SSH_KEYGEN:
        made.update(openssh_keys(tmp))
    for pem in made.values():
        assert pem.startswith("-----BEGIN ") and "PRIVATE KEY-----" in pem
    return made


def body_lines(pem):
    lines = pem.strip().splitlines()
    body = [ln for ln in lines[1:-1] if ln and ":" not in ln]  # headers of an encrypted key aside
    assert body and all(len(ln) >= 4 for ln in body)
    return body


def shapes(pem):
    """The key as it reaches a text: whole, cut before its END line, cut mid-body, as a repr."""
    lines = pem.strip().splitlines()
    return {
        "whole": f"signer said: {pem} (retry later)",
        "no-end": "signer said: " + "\n".join(lines[:-1]),
        "cut": "signer said: " + "\n".join(lines[: max(2, len(lines) // 2)]),
        "repr": "error: " + repr({"key": pem}),
    }


def assert_clean(text, pem, where):
    for line in body_lines(pem):
        assert line not in text, (where, line)


def test_sanitize_removes_every_body_line(keys):
    for name, pem in keys.items():
        for shape, text in shapes(pem).items():
            out = sanitize(text)
            assert_clean(out, pem, (name, shape))
            assert "[REDACTED]" in out and out.startswith(text[:6])
        # Text after a complete block stays.
        assert sanitize(shapes(pem)["whole"]).endswith(" (retry later)"), name


def test_two_blocks_and_text_between_them(keys):
    a, b = keys["ec-pkcs8"].strip(), keys["ed25519-pkcs8"].strip()
    out = sanitize(f"first {a} middle {b} last")
    assert out == "first [REDACTED] middle [REDACTED] last"


def wired(**overrides):
    fields = dict(configured_specs=[EmbeddingSpec("local", "minilm", Runtime.ONNX)], offline_flag=True,
                  telemetry_enabled=False, remote_code_enabled=False, signatures_valid=lambda: True,
                  sbom_present=lambda: True, licenses_ok=lambda: True, binding_ok=lambda: True,
                  egress_denied_probe=lambda: True)
    fields.update(overrides)
    return AttestationContext(**fields)


def assert_bundle_clean(out, text, pem, where):
    """`text` reaches a check's detail and a bundle's metadata; no body line of `pem` comes out."""
    policy = EgressPolicy(approved_hosts=["10.0.0.5"])
    attestor = SealedNetworkCheckAttestor(policy)

    def signer():
        raise RuntimeError(text)
    ctx = wired(signatures_valid=signer)
    checks = attestor.preflight(ctx)
    (sig,) = [c for c in checks if c.check_id == "signatures"]
    assert sig.detail == text  # the raw detail stays in the record itself only
    report = attestor.attest(ctx)
    bundle = build_evidence_bundle(report, policy=policy, meta={"note": text, "instance_class": pem})
    json_path, md_path = persist_bundle(bundle, out)
    seen = {
        "json file": json_path.read_text() if hasattr(json_path, "read_text") else open(json_path).read(),
        "md file": md_path.read_text() if hasattr(md_path, "read_text") else open(md_path).read(),
        "markdown": bundle_to_markdown(bundle),
        "bundle repr": repr(bundle),
        "bundle json": json.dumps(bundle),
        "check as_dict": repr(sig.as_dict()),
        "check repr": repr(sig),
        "checks repr": repr(checks),
        "attestation repr": repr(report),
    }
    for name, produced in seen.items():
        # Stored JSON and reprs write line breaks as "\\n"; a body line is looked for either way.
        assert_clean(produced, pem, (where, name))
        assert_clean(produced.replace("\\n", "\n"), pem, (where, name))
    for f in out.iterdir():
        assert_clean(f.read_bytes().decode("utf-8").replace("\\n", "\n"), pem, (where, f.name))
    assert report["attestable"] is False and "signatures" in report["failed"]


@pytest.mark.parametrize("shape", ["whole", "no-end", "cut", "repr"])
def test_no_body_line_in_any_bundle_file_record_or_repr(tmp_path, keys, shape):
    for name, pem in keys.items():
        assert_bundle_clean(tmp_path / name / shape, shapes(pem)[shape], pem, (name, shape))


# How a key shows up after a credential word in an error or a configuration text.
CREDENTIAL_PREFIXES = ["client_secret: ", "secret: ", "token=", "Authorization: Bearer ", "api_key = ",
                       "password:", "PASSWORD=\n"]


@pytest.mark.parametrize("prefix", CREDENTIAL_PREFIXES)
def test_a_credential_word_before_the_block_does_not_shield_it(tmp_path, keys, prefix):
    for name, pem in keys.items():
        for cut in (False, True):
            key = pem.split("-----END")[0] if cut else pem
            text = "cannot load signing key: " + prefix + key + " (after)"
            out = sanitize(text)
            assert_clean(out, pem, (name, prefix, cut))
            assert out.startswith("cannot load signing key: ") and "[REDACTED]" in out
            if not cut:
                assert out.endswith(" (after)"), (name, prefix)
            assert_bundle_clean(tmp_path / name / str(cut), text, pem, (name, prefix, cut))
