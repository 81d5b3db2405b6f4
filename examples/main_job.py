"""The main job on the embedded default: ask the assistant.

Ingests a small corpus for a tenant (documents in the framework's vector
store, a few facts in its knowledge graph), builds the assistant Zell for one
user of that tenant on the embedded local model, and asks it a question that
carries a credential; the assistant's preloads bring the matching documents
and facts into the turn. The job's model records the messages it is sent, so
the job prints what the model really received (placeholders, never the
credential), the governed answer, the spans that were redacted, the audit rows
this run wrote, and verifies the tenant's audit chain. A second question carrying a CUI
marking is refused at the model boundary.
"""

import argparse
import os
import secrets
import time

from core.audit.sealed_audit_log import AuditEvent, SealedAuditLog
from core.config import VTConfig, get_module_config_or_load
from core.ai.converse_hub import ConverseHub, _MARKING_BLOCKED_MESSAGE
from core.tenancy_scope import build_project_scope
from core.utils.sanitize import sanitize
from taskloom.kgraph.factory import KGraphFactory
from taskloom.llm.chat_models import ChatModel
from taskloom.llm.llm_factory import LLMFactory
from taskloom.schema import Document
from taskloom.vectorstore.factory import VectorStoreFactory

CORPUS = [
    ("ops-runbook", "The egress proxy of the bid portal rejects requests whose URL carries inline credentials; "
                    "rotate the token and send it in the Authorization header instead."),
    ("ops-runbook", "The proxy allow-list is reviewed every Monday by the platform team."),
    ("capture-plan", "The capture plan for the 2027 operations bid names Dana Reyes as capture manager."),
    ("past-performance", "The 2024 logistics contract closed with an exceptional rating from the agency."),
]
FACTS = [
    ("bid-portal proxy", "rejects", "URLs with inline credentials"),
    ("2027 operations bid", "capture manager", "Dana Reyes"),
]


class RecordingModel(ChatModel):
    """The embedded model, keeping every message list it is sent."""

    def __init__(self, inner, sent):
        super().__init__()
        self.inner = inner
        self.sent = sent

    def invoke(self, messages):
        self.sent.append(list(messages))
        return self.inner.invoke(messages)

    def bind_tools(self, tools):
        return RecordingModel(self.inner.bind_tools(tools), self.sent)


def record_model_calls():
    """Plugs the recorder in where a host plugs its model in: the factory."""
    sent = []
    factory = LLMFactory.get_llm_by_role
    LLMFactory.get_llm_by_role = staticmethod(
        lambda config=None, role="reasoning": RecordingModel(factory(config=config, role=role), sent))
    return sent


def build_config(state_dir):
    data = get_module_config_or_load().model_dump()
    data["taskloom"]["paths"]["state_dir"] = state_dir
    data["prompt_privacy"].update(enabled=True, boundary=True, block_on_marking=True)
    return VTConfig.model_validate(data)


def ingest(config, tenant):
    """Documents into the tenant's vector store, facts into its graph."""
    store = VectorStoreFactory.get_provider(config=config.taskloom)
    docs = [Document(page_content=text, metadata={"org_id": tenant, "source": src, "page": 1},
                     id=f"{src}:{i}")
            for i, (src, text) in enumerate(CORPUS)]
    store.add_documents(docs, ids=[d.id for d in docs], org_id=tenant, allow_update=True)
    kg = KGraphFactory.get_instance().get_kgraph(config_override={"AGENT_CONFIG": config.taskloom})
    for s, p, o in FACTS:
        kg.upsert_fact(s, p, o, {"org_id": tenant})


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--state-dir", default=os.path.join(os.getcwd(), "state"))
    ap.add_argument("--tenant", default="acme")
    ap.add_argument("--user", default="dana")
    ap.add_argument("--question", default="Why does the proxy reject https://svc:hunter2@portal.example/v1 "
                                          "and what should I do? Header: Authorization: Bearer "
                                          "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkYW5hIn0.c2lnbmF0dXJlX3Rlc3Q")
    args = ap.parse_args()
    os.makedirs(args.state_dir, exist_ok=True)
    # The redactor seals placeholders under a master key shared by the process.
    os.environ.setdefault("VT_PROMPT_PRIVACY_MASTER_KEY", secrets.token_hex(32))
    audit_key = os.environ.get("VT_AUDIT_CHAIN_KEY", "").encode() or None

    config = build_config(args.state_dir)
    ingest(config, args.tenant)
    print(f"ingested {len(CORPUS)} documents and {len(FACTS)} facts for tenant {args.tenant!r}")

    sent = record_model_calls()
    hub = ConverseHub(args.user, args.tenant, config=config)
    audit = SealedAuditLog(os.path.join(args.state_dir, "audit"), audit_key)
    scope = build_project_scope(project_id="bid-2027-ops", environment="prod").to_metadata()
    before = len(audit.events(args.tenant))

    answer = hub.answer_question(args.question)
    # The user turn of the first call the model received, as it received it.
    received = next(str(m.content) for m in reversed(sent[0]) if getattr(m, "type", "") == "human")
    spans = [(orig, ph) for orig, ph in _placeholders(args.question, received)]
    # The job's own output never shows a credential: the question is printed
    # masked, and each redacted span by its length only.
    print(f"\nquestion (credentials masked in this printout): {sanitize(args.question)}")
    print(f"the model received ({len(sent)} call(s), {len(sent[0])} messages in the first); its user turn:")
    print(f"  {received}")
    for original, placeholder in spans:
        print(f"  redacted a span of {len(original)} characters -> {placeholder}")
    print(f"\nanswer (governed, secrets restored for the user):\n  {answer}")
    audit.record(AuditEvent(tenant=args.tenant, scope=str(scope), actor="role:general_agent",
                            action="privacy.redact", decision="redacted", resource="answer_question",
                            detail={"spans": len(spans), "question_len": len(args.question)}))
    audit.record(AuditEvent(tenant=args.tenant, scope=str(scope), actor="role:general_agent",
                            action="assistant.answer", decision="answered", resource=hub.thread_id,
                            detail={"answer_len": len(answer), "placeholders_seen_by_model": len(spans)}))

    marked = "SECRET//NOFORN: summarise the capture plan."
    refused = hub.answer_question(marked)
    print(f"\nmarked question: {marked}\n  reply: {refused}")
    audit.record(AuditEvent(tenant=args.tenant, scope=str(scope), actor="role:general_agent",
                            action="privacy.block", decision="blocked" if refused == _MARKING_BLOCKED_MESSAGE else "answered",
                            resource="answer_question", detail={"question_len": len(marked)}))

    rows = audit.events(args.tenant)[before:]
    print(f"\naudit rows written ({len(rows)}):")
    for row in rows:
        print(f"  {row['action']:17} {row['decision']:9} {row['resource']}  row_hash={row['row_hash'][:16]}...")
    ok = audit.verify(args.tenant)
    head = audit.head_commitment(args.tenant)
    print(f"audit chain of {args.tenant!r}: {head['length']} rows, {'verifies' if ok else 'BROKEN'}")
    if audit_key is None:
        print("  the chain is unkeyed (VT_AUDIT_CHAIN_KEY is not set): it shows an edited row, but anyone who "
              "can write the file can write a new chain that verifies; set the variable to key every row")
    if not ok:
        raise SystemExit(1)


def _placeholders(original, redacted):
    """The (original span, placeholder) pairs of one redaction: the redacted
    text with each placeholder as a group, matched against the question."""
    import re
    marks = list(re.finditer(r"\[ENC:[0-9a-f]{16}\]|<SECRET_[0-9a-f]{8}>", redacted))
    pattern, pos = "", 0
    for m in marks:
        pattern += re.escape(redacted[pos:m.start()]) + "(.+?)"
        pos = m.end()
    pattern += re.escape(redacted[pos:])
    found = re.fullmatch(pattern, original, re.S)
    if not found:
        return [("?", m.group(0)) for m in marks]
    return [(found.group(i + 1), m.group(0)) for i, m in enumerate(marks)]


if __name__ == "__main__":
    main()
