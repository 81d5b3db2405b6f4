"""The deck planner against a plain-Python oracle of the same rules (Python's
re, splitlines and strip), the documented tables, the log lines and hostile
requests."""

import logging
import math
import random
import re

import pytest

from core.presentation.deck_planner import DeckPlanner
from core.presentation.models import (
    PresentationAudience,
    PresentationDeckType as DT,
    PresentationRequest as Req,
    SlideSpec,
)

# ---- the oracle -------------------------------------------------------------

TARGET_RE = re.compile(r"(\d+)\s*(?:slide|page|sheet)s?", re.IGNORECASE)
INSTRUCTION_RE = re.compile(
    r"^\s*(?:(?:generate|create|make|build|produce|write)\b.*\b(?:slide|page|presentation|deck)\b"
    r"|(?:\d+)\s*(?:slide|page|sheet)s?|(?:target(?:ing)?|for)\s+(?:a\s+)?(?:mixed|technical|executive)\s+audience)",
    re.IGNORECASE)
FILLERS = [
    "Additional detail to be provided by the project team.", "Further analysis is recommended for this area.",
    "This topic will be expanded in subsequent reviews.", "Stakeholder input is requested for this section.",
    "Content pending final review and approval.", "Data collection in progress for this topic.",
    "Cross-team coordination needed for this item.", "To be refined based on implementation findings.",
]
ARCH = ["Implementation Notes", "Integration Points", "Data Architecture", "Security And Governance",
        "Deployment Topology", "Operational Concerns", "Performance Considerations", "Monitoring And Observability"]
TABLES = {
    DT.DELIVERY_STATUS: ("Status (", [
        ("Delivery Summary", "Current implementation and execution status"),
        ("Completed Work", "Achievements in this delivery cycle"), ("Risks And Open Work", "Items requiring attention"),
        ("Quality And Verification", "Test coverage and quality gates"),
        ("Dependencies And Blockers", "External and internal blockers"),
        ("Team And Capacity", "Resource allocation and constraints"),
        ("Metrics And Trends", "Delivery velocity and trend indicators"),
        ("Next Actions", "Immediate priorities for the next cycle")]),
    DT.REQUIREMENTS_BRIEFING: ("Requirements (", [
        ("Requirements Summary", "Key requirements distilled into presentation form"),
        ("Implementation Implications", "Technical impact and sequencing constraints"),
        ("Acceptance Criteria", "Conditions for requirement satisfaction"),
        ("Dependencies And Assumptions", "External factors and preconditions"),
        ("Risk Assessment", "Risks and ambiguities in the requirement set"),
        ("Prioritization", "Recommended implementation order"),
        ("Compliance Requirements", "Regulatory and policy constraints"),
        ("Open Questions", "Items requiring stakeholder decisions")]),
    DT.EXECUTIVE_SUMMARY: ("Details (", [
        ("Executive Summary", "High-signal overview for decision-makers"),
        ("Strategic Context", "Market position and competitive landscape"),
        ("Key Accomplishments", "Notable outcomes and milestones"),
        ("Financial Impact", "Budget, ROI, and cost considerations"),
        ("Recommended Actions", "Decisions and approvals needed"),
        ("Risk Overview", "Top risks and mitigation strategies"),
        ("Timeline And Milestones", "Key dates and delivery checkpoints"),
        ("Stakeholder Impact", "Effects on teams and customers")]),
}
DEFAULTS = {
    DT.ARCHITECTURE: ["Summarize the current platform boundary and primary user-facing capabilities.",
                      "Show the major runtime components and the data/control flows between them.",
                      "Highlight memory, knowledge graph, integration, and verification responsibilities.",
                      "Call out planned areas and implementation gaps without overstating maturity."],
    DT.DELIVERY_STATUS: ["Summarize completed work with a bias toward observable implemented capabilities.",
                         "List the largest open delivery gaps and the current blockers or prerequisites.",
                         "Call out quality or verification status for the current implementation slice.",
                         "End with the immediate next actions required to continue execution."],
    DT.REQUIREMENTS_BRIEFING: ["Summarize the most important requirements in presentation-ready language.",
                               "Highlight implementation implications and sequencing constraints.",
                               "Identify risks, ambiguities, or missing approvals that affect delivery."],
    DT.EXECUTIVE_SUMMARY: ["Summarize the initiative in concise business and delivery terms.",
                           "Highlight current progress, immediate risks, and required decisions.",
                           "Keep the deck concise and suitable for non-implementation stakeholders."],
}


def o_parse(text):
    out = []
    for line in text.splitlines():
        line = line.strip("-*\u2022 \t")
        if line and not INSTRUCTION_RE.match(line):
            out.append(line)
    return out


def o_bullets(req):
    bullets = [b.strip() for b in req.bullets if b.strip()]
    if req.content_brief and req.content_brief.strip():
        bullets.extend(o_parse(req.content_brief))
    if not bullets:
        bullets = list(DEFAULTS.get(req.deck_type, DEFAULTS[DT.EXECUTIVE_SUMMARY]))
    return list(dict.fromkeys(bullets))


def o_target(req):
    meta = req.metadata.get("target_slides")
    if meta:
        try:
            return max(int(meta), 3)
        except (TypeError, ValueError):
            pass
    if not req.content_brief:
        return None
    m = TARGET_RE.search(req.content_brief)
    return max(3, int(m.group(1))) if m else None


def o_distribute(bullets, target_groups=None):
    if not bullets:
        return [[]]
    if target_groups and target_groups > 0:
        padded = list(bullets)
        while len(padded) < target_groups:
            padded.append(FILLERS[len(padded) % 8])
        groups = [[] for _ in range(target_groups)]
        for i, b in enumerate(padded):
            groups[i % target_groups].append(b)
        return [g for g in groups if g]
    return [bullets[i:i + 6] for i in range(0, len(bullets), 6)]


def o_slide(slide_type, title, subtitle=None, bullets=(), metadata=None):
    return {"slide_type": slide_type, "title": title, "subtitle": subtitle, "bullets": list(bullets),
            "notes": [], "metadata": metadata or {}}


def o_body(req, bullets, target):
    if req.deck_type == DT.ARCHITECTURE:
        slots = max(target - 3, 1) if target else None
        groups = o_distribute(bullets, slots)
        out = [o_slide("bullet_list", "Architecture Overview", "Current system shape and major design elements",
                       groups[0])] if groups else []
        out.append(o_slide("architecture_diagram", "System Architecture", "Logical components and flow",
                           groups[1] if len(groups) >= 2 else [],
                           {"project_id": req.project_id, "repo_id": req.repo_id}))
        for k, g in enumerate(groups[2:], 1):
            out.append(o_slide("bullet_list", ARCH[k - 1] if k <= 8 else f"Details ({k})", None, g))
        return out
    prefix, table = TABLES.get(req.deck_type, TABLES[DT.EXECUTIVE_SUMMARY])
    slots = max(target - 2, 1) if target else None
    out = []
    for k, g in enumerate(o_distribute(bullets, slots), 1):
        title, sub = table[k - 1] if k <= 8 else (f"{prefix}{k})", "")
        out.append(o_slide("bullet_list", title, sub, g))
    return out


def o_plan(req):
    if req.slide_specs:
        return list(req.slide_specs)
    bullets, target = o_bullets(req), o_target(req)
    parts = [req.deck_type.value.replace("_", " ").title()]
    parts += [str(v) for v in (req.project_id, req.repo_id, req.environment) if v]
    title = o_slide("title", req.title, req.subtitle or " | ".join(parts))
    title["notes"] = [f"deck_type={req.deck_type.value}", f"audience={req.audience.value}"]
    closing = ["Review the generated deck for audience fit and content density.",
               "Regenerate with revised scope, theme, or source material if needed."]
    if req.source_paths:
        closing.append(f"Source inputs referenced: {len(req.source_paths)} path(s).")
    if req.source_artifact_ids:
        closing.append(f"Source artifacts referenced: {len(req.source_artifact_ids)} item(s).")
    return [title] + o_body(req, bullets, target) + [
        o_slide("closing", "Next Steps", "Questions & Discussion", closing[:6])]


def as_maps(slides):
    return [s.as_dict() for s in slides]


BRIEF = "\n".join(["Create a 5 slide deck about onboarding", "- Point one", "* Point two", "", "\u2022 Point one",
                   "8 slides.", "Target a technical audience", "Generate 10 slides"])


# ---- regex tables -----------------------------------------------------------

@pytest.mark.parametrize("line,dropped", [
    ("Please create a deck about X", False), ("Create an overview", False), ("12 sheep", False),
    ("for the technical audience", False), ("Generate 10 slides", False), ("Generated slide notes", False),
    ("Build the deck", True), ("Make 5-page summary", True), ("3 pagers", True), ("2024 sheet metal forecast", True),
    ("For executive audience", True), ("Targeting mixed audience", True), ("BUILD A DECK", True),
    ("Generate 10 slides for the deck", True), ("  write one page", True), ("\u0663 SLIDES", True),
    ("Make a \u017flide", True), ("\u3000build a DECK", True), ("build the roadmap", False),
    ("produce notes on pages", False), ("produce notes on a page", True), ("write \u00e9t\u00e9 notes", False),
])
def test_instruction_lines(line, dropped):
    assert (not DeckPlanner._parse_content_brief(line)) == dropped == bool(INSTRUCTION_RE.match(line))


@pytest.mark.parametrize("brief,target", [
    ("Please prepare 10 slides for the board", 10), ("45 SHEETS", 45), ("2 pages", 3), ("10slides", 10),
    ("a 10-slide deck", None), ("3 pages of notes, then 12 slides", 3), ("nothing here", None), ("", None),
    ("Generate 250 slides", 250), ("Generate 1000 slides", 1000), ("\u0661\u0662 pages", 12),
])
def test_brief_targets(brief, target):
    req = Req(title="t", content_brief=brief)
    assert DeckPlanner()._detect_target_slides(req) == target == o_target(req)


@pytest.mark.parametrize("meta,target", [
    (12, 12), ("12", 12), (2, 3), ("-5", 3), (7.9, 7), ("twelve", 4), ("7.5", 4), (0, 4), ("", 4),
    (" 1_2 ", 12), (True, 3), (float("nan"), 4), ([1], 4), (8, 8),
])
def test_metadata_targets_win_over_the_brief(meta, target):
    req = Req(title="t", metadata={"target_slides": meta}, content_brief="4 slides" if meta != 8 else "15 slides")
    assert DeckPlanner()._detect_target_slides(req) == target == o_target(req)


def test_infinite_metadata_target_raises():
    with pytest.raises(OverflowError):
        DeckPlanner()._detect_target_slides(Req(title="t", metadata={"target_slides": math.inf}))


@pytest.mark.parametrize("meta,brief", [
    (None, "Generate 1000000000 slides"), (None, "Generate " + "9" * 5000 + " slides"),
    (10 ** 30, ""), ("1001", ""),
], ids=["billion", "5000-digits", "big-int", "text-1001"])
def test_huge_targets_are_clamped_with_a_warning(caplog, meta, brief):
    req = Req(title="t", metadata={"target_slides": meta} if meta else {}, content_brief=brief,
              deck_type=DT.DELIVERY_STATUS)
    caplog.set_level(logging.WARNING, logger="core.presentation.deck_planner")
    slides = DeckPlanner().plan(req)
    assert len(slides) == DeckPlanner.MAX_TARGET_SLIDES == 1000
    assert any("MAX_TARGET_SLIDES" in r.getMessage() and r.levelno == logging.WARNING for r in caplog.records)


# ---- bullets ----------------------------------------------------------------

def test_brief_parsing_and_normalisation():
    assert DeckPlanner._parse_content_brief(BRIEF) == ["Point one", "Point two", "Point one", "Generate 10 slides"]
    assert DeckPlanner._parse_content_brief("- * \u2022 Point three * -\n-*-") == ["Point three"]
    req = Req(title="t", bullets=["  A ", "", "   ", "B", "A"], content_brief=BRIEF)
    assert DeckPlanner()._normalized_bullets(req) == ["A", "B", "Point one", "Point two", "Generate 10 slides"]
    blank = Req(title="t", content_brief="\u3000 \u2028\t", deck_type=DT.ARCHITECTURE)
    assert DeckPlanner()._normalized_bullets(blank) == DEFAULTS[DT.ARCHITECTURE]
    only_instructions = Req(title="t", content_brief="Build the deck\n8 slides", deck_type="requirements_briefing")
    assert DeckPlanner()._normalized_bullets(only_instructions) == DEFAULTS[DT.REQUIREMENTS_BRIEFING]


def test_every_python_line_break_splits():
    text = "a\nb\rc\r\nd\x0be\x0cf\x1cg\x1dh\x1ei\x85j\u2028k\u2029l\n"
    assert DeckPlanner._parse_content_brief(text) == o_parse(text) == list("abcdefghijkl")
    assert DeckPlanner._parse_content_brief("x\x1fy\u00a0") == ["x\x1fy\u00a0"]


@pytest.mark.parametrize("n,target,expected", [
    (0, None, [[]]), (0, 5, [[]]), (13, None, [6, 6, 1]), (7, 3, [["b0", "b3", "b6"], ["b1", "b4"], ["b2", "b5"]]),
    (2, 4, [["b0"], ["b1"], [FILLERS[2]], [FILLERS[3]]]), (20, 2, [10, 10]), (3, 0, [3]), (3, -2, [3]),
])
def test_distribution(n, target, expected):
    bullets = [f"b{i}" for i in range(n)]
    got = DeckPlanner()._distribute_bullets(bullets, target)
    assert got == o_distribute(bullets, target)
    if expected and isinstance(expected[0], int):
        assert [len(g) for g in got] == expected
    else:
        assert got == expected
    ten = DeckPlanner()._distribute_bullets([f"b{i}" for i in range(10)], 12)
    assert ten[10] == [FILLERS[2]] and ten[11] == [FILLERS[3]]


@pytest.mark.parametrize("index,filler", [(8, 0), (9, 1), (-1, 7), (0, 0), (10 ** 20, 10 ** 20 % 8)])
def test_fillers(index, filler):
    assert DeckPlanner._filler_bullet(index) == FILLERS[filler]


# ---- whole decks against the oracle ------------------------------------------

REQUESTS = {
    "brief": dict(deck_type=DT.DELIVERY_STATUS, content_brief=BRIEF, project_id="p1"),
    "arch_t3": dict(deck_type=DT.ARCHITECTURE, metadata={"target_slides": 3}, bullets=["x"]),
    "arch_t9": dict(deck_type=DT.ARCHITECTURE, metadata={"target_slides": 9}, repo_id="r"),
    "arch_groups": dict(deck_type=DT.ARCHITECTURE, bullets=[f"a{i}" for i in range(70)]),
    "ten_groups": dict(deck_type=DT.REQUIREMENTS_BRIEFING, bullets=[f"r{i}" for i in range(57)]),
    "exec_t12": dict(deck_type=DT.EXECUTIVE_SUMMARY, metadata={"target_slides": "12"}, environment="prod"),
    "sources": dict(deck_type=DT.DELIVERY_STATUS, source_paths=["a", "b", "a"], source_artifact_ids=["x"],
                    subtitle="Given"),
    "defaults": dict(deck_type=DT.ARCHITECTURE, project_id="p", repo_id="", environment="dev"),
}


@pytest.mark.parametrize("name", REQUESTS)
def test_outlines_match_the_oracle(name):
    req = Req(title="Deck", **REQUESTS[name])
    assert as_maps(DeckPlanner().plan(req)) == o_plan(req)


@pytest.mark.parametrize("seed", range(10))
def test_random_requests_match_the_oracle(seed):
    rng = random.Random(seed)
    words = ["Generate", "slides", "deck", "for", "a", "technical", "audience", "- item", "* note", "12", "pages",
             "\u2022", "Build", "\t", "  ", "Risk", "x"]
    brief = "\n".join(" ".join(rng.choice(words) for _ in range(rng.randint(0, 6))) for _ in range(rng.randint(0, 30)))
    req = Req(title="R", deck_type=rng.choice(list(DT)), content_brief=brief,
              bullets=[rng.choice(words) for _ in range(rng.randint(0, 20))],
              metadata={"target_slides": rng.choice([None, 0, 3, 5, 17, "9"])})
    assert as_maps(DeckPlanner().plan(req)) == o_plan(req)


def test_documented_deck_sizes():
    for t in range(3, 14):
        for dt in (DT.DELIVERY_STATUS, DT.REQUIREMENTS_BRIEFING, DT.EXECUTIVE_SUMMARY):
            assert len(DeckPlanner().plan(Req(title="t", deck_type=dt, metadata={"target_slides": t}))) == t
        arch = DeckPlanner().plan(Req(title="t", deck_type=DT.ARCHITECTURE, metadata={"target_slides": t}))
        assert len(arch) == (t - 1 if t >= 5 else 4)
    small = DeckPlanner().plan(Req(title="t", deck_type=DT.ARCHITECTURE, metadata={"target_slides": 4}))
    assert small[2].bullets == [] and small[2].metadata == {"project_id": None, "repo_id": None}
    eleven = DeckPlanner()._architecture_slides(Req(title="t"), [f"b{i}" for i in range(66)])
    assert [s.title for s in eleven][-2:] == ["Monitoring And Observability", "Details (9)"]
    assert eleven[-1].subtitle is None
    ten = DeckPlanner()._delivery_status_slides(Req(title="t"), [f"b{i}" for i in range(60)])
    assert [(s.title, s.subtitle) for s in ten[-2:]] == [("Status (9)", ""), ("Status (10)", "")]
    other = Req(title="t")
    other.deck_type = "something else"
    assert as_maps(DeckPlanner()._middle_slides(other, ["a"])) == \
        as_maps(DeckPlanner()._executive_summary_slides(other, ["a"]))
    assert DeckPlanner()._default_bullets(other) == DEFAULTS[DT.EXECUTIVE_SUMMARY]


def test_subtitles_and_closing():
    p = DeckPlanner()
    assert p._default_subtitle(Req(title="t", deck_type=DT.DELIVERY_STATUS)) == "Delivery Status"
    assert p._default_subtitle(Req(title="t", project_id="p", repo_id="r", environment="e")) == "Architecture | p | r | e"
    assert p._closing_bullets(Req(title="t")) == o_plan(Req(title="t"))[-1]["bullets"]
    assert len(p._closing_bullets(Req(title="t", source_paths=["a"], source_artifact_ids=["b"]))) == 4


def test_caller_slides_come_back_as_they_are(caplog):
    specs = [SlideSpec(title="a"), SlideSpec(title="b"), SlideSpec(title="c")]
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_planner")
    got = DeckPlanner().plan(Req(title="Mine", slide_specs=specs))
    assert got == specs and got is not specs and all(a is b for a, b in zip(got, specs))
    assert [r.getMessage() for r in caplog.records] == [
        "Planning presentation deck_type=architecture title='Mine' audience=mixed scope="
        "{'project_id': None, 'repo_id': None, 'bounded_context': None, 'environment': None}",
        "Using 3 caller-provided slide specs for title='Mine'"]


def test_log_lines_of_a_planned_deck(caplog):
    caplog.set_level(logging.DEBUG, logger="core.presentation.deck_planner")
    req = Req(title="It's \ud800", deck_type=DT.DELIVERY_STATUS, audience=PresentationAudience.TECHNICAL,
              content_brief=BRIEF)
    slides = DeckPlanner().plan(req)
    msgs = [(r.levelname, r.getMessage()) for r in caplog.records]
    title = repr(req.title)
    assert msgs[1:] == [
        ("DEBUG", f"Normalized 3 bullets for deck_type=delivery_status title={title} target_slides=5"),
        ("INFO", f"Planned 5 slides for title={title} deck_type=delivery_status"),
    ]
    assert msgs[0][1].startswith(f"Planning presentation deck_type=delivery_status title={title} audience=technical")
    assert slides[0].title == req.title and slides[0].notes == ["deck_type=delivery_status", "audience=technical"]


def test_hostile_requests():
    odd = Req(title="t", bullets=["\ud800 bullet"], content_brief="- \udfff line\n4 slides")
    assert DeckPlanner()._normalized_bullets(odd) == ["\ud800 bullet", "\udfff line"]
    assert as_maps(DeckPlanner().plan(odd)) == o_plan(odd)
    with pytest.raises(TypeError):
        DeckPlanner().plan(Req(title="t", bullets=[5]))
    with pytest.raises(ValueError):
        Req(title="t", deck_type="slideshow")


def test_a_large_brief():
    lines = [f"- point {i} about the platform" for i in range(20000)] + ["Generate 12 slides for the deck"]
    req = Req(title="big", deck_type=DT.EXECUTIVE_SUMMARY, content_brief="\n".join(lines))
    assert as_maps(DeckPlanner().plan(req)) == o_plan(req)
