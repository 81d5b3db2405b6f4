"""The main job on the embedded default.

Sanitises an operations report, appends its findings to a tenant's
tamper-evident digest chain on disk, reads the chain back and verifies it
against an anchored commitment; then indexes the sanitised findings in the
tenant's embedded vector store and asks the framework's orchestrator, on the
local model, a question that it answers through a search tool.
"""

import argparse
import json
import os
import time
from types import SimpleNamespace

from core.crypto.digest_chain import (
    DigestChain,
    chain_head,
    head_commitment,
    verify_chain,
    verify_commitment,
)
from core.tenancy_scope import build_project_scope, partition_by_tenant
from core.utils.sanitize import CheckStatus, ReasonClass, sanitize
from taskloom.agents import Orchestrator
from taskloom.llm.chat_models import LocalChatModel
from taskloom.registry.tool_registry import ToolRegistry
from taskloom.schema import Document, HumanMessage, RunnableConfig, tool
from taskloom.vectorstore.factory import VectorStoreFactory

REPORT = [
    ("egress.dns", CheckStatus.PASS, ReasonClass.OK,
     "resolver answered from the allow-listed cache"),
    ("egress.http", CheckStatus.FAIL, ReasonClass.VT_DEFECT,
     "proxy rejected https://svc:hunter2@internal.example/v1 with "
     "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig"),
    ("secrets.env", CheckStatus.WARNING, ReasonClass.SOURCE_LIMITATION,
     "api_key=sk_live_0123456789abcdef found in a shell history line"),
    ("model.endpoint", CheckStatus.NOT_APPLICABLE, ReasonClass.UNEXECUTED,
     "no model endpoint configured for this deployment"),
]


def read_rows(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as fh:
        return [json.loads(line) for line in fh if line.strip()]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--state-dir", default=os.path.join(os.getcwd(), "state"))
    ap.add_argument("--tenant", default="acme")
    ap.add_argument("--project", default="bid-2027-ops")
    ap.add_argument("--question", default="What do the findings say about the proxy?")
    args = ap.parse_args()

    key = os.environ.get("VT_AUDIT_CHAIN_KEY", "").encode() or None
    os.makedirs(args.state_dir, exist_ok=True)
    log_path = os.path.join(args.state_dir, f"audit-{args.tenant}.jsonl")
    anchor_path = os.path.join(args.state_dir, f"audit-{args.tenant}.anchor.json")

    rows = read_rows(log_path)
    if rows and not verify_chain(rows, key):
        raise SystemExit(f"{log_path}: stored chain does not verify; refusing to append")
    chain = DigestChain(key, chain_head(rows))
    scope = build_project_scope(project_id=args.project, environment="prod")

    print(f"sanitising {len(REPORT)} findings for tenant {args.tenant!r}")
    with open(log_path, "a", encoding="utf-8") as fh:
        for check, status, reason, detail in REPORT:
            clean = sanitize(detail)
            event = {
                "tenant": args.tenant,
                "scope": scope.to_metadata(),
                "actor": "engine:ops-check",
                "action": "check.report",
                "decision": status.value,
                "resource": check,
                "detail": {"reason": reason.value, "text": clean},
                "ts": time.time(),
            }
            row = chain.chain(event)
            fh.write(json.dumps(row) + "\n")
            print(f"  {check:15} {status.value:15} {clean}")

    rows = read_rows(log_path)
    visible, foreign = partition_by_tenant(
        [{"metadata": {"org_id": r["tenant"]}} for r in rows],
        org_id=args.tenant, include_global=False)
    anchor = head_commitment(rows, key)
    print(f"chain {log_path}: {len(rows)} rows, head {anchor['head'][:16]}..., "
          f"{'ok' if verify_chain(rows, key) else 'broken'}; "
          f"{len(visible)} rows of this tenant, {foreign} foreign")

    if os.path.exists(anchor_path):
        with open(anchor_path, encoding="utf-8") as fh:
            earlier = json.load(fh)
        verdict = "holds" if verify_commitment(rows, earlier, key) else "FAILS (truncated or rolled back)"
        print(f"earlier anchor at length {earlier['length']}: {verdict}")
    with open(anchor_path, "w", encoding="utf-8") as fh:
        json.dump(anchor, fh, indent=2, sort_keys=True)
    print(f"anchored commitment {anchor['commitment'][:16]}... at length {anchor['length']}")

    ask(args, rows)


def ask(args, rows):
    """Index the sanitised findings for the tenant and ask about them."""
    config = SimpleNamespace(paths=SimpleNamespace(state_dir=args.state_dir),
                             vector_store=SimpleNamespace(provider="local"))
    store = VectorStoreFactory.get_provider(config=config)
    docs = [Document(page_content=f"Check {r['resource']} reported {r['decision']}: {r['detail']['text']}",
                     metadata={"org_id": r["tenant"], "row_hash": r["row_hash"]}, id=r["row_hash"])
            for r in rows]
    store.add_documents(docs, ids=[d.id for d in docs], org_id=args.tenant, allow_update=True)

    @tool
    def findings_search(query: str, config: RunnableConfig) -> str:
        """Search the operations check findings of the current organisation."""
        org = config["configurable"]["org_id"]
        hits = store.similarity_search(query, k=3, org_id=org)
        return "\n".join(d.page_content + "." for d in hits)

    registry = ToolRegistry(config=None)
    registry.register_tool(findings_search)
    orchestrator = Orchestrator(registry, config=None, llm=LocalChatModel(), formatter_llm=None,
                                base_prompt="You answer questions about operations checks.")
    run = {"configurable": {"org_id": args.tenant, "user_id": "main-job", "thread_id": "main"}}
    answer = orchestrator.process_request([HumanMessage(args.question)], config=run)
    print(f"indexed {len(docs)} findings for {args.tenant!r}; asked: {args.question}")
    print(f"answer: {answer}")


if __name__ == "__main__":
    main()
