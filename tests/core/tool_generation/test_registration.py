"""Manifests, registration and enlistment into a real registry and file store."""

import hashlib
import json
import logging
import os
import stat

import pytest

from core.tool_generation.codegen.packaging import build_manifest, manifest_digest
from core.tool_generation.models import GeneratedTool, RegistrationEvent, ToolSpec
from core.tool_generation.registration import _SANDBOX_REQUIRED, build_tool, register
from core.tool_generation.tool_enlistment import ToolEnlistment
from taskloom.registry.tool_registry import ToolRegistry

ECHO_CODE = "def echo(input: dict) -> dict:\n    return input\n"
ECHO_SHA = "59c9c3e2194dac842c51cbc9636d7dfa6ee5ba9128999ee856b2e64bd7497a2f"


def test_manifest_and_digest_golden():
    spec = ToolSpec(name="echo", description="Echo", operation="read", parameters={"text": "str"})
    m = build_manifest(spec, ECHO_CODE)
    assert list(m) == ["name", "description", "data_source", "operation", "parameters", "returns", "code_sha256",
                       "schema_version"]
    assert m["code_sha256"] == ECHO_SHA and m["schema_version"] == 1 and m["data_source"] is None
    assert manifest_digest(m) == "fe8cd39fae3defa8f275a3d4b6c5d0be6728d848149f74e659770bf5bd54328b"
    canonical = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    assert manifest_digest(m) == hashlib.sha256(canonical.encode()).hexdigest()
    assert manifest_digest(dict(reversed(list(m.items())))) == manifest_digest(m)


@pytest.mark.parametrize("value", ["Café", "\U0001f600 \x7f \u2028", "a\"b\\c/d\b\f\n\r\t", ""])
def test_digest_matches_canonical_python_json(value):
    m = {"description": value, "nested": {"z": [1, None, True], "a": value}}
    canonical = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=True)
    assert manifest_digest(m) == hashlib.sha256(canonical.encode()).hexdigest()


def test_digest_errors():
    with pytest.raises(TypeError):
        manifest_digest({"x": object()})
    with pytest.raises((TypeError, AttributeError)):
        build_manifest(ToolSpec(name="a", description="b"), 5)


class FakeExecutor:
    def __init__(self, result):
        self.result = result
        self.calls = []

    def execute(self, code, name, tool_input):
        self.calls.append((code, name, tool_input))
        return self.result

    def __bool__(self):
        return False  # still an executor


class R:
    def __init__(self, ok, result=None, mode="sandbox_isolated", error=None):
        self.ok, self.result, self.mode, self.error = ok, result, mode, error


def generated(name="echo", description="Echo", code=ECHO_CODE):
    spec = ToolSpec(name=name, description=description)
    return GeneratedTool(spec=spec, code=code, manifest=build_manifest(spec, code))


def test_build_tool_without_executor_never_runs_code():
    tool = build_tool(generated())
    assert tool.name == "echo" and tool.description == "Echo"
    for arg in [None, {"a": 1}, "x"]:
        with pytest.raises(RuntimeError) as e:
            tool.func(arg)
        assert str(e.value) == _SANDBOX_REQUIRED


def test_build_tool_with_executor():
    ex = FakeExecutor(R(True, None))
    tool = build_tool(generated(description=""), executor=ex)
    assert tool.description == "Generated tool echo"
    assert tool.func({"q": 1}) is None
    assert ex.calls == [(ECHO_CODE, "echo", {"q": 1})]
    for ok in [False, 0, "", None]:
        ex.result = R(ok, "ignored", mode="sandbox_net", error=None)
        with pytest.raises(RuntimeError) as e:
            tool.func(tool_input={})
        assert str(e.value) == "tool 'echo' failed [sandbox_net]: None"


def test_register_adds_to_the_registry_and_announces():
    reg = ToolRegistry()
    seen = []
    g = generated()
    event = register(g, reg, executor=FakeExecutor(R(True, {"x": 1})), on_event=seen.append)
    assert isinstance(event, RegistrationEvent) and seen == [event] and seen[0] is event
    assert event.tool_name == "echo" and event.manifest_digest == manifest_digest(g.manifest)
    assert reg.list_tools() == ["echo"]
    assert reg.get_tool("echo").func({"a": 1}) == {"x": 1}
    assert reg.get_tool("echo").invoke({"tool_input": {"a": 1}}) == {"x": 1}
    assert dict(reg._tools)["echo"] is reg.get_tool("echo")
    with pytest.raises(TypeError):
        reg._tools["x"] = 1
    assert register(generated("other"), reg).tool_name == "other"


def write_record(folder, file, record):
    (folder / file).write_text(json.dumps(record) if not isinstance(record, str) else record)


def test_enlistment_names_descriptions_and_store(tmp_path, caplog):
    reg = ToolRegistry()
    src = tmp_path / "in"
    src.mkdir()
    for i in range(3):
        write_record(src, f"a{i}.json", {"name": "report", "code": "def report(input):\n    return {'n': 1}\n"})
    write_record(src, "b.json", "{not json")
    write_record(src, "c.json", {"spec": {"name": "nested", "description": "From spec"}})
    write_record(src, "d.json", {"description": "no name"})
    write_record(src, "e.txt", {"name": "ignored"})
    events = []
    store = tmp_path / "deep" / "store"
    enl = ToolEnlistment(reg, str(store), on_event=events.append)
    with caplog.at_level(logging.WARNING, logger="core.tool_generation.tool_enlistment"):
        out = enl.register_all(str(src))
    assert [e.tool_name for e in out] == ["report", "report_2", "report_3", "nested"]
    assert events == out
    assert reg.list_tools() == ["report", "report_2", "report_3", "nested"]
    assert reg.get_tool("report_2").description == "Auto-registered tool report_2"
    assert reg.get_tool("nested").description == "From spec"
    assert caplog.messages == [f"skipping unreadable tool record {src / 'b.json'}",
                               "skipping tool record with unsafe/invalid name None"]
    assert stat.S_IMODE(os.stat(store).st_mode) == 0o700
    saved = store / "nested.json"
    assert stat.S_IMODE(os.stat(saved).st_mode) == 0o600
    doc = json.loads(saved.read_text())
    assert list(doc) == ["name", "description", "code", "manifest"]
    assert doc["code"] == "def nested(input: dict) -> dict:\n    return {}\n"
    assert enl._seen == {"report", "report_2", "report_3", "nested"}


def test_store_file_golden(tmp_path):
    store = tmp_path / "s"
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "echo.json", {"name": "echo", "description": "Echo", "code": ECHO_CODE})
    ToolEnlistment(ToolRegistry(), store).register_all(src)
    assert (store / "echo.json").read_text() == """{
  "name": "echo",
  "description": "Echo",
  "code": "def echo(input: dict) -> dict:\\n    return input\\n",
  "manifest": {
    "name": "echo",
    "description": "Echo",
    "data_source": null,
    "operation": null,
    "parameters": {},
    "returns": "dict",
    "code_sha256": "59c9c3e2194dac842c51cbc9636d7dfa6ee5ba9128999ee856b2e64bd7497a2f",
    "schema_version": 1
  }
}"""


def test_rehydrate_registers_the_store_again_and_refuses_tampering(tmp_path, caplog):
    store = tmp_path / "store"
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "a.json", {"name": "alpha", "description": "A", "code": "def alpha(input):\n    return 1\n"})
    write_record(src, "b.json", {"name": "beta", "description": "B", "code": "def beta(input):\n    return 2\n"})
    ToolEnlistment(ToolRegistry(), store).register_all(src)
    assert ToolEnlistment(ToolRegistry(), tmp_path / "empty").rehydrate() == []

    # Tampered: the code changed, the stored digest not; and code the scan refuses.
    doc = json.loads((store / "beta.json").read_text())
    doc["code"] = "def beta(input):\n    return 3\n"
    (store / "beta.json").write_text(json.dumps(doc))
    doc = json.loads((store / "alpha.json").read_text())
    doc["code"] = "import os\ndef alpha(input):\n    return os.system('id')\n"
    doc["manifest"]["code_sha256"] = hashlib.sha256(doc["code"].encode()).hexdigest()
    (store / "alpha.json").write_text(json.dumps(doc))
    write_record(store, "gamma.json", {"name": "gamma", "description": "G", "code": "def gamma(i):\n    return 0\n"})

    reg = ToolRegistry()
    with caplog.at_level(logging.WARNING, logger="core.tool_generation.tool_enlistment"):
        assert ToolEnlistment(reg, store).rehydrate() == []
    assert reg.list_tools() == []
    text = "\n".join(caplog.messages)
    assert "alpha.json: code fails the hardening scan (banned_import.os, banned_call.os.system)" in text
    assert "beta.json: code does not match its code_sha256" in text
    assert "gamma.json: no code_sha256 to check the code against" in text
    assert "return 3" not in text and "system('id')" not in text


def test_rehydrate_skips_records_of_the_wrong_shape_and_restores_the_rest(tmp_path, caplog):
    store = tmp_path / "store"
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "z.json", {"name": "zeta", "description": "Z", "code": "def zeta(input):\n    return 26\n"})
    ToolEnlistment(ToolRegistry(), store).register_all(src)
    good = json.loads((store / "zeta.json").read_text())

    def stored(name, **changes):
        doc = dict(good, name=name, manifest=dict(good["manifest"], name=name))
        doc.update(changes)
        return doc

    secret = "def alpha(input):\n    return 'SECRET-CODE'\n"
    write_record(store, "a.json", stored("alpha", code=5))
    # A lone surrogate: valid JSON, but no UTF-8 text to hash or run.
    write_record(store, "b.json", json.dumps(stored("beta", code="PLACEHOLDER")).replace(
        "PLACEHOLDER", secret.replace("alpha", "beta").replace("\n", "\\n") + "\\ud800"))
    write_record(store, "c.json", [stored("gamma")])
    write_record(store, "d.json", dict(stored("delta"), description=7))
    write_record(store, "e.json", dict(stored("epsilon"), manifest=["code_sha256"]))
    write_record(store, "f.json", {"spec": 5, "code": secret})
    write_record(store, "g.json", dict(stored("eta"), code=["def eta(input): pass"]))
    reg = ToolRegistry()
    with caplog.at_level(logging.WARNING, logger="core.tool_generation.tool_enlistment"):
        events = ToolEnlistment(reg, store).rehydrate()
    assert [e.tool_name for e in events] == ["zeta"]
    assert reg.list_tools() == ["zeta"] and reg.get_tool("zeta").description == "Z"
    text = "\n".join(caplog.messages)
    for file in ["a.json", "b.json", "c.json", "d.json", "e.json", "f.json", "g.json"]:
        assert sum(f"skipping tool record {store / file}: " in m for m in caplog.messages) == 1, (file, text)
    assert "SECRET-CODE" not in text and "def eta" not in text
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_second_rehydrate_suffixes(tmp_path):
    store = tmp_path / "store"
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "a.json", {"name": "alpha", "description": "A"})
    reg = ToolRegistry()
    enl = ToolEnlistment(reg, store)
    enl.register_all(src)
    assert [e.tool_name for e in enl.rehydrate()] == ["alpha_2"]
    assert sorted(p.name for p in store.iterdir()) == ["alpha.json", "alpha_2.json"]


@pytest.mark.parametrize("name", ["../x", "a\nb", "a" * 65, "", "x/y", "a.b", 5, ["n"]])
def test_unsafe_names_are_skipped(tmp_path, caplog, name):
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "r.json", {"name": name, "description": "d"})
    reg = ToolRegistry()
    with caplog.at_level(logging.WARNING, logger="core.tool_generation.tool_enlistment"):
        assert ToolEnlistment(reg, tmp_path / "store").register_all(src) == []
    shown = repr(name) if name else "None"  # a blank name falls back to the (absent) spec name
    assert caplog.messages == [f"skipping tool record with unsafe/invalid name {shown}"]
    assert reg.list_tools() == [] and list((tmp_path / "store").iterdir()) == []


def test_unique_name_sees_registered_tools(tmp_path):
    reg = ToolRegistry()
    register(generated("report"), reg)
    register(generated("report_2"), reg)
    enl = ToolEnlistment(reg, tmp_path / "s")
    assert enl._unique_name("report") == "report_3"
    assert enl._unique_name("fresh") == "fresh"
    assert ToolEnlistment.introspect({"name": "", "spec": {"name": "n"}, "code": None}) == \
        {"name": "n", "description": None, "code": None}


def test_persist_refuses_paths_outside_the_store(tmp_path):
    enl = ToolEnlistment(ToolRegistry(), tmp_path / "s")
    with pytest.raises(ValueError, match="illegal store path for tool '../evil'"):
        enl._persist(generated("../evil"))
    assert not (tmp_path / "evil.json").exists()


def test_suffixed_long_names_stay_valid_and_come_back(tmp_path):
    # A second tool of a 64-character name gets a suffix; the name must still
    # be one the store accepts, or the tool is lost at the next start.
    src = tmp_path / "in"
    src.mkdir()
    long_name = "t" * 64
    for i in range(3):
        write_record(src, f"r{i}.json", {"name": long_name, "description": "d",
                                         "code": f"def {long_name}(input):\n    return {i}\n"})
    store = tmp_path / "store"
    names = [e.tool_name for e in ToolEnlistment(ToolRegistry(), store).register_all(src)]
    assert names == [long_name, "t" * 62 + "_2", "t" * 62 + "_3"]
    reg = ToolRegistry()
    assert sorted(e.tool_name for e in ToolEnlistment(reg, store).rehydrate()) == sorted(names)
    assert sorted(reg.list_tools()) == sorted(names)


def hostile_entries(folder, stored):
    """Record files that must each be skipped with a warning: their file names."""
    # A lone surrogate where only the registration itself reads it.
    write_record(folder, "a.json", json.dumps(stored("alpha", spec={"description": "PLACE"})).replace(
        "PLACE", "\\ud800"))
    os.mkfifo(folder / "b.json")  # would block a plain read forever
    os.symlink("/dev/zero", folder / "c.json")  # would read without end
    with open(folder / "d.json", "wb") as f:  # far past any record
        f.truncate(64 << 20)
    return ["a.json", "b.json", "c.json", "d.json"]


@pytest.mark.parametrize("where", ["store", "incoming"])
def test_hostile_record_files_are_skipped_and_the_rest_restored(tmp_path, caplog, where):
    store = tmp_path / "store"
    src = tmp_path / "in"
    src.mkdir()
    write_record(src, "z.json", {"name": "zeta", "description": "Z", "code": "def zeta(input):\n    return 26\n"})
    ToolEnlistment(ToolRegistry(), store).register_all(src)
    good = json.loads((store / "zeta.json").read_text())

    def stored(name, **changes):
        code = f"def {name}(input):\n    return 1\n"
        doc = dict(good, name=name, code=code, description="",
                   manifest=dict(good["manifest"], name=name, code_sha256=hashlib.sha256(code.encode()).hexdigest()))
        doc.update(changes)
        return doc

    folder = store if where == "store" else tmp_path / "in2"
    folder.mkdir(exist_ok=True)
    files = hostile_entries(folder, stored)
    write_record(folder, "e.json", stored("omega"))
    reg = ToolRegistry()
    enl = ToolEnlistment(reg, store if where == "store" else tmp_path / "store2")
    with caplog.at_level(logging.WARNING, logger="core.tool_generation.tool_enlistment"):
        events = enl.rehydrate() if where == "store" else enl.register_all(folder)
    names = [e.tool_name for e in events]
    assert names == (["omega", "zeta"] if where == "store" else ["omega"])
    assert sorted(reg.list_tools()) == names
    for file in files:
        assert sum(str(folder / file) in m and "skipping" in m for m in caplog.messages) == 1, (file, caplog.messages)
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_a_daemon_sweep_reading_record_files_when_the_interpreter_exits(tmp_path, exiting_child):
    # The first entry is skipped with a warning; the main thread leaves once
    # the worker, past that, has let the GIL go to read the next file, and
    # exits while the worker still reads files. Coming back from a read while
    # the interpreter exits, the worker must be parked, not ended inside C++
    # (an abort).
    incoming = tmp_path / "in"
    (incoming / "a.json").mkdir(parents=True)
    for i in range(5000):  # the sweep goes on while the interpreter exits
        (incoming / f"b{i:04}.json").write_text("{}")
    exiting_child(f"""
import json  # loaded, as in a host: a sweep's first record would import it, and an import lets the GIL go
import logging
from types import SimpleNamespace
from core.tool_generation.tool_enlistment import ToolEnlistment
skipped = threading.Event()

class OnSkip(logging.Handler):
    def emit(self, record):
        skipped.set()

logging.getLogger("core.tool_generation.tool_enlistment").addHandler(OnSkip())
enlistment = ToolEnlistment(SimpleNamespace(tools={{}}), {str(tmp_path / "store")!r})
worker = threading.Thread(target=enlistment.sweep, args=({str(incoming)!r},), daemon=True)
worker.start()
assert skipped.wait(60)  # back once the worker has let the GIL go for the next file
hold_finalisation(worker.native_id)
""")
