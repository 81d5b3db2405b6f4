"""Every public callable of every built module, as inspect.signature and
help() show it to a user: a real signature, named parameters, no bare
(*args, **kwargs). The check reports every gap at once, as a table:

    python3.12 tests/core/test_signatures_table.py [core.voice taskloom ...]

prints the table (optionally for the modules under the given prefixes) and
exits non-zero when it has rows; pytest runs the same check."""

import importlib
import inspect
import re
import sys
from pathlib import Path

import core
from core import _bindinfo
from core._signatures import documented_signature

TREE = Path(core.__file__).resolve().parent.parent
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from gen_stubs import modules_in, public_names  # noqa: E402

MODULES = sorted(name for name, _ in modules_in(TREE))
ANY_ARGS = [(inspect.Parameter.VAR_POSITIONAL, "args"), (inspect.Parameter.VAR_KEYWORD, "kwargs")]


def _no_constructor_of_its_own(cls):
    """A pybind11 class without a constructor ("No constructor defined!"):
    like CPython's own types that cannot be made from Python, it has no
    signature to show. Likewise a class constructed as a built-in base is
    (a TypedDict is a dict), and a Protocol."""
    if getattr(cls, "_is_protocol", False):  # a Protocol cannot be instantiated
        return True
    init = cls.__init__
    if type(init).__name__ != "wrapper_descriptor":
        return False
    owner = init.__objclass__
    if owner.__module__ == "builtins":
        return owner is not object
    return any(b.__module__ == "pybind11_builtins" for b in cls.__mro__) and _bindinfo.overloads(init) is None


def _takes_anything_by_design(obj):
    """Overloads (help shows each one; the stub has @overload defs), and a
    callable whose own documentation lists (*args, **kwargs)."""
    ovs = _bindinfo.overloads(obj)
    if ovs is not None and len(ovs) > 1:
        return True
    # The binding's own words, not the typed line the signature pass wrote.
    doc = (ovs[0]["doc"] if ovs is not None else getattr(obj, "__doc__", None)) or ""
    body = doc.split("\n--\n\n", 1)[-1].lstrip()
    found = documented_signature(body, (body.split("(", 1)[0],))
    return found is not None and [k for _, k, _, _ in found["params"]] == ["varargs", "varkw"]


def _check(where, obj, rows, is_class=False):
    if is_class and (issubclass(obj, BaseException) or _no_constructor_of_its_own(obj)):
        return
    try:
        sig = inspect.signature(obj)
    except (TypeError, ValueError) as err:
        rows.append((where, "no signature", str(err)[:60]))
        return
    params = [p for p in sig.parameters.values() if not (p.name == "self" and p.kind <= p.POSITIONAL_OR_KEYWORD)]
    # (*args, **kwargs) under pybind11's own names: the parameters are not shown.
    if [(p.kind, p.name) for p in params] == ANY_ARGS and not _takes_anything_by_design(
            obj.__init__ if is_class else obj):
        rows.append((where, "only (*args, **kwargs)", str(sig)))
    unnamed = [p.name for p in params if re.fullmatch(r"arg\d+", p.name)]
    if unnamed:
        rows.append((where, "unnamed parameters", str(sig)))


def _check_receiver(where, member, func, rows):
    """A method's signature, read from its class, starts with the receiver:
    a text signature without it shifts every parameter by one for a type
    checker (the first becomes self) and misstates which can be keywords."""
    if type(member).__name__ not in ("method_descriptor", "instancemethod", "function"):
        return
    try:
        params = list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return
    first = params[0] if params else None
    if first is None or not (first.kind == first.VAR_POSITIONAL or (
            first.kind <= first.POSITIONAL_OR_KEYWORD and first.name in ("self", "cls"))):
        rows.append((where, "receiver not shown", str(inspect.signature(func))))


def _own(value, modname):
    if isinstance(value, type):
        return value.__module__ == modname
    return callable(value) and (getattr(value, "__module__", None) == modname
                                or _bindinfo.overloads(value) is not None)


def gaps(prefixes=()):
    """[(where, problem, detail)] over the modules under prefixes (all by default)."""
    rows = []
    for modname in MODULES:
        if prefixes and not any(modname == p or modname.startswith(p + ".") for p in prefixes):
            continue
        module = importlib.import_module(modname)
        for name in public_names(module):
            value = getattr(module, name)
            if inspect.ismodule(value) or not _own(value, modname):
                continue
            where = "%s.%s" % (modname, name)
            if not isinstance(value, type):
                _check(where, value, rows)
                continue
            _check(where, value, rows, is_class=True)
            for attr, member in vars(value).items():
                if attr.startswith("_") and attr != "__call__":
                    continue
                if isinstance(member, property) and re.match(r"\(\w+: .*\) -> ", member.__doc__ or ""):
                    # help() would show the getter's C++ signature as the property's description.
                    rows.append(("%s.%s" % (where, attr), "raw property doc", member.__doc__.strip()))
                if isinstance(member, (property, type)) or not (
                        callable(member) or isinstance(member, (staticmethod, classmethod))):
                    continue
                _check("%s.%s" % (where, attr), getattr(value, attr), rows)
                _check_receiver("%s.%s" % (where, attr), member, getattr(value, attr), rows)
    return rows


def table(rows):
    width = max((len(w) for w, _, _ in rows), default=0)
    lines = ["%-*s  %-24s %s" % (width, w, p, d) for w, p, d in rows]
    return "\n".join(lines + ["%d gaps" % len(rows)])


def test_every_public_callable_shows_its_real_parameters():
    rows = gaps()
    assert not rows, "\n" + table(rows)


def test_the_table_sees_every_kind_of_gap():
    # The check itself, on callables made here: it must catch each kind and
    # pass a real signature.
    from core.tenancy_scope import ProjectScope

    rows = []
    _check("anything", lambda *args, **kwargs: None, rows)
    _check("unnamed", eval("lambda arg0, arg1: None"), rows)  # noqa: S307
    _check("fine", ProjectScope.apply_to_filter, rows)
    _check("documented", min, rows)

    class Facade:
        def invoke(capability, *args, **kwargs):  # noqa: N805 (the receiver left out, as a bad text signature does)
            pass

        def health(self):
            pass

    _check_receiver("receiver", vars(Facade)["invoke"], Facade.invoke, rows)
    _check_receiver("fine", vars(Facade)["health"], Facade.health, rows)
    assert [(w, p) for w, p, _ in rows] == [
        ("anything", "only (*args, **kwargs)"), ("unnamed", "unnamed parameters"), ("documented", "no signature"),
        ("receiver", "receiver not shown")]


if __name__ == "__main__":
    found = gaps(tuple(sys.argv[1:]))
    print(table(found))
    sys.exit(1 if found else 0)
