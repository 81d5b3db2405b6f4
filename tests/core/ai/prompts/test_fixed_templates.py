import importlib
import re
import subprocess
import sys

import pytest

# (module, constant, heading, kind)
MEMBERS = [
    ("plain_style", "PLAIN_STYLE", "### PLAIN STYLE", "static"),
    ("reply_limits", "REPLY_LIMITS", "### REPLY LIMITS", "jinja"),
    ("tool_usage", "TOOL_USAGE_PREAMBLE", "### TOOL USAGE GUIDELINES", "static"),
    ("prior_work", "PRIOR_WORK", "### PRIOR WORK RELEVANCY ANALYSIS", "static"),
    ("threat_review", "THREAT_REVIEW", "### THREAT REVIEW & RED TEAMING", "static"),
    ("stepwise_reasoning", "STEPWISE_REASONING", "### STEPWISE REASONING REASONING", "static"),
    ("base_persona", "BASE_PERSONA", None, "static"),
    ("reflection", "REFLECTION_CORRECTION", "### REFLECTION & SELF-CORRECTION", "static"),
    ("persona_play", "ROLE_DEFINITION", "### ROLE DEFINITION", "jinja"),
    ("worked_examples", "WORKED_EXAMPLES_EXAMPLES", "### EXAMPLES (WORKED-EXAMPLES LEARNING)", "jinja"),
    ("reasoning_trace", "REASONING_TRACE", "### REASONING TRACE", "static"),
    ("abstraction_first", "ABSTRACTION_FIRST", "### ABSTRACTION-FIRST REASONING", "static"),
    ("line_item_layout", "LINE_ITEM_LAYOUT", "### CLIN PARSING & PRICING STRUCTURE", "static"),
    ("rubric_scoring", "RUBRIC_SCORING", "### SOURCE SELECTION EVALUATION", "static"),
    ("rfp_sections", "RFP_SECTIONS", "### SOLICITATION SECTION EXTRACTION", "static"),
    ("public_sector_compliance", "PUBLIC_SECTOR_COMPLIANCE_CITATION", "### REGULATORY & COMPLIANCE CITATION", "static"),
    ("adversarial_review", "ADVERSARIAL_REVIEW", "### COMPLIANCE RED TEAM (PROTEST RISK)", "static"),
]


def text_of(module, constant):
    return getattr(importlib.import_module("core.ai.prompts." + module), constant)


@pytest.mark.parametrize("module, constant, heading, kind", MEMBERS)
def test_member_form(module, constant, heading, kind):
    mod = importlib.import_module("core.ai.prompts." + module)
    assert [n for n in vars(mod) if not n.startswith("__")] == [constant]
    text = getattr(mod, constant)
    assert text.startswith("\n") and text.endswith("\n")
    assert text.endswith("\n\n") == (constant in ("STEPWISE_REASONING", "RFP_SECTIONS"))
    first = text.split("\n")[1]
    if heading:
        assert first == heading
    else:
        assert not first.startswith("#")
    if kind == "static":
        assert "{" not in text and "}" not in text
    non_ascii = [c for c in text if ord(c) > 127]
    assert non_ascii == (["\u2014"] if constant == "ADVERSARIAL_REVIEW" else [])


QUOTED = {
    "BASE_PERSONA": ["\nYou are Zell, the intelligent AI companion for the Tallix application.\n"
                     "Your goal is to assist users with understanding and navigating the Tallix platform.\n"],
    "PLAIN_STYLE": ["PRINCIPLES TO ENFORCE:", "CONSTRAINTS:",
                    "- Output ONLY the revised text with no preamble or explanation.\n"],
    "REFLECTION_CORRECTION": ["1.  **Draft:**", "2.  **Critique:**", "3.  **Refine:**",
                              "**Final Output:** Provide ONLY the refined response."],
    "ROLE_DEFINITION": ["### ROLE DEFINITION\nYou are acting as: {{ role }}\n\n**Context & Expertise:**\n{{ context }}\n\n"],
    "WORKED_EXAMPLES_EXAMPLES": ["\n\n{{ examples }}\n\n"],
    "REASONING_TRACE": ["Before generating the final answer, please think step-by-step:\n1. "],
    "PRIOR_WORK": ['"Relevance"', "**Analysis Dimensions:**", "1.  **Scope:**", "2.  **Magnitude:**",
                   "3.  **Complexity:**", "**Determination:**"],
    "THREAT_REVIEW": ["at least 3", "1.  **Identify Threats:**", "2.  **Impact Assessment:**",
                      "3.  **Mitigation:**", "**Final Output:**"],
    "STEPWISE_REASONING": ["1.  **Deconstruct:**", "2.  **Plan:**", "3.  **Execute:**", "4.  **Verify:**"],
    "TOOL_USAGE_PREAMBLE": ["1.  **Selection:**", "2.  **Chaining:**", "3.  **User Tools:**"],
    "ABSTRACTION_FIRST": ["1.  **Abstraction:**", "2.  **Principle Definition:**", "3.  **Application:**"],
    "LINE_ITEM_LAYOUT": ["**Extraction Rules:**", "1.  **Hierarchy:**", '"0001"', '"0001AA"', "2.  **Periodicity:**",
                         '"Base Period"', '"Option Year X"', '"Transition"', "3.  **Attributes:**",
                         "4.  **Not Separately Priced (NSP):**"],
    "RUBRIC_SCORING": ["(SSEB)", "1.  **Strengths:**", "2.  **Weaknesses:**", "3.  **Deficiencies:**",
                       "4.  **Risks:**", "**Predicted Rating:**"],
    "RFP_SECTIONS": ["**Standard UCF Sections:**", "*   **Section C:**", "*   **Section L:**", "*   **Section M:**",
                     "For each detected response section/volume, return:\n", "* `name`:", "* `title`:",
                     "* `page_number`:", "* `metadata.page_number`:"],
    "PUBLIC_SECTOR_COMPLIANCE_CITATION": ["1.  **Citation Requirement:**", "    *   **Solicitation:**",
                                          '"Section L.3.2.1, Pg 45"', "    *   **Regulation:**", '"FAR 52.219-14"',
                                          "2.  **Traceability:**", '"[DERIVED]"', "3.  **Ambiguity:**",
                                          '"Question to the Government"'],
    "ADVERSARIAL_REVIEW": ['"Proposal Killers" \u2014 ', "**Checklist:**", "1.  **Shall/Must Compliance:**",
                           "2.  **Formatting:**", "3.  **Cross-Referencing:**", "4.  **Assumptions:**", "**Output:**"],
}


@pytest.mark.parametrize("module, constant, heading, kind", MEMBERS)
def test_quoted_lines_and_counts(module, constant, heading, kind):
    text = text_of(module, constant)
    for quoted in QUOTED.get(constant, []):
        assert quoted in text, quoted
    if constant == "PLAIN_STYLE":
        assert re.findall(r"^(\d+)\. \*\*", text, re.M) == [str(i) for i in range(1, 11)]
        assert len(re.findall(r"^- ", text, re.M)) == 5
    if constant == "PRIOR_WORK":
        assert re.findall(r'"((?:Very |Somewhat |Not )?Relevant)"', text.split("**Determination:**")[1]) == [
            "Very Relevant", "Relevant", "Somewhat Relevant", "Not Relevant"]
    if constant == "RUBRIC_SCORING":
        rating = text.split("**Predicted Rating:**")[1]
        assert re.findall(r'"(\w+)"', rating) == ["Outstanding", "Good", "Acceptable", "Marginal", "Unacceptable"]
    if constant == "RFP_SECTIONS":
        assert len(re.findall(r"^\* `", text, re.M)) == 4
    if constant == "REFLECTION_CORRECTION":
        assert len(re.findall(r"^    \*   ", text, re.M)) == 4
    if constant == "LINE_ITEM_LAYOUT":
        assert len(re.findall(r"^    \*   ", text, re.M)) == 5


def render_reply_limits(template, **values):
    """Just enough of the template language for REPLY_LIMITS: the if/elif chain on format_type."""
    out, emitting, taken = [], True, False
    for line in template.split("\n"):
        m = re.fullmatch(r"\{% (if|elif) format_type == '(\w+)' %\}", line)
        if m:
            emitting = not taken and values.get("format_type") == m.group(2)
            taken = taken or emitting
            continue
        if line == "{% endif %}":
            emitting = True
            continue
        if emitting:
            out.append(re.sub(r"\{\{ (\w+) \}\}", lambda v: str(values.get(v.group(1), "")), line))
    return "\n".join(out)


def test_reply_limits_branches():
    template = text_of("reply_limits", "REPLY_LIMITS")
    assert template.count("{% if format_type == 'JSON' %}") == 1
    assert "{% elif format_type == 'MARKDOWN' %}" in template and "{% elif format_type == 'SQL' %}" in template
    assert template.rstrip("\n").endswith("{{ additional_constraints }}")
    json_text = render_reply_limits(template, format_type="JSON", schema="SCHEMA!", additional_constraints="EXTRA")
    assert "**Specific JSON Schema:**\nSCHEMA!" in json_text and "Markdown code fences" in json_text
    assert "Return ONLY valid SQL code." not in json_text and "well-structured Markdown" not in json_text
    for fmt in ["json", "TEXT", ""]:
        t = render_reply_limits(template, format_type=fmt, schema="SCHEMA!", additional_constraints="EXTRA")
        assert f"**Format:** {fmt}" in t and "You must strictly adhere to the following output format:" in t
        assert "SCHEMA!" not in t and "SQL" not in t and "well-structured" not in t and t.endswith("EXTRA\n")
    for fmt, line in [("MARKDOWN", "well-structured Markdown"), ("SQL", "Return ONLY valid SQL code.")]:
        t = render_reply_limits(template, format_type=fmt, schema="SCHEMA!")
        assert line in t and "SCHEMA!" not in t


# ---- partials ----

PARTIALS = [
    ("BASE_PERSONA", "base_persona", "BASE_PERSONA"),
    ("REASONING_TRACE", "reasoning_trace", "REASONING_TRACE"),
    ("STEPWISE_REASONING", "stepwise_reasoning", "STEPWISE_REASONING"),
    ("REFLECTION", "reflection", "REFLECTION_CORRECTION"),
    ("ABSTRACTION_FIRST", "abstraction_first", "ABSTRACTION_FIRST"),
    ("THREAT_REVIEW", "threat_review", "THREAT_REVIEW"),
    ("PUBLIC_SECTOR_COMPLIANCE", "public_sector_compliance", "PUBLIC_SECTOR_COMPLIANCE_CITATION"),
    ("RUBRIC_SCORING", "rubric_scoring", "RUBRIC_SCORING"),
    ("LINE_ITEM_LAYOUT", "line_item_layout", "LINE_ITEM_LAYOUT"),
    ("PRIOR_WORK", "prior_work", "PRIOR_WORK"),
    ("ADVERSARIAL_REVIEW", "adversarial_review", "ADVERSARIAL_REVIEW"),
    ("RFP_SECTIONS", "rfp_sections", "RFP_SECTIONS"),
    ("WORKED_EXAMPLES", "worked_examples", "WORKED_EXAMPLES_EXAMPLES"),
    ("PERSONA_PLAY", "persona_play", "ROLE_DEFINITION"),
    ("CONTEXT_FIDELITY", "context_fidelity", "CONTEXT_FIDELITY"),
    ("REPLY_LIMITS", "reply_limits", "REPLY_LIMITS"),
    ("HUMANIZE", "humanize", "HUMANIZE"),
    ("PLAIN_STYLE", "plain_style", "PLAIN_STYLE"),
]


def test_partials_bind_the_very_objects_in_order():
    from core.ai.prompts.partials import PromptPartials
    for attribute, module, constant in PARTIALS:
        assert getattr(PromptPartials, attribute) is text_of(module, constant), attribute
    names = [n for n in vars(PromptPartials) if not n.startswith("__")]
    assert names == [a for a, _, _ in PARTIALS]
    assert PromptPartials.__doc__ == "Reusable static prompt components."
    assert PromptPartials.__bases__ == (object,)
    assert "{{ role }}" in PromptPartials.PERSONA_PLAY and "{{ examples }}" in PromptPartials.WORKED_EXAMPLES
    assert "{{ format_type }}" in PromptPartials.REPLY_LIMITS
    with pytest.raises(AttributeError):
        PromptPartials.TOOL_USAGE_PREAMBLE
    assert PromptPartials().REFLECTION is PromptPartials.REFLECTION


@pytest.mark.parametrize("missing", ["core.ai.prompts.humanize", "core.ai.prompts.context_fidelity"])
def test_partials_need_both_outside_blocks(missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n    import core.ai.prompts.partials\nexcept ImportError:\n    print('refused')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "refused", out.stderr
