"""Zero-egress attestation of a secure embedding deployment, end to end.

Capture: a packet log and a DNS query log recorded during an ingestion or
query run (give your own with --packets/--dns; without them the example
writes a small capture of a deployment on 10.0.0.0/8). Verdict: the logs are
adjudicated against the deployment's egress allowlist. Probe: the verdict
becomes the attestor's network-deny probe (a capture that inspected nothing
is no evidence and fails closed). Attest: the ten checks run over the
deployment's observations, and the start-up gate says whether it may serve.
Bundle: the evidence is written as JSON and Markdown beside a sha256sum
manifest, signed with a fresh Ed25519 key, then verified.

    PYTHONPATH=build/python python3.12 examples/zero_egress_attest.py --out /tmp/attest
"""

import argparse
import os
import tempfile
from pathlib import Path

from core.embeddings.proof_parcel import build_evidence_bundle, persist_bundle, verify_bundle
from core.embeddings.sealed_network_check import AttestationContext, EgressPolicy, SealedNetworkCheckAttestor
from core.embeddings.secure import SecureProfileViolation
from core.embeddings.spec import EmbeddingSpec, Runtime
from core.embeddings.traffic_log_parser import EgressAllowlist, parse_capture_files
from taskloom.crypto.factory import PQCFactory

SAMPLE_PACKETS = """\
# tcpdump -n -r ingest.pcap
12:00:00.000001 IP 10.0.0.5.51234 > 10.0.0.9.5432: Flags [S], seq 1, win 65535, length 0
12:00:00.000002 IP 10.0.0.9.5432 > 10.0.0.5.51234: Flags [S.], seq 7, ack 2, win 65535, length 0
OUT 10.0.0.5:40000 -> [fd00::9]:443
"""
SAMPLE_DNS = """\
Dec 18 12:00:00 dnsmasq[812]: query[A] vectors.corp.test from 10.0.0.5
"""


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--packets", type=Path, help="packet log (tcpdump -n -r output or OUT summary lines)")
    ap.add_argument("--dns", type=Path, help="dnsmasq query log")
    ap.add_argument("--out", type=Path, default=Path(tempfile.mkdtemp(prefix="zero-egress-")))
    ap.add_argument("--cidr", action="append", default=["10.0.0.0/8", "fd00::/8"], help="the deployment's networks")
    ap.add_argument("--suffix", action="append", default=[".corp.test"], help="permitted DNS suffixes")
    args = ap.parse_args()

    packets, dns = args.packets, args.dns
    if packets is None:
        args.out.mkdir(parents=True, exist_ok=True)
        packets, dns = args.out / "packets.log", args.out / "dns.log"
        packets.write_text(SAMPLE_PACKETS)
        dns.write_text(SAMPLE_DNS)

    # Capture -> verdict: name the deployment's own networks, or its traffic counts nowhere.
    allowlist = EgressAllowlist(cidrs=tuple(args.cidr), dns_suffixes=tuple(args.suffix))
    verdict = parse_capture_files(packets, dns, allowlist)
    print("capture:", verdict.detail)
    for dst in verdict.offending_destinations:
        print("  offending destination:", dst)
    for name in verdict.offending_dns:
        print("  offending DNS name:", name)

    # Verdict -> probe -> attestation. The artifact verifiers would be wired to
    # the signing/SBOM pipeline; here they answer from what the example knows.
    policy = EgressPolicy(approved_hosts=["proxy.corp.test"])
    attestor = SealedNetworkCheckAttestor(policy)
    ctx = AttestationContext(
        configured_specs=[EmbeddingSpec("local", "all-minilm-l6", Runtime.ONNX)],
        offline_flag=os.environ.get("VT_OFFLINE", "1") == "1",
        telemetry_enabled=False,
        remote_code_enabled=False,
        proxy="http://proxy.corp.test:3128",
        signatures_valid=lambda: True,
        sbom_present=lambda: True,
        licenses_ok=lambda: True,
        binding_ok=lambda: True,
        egress_denied_probe=verdict.to_probe(),
    )
    report = attestor.attest(ctx)
    for check in report["checks"]:
        print(f"  {check['check_id']:<22} {check['status']:<15} {check['detail']}")
    try:
        attestor.assert_secure_startup(ctx)
        print("start-up: attestable")
    except SecureProfileViolation as refusal:
        print("start-up refused:", refusal)

    # Attestation -> evidence bundle, sealed and verified.
    public, private = PQCFactory.get_provider("kyber").generate_signing_keypair()
    bundle = build_evidence_bundle(report, policy=policy, capture=verdict, meta={"instance_class": "example"})
    json_path, md_path = persist_bundle(bundle, args.out, signing_key=private)
    print("bundle:", json_path, md_path)
    print("verified:", verify_bundle(args.out, public_key=public))
    print("public key (hex):", public.hex())
    return 0 if report["attestable"] else 1


if __name__ == "__main__":
    raise SystemExit(main())
