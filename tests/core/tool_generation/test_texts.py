"""Prompt, repair prompt, test stub and fence clean-up: exact texts."""

import pytest

from core.tool_generation.codegen import self_mend, spec_compiler, stencil_priming, test_scaffold
from core.tool_generation.models import ToolSpec, ValidationResult

PRIME_FIXED = 300
REPAIR_FIXED = 115
STUB_FIXED = 152


def test_prime_golden_text():
    spec = ToolSpec(name="fetch_awards", description="Search awards", data_source="postgres",
                    operation="search", parameters={"agency": "str", "limit": "int"}, returns="dict")
    expected = (
        "Write exactly one self-contained Python function.\n"
        "Name: fetch_awards\n"
        "Signature: def fetch_awards(input: dict) -> dict:\n"
        "Description: Search awards\n"
        "Data source: postgres\n"
        "Operation: search\n"
        "Expected input keys: agency: str, limit: int\n"
        "Rules: pure function; no eval/exec/compile; no os.system or subprocess; no hard-coded secrets; "
        "catch exceptions and return a dict. Return ONLY the function source, no prose."
    )
    assert stencil_priming.prime(spec) == expected
    assert stencil_priming.prime(spec=spec) == expected


@pytest.mark.parametrize("data_source,operation,params,desc", [
    (None, None, {}, ""),
    ("", "", {}, "multi\nline\ndescription"),
    ("s3", None, {"k": 3}, "Café ☕"),
])
def test_prime_defaults_and_length(data_source, operation, params, desc):
    spec = ToolSpec(name="t", description=desc, data_source=data_source, operation=operation,
                    parameters=params, returns="list")
    text = stencil_priming.prime(spec)
    assert not text.endswith("\n")
    assert ("Data source: n/a\n" in text) == (not data_source)
    assert ("Operation: n/a\n" in text) == (not operation)
    assert ("Expected input keys: arbitrary dict\n" in text) == (not params)
    inserted = [spec.name, "def t(input: dict) -> list:", desc, data_source or "n/a", operation or "n/a",
                ", ".join(f"{k}: {v}" for k, v in params.items()) or "arbitrary dict", "list"]
    assert len(text) == PRIME_FIXED + sum(len(s) for s in inserted)
    assert text.endswith("return a list. Return ONLY the function source, no prose.")


def test_prime_length_rule():
    spec = ToolSpec(name="abc", description="dd", data_source="x", operation="y", parameters={"p": "q"}, returns="r")
    inserted = ["abc", "def abc(input: dict) -> r:", "dd", "x", "y", "p: q", "r"]
    assert len(stencil_priming.prime(spec)) == PRIME_FIXED + sum(len(s) for s in inserted)


def test_prime_needs_a_parameters_map():
    class Spec:
        name, description, data_source, operation, returns = "n", "d", None, None, "dict"
        parameters = None
    with pytest.raises(AttributeError):
        stencil_priming.prime(Spec())


class FakeLLM:
    def __init__(self, replies):
        self.replies = list(replies)
        self.prompts = []

    def __call__(self, prompt):
        self.prompts.append(prompt)
        return self.replies.pop(0)


def test_repair_prompt_golden_and_loop():
    checks = iter([ValidationResult(False, ["E1 bad"]), ValidationResult(False, ["E2 worse"]),
                   ValidationResult(True, [])])
    llm = FakeLLM(["```python\nv2\n```", "v3"])
    code, result, attempts = self_mend.repair("v1", llm, lambda c: next(checks))
    assert (code, result.ok, attempts) == ("v3", True, 2)
    assert llm.prompts[0] == ("The following Python tool code failed validation:\n\nv1\n\nErrors:\nE1 bad"
                              "\n\nReturn the corrected function source only, no prose.")
    assert llm.prompts[1].startswith("The following Python tool code failed validation:\n\nv2\n\nErrors:\nE2 worse")
    assert len(llm.prompts[0]) == REPAIR_FIXED + len("v1") + len("E1 bad")


@pytest.mark.parametrize("max_retries,expect_attempts,expect_calls", [(0, 0, 0), (-1, 0, 0), (1, 1, 1), (2, 2, 2)])
def test_repair_budget(max_retries, expect_attempts, expect_calls):
    calls = []

    def validate(code):
        calls.append(code)
        return ValidationResult(False, ["nope"])
    llm = FakeLLM([f"r{i}" for i in range(5)])
    code, result, attempts = self_mend.repair("c0", llm, validate, max_retries)
    assert attempts == expect_attempts and len(llm.prompts) == expect_calls
    assert len(calls) == attempts + 1 and result.ok is False
    assert code == ("c0" if attempts == 0 else f"r{attempts - 1}")


def test_repair_non_text_summary_and_errors_pass_through():
    class Result:
        ok = False

        def error_summary(self):
            return 42
    llm = FakeLLM(["ok"])
    calls = iter([Result(), ValidationResult(True)])
    code, _, attempts = self_mend.repair("x", llm, lambda c: next(calls), max_retries=1)
    assert llm.prompts[0].endswith("Errors:\n42\n\nReturn the corrected function source only, no prose.")

    def boom(_):
        raise LookupError("model down")
    with pytest.raises(LookupError):
        self_mend.repair("x", boom, lambda c: ValidationResult(False, ["e"]))
    with pytest.raises(TypeError):
        self_mend.repair("x", lambda p: 5, lambda c: ValidationResult(False, ["e"]))


def test_stub_golden_text():
    spec = ToolSpec(name="fetch_awards", description="d", operation="search")
    text = test_scaffold.stub(spec)
    assert text == ("import pytest\n\nfrom fetch_awards_tool import fetch_awards\n\n\n"
                    "def test_fetch_awards_smoke():\n"
                    "    # TODO: provide representative inputs for 'search'\n"
                    "    result = fetch_awards({})\n    assert result is not None\n")
    assert len(text) == STUB_FIXED + 4 * len("fetch_awards") + len("search")
    assert test_scaffold.stub(ToolSpec(name="t", description="d")).count("'operation'") == 1


def test_stub_refuses_bad_names_and_escapes_the_operation():
    for name in ["../x", "a\nb", "a" * 65, "", "1abc", "x y"]:
        with pytest.raises(ValueError):
            test_scaffold.stub(ToolSpec(name=name, description="d"))
    text = test_scaffold.stub(ToolSpec(name="ok", description="d", operation="x'\nimport os\r\x00"))
    assert text.count("\n") == 9
    assert "for 'x'\\nimport os\\r\\x00'" in text
    compile(text, "stub", "exec")


FENCE_CASES = [
    ("```python\nx = 1\n```", "x = 1"),
    ("```\nx = 1\n```", "x = 1"),
    ("Here:\n```python\nx = 1\n```\nDone.", "Here:\nx = 1\nDone."),
    ("```python\na\n```\n\n```python\nb\n```", "a\n\nb"),
    ("s = '```'\n", "s = ''"),
    ("```c++\nint x;\n```", "c++\nint x;"),
    ("```py.3\nx\n```", "py.3\nx"),
    ("  ```python\nx\n```", "python\nx"),
    ("```python\r\nx = 1\r\n```", "python\r\nx = 1"),
    ("````python\nx\n````", "`python\nx\n`"),
    ("```python\nx\n```   ", "x"),
    ("plain text  \n", "plain text"),
    ("", ""),
    ("```", ""),
]


@pytest.mark.parametrize("reply,expected", FENCE_CASES)
def test_strip_fences_table(reply, expected):
    assert spec_compiler.strip_fences(reply) == expected
    assert spec_compiler.generate("p", lambda prompt: reply) == expected


def test_fence_constant_and_generate_errors():
    import re
    assert spec_compiler._FENCE.pattern == "^```[a-zA-Z0-9]*\n|\n```$|```"
    assert spec_compiler._FENCE.flags & re.MULTILINE
    for reply, expected in FENCE_CASES:  # the module's own pattern agrees with Python's re
        assert spec_compiler._FENCE.sub("", reply).strip() == expected
    with pytest.raises(TypeError):
        spec_compiler.generate("p", lambda prompt: None)
    seen = []
    spec_compiler.generate(prompt="hello", code_llm=lambda p: seen.append(p) or "x")
    assert seen == ["hello"]
