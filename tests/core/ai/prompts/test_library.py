import logging
import subprocess
import sys
import textwrap

import pytest

from core.ai.prompts.library import PromptLibrary, prompt_template
from core.ai.prompts.spec import OutputContract, PromptInput, PromptSpec

LOGGER = "core.ai.prompts.library"
JSON_CONTRACT = "Return valid JSON only. Do not include Markdown fences or explanatory prose."


# ---- records ----

def test_records_defaults_fresh_maps_and_fixed_fields():
    spec = PromptSpec("r", "i", "d")
    assert (spec.formatting_instruction, spec.final_instruction) == ("", "")
    assert spec.context is spec.examples is spec.output_contract is spec.variant is None
    other = PromptSpec(role="r", instruction="i", data="d")
    spec.metadata["x"] = 1
    assert other.metadata == {} and spec != other
    contract = OutputContract()
    assert (contract.kind, contract.strict, contract.schema, contract.description, contract.name) == (
        "text", False, None, None, None)
    assert contract.metadata == {} and contract.metadata is not OutputContract().metadata
    with pytest.raises(AttributeError):
        spec.colour = "red"
    with pytest.raises(AttributeError):
        contract.colour = "red"
    assert PromptSpec.__slots__[0] == "role" and len(PromptSpec.__slots__) == 10
    assert PromptInput.__args__ == (str, PromptSpec)


def test_records_store_values_unchanged_and_compare_by_fields():
    c = OutputContract(" JSON ", None, 1)
    assert c.kind == " JSON " and c.strict == 1
    spec = PromptSpec(None, "i", None)  # accepted here; rendering refuses it
    assert spec.role is None
    spec.role = "now set"
    assert spec == PromptSpec("now set", "i", None)
    assert spec.__hash__ is None
    assert "role='now set'" in repr(spec)


# ---- rendering ----

def render(**fields):
    return PromptLibrary.render(PromptSpec(**fields))


def test_template_constant_is_the_thirty_line_source():
    assert prompt_template.startswith("\n") and prompt_template.endswith("\n")
    lines = textwrap.dedent(prompt_template).strip().split("\n")
    assert len(lines) == 30
    assert lines[3] == "{% if context %}" and lines[19] == "{% endif -%}" and lines[29] == "{% endif -%}"


def test_full_layout_golden():
    text = render(role="ROLE", instruction="INST", data="DATA", formatting_instruction="FMT",
                  final_instruction="FINAL", context="CTX", examples="EX")
    assert text == (
        "<system_role>\nROLE\n</system_role>\n\n"
        "<context>\nCTX\n</context>\n\n"
        "<instructions>\nINST\n</instructions>\n\n"
        "<formatting_requirements>\nFMT\n\n"
        "Refer to the following examples for schema structure:\n<examples>\nEX\n</examples>\n"
        "</formatting_requirements>\n\n"
        "<solicitation_document>\nDATA\n</solicitation_document>\n\n"
        "<final_instruction>\nFINAL\n</final_instruction>\n")


def test_minimal_layout_golden():
    text = render(role="R", instruction="I", data="")
    assert text == (
        "<system_role>\nR\n</system_role>\n\n"
        "<instructions>\nI\n</instructions>\n\n"
        "<formatting_requirements>\n\n</formatting_requirements>\n\n"
        "<solicitation_document>\n\n</solicitation_document>\n")


def test_whitespace_values_count_as_present_and_contract_and_variant_never_render():
    text = render(role="R", instruction="I", data="D", context=" ", output_contract=OutputContract(kind="json"),
                  variant="v-secret", metadata={"m": "meta-secret"})
    assert "<context>\n \n</context>" in text
    assert "JSON" not in text and "v-secret" not in text and "meta-secret" not in text


@pytest.mark.parametrize("value", ["{{ role }}", "{% if data %}X{% endif %}", "<b>&amp;</b>", "{#", "}} {{"])
def test_values_are_inserted_once_and_never_parsed(value):
    text = render(role=value, instruction=value, data=value, context=value, examples=value, final_instruction=value)
    assert text.count(value) == 6


def test_render_refuses_non_text_fields():
    with pytest.raises(TypeError):
        render(role=None, instruction="i", data="d")
    with pytest.raises(TypeError):
        render(role="r", instruction="i", data=3)


def test_render_logs_lengths_only(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    text = render(role="secret role", instruction="é" * 3, data="payload")
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == (f"Prompt built: total={len(text)} role=11 inst=3 fmt=0 final=0 data=7 ctx=0 ex=0")
    assert "secret" not in record.getMessage()


# ---- sections and contracts ----

def test_join_sections():
    assert PromptLibrary._join_sections(None, "", "   ", " a ", "b\n") == "a\n\nb"
    assert PromptLibrary._join_sections(0, False, []) == ""
    assert PromptLibrary._join_sections(7) == "7"


@pytest.mark.parametrize("contract, expected", [
    (OutputContract(kind=" MarkDown "), "Return Markdown formatted output."),
    (OutputContract(kind="YAML"), "Return output in the requested format: YAML."),
    (OutputContract(kind=""), ""),
    (OutputContract(kind="json_object"), JSON_CONTRACT),
    (OutputContract(kind="json_schema", strict=False), JSON_CONTRACT),
    (OutputContract(kind="json", name="c1", description="  why  "), "Contract: c1\n\nwhy\n\n" + JSON_CONTRACT),
    (OutputContract(kind="json_schema", strict=True, schema="\n    {\n      \"a\": 1\n    }\n"),
     JSON_CONTRACT + "\n\nStrictly conform to the provided schema.\n\nJSON schema:\n<output_schema>\n{\n  \"a\": 1\n}\n"
                     "</output_schema>"),
    (None, ""),
])
def test_render_output_contract(contract, expected):
    assert PromptLibrary._render_output_contract(contract) == expected


def test_contract_description_must_be_text():
    with pytest.raises(AttributeError):
        PromptLibrary._render_output_contract(OutputContract(description=5))


def test_build_spec_defaults_and_log(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    spec = PromptLibrary.build_spec("R", "  do it  ")
    assert spec.instruction == "do it" and spec.formatting_instruction == "" and spec.data == ""
    assert spec.output_contract is None and spec.metadata == {}
    assert caplog.records[-1].getMessage() == (
        "PromptSpec built: role=1 inst=5 fmt=0 final=0 data=0 ctx=0 ex=0 contract=False variant=None")


def test_build_spec_output_formats():
    spec = PromptLibrary.build_spec("R", "I", reasoning_pattern=" think ", output_format=" json ")
    assert spec.instruction == "I\n\nthink"
    assert spec.formatting_instruction == "Return valid JSON only.\n\n" + JSON_CONTRACT
    assert spec.output_contract.kind == "json"
    spec = PromptLibrary.build_spec("R", "I", output_format="markdown ", additional_constraints="Be brief.")
    assert spec.formatting_instruction == "Output format: markdown .\n\nBe brief."
    assert spec.output_contract is None
    assert PromptLibrary.build_spec("R", "I", output_format="   ").formatting_instruction == ""
    assert PromptLibrary.build_spec("R", "I", output_contract="json").output_contract is None


def test_build_spec_schema_wins_and_is_sorted_indented_ascii():
    spec = PromptLibrary.build_spec("R", "I", formatting_instruction="Fmt", output_format="JSON",
                                    schema={"b": [1, 2], "a": "é"})
    assert spec.output_contract.kind == "json_schema" and spec.output_contract.strict is True
    assert spec.formatting_instruction == (
        "Fmt\n\nReturn valid JSON only.\n\n" + JSON_CONTRACT + "\n\nStrictly conform to the provided schema.\n\n"
        'JSON schema:\n<output_schema>\n{\n  "a": "\\u00e9",\n  "b": [\n    1,\n    2\n  ]\n}\n</output_schema>')


def test_caller_contract_gets_the_schema_and_maps_become_contracts():
    mine = OutputContract(kind="json_schema")
    spec = PromptLibrary.build_spec("R", "I", output_contract=mine, schema={"x": 1})
    assert spec.output_contract is mine and mine.schema == {"x": 1}
    kept = OutputContract(kind="json_schema", schema={"keep": 1})
    PromptLibrary.build_spec("R", "I", output_contract=kept, schema={"x": 1})
    assert kept.schema == {"keep": 1}
    spec = PromptLibrary.build_spec("R", "I", output_contract={"kind": "markdown"})
    assert spec.formatting_instruction == "Return Markdown formatted output."
    with pytest.raises(TypeError):
        PromptLibrary.build_spec("R", "I", output_contract={"colour": "red"})


def test_build_copies_metadata_and_refuses_non_text_role():
    meta = {"a": 1}
    spec = PromptLibrary.build_spec("R", "I", metadata=meta, variant="v2", final_instruction=None)
    meta["b"] = 2
    assert spec.metadata == {"a": 1} and spec.variant == "v2" and spec.final_instruction == ""
    with pytest.raises(TypeError):
        PromptLibrary.build_spec(5, "I")
    text = PromptLibrary.build("R", "I", data="D", output_format="json")
    assert text.endswith("<solicitation_document>\nD\n</solicitation_document>\n")
    assert "Return valid JSON only.\n\n" + JSON_CONTRACT + "\n</formatting_requirements>" in text


def test_compile_template_trims_and_refuses_other_syntax():
    assert PromptLibrary._compile_template("a\n{% if x %}\nX\n{% endif -%}\n  b {{ y }}", x=1, y="{{ x }}") == \
        "a\n\nX\nb {{ x }}"
    assert PromptLibrary._compile_template("{{ missing }}|{% if missing %}no{% endif %}") == "|"
    assert PromptLibrary._compile_template("{{ n }} {{ z }}", n=None, z=0) == "None 0"
    for bad in ["{% for x in y %}{% endfor %}", "{% if a %}", "{{ a.b }}", "{% endif %}", "{{ a"]:
        with pytest.raises(ValueError):
            PromptLibrary._compile_template(bad)


def test_library_cannot_be_instantiated():
    with pytest.raises(TypeError):
        PromptLibrary()


def test_renders_from_many_threads_with_a_lone_surrogate():
    import concurrent.futures
    odd = "x\ud800y"
    expected = render(role=odd, instruction="i", data="d")
    assert odd in expected
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: render(role=odd, instruction="i", data="d"), range(200)))
    assert set(results) == {expected}
