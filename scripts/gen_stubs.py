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
        if rel.parts[0] not in ("core", "taskloom") or "_native" in rel.parts:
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

    def func(self, name, obj, indent="", method=False, static=False):
        from core._signatures import describe
        described = describe(obj)
        deco = [indent + "@staticmethod"] if static else []
        if described:
            many = len(described) > 1
            for params, ret, _ in described:
                if many:
                    self.lines.append(indent + "@overload")
                self.lines += deco
                if name == "__init__":
                    ret = "None"
                if method and not static and (not params or params[0][0] != "self"):
                    params = [("self", "pos", "Any", None)] + params
                self.lines.append("%sdef %s%s -> %s: ..." % (indent, name, self.params(params), self.t(ret)))
            return
        try:
            sig = inspect.signature(obj)
        except (TypeError, ValueError):
            sig = None
        self.lines += deco
        if sig is None:
            self.lines.append("%sdef %s(*args: Any, **kwargs: Any) -> Any: ..." % (indent, name))
            return
        parts, star, slash = [], False, False
        plist = list(sig.parameters.values())
        if method and not static and not (plist and plist[0].name == "self"):
            parts.append("self")
        for p in plist:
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
                ann = "" if p.name == "self" else ": Any"
                parts.append(p.name + ann + (" = ..." if p.default is not p.empty else ""))
        if slash:
            parts.append("/")
        self.lines.append("%sdef %s(%s) -> Any: ..." % (indent, name, ", ".join(parts)))

    def cls(self, name, cls, indent=""):
        if issubclass(cls, enum.Enum):
            bases = [b for b in (str, int) if issubclass(cls, b)]
            head = ", ".join([b.__name__ for b in bases] + ["Enum"])
            self.imports.add("from enum import Enum")
            self.lines.append("%sclass %s(%s):" % (indent, name, head))
            for member in cls:
                self.lines.append("%s    %s = %r" % (indent, member.name, member.value))
            if not list(cls):
                self.lines.append(indent + "    ...")
            return
        if issubclass(cls, BaseException):
            base = next(b for b in cls.__mro__[1:] if issubclass(b, BaseException))
            bname = base.__name__ if base.__module__ == "builtins" else self.t(base.__module__ + "." + base.__qualname__)
            self.lines.append("%sclass %s(%s): ..." % (indent, name, bname))
            return
        bases = [b for b in cls.__bases__ if b.__module__ not in ("builtins", "pybind11_builtins")]
        btext = ", ".join(self.t(b.__module__ + "." + b.__qualname__) for b in bases)
        self.lines.append("%sclass %s%s:" % (indent, name, "(%s)" % btext if btext else ""))
        start = len(self.lines)
        inner = indent + "    "
        for attr, value in vars(cls).items():
            if attr.startswith("_") and attr not in _DUNDERS:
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
            elif callable(value) or type(value).__name__ == "instancemethod":
                self.func(attr, getattr(cls, attr), inner, method=True)
            elif not attr.startswith("_"):
                self.lines.append("%s%s: %s" % (inner, attr, self.t(_type_name(value))))
        if len(self.lines) == start:
            self.lines.append(inner + "...")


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
        if modname.rsplit(".", 1)[-1].startswith("_") and modname != "core._bindinfo":
            pass
        module = importlib.import_module(modname)
        target = so.with_name(so.name.split(".")[0] + ".pyi")
        text = stub_for(module)
        if not target.exists() or target.read_text() != text:
            target.write_text(text)


if __name__ == "__main__":
    main(sys.argv[1])
