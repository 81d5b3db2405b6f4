"""Every module as a type checker and inspect.signature see it: a stub entry
for every public name whose parameters match the runtime signature, real
signatures on a table of functions from each subsystem, Python type names in
the docstrings."""

import ast
import builtins
import importlib
import inspect
import re
import sys
from pathlib import Path

import pytest

import core

TREE = Path(core.__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from gen_stubs import modules_in, public_names  # noqa: E402

MODULES = sorted(name for name, _ in modules_in(TREE))

KINDS = {
    inspect.Parameter.POSITIONAL_ONLY: "posonly",
    inspect.Parameter.POSITIONAL_OR_KEYWORD: "pos",
    inspect.Parameter.VAR_POSITIONAL: "varargs",
    inspect.Parameter.KEYWORD_ONLY: "kwonly",
    inspect.Parameter.VAR_KEYWORD: "varkw",
}


def runtime_params(sig):
    return [(p.name, KINDS[p.kind], p.default is not p.empty) for p in sig.parameters.values()]


def stub_params(node):
    a = node.args
    positional = [(x.arg, "posonly") for x in a.posonlyargs] + [(x.arg, "pos") for x in a.args]
    first_default = len(positional) - len(a.defaults)
    out = [(n, k, i >= first_default) for i, (n, k) in enumerate(positional)]
    if a.vararg:
        out.append((a.vararg.arg, "varargs", False))
    out += [(x.arg, "kwonly", d is not None) for x, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        out.append((a.kwarg.arg, "varkw", False))
    return out


def stub_entries(body):
    """name -> list of nodes (overloads give several)."""
    entries = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            entries.setdefault(node.name, []).append(node)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            entries.setdefault(node.target.id, []).append(node)
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name):
                    entries.setdefault(t.id, []).append(node)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                entries.setdefault(alias.asname or alias.name, []).append(node)
    return entries


def check_callable(where, obj, nodes, problems):
    funcs = [n for n in nodes if isinstance(n, ast.FunctionDef)]
    if not funcs:
        problems.append("%s: stub has no def" % where)
        return
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError) as e:
        problems.append("%s: no runtime signature (%s)" % (where, e))
        return
    if len(funcs) > 1:
        # Overloads: the runtime takes any arguments, or each overload is a typed
        # form of the runtime's own parameters (one may require an argument that
        # has a default, never give a default to one that has none).
        want = runtime_params(sig)
        if want[-2:] == [("args", "varargs", False), ("kwargs", "varkw", False)]:
            return
        for func in funcs:
            got = stub_params(func)
            if ([(n, k) for n, k, _ in got] != [(n, k) for n, k, _ in want]
                    or any(g and not w for (_, _, g), (_, _, w) in zip(got, want))):
                problems.append("%s: overload %s does not fit runtime %s" % (where, got, want))
        return
    want, got = runtime_params(sig), stub_params(funcs[0])
    if want != got:
        problems.append("%s: stub %s != runtime %s" % (where, got, want))


def check_class(where, cls, node, problems):
    members = stub_entries(node.body)
    # Exceptions take any arguments, as the built-in ones do; a Protocol cannot be instantiated.
    if ("__init__" in vars(cls) and type(vars(cls)["__init__"]).__name__ != "wrapper_descriptor"
            and not issubclass(cls, BaseException) and not getattr(cls, "_is_protocol", False)):
        try:
            sig = inspect.signature(cls)
        except (TypeError, ValueError) as e:
            problems.append("%s: class has a constructor but no signature (%s)" % (where, e))
        else:
            inits = [n for n in members.get("__init__", []) if isinstance(n, ast.FunctionDef)]
            if not inits:
                problems.append("%s: stub has no __init__" % where)
            elif len(inits) == 1 and stub_params(inits[0])[1:] != runtime_params(sig):
                problems.append("%s.__init__: stub %s != runtime %s"
                                % (where, stub_params(inits[0])[1:], runtime_params(sig)))
    for attr, value in vars(cls).items():
        if attr.startswith("_") or isinstance(value, type):
            continue
        if attr not in members:
            problems.append("%s.%s: no stub entry" % (where, attr))
            continue
        if isinstance(value, (staticmethod, classmethod, property)) or not callable(value):
            continue
        check_callable("%s.%s" % (where, attr), getattr(cls, attr), members[attr], problems)


@pytest.mark.parametrize("modname", MODULES)
def test_every_public_name_has_a_matching_stub_entry(modname):
    module = importlib.import_module(modname)
    stub = Path(module.__file__).with_name(Path(module.__file__).name.split(".")[0] + ".pyi")
    assert stub.exists(), "no stub for %s" % modname
    entries = stub_entries(ast.parse(stub.read_text()).body)
    problems = []
    for name in public_names(module):
        value = getattr(module, name)
        if inspect.ismodule(value):
            continue
        if name not in entries:
            problems.append("%s: no stub entry" % name)
            continue
        if isinstance(value, type):
            classes = [n for n in entries[name] if isinstance(n, ast.ClassDef)]
            if value.__module__ == modname and classes:
                check_class(name, value, classes[0], problems)
        elif type(value).__module__ == "typing":
            # A type alias is written out, so a user can annotate with it.
            if not any(isinstance(n, ast.Assign) for n in entries[name]):
                problems.append("%s: type alias not written as one" % name)
        elif callable(value):
            check_callable(name, value, entries[name], problems)
    assert not problems, "\n".join(problems)


def test_the_stub_check_sees_every_built_module():
    # Modules land on main from several branches; the check must not need a list.
    assert len(MODULES) > 100
    assert {"core.tenancy_scope", "core.config", "taskloom.agents", "core.crypto.vault"} <= set(MODULES)
    assert (TREE / "core" / "py.typed").exists() and (TREE / "taskloom" / "py.typed").exists()


SIGNATURES = [
    ("core.tenancy_scope", "build_project_scope",
     "(*, project_id=None, repo_id=None, bounded_context=None, environment=None)"),
    ("core.tenancy_scope", "partition_by_tenant", "(items, *, org_id, include_global)"),
    ("core.tenancy_scope", "ProjectScope", "(project_id=None, repo_id=None, bounded_context=None, environment=None)"),
    ("core.utils.sanitize", "sanitize", "(text)"),
    ("core.crypto.digest_chain", "compute_row_hash", "(entry, prev_hash, key=None)"),
    ("core.crypto.homomorphic", "PaillierPrivateKey", "(lam, mu, pub)"),
    ("core.memory.bitemporal", "select_version", "(versions, *, valid_at=None, recorded_at=None)"),
    ("core.privacy.anonymizer", "placeholder_for", "(value, key, length=16)"),
    ("core.registry.roster_ids", "normalize", "(value, *, strict=True)"),
    ("core.integrations.patch_tools", "analyze_backward_compatibility",
     "(old_schema, new_schema, format_type='openapi')"),
    ("core.observability.bottlenecks", "analyze_bottlenecks",
     "(traces, *, sla_seconds_by_system=None, baseline_seconds_by_step=None)"),
    ("core.ai.agent_directory", "resolve_role_spec", "(request_type, catalog=None)"),
    ("core.ai.prompts.spec", "PromptSpec", None),
    ("core.rag.grounding_context", "get_grounding_context_service", "(config=None)"),
    ("core.config", "get_module_config_or_load", "(path=None)"),
    ("core.resources.vendor_trials", "EvalTask", "(task_id, prompt, reference='')"),
    ("taskloom.schema", "tool", "(*args, description=None, args_schema=None, return_direct=False)"),
    ("taskloom.registry.tool_registry", "ToolPolicy", "(action_class='read', risk_level=None)"),
    ("taskloom.tracing", "current_span", "()"),
    ("core.voice.speech_text_prep", "preprocess_for_tts", "(text, *, skip_code_blocks=True, pronunciations=None)"),
    ("core.voice.pronunciations", "load_pronunciations", "(pronunciations_file='', *, fallback_video_gen_config='')"),
    ("core.voice.voice_catalog", "validate_voice_override", "(provider, voice_override)"),
    ("core.voice.transcription_service", "TranscriptionService",
     "(*, provider='openai', whisper_model_size='base.en', ffmpeg_binary='ffmpeg', api_key='', "
     "openai_base_url='https://api.openai.com')"),
    ("core.voice.speech_synth_service", "get_speech_synth_service", "(config=None)"),
    ("core.ai.converse_hub", "ConverseHub",
     "(user_id, org_id, orchestrator=None, allowed_tool_names=None, config=None, span_collector=None, "
     "checkpointer=None, system_prompt=None)"),
    ("core.audit.sealed_audit_log", "SealedAuditLog", "(base_dir, chain_key=None)"),
    ("core.kgraph.fact_graph_service", "FactGraphService", "(config, *, data_dir=None, backend=None)"),
]


@pytest.mark.parametrize("modname,name,expected", SIGNATURES, ids=[f"{m}.{n}" for m, n, _ in SIGNATURES])
def test_inspect_signature_works_across_subsystems(modname, name, expected):
    obj = getattr(importlib.import_module(modname), name)
    sig = inspect.signature(obj)
    if expected is not None:
        assert str(sig) == expected
    else:
        assert sig.parameters
    # help() and IDEs read the typed line in Python's terms.
    head = (obj.__init__ if isinstance(obj, type) else obj).__doc__ or ""
    assert not re.search(r"\b(handle|object)\b", head.split("\n\n")[0])


def test_methods_bind_their_self():
    from core.tenancy_scope import ProjectScope
    scope = ProjectScope(project_id="p")
    unbound = inspect.signature(ProjectScope.apply_to_filter)
    bound = inspect.signature(scope.apply_to_filter)
    assert list(unbound.parameters)[0] == "self"
    assert list(bound.parameters) == list(unbound.parameters)[1:]


def test_no_docstring_shows_pybind11_internal_type_names():
    from core._signatures import describe
    found = []
    for modname in MODULES:
        module = importlib.import_module(modname)
        for name, value in vars(module).items():
            targets = [value]
            if isinstance(value, type) and value.__module__ == modname:
                targets = [getattr(value, a) for a, v in vars(value).items()
                           if callable(v) or isinstance(v, staticmethod)]
            for t in targets:
                if describe(t) is None:
                    continue
                doc = t.__doc__ or ""
                if re.search(r": (handle|object)\b|-> (handle|object)\b", doc):
                    found.append("%s.%s" % (modname, getattr(t, "__qualname__", name)))
    assert not found, found


@pytest.mark.parametrize("doc, expected", [
    ("f(a, b=2, *, c=None) -> the id", "a, b=2, *, c=None"),
    ("(entity, depth=2, *, org_id=None): the neighbours", "entity, depth=2, *, org_id=None"),
    ("Svc(config, *, policy=Policy.STRICT)", "config, *, policy=..."),
    ("f(self, x, **kwargs)", "x, **kwargs"),
    ("f(a, ...): a shortened list", None),
    ("f(a: int)", None),
    ("Returns f(a).", None),
    ("g(a)", None),
    ("f(a, 'x)' + b", None),
])
def test_a_documented_parameter_list_is_read_only_when_it_is_whole(doc, expected):
    from core._signatures import documented_params
    assert documented_params(doc, ("f", "Svc")) == expected


def test_hand_parsed_methods_show_the_parameters_their_parser_takes(tmp_path):
    # The documented parameters must agree with what the call accepts: the
    # required positional ones are exactly those a call without them misses.
    import types
    from core.kgraph.fact_graph_service import FactGraphService

    svc = FactGraphService(types.SimpleNamespace(data_dir=str(tmp_path), scope=None))
    checked = []
    for name in sorted(vars(FactGraphService)):
        if name.startswith("_") or not callable(getattr(FactGraphService, name)):
            continue
        sig = inspect.signature(getattr(svc, name))
        assert "args" not in sig.parameters, (name, str(sig))
        required = [p.name for p in sig.parameters.values()
                    if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD]
        if not required:
            continue
        with pytest.raises(TypeError) as err:
            getattr(svc, name)()
        for p in required:
            assert "'%s'" % p in str(err.value), (name, str(err.value))
        checked.append(name)
    assert {"upsert_fact", "link_entities", "record_dependency", "get_neighbours", "upsert_task"} <= set(checked)


@pytest.mark.parametrize("doc, params, ret, rest", [
    ("f(a: str, b: int = 2, *, c: dict[str, Any] | None = None) -> list[str]: the rows",
     [("a", "pos", "str", None), ("b", "pos", "int", "2"), ("c", "kwonly", "dict[str, Any] | None", "None")],
     "list[str]", "The rows"),
    ("f(self, *scopes: str, **kwargs: Any) -> AccessToken", [("scopes", "varargs", "str", None),
                                                          ("kwargs", "varkw", "Any", None)], "AccessToken", ""),
    ("f(a, b=Policy.STRICT) -> the id", [("a", "pos", None, None), ("b", "pos", None, "...")], None, "Returns the id"),
    ("f(a: 'x' + 1)", None, None, None),
    ("f(a: int) -> int\n\nSecond paragraph.", [("a", "pos", "int", None)], "int", "Second paragraph."),
])
def test_an_annotated_parameter_list_gives_types_return_and_description(doc, params, ret, rest):
    from core._signatures import documented_signature
    found = documented_signature(doc, ("f",))
    if params is None:
        assert found is None
        return
    assert (found["params"], found["ret"], found["rest"]) == (params, ret, rest)


def test_help_shows_every_public_method_of_the_assistant_with_parameters_and_a_description():
    import pydoc
    from core.ai.converse_hub import ConverseHub

    text = pydoc.render_doc(ConverseHub, renderer=pydoc.plaintext)
    public = sorted(n for n in vars(ConverseHub) if not n.startswith("_") and callable(getattr(ConverseHub, n)))
    assert len(public) >= 15
    for name in public:
        sig = inspect.signature(getattr(ConverseHub, name))
        assert "args" not in sig.parameters and not any(re.fullmatch(r"arg\d+", p) for p in sig.parameters)
        # The entry: the name with its parameters, then an indented description line.
        m = re.search(r"\|  %s(?: = \w+)?\((.*)\)[^\n]*\n((?: \|(?:      .*)?\n)+)" % name, text)
        assert m, name
        lines = [ln.strip(" |").strip() for ln in m.group(2).splitlines() if ln.strip(" |").strip()]
        described = [ln for ln in lines if not ln.startswith(name + "(")]
        assert described and described[0][0].isupper() and described[0].endswith("."), (name, lines)
    assert inspect.signature(ConverseHub.register_bootstrap_hook).parameters.keys() == {"fn", "required"}
    assert list(inspect.signature(ConverseHub.register_host_tool).parameters) == ["self", "host_tool"]


def test_a_keyword_record_shows_its_fields_and_the_stub_types_them():
    from core.ai.zell_swarm_models import SwarmBudget

    assert str(inspect.signature(SwarmBudget)) == "(*, max_parallelism=1, timeout_s=300.0, max_retries=0)"
    stub = (TREE / "core" / "ai" / "zell_swarm_models.pyi").read_text()
    block = stub[stub.index("class SwarmBudget("):].split("\nclass ", 1)[0]
    assert "    max_parallelism: int\n" in block and "    timeout_s: float\n" in block
    assert "def __init__(self, *, max_parallelism: int = ..., timeout_s: float = ..., max_retries: int = ...) -> None" \
        in block


def test_a_bound_text_signature_carries_its_types_to_the_stub():
    # vt::bind::Signature with typed parameters: the text signature stays
    # plain for inspect, the typed line reaches the stub and help().
    from core.ai.converse_hub import ConverseHub

    assert str(inspect.signature(ConverseHub)).startswith("(user_id, org_id, orchestrator=None,")
    assert ConverseHub.__init__.__doc__.startswith("__init__(self, user_id: str, org_id: str,")
    stub = (TREE / "core" / "ai" / "converse_hub.pyi").read_text()
    assert "def __init__(self, user_id: str, org_id: str, orchestrator: Any = ..., allowed_tool_names: " \
           "list[str] | None = ..., config: VTConfig | None = ...," in stub
    assert "from core.config import VTConfig" in stub


def test_stub_names_resolve_without_a_type_checker():
    # Every name a stub uses is imported or its own: standard modules
    # (os.PathLike), classes of other modules, no private helper classes.
    missing = []
    for pkg in ("core", "taskloom", "pursuva"):
        for stub in (TREE / pkg).rglob("*.pyi"):
            tree = ast.parse(stub.read_text())
            bound = set(dir(builtins))
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom):
                    bound |= {a.asname or a.name for a in node.names}
                elif isinstance(node, ast.Import):
                    bound |= {(a.asname or a.name).split(".")[0] for a in node.names}
                elif isinstance(node, (ast.ClassDef, ast.FunctionDef)):
                    bound.add(node.name)
                elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                    bound.add(node.target.id)
                elif isinstance(node, ast.Assign):
                    bound |= {t.id for t in node.targets if isinstance(t, ast.Name)}
            for node in ast.walk(tree):
                if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load) and node.id not in bound:
                    missing.append("%s: %s" % (stub.relative_to(TREE), node.id))
    assert not missing, sorted(set(missing))


_SNAPSHOT = r'''
import importlib, inspect, json, sys, threading
mods = sys.argv[2:]


def snapshot(names):
    out = {}
    for n in names:
        m = sys.modules[n]
        for k, v in list(vars(m).items()):
            members = [(k, v)]
            if isinstance(v, type) and v.__module__ == n:
                members += [(k + "." + a, getattr(v, a)) for a in list(vars(v)) if callable(vars(v)[a])]
            for key, obj in members:
                if callable(obj) and getattr(obj, "__module__", n) == n:
                    try:
                        sig = str(inspect.signature(obj))
                    except (TypeError, ValueError):
                        sig = None
                    out[n + "." + key] = (sig, getattr(obj, "__doc__", None))
    return out


if sys.argv[1] == "threads":
    start = threading.Barrier(16)

    def run(i):
        start.wait()
        for n in mods[i::16] + mods[(i + 1) % 16::16]:
            importlib.import_module(n)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(16)]
    [t.start() for t in threads]
    [t.join() for t in threads]
else:
    for n in mods:
        importlib.import_module(n)
    if sys.argv[1] == "again":
        # Imported a second time (dropped from sys.modules) and reloaded: the pass runs over it again.
        for n in mods:
            del sys.modules[n]
            importlib.reload(importlib.import_module(n))
print(json.dumps(snapshot(mods), sort_keys=True))
'''


def test_signatures_are_the_same_whether_modules_load_in_sixteen_threads_or_twice():
    import subprocess

    def run(how):
        proc = subprocess.run([sys.executable, "-c", _SNAPSHOT, how, *MODULES], capture_output=True, text=True,
                              timeout=600)
        assert proc.returncode == 0, proc.stderr[-2000:]
        return proc.stdout

    once = run("once")
    assert '"(self, capability, /, *args, **kwargs)"' in once
    assert run("threads") == once
    assert run("again") == once


def test_an_enum_default_keeps_its_name_while_its_module_is_not_yet_on_its_package():
    # Another thread's import marks a module initialised a moment before it
    # sets the module on its package; a module loading in that moment must
    # still show the enum default by name.
    import subprocess

    script = r'''
import importlib, inspect, sys
import core.verification.veritan_gate as gate
pkg = sys.modules["core.verification"]
del pkg.veritan_gate
reg = importlib.import_module("core.verification.veritan_registry")
pkg.veritan_gate = gate
print(inspect.signature(reg.build_gate))
print(reg.build_gate.__doc__.splitlines()[0])
'''
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    sig, typed = proc.stdout.splitlines()[:2]
    assert "mode=<GateMode.PRODUCTION: 'production'>" in sig
    assert "= core.verification.veritan_gate.GateMode.PRODUCTION" in typed


_PAUSED_IMPORT = r'''
import importlib, inspect, sys, threading
import core

GATE, REG = "core.verification.veritan_gate", "core.verification.veritan_registry"
moment = sys.argv[1]
a_at_1, a_go_1, a_at_2, a_go_2, b_at, b_go = (threading.Event() for _ in range(6))
out = []


def wait(ev):
    assert ev.wait(60), "a paused import never got there"


def module_named(frame, name):
    return getattr(frame.f_locals.get("module"), "__name__", None) == name


def a_trace(frame, event, arg):
    code = frame.f_code
    if event == "call" and code.co_name == "finish" and module_named(frame, GATE):
        # Its C init is done and it is in sys.modules; its loader has not set __spec__ yet.
        a_at_1.set()
        wait(a_go_1)
    elif event == "call" and moment == "initialising" and code.co_name == "exec_module" and module_named(frame, GATE):
        a_at_2.set()
        wait(a_go_2)
    elif moment == "between" and code.co_name == "_load_unlocked":
        return a_line
    return None


def a_line(frame, event, arg):
    # The loader takes the module out of sys.modules and puts it back at the end.
    if event == "line" and "module" in frame.f_locals and module_named(frame, GATE) and GATE not in sys.modules:
        a_at_2.set()
        wait(a_go_2)
    return a_line


def b_trace(frame, event, arg):
    if event == "call" and frame.f_code.co_name == "finish" and module_named(frame, REG):
        b_at.set()
        wait(b_go)
    return None


def a():
    sys.settrace(a_trace)
    importlib.import_module(GATE)
    sys.settrace(None)


def b():
    sys.settrace(b_trace)
    reg = importlib.import_module(REG)
    sys.settrace(None)
    out.append(reg)


ta, tb = threading.Thread(target=a), threading.Thread(target=b)
ta.start()
wait(a_at_1)
tb.start()
wait(b_at)
if moment != "no spec":
    a_go_1.set()
    wait(a_at_2)
b_go.set()
tb.join(1)
a_go_1.set()
a_go_2.set()
ta.join(60)
tb.join(60)
reg = out[0]
print(inspect.signature(reg.build_gate))
print(reg.build_gate.__doc__.splitlines()[0])
'''


@pytest.mark.parametrize("moment", ["no spec", "initialising", "between"])
def test_an_enum_default_keeps_its_name_whatever_moment_its_modules_import_is_at(moment):
    # Another thread is still importing the enum's module: the module it
    # already handed out names the default all the same.
    import subprocess

    proc = subprocess.run([sys.executable, "-c", _PAUSED_IMPORT, moment], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    sig, typed = proc.stdout.splitlines()[:2]
    assert "mode=<GateMode.PRODUCTION: 'production'>" in sig
    assert "= core.verification.veritan_gate.GateMode.PRODUCTION" in typed


def test_an_enum_of_the_module_being_finished_is_unnamed_however_it_is_finished():
    # A module's own enum default is not named while it loads; a package
    # imported again (its pass run over modules already loaded) says the same.
    import subprocess

    script = r'''
import importlib, inspect, sys
import core.embeddings.spec as spec
first = spec.EmbeddingSpec.__doc__.splitlines()[0], str(inspect.signature(spec.EmbeddingSpec))
importlib.reload(sys.modules["core"])
again = spec.EmbeddingSpec.__doc__.splitlines()[0], str(inspect.signature(spec.EmbeddingSpec))
print(first == again)
print(first[1])
print(again[1])
'''
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    same, sig = proc.stdout.splitlines()[:2]
    assert "quantization=Ellipsis" in sig
    assert same == "True", proc.stdout


@pytest.mark.parametrize("module_name", ["['core']", "7", "'no.such.module'"])
def test_an_enum_whose_module_name_names_no_module_leaves_the_default_unnamed(module_name):
    # A host may set any __module__ on the enum; the module using it still imports.
    import subprocess

    script = r'''
import importlib, inspect, sys
import core.verification.veritan_gate as gate
gate.GateMode.__module__ = %s
reg = importlib.import_module("core.verification.veritan_registry")
print(inspect.signature(reg.build_gate))
print(reg.build_gate(mode="production") is not None)
''' % module_name
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    sig, called = proc.stdout.splitlines()[:2]
    assert sig == "(*, mode=Ellipsis, overrides=None, now_fn=None)"
    assert called == "True"
