"""Writes a .pyi stub beside every extension module of a package tree.

    python3.12 scripts/gen_stubs.py <tree>      (build/python, or a wheel's staging)

The stubs come from the modules themselves (the signatures core._signatures
gives them), so a module added later gets its stub from the next build."""

import builtins
import enum
import importlib
import inspect
import re
import sys
from pathlib import Path

_TYPING = ("Any", "overload")
_ABC = ("Callable", "Iterable", "Iterator", "Mapping", "Sequence")
_PACKAGES = ("core", "taskloom", "pursuva")
# Standard modules a type text may name ("os.PathLike[str]"): imported when used.
_STDLIB = ("os", "pathlib", "datetime", "typing", "types", "abc", "decimal", "uuid", "enum", "collections",
           "contextlib", "logging", "threading", "asyncio", "re", "io", "concurrent")
_DUNDERS = {"__init__", "__call__", "__iter__", "__next__", "__enter__", "__exit__", "__len__",
            "__getitem__", "__setitem__", "__contains__", "__bool__", "__aenter__", "__aexit__"}


def modules_in(tree):
    tree = Path(tree)
    for so in sorted(tree.rglob("*.so")):
        rel = so.relative_to(tree)
        if rel.parts[0] not in _PACKAGES or "_native" in rel.parts:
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
        # Classes written after everything else (a replaceable hook's call type).
        self.trailer = []
        # Names this stub binds: its own, and classes imported from others.
        module = sys.modules.get(modname)
        self.names = {n: modname for n in (vars(module) if module else ())}

    def t(self, text):
        """A type text usable in this stub: own names unqualified, others
        imported, private helper classes as their public base (or Any)."""
        text = re.sub(r"\b((?:core|taskloom|pursuva)(?:\.\w+)*\.)?(_[A-Za-z]\w*)\b(?!\.)",
                      lambda m: self.private(m.group(1), m.group(2)), text)
        text = re.sub(r"(?<![\w.])%s\.(?=[A-Za-z_])" % re.escape(self.modname), "", text)
        text = re.sub(r"(?<![\w.])((?:core|taskloom|pursuva)(?:\.\w+)*)\.([A-Za-z]\w*)(?![\w.])",
                      lambda m: self.other(m.group(1), m.group(2)), text)
        for m in re.finditer(r"(?<![\w.])(%s)\.\w" % "|".join(_STDLIB), text):
            self.imports.add("import " + m.group(1))
        if re.search(r"(?<![\w.])mappingproxy\b", text):
            self.imports.add("import types")
            text = re.sub(r"(?<![\w.])mappingproxy\b", "types.MappingProxyType[str, Any]", text)
        return text

    def other(self, modname, name):
        """A class of another module, imported by name where that is free
        (a field of the same name as a module would hide it)."""
        if modname == self.modname:
            return name
        if self.names.get(name, modname) == modname:
            self.names[name] = modname
            self.imports.add("from %s import %s" % (modname, name))
            return name
        self.imports.add("import " + modname)
        return modname + "." + name

    def private(self, qual, name):
        """A private class named in a signature: its first public base."""
        if name.startswith("__"):
            return (qual or "") + name
        modname = (qual or self.modname + ".")[:-1]
        try:
            cls = getattr(importlib.import_module(modname), name)
        except (ImportError, AttributeError):
            return "Any"
        if not isinstance(cls, type):
            return "Any"
        for base in cls.__mro__[1:]:
            if base.__module__ == "builtins" and base is not object:
                return base.__name__
            if not base.__name__.startswith("_") and base.__module__.startswith(_PACKAGES):
                return base.__module__ + "." + base.__qualname__
        return "Any"

    def params(self, params, skip_self=False):
        from core._signatures import _render
        shown = [(n, k, self.t(t), None if d is None else "...") for n, k, t, d in params]
        return _render(shown, True, skip_self)

    def func(self, name, obj, indent="", method=False, static=False, owner=None, first_is_self=False):
        """One def (or its @overload defs). Parameters follow inspect.signature,
        which also reads hand-written text signatures; types come from pybind11."""
        from core._signatures import typed
        target = owner if name == "__init__" and owner is not None else obj
        try:
            sig = inspect.signature(target)
        except (TypeError, ValueError):
            sig = None
        described = typed(obj)
        deco = [indent + "@staticmethod"] if static else []
        with_self = (method or first_is_self) and not static
        if sig is not None and target is owner:
            sig = sig.replace(parameters=[inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
                              + list(sig.parameters.values()))
        # Overloads: pybind11's (its signature is *args, **kwargs), or typed forms
        # a hand-parsed binding declares below its text signature.
        if sig is not None and described and len(described) > 1:
            for params, ret in described:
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
            self.lines.append("%sdef %s(%s*args: Any, **kwargs: Any) -> %s: ..."
                              % (indent, name, head, "None" if name == "__init__" else "Any"))
            return
        types, ret = {}, "Any"
        if described and len(described) == 1:
            params, ret = described[0]
            types = {n: self.t(t) for n, _, t, _ in params}
            ret = self.t(ret)
        elif described is None and inspect.isfunction(obj):
            # A Python function (a dataclass's __init__): its own annotations.
            anns = dict(inspect.get_annotations(obj))
            if owner is not None and "__dataclass_fields__" in vars(owner):
                anns.update(vars(owner).get("__annotations__", {}))
            types = {n: self.t(_annotation_text(a)) for n, a in anns.items() if n != "return"}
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
                parts.append("*%s: %s" % (p.name, types.get(p.name, "Any")))
                star = True
            elif p.kind == p.VAR_KEYWORD:
                parts.append("**%s: %s" % (p.name, types.get(p.name, "Any")))
            else:
                ann = "" if (i == 0 and with_self) else ": " + types.get(p.name, "Any")
                parts.append(p.name + ann + (" = ..." if p.default is not p.empty else ""))
        if slash:
            parts.append("/")
        self.lines.append("%sdef %s(%s) -> %s: ..." % (indent, name, ", ".join(parts), ret))

    def cls(self, name, cls, indent=""):
        import typing
        if typing.is_typeddict(cls):
            # A TypedDict: its keys and their types, so a user's dict literal is checked.
            self.imports.add("import typing")
            total = "" if cls.__total__ else ", total=False"
            self.lines.append("%sclass %s(typing.TypedDict%s):" % (indent, name, total))
            for key, ann in cls.__annotations__.items():
                self.lines.append("%s    %s: %s" % (indent, key, self.t(_annotation_text(ann))))
            if not cls.__annotations__:
                self.lines.append(indent + "    ...")
            return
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
        # A built-in base (a str subclass) stays: the class is usable where one is.
        bases = [b for b in cls.__bases__ if b.__module__ not in ("builtins", "pybind11_builtins")
                 or issubclass(b, BaseException) or (b is not object and getattr(builtins, b.__name__, None) is b)]
        btext = ", ".join(b.__name__ if b.__module__ == "builtins" else self.t(b.__module__ + "." + b.__qualname__)
                          for b in bases)
        meta = self.metaclass(cls, indent)
        if meta:
            btext += (", " if btext else "") + "metaclass=" + meta
        protocol = getattr(cls, "_is_protocol", False)
        if protocol and getattr(cls, "_is_runtime_protocol", False):
            # isinstance() against it works at run time: a type checker must allow it too.
            self.imports.add("import typing")
            self.lines.append(indent + "@typing.runtime_checkable")
        self.lines.append("%sclass %s%s:" % (indent, name, "(%s)" % btext if btext else ""))
        start = len(self.lines)
        inner = indent + "    "
        if protocol:
            # A protocol's annotated members are part of its shape; read-only,
            # so that a class with a property of that name conforms too.
            for attr, ann in vars(cls).get("__annotations__", {}).items():
                self.lines.append(inner + "@property")
                self.lines.append("%sdef %s(self) -> %s: ..." % (inner, attr, self.t(_annotation_text(ann))))
            self.body(cls, inner, skip={"__init__"}, protocol=True)
            if len(self.lines) == start:
                self.lines.append(inner + "...")
            return
        from core._signatures import record_fields
        import dataclasses
        dc_fields = ()
        if dataclasses.is_dataclass(cls) and "__dataclass_fields__" in vars(cls):
            # A dataclass: every field typed, with or without a default.
            dc_fields = [f.name for f in dataclasses.fields(cls)]
            anns = vars(cls).get("__annotations__", {})
            for f in dataclasses.fields(cls):
                self.lines.append("%s%s: %s" % (inner, f.name, self.t(_annotation_text(anns.get(f.name, f.type)))))
        fields = record_fields(cls)
        if fields is not None:
            # A validated record: typed attributes and a keyword-only constructor.
            for fname, _, out, _ in fields:
                self.lines.append("%s%s: %s" % (inner, fname, self.t(out)))
            params = ", ".join("%s: %s%s" % (fname, self.t(i), "" if d is None else " = ...")
                               for fname, i, _, d in fields)
            self.lines.append("%sdef __init__(self%s) -> None: ..." % (inner, ", *, " + params if params else ""))
        self.body(cls, inner, skip=({"__init__"} if fields is not None else set()) | set(dc_fields))
        if len(self.lines) == start:
            self.lines.append(inner + "...")

    def metaclass(self, cls, indent):
        """A metaclass of the module's own (one resolving class attributes by
        __getattr__), written before the class; its name, or None."""
        meta = type(cls)
        if meta is type or meta.__module__ != cls.__module__ or not issubclass(meta, type):
            return None
        # typeshed gives str and the containers ABCMeta: a subclass of it fits every base.
        self.imports.add("import abc")
        self.lines.append("%sclass %s(abc.ABCMeta):" % (indent, meta.__name__))
        start = len(self.lines)
        self.body(meta, indent + "    ")
        if "__getattr__" in vars(meta):
            self.func("__getattr__", getattr(meta, "__getattr__"), indent + "    ", owner=meta, first_is_self=True)
        if len(self.lines) == start:
            self.lines.append(indent + "    ...")
        return meta.__name__

    def hook(self, cls, attr, fn, inner):
        """A static method a host may replace by assignment (the class lists it
        in __vt_replaceable__): a class attribute whose type is a protocol of
        its call, so that both assigning a callable and calling it type-check."""
        proto = "_%s_%s" % (cls.__qualname__.replace(".", "_"), attr)
        self.imports.add("import typing")
        self.lines.append("%s%s: typing.ClassVar[%s]" % (inner, attr, proto))
        lines, self.lines = self.lines, []
        # Written as the static method it is, then given the protocol's self.
        self.func("__call__", fn, "    ", method=True, static=True)
        call = [re.sub(r"^(\s*def __call__\()", r"\1self, ", line).replace("(self, )", "(self)")
                for line in self.lines if line.strip() != "@staticmethod"]
        self.trailer += ["class %s(typing.Protocol):" % proto] + call
        self.lines = lines

    def body(self, cls, inner, skip=(), protocol=False):
        replaceable = set(vars(cls).get("__vt_replaceable__", ()))
        for attr, value in vars(cls).items():
            if (attr.startswith("_") and attr not in _DUNDERS) or attr in skip:
                continue
            if protocol and callable(value) and not isinstance(value, (type, staticmethod, classmethod)):
                # A protocol member is an instance method, whatever kind of function stands for it.
                self.func(attr, value, inner, first_is_self=True)
                continue
            if isinstance(value, staticmethod) and attr in replaceable:
                self.hook(cls, attr, value.__func__, inner)
            elif isinstance(value, staticmethod):
                self.func(attr, value.__func__, inner, method=True, static=True)
            elif isinstance(value, classmethod):
                self.lines.append(inner + "@classmethod")
                from core import _bindinfo
                if _bindinfo.overloads(value.__func__) is not None:
                    self.func(attr, value.__func__, inner, first_is_self=True)
                else:
                    self.lines.append("%sdef %s(cls, *args: Any, **kwargs: Any) -> Any: ..." % (inner, attr))
            elif isinstance(value, property):
                from core._signatures import typed
                d = typed(value.fget) if value.fget is not None else None
                ret = self.t(d[0][1]) if d else "Any"
                self.lines.append(inner + "@property")
                self.lines.append("%sdef %s(self) -> %s: ..." % (inner, attr, ret))
                if value.fset is not None:
                    self.lines.append("%s@%s.setter" % (inner, attr))
                    self.lines.append("%sdef %s(self, value: %s) -> None: ..." % (inner, attr, ret))
            elif isinstance(value, type):
                if value.__module__ == cls.__module__:
                    self.cls(attr, value, inner)
            elif (type(value).__name__ == "instancemethod" or inspect.isfunction(value)
                  or (callable(value) and hasattr(type(value), "__get__") and not isinstance(value, type))):
                # A descriptor (a wrapper with __get__) binds like a def as well.
                # Bound as a method: its first parameter is self, whatever its name.
                self.func(attr, getattr(cls, attr), inner, owner=cls, first_is_self=True)
            elif callable(value) and not isinstance(value, type):
                # A plain C function in a class does not bind.
                self.func(attr, value, inner, method=True, static=True)
            elif not attr.startswith("_"):
                self.lines.append("%s%s: %s" % (inner, attr, self.t(_type_name(value))))


def _annotation_text(ann):
    """A runtime annotation as stub text: classes by name, typing forms by repr."""
    if isinstance(ann, str):
        return ann
    if isinstance(ann, type) and ann.__module__ == "builtins":
        return {"list": "list[Any]", "dict": "dict[str, Any]", "tuple": "tuple[Any, ...]",
                "set": "set[Any]"}.get(ann.__name__, ann.__name__)
    if isinstance(ann, type):
        return ann.__module__ + "." + ann.__qualname__
    text = re.sub(r"\bcollections\.abc\.", "", repr(ann))
    return re.sub(r"\btyping\.(Any|Optional|Union)\b", r"\1", re.sub(r"\bNoneType\b", "None", text))


def _type_name(value):
    t = type(value)
    if value is None:
        # A class attribute a subclass may set to a value of its own.
        return "Any"
    if t.__module__ == "builtins":
        if getattr(builtins, t.__name__, None) is t:
            return t.__name__
        if t.__name__ == "mappingproxy":
            return "mappingproxy"
        return "Callable[..., Any]" if callable(value) else "Any"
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
        elif type(value).__module__ == "typing" or type(value).__name__ == "GenericAlias":
            # A type alias: written out, so a user can annotate with it.
            text = re.sub(r"\bcollections\.abc\.", "", repr(value).replace("typing.Optional", "Optional"))
            text = re.sub(r"\bNoneType\b", "None", text)
            w.lines.append("%s = %s" % (name, w.t(text)))
        elif callable(value):
            w.func(name, value)
        else:
            w.lines.append("%s: %s" % (name, w.t(_type_name(value))))
    head = ['"""Stub of %s, generated from the built module by scripts/gen_stubs.py."""' % module.__name__, "",
            "from collections.abc import %s" % ", ".join(_ABC), "from typing import %s" % ", ".join(_TYPING)]
    head += sorted(i for i in w.imports if i.startswith("from "))
    head += sorted(i for i in w.imports if i.startswith("import "))
    return "\n".join(head + [""] + w.lines + w.trailer) + "\n"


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
