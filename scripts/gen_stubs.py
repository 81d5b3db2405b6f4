"""Writes a .pyi stub beside every extension module of a package tree.

    python3.12 scripts/gen_stubs.py <tree>      (build/python, or a wheel's staging)

The stubs come from the modules themselves (the signatures core._signatures
gives them), so a module added later gets its stub from the next build."""

import enum
import importlib
import inspect
import re
import sys
from pathlib import Path

_TYPING = ("Any", "overload")
_ABC = ("Callable", "Iterable", "Iterator", "Sequence")
_DUNDERS = {"__init__", "__call__", "__iter__", "__next__", "__enter__", "__exit__", "__len__",
            "__getitem__", "__setitem__", "__contains__", "__bool__", "__aenter__", "__aexit__"}


def modules_in(tree):
    tree = Path(tree)
    for so in sorted(tree.rglob("*.so")):
        rel = so.relative_to(tree)
        if rel.parts[0] not in ("core", "pursuva", "taskloom") or "_native" in rel.parts:
            continue
        parts = list(rel.parts[:-1]) + [so.name.split(".")[0]]
        if parts[-1] == "__init__":
            parts.pop()
        yield ".".join(parts), so


def public_names(module):
    names = getattr(module, "__all__", None)
    if names is None:
        names = [n for n in vars(module) if not n.startswith("_")]
    return list(names)


class _Writer:
    def __init__(self, modname):
        self.modname = modname
        self.imports = set()
        self.lines = []

    def t(self, text):
        """A type text usable in this stub: own names unqualified, others imported."""
        text = text.replace(self.modname + ".", "")
        for m in re.finditer(r"\b((?:core|taskloom)(?:\.\w+)*)\.[A-Z]\w*", text):
            if m.group(1) != self.modname:
                self.imports.add("import " + m.group(1))
        return text

    def params(self, params, skip_self=False):
        from core._signatures import _render
        shown = [(n, k, self.t(t), None if d is None else "...") for n, k, t, d in params]
        return _render(shown, True, skip_self)

    def func(self, name, obj, indent="", method=False, static=False, owner=None, first_is_self=False):
        """One def (or its @overload defs). Parameters follow inspect.signature,
        which also reads hand-written text signatures; types come from pybind11."""
        from core._signatures import describe
        target = owner if name == "__init__" and owner is not None else obj
        try:
            sig = inspect.signature(target)
        except (TypeError, ValueError):
            sig = None
        described = describe(obj)
        deco = [indent + "@staticmethod"] if static else []
        with_self = (method or first_is_self) and not static
        if sig is not None and target is owner:
            sig = sig.replace(parameters=[inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
                              + list(sig.parameters.values()))
        if sig is not None and described and len(described) > 1 and _any_args(sig):
            for params, ret, _ in described:
                if with_self and not first_is_self and (not params or params[0][0] != "self"):
                    params = [("self", "pos", "Any", None)] + params
                self.lines.append(indent + "@overload")
                self.lines += deco
                self.lines.append("%sdef %s%s -> %s: ..." % (indent, name, self.params(params),
                                                            "None" if name == "__init__" else self.t(ret)))
            return
        self.lines += deco
        if sig is None:
            head = "self, " if with_self else ""
            self.lines.append("%sdef %s(%s*args: Any, **kwargs: Any) -> Any: ..." % (indent, name, head))
            return
        types, ret = {}, "Any"
        if described and len(described) == 1:
            params, ret, _ = described[0]
            types = {n: self.t(t) for n, _, t, _ in params}
            ret = self.t(ret)
        if name == "__init__":
            ret = "None"
        parts, star, slash = [], False, False
        plist = list(sig.parameters.values())
        if with_self and not first_is_self and not (plist and plist[0].name in ("self", "cls")):
            parts.append("self")
        for i, p in enumerate(plist):
            if p.kind == p.POSITIONAL_ONLY:
                slash = True
            elif slash:
                parts.append("/")
                slash = False
            if p.kind == p.KEYWORD_ONLY and not star:
                parts.append("*")
                star = True
            if p.kind == p.VAR_POSITIONAL:
                parts.append("*%s: Any" % p.name)
                star = True
            elif p.kind == p.VAR_KEYWORD:
                parts.append("**%s: Any" % p.name)
            else:
                ann = "" if (i == 0 and with_self) else ": " + types.get(p.name, "Any")
                parts.append(p.name + ann + (" = ..." if p.default is not p.empty else ""))
        if slash:
            parts.append("/")
        self.lines.append("%sdef %s(%s) -> %s: ..." % (indent, name, ", ".join(parts), ret))

    def cls(self, name, cls, indent=""):
        if issubclass(cls, enum.Enum):
            bases = [b for b in (str, int) if issubclass(cls, b)]
            head = ", ".join([b.__name__ for b in bases] + ["Enum"])
            self.imports.add("from enum import Enum")
            self.lines.append("%sclass %s(%s):" % (indent, name, head))
            for member in cls:
                self.lines.append("%s    %s = %r" % (indent, member.name, member.value))
            self.body(cls, indent + "    ", skip=set(cls.__members__))
            if not list(cls):
                self.lines.append(indent + "    ...")
            return
        bases = [b for b in cls.__bases__ if b.__module__ not in ("builtins", "pybind11_builtins")
                 or issubclass(b, BaseException)]
        btext = ", ".join(b.__name__ if b.__module__ == "builtins" else self.t(b.__module__ + "." + b.__qualname__)
                          for b in bases)
        self.lines.append("%sclass %s%s:" % (indent, name, "(%s)" % btext if btext else ""))
        start = len(self.lines)
        inner = indent + "    "
        self.body(cls, inner)
        if len(self.lines) == start:
            self.lines.append(inner + "...")

    def body(self, cls, inner, skip=()):
        for attr, value in vars(cls).items():
            if (attr.startswith("_") and attr not in _DUNDERS) or attr in skip:
                continue
            if isinstance(value, staticmethod):
                self.func(attr, value.__func__, inner, method=True, static=True)
            elif isinstance(value, classmethod):
                self.lines.append(inner + "@classmethod")
                self.lines.append("%sdef %s(cls, *args: Any, **kwargs: Any) -> Any: ..." % (inner, attr))
            elif isinstance(value, property):
                from core._signatures import describe
                d = describe(value.fget) if value.fget is not None else None
                ret = self.t(d[0][1]) if d else "Any"
                self.lines.append(inner + "@property")
                self.lines.append("%sdef %s(self) -> %s: ..." % (inner, attr, ret))
                if value.fset is not None:
                    self.lines.append("%s@%s.setter" % (inner, attr))
                    self.lines.append("%sdef %s(self, value: %s) -> None: ..." % (inner, attr, ret))
            elif isinstance(value, type):
                if value.__module__ == cls.__module__:
                    self.cls(attr, value, inner)
            elif type(value).__name__ == "instancemethod" or inspect.isfunction(value):
                # Bound as a method: its first parameter is self, whatever its name.
                self.func(attr, getattr(cls, attr), inner, owner=cls, first_is_self=True)
            elif callable(value) and not isinstance(value, type):
                # A plain C function in a class does not bind.
                self.func(attr, value, inner, method=True, static=True)
            elif not attr.startswith("_"):
                self.lines.append("%s%s: %s" % (inner, attr, self.t(_type_name(value))))


def _any_args(sig):
    kinds = [p.kind for p in sig.parameters.values()]
    return inspect.Parameter.VAR_POSITIONAL in kinds and inspect.Parameter.VAR_KEYWORD in kinds


def _type_name(value):
    t = type(value)
    if t.__module__ == "builtins":
        return t.__name__ if t.__name__ != "NoneType" else "None"
    if t.__module__.startswith(("core", "taskloom")):
        return t.__module__ + "." + t.__qualname__
    return "Any"


def stub_for(module):
    w = _Writer(module.__name__)
    for name in public_names(module):
        value = getattr(module, name)
        if inspect.ismodule(value):
            continue
        if isinstance(value, type):
            if value.__module__ != module.__name__:
                w.imports.add("from %s import %s as %s" % (value.__module__, value.__qualname__.split(".")[0], name)
                              if value.__qualname__ == value.__name__ else "import " + value.__module__)
                if value.__qualname__ != value.__name__:
                    w.lines.append("%s = %s.%s" % (name, value.__module__, value.__qualname__))
            else:
                w.cls(name, value)
        elif callable(value):
            w.func(name, value)
        else:
            w.lines.append("%s: %s" % (name, w.t(_type_name(value))))
    head = ['"""Stub of %s, generated from the built module by scripts/gen_stubs.py."""' % module.__name__, "",
            "from collections.abc import %s" % ", ".join(_ABC), "from typing import %s" % ", ".join(_TYPING)]
    head += sorted(i for i in w.imports if i.startswith("from "))
    head += sorted(i for i in w.imports if i.startswith("import "))
    return "\n".join(head + [""] + w.lines) + "\n"


def main(tree):
    tree = Path(tree).resolve()
    sys.path.insert(0, str(tree))
    for modname, so in modules_in(tree):
        module = importlib.import_module(modname)
        target = so.with_name(so.name.split(".")[0] + ".pyi")
        text = stub_for(module)
        if not target.exists() or target.read_text() != text:
            target.write_text(text)


if __name__ == "__main__":
    main(sys.argv[1])
