"""Gives every bound C++ function and class a Python signature.

pybind11 writes "name(text: handle) -> object" docstrings, which
inspect.signature cannot read. Right after a core.* or taskloom.* extension
module is initialised, each function's C docstring is rewritten to CPython's
"name(sig)\\n--\\n\\n" form (so __text_signature__ and inspect.signature work)
followed by the typed signature in Python terms. Functions and classes that
already carry a text signature are left as they are."""

import ast
import enum
import functools
import importlib.machinery
import inspect
import re
import sys

from core import _bindinfo, _native_load

_PREFIXES = ("core.", "pursuva.", "taskloom.")

# pybind11's names for Python types, as a type checker spells them.
_SIMPLE = {
    "handle": "Any", "object": "Any", "kwargs": "Any", "args": "Any", "capsule": "Any",
    "buffer": "Any", "none": "None", "NoneType": "None", "iterable": "Iterable[Any]",
    "iterator": "Iterator[Any]", "sequence": "Sequence[Any]", "function": "Callable[..., Any]",
    "Callable": "Callable", "Dict": "dict", "List": "list", "Tuple": "tuple", "Set": "set",
    "FrozenSet": "frozenset", "Iterable": "Iterable", "Iterator": "Iterator", "Sequence": "Sequence",
    "Any": "Any", "ellipsis": "Any", "type": "type", "float": "float", "int": "int", "bool": "bool",
    "str": "str", "bytes": "bytes", "bytearray": "bytearray", "memoryview": "memoryview",
    "slice": "slice", "dict": "dict", "list": "list", "tuple": "tuple", "set": "set",
    "frozenset": "frozenset", "module": "Any", "weakref": "Any", "datetime": "Any",
}
# Containers pybind11 names without their items.
_BARE = {"dict": "dict[str, Any]", "list": "list[Any]", "tuple": "tuple[Any, ...]", "set": "set[Any]"}


def _split_top(text, sep=","):
    """Splits at separators outside brackets and quotes."""
    parts, depth, quote, cur, i = [], 0, None, [], 0
    while i < len(text):
        c = text[i]
        if quote:
            cur.append(c)
            if c == "\\" and i + 1 < len(text):
                cur.append(text[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
            cur.append(c)
        elif c in "([{<":
            depth += 1
            cur.append(c)
        elif c in ")]}>":
            depth -= 1
            cur.append(c)
        elif c == sep and depth == 0:
            parts.append("".join(cur).strip())
            cur = []
        else:
            cur.append(c)
        i += 1
    if "".join(cur).strip():
        parts.append("".join(cur).strip())
    return parts


def py_type(t):
    """A pybind11 type text in Python's terms: dict[str, Any], X | None, never handle."""
    t = t.strip()
    if not t:
        return "Any"
    if "::" in t or "<" in t:
        return "Any"
    m = re.fullmatch(r"([\w.]+)\[(.*)\]", t, re.S)
    if m:
        head, inner = m.group(1), m.group(2)
        if inner.startswith("[") and head == "Callable":
            params, ret = _split_top(inner)[0], _split_top(inner)[-1]
            plist = ", ".join(py_type(p) for p in _split_top(params[1:-1]))
            return "Callable[[%s], %s]" % (plist, py_type(ret))
        args = [py_type(a) for a in _split_top(inner)]
        if head == "Optional":
            return args[0] if args[0] in ("Any", "None") else "%s | None" % args[0]
        if head == "Union":
            return " | ".join(dict.fromkeys(args))
        return "%s[%s]" % (_SIMPLE.get(head, head), ", ".join(args))
    if t in _BARE:
        return _BARE[t]
    return _SIMPLE.get(t, t)


def _default_text(value, descr):
    """Source text for a default that inspect can evaluate, else '...'."""
    if value is None or type(value) in (bool, int, float, str, bytes, list, tuple, dict, set):
        text = repr(value)
        try:
            if ast.literal_eval(text) == value:
                return text
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            pass
        return "..."
    if isinstance(value, enum.Enum) and isinstance(value, (str, int)):
        cls = type(value)
        text = "%s.%s.%s" % (cls.__module__, cls.__qualname__, value.name)
        try:
            if eval(text, dict(sys.modules)) is value:  # noqa: S307 (names only)
                return text
        except Exception:
            pass
    return "..."


def _params(ov):
    """[(name, kind, type, default text or None)] of one overload."""
    sig = ov["signature"]
    close = sig.rfind(") -> ")
    inner, ret = (sig[1:close], sig[close + 5:]) if close >= 0 else (sig[1:-1], "None")
    segs = _split_top(inner)
    args = ov["args"]
    out, idx = [], 0
    kind = "pos"
    for seg in segs:
        if seg == "/":
            out = [(n, "posonly" if k == "pos" else k, t, d) for n, k, t, d in out]
            continue
        if seg == "*":
            kind = "kwonly"
            continue
        if seg.startswith("**"):
            out.append((seg[2:].split(":")[0].strip() or "kwargs", "varkw", "Any", None))
            continue
        if seg.startswith("*"):
            out.append((seg[1:].split(":")[0].strip() or "args", "varargs", "Any", None))
            kind = "kwonly"
            continue
        name, _, rest = seg.partition(":")
        name = name.strip()
        typ, dflt = rest, None
        eq = _split_top(rest, "=")
        has_default = idx < len(args) and args[idx][1]
        if has_default:
            typ = rest.split(" = ", 1)[0]
            dflt = _default_text(args[idx][2], args[idx][3])
        out.append((name, kind, py_type(typ), dflt))
        idx += 1
    if ov["nargs_pos_only"]:
        n = ov["nargs_pos_only"]
        out = [(nm, "posonly" if i < n and k == "pos" else k, t, d) for i, (nm, k, t, d) in enumerate(out)]
    return out, py_type(ret)


def _render(params, typed, skip_self=False):
    parts, seen_star, seen_posonly = [], False, False
    for i, (name, kind, typ, dflt) in enumerate(params):
        if skip_self and i == 0:
            continue
        if kind != "posonly" and seen_posonly:
            parts.append("/")
            seen_posonly = False
        if kind == "posonly":
            seen_posonly = True
        if kind == "kwonly" and not seen_star:
            parts.append("*")
            seen_star = True
        if kind == "varargs":
            seen_star = True
            parts.append("*%s: Any" % name if typed else "*" + name)
            continue
        if kind == "varkw":
            parts.append("**%s: Any" % name if typed else "**" + name)
            continue
        text = name
        if typed and not (i == 0 and name == "self"):
            text += ": " + typ
        if dflt is not None:
            text += (" = " if typed else "=") + dflt
        parts.append(text)
    if seen_posonly:
        parts.append("/")
    return "(" + ", ".join(parts) + ")"


def describe(func):
    """[(params, return type, doc)] per overload, or None if pybind11 did not make func."""
    ovs = _bindinfo.overloads(func)
    if ovs is None:
        return None
    return [(*_params(ov), ov["doc"]) for ov in ovs]


def _hand_parsed(params):
    """Whether pybind11 sees only (*args, **kwargs): the binding reads its
    arguments by hand (vt::bind::parse_args)."""
    kinds = [k for n, k, _, _ in params if not (n == "self" and k in ("pos", "posonly"))]
    return kinds == ["varargs", "varkw"]


def _literal_or_ellipsis(node):
    try:
        ast.literal_eval(node)
        return node
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return ast.Constant(value=...)


def documented_params(doc, names):
    """The parameter list a hand-parsed binding documents at the start of its
    docstring ("name(a, *, b=None) ..." with name in names, or "(a, b=2): ..."),
    as source text with defaults inspect cannot evaluate shown as '...'; None
    when the docstring does not start with one."""
    doc = (doc or "").lstrip()
    head = next((n for n in names if doc.startswith(n + "(")), None)
    start = len(head) if head is not None else (0 if doc.startswith("(") else -1)
    if start < 0:
        return None
    depth, quote = 0, None
    for i in range(start, len(doc)):
        c = doc[i]
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                inner = doc[start + 1:i]
                break
    else:
        return None
    try:
        fn = ast.parse("def _f(%s): pass" % inner).body[0]
    except SyntaxError:
        return None
    args = fn.args
    if any(a.annotation is not None for a in args.posonlyargs + args.args + args.kwonlyargs):
        return None
    if args.args and args.args[0].arg == "self":
        args.args = args.args[1:]
    args.defaults = [_literal_or_ellipsis(d) for d in args.defaults]
    args.kw_defaults = [d if d is None else _literal_or_ellipsis(d) for d in args.kw_defaults]
    return ast.unparse(args)


def _with_self(inner, is_method):
    if not is_method:
        return "(%s)" % inner
    return "(self, %s)" % inner if inner else "(self)"


def _fix_function(func, name, skip_self=False, aliases=()):
    if getattr(func, "__text_signature__", None) is not None:
        return
    described = describe(func)
    if not described:
        return
    is_method = _bindinfo.overloads(func)[0]["is_method"]
    lines = []
    for params, ret, doc in described:
        lines.append(name + _render(params, True, skip_self) + " -> " + ret)
    documented = None
    if len(described) == 1 and _hand_parsed(described[0][0]):
        documented = documented_params(described[0][2], (func.__name__ or name, name, *aliases))
    if documented is not None:
        text_sig = _with_self(documented, is_method and not skip_self)
        lines = [name + text_sig + " -> " + described[0][1]]
    elif len(described) == 1:
        text_sig = _render(described[0][0], False, skip_self)
    else:
        text_sig = "(self, /, *args, **kwargs)" if is_method and not skip_self else "(*args, **kwargs)"
    docs = [d for _, _, d in described if d]
    # A module that turned pybind11's signature lines off keeps its plain docs.
    shows_signatures = (func.__doc__ or "").startswith((func.__name__ or name) + "(")
    if not shows_signatures:
        lines = []
    body = "\n".join(lines)
    if len(described) == 1 and docs:
        body = (body + "\n\n" if body else "") + docs[0]
    elif docs and not shows_signatures:
        body = "\n\n".join(docs)
    elif docs:
        body = "Overloaded function.\n\n" + "\n\n".join(
            "%d. %s%s" % (i + 1, lines[i], "\n\n" + d if d else "") for i, (_, _, d) in enumerate(described))
    # CPython finds the text signature only under the C function's own name.
    try:
        _bindinfo.set_doc(func, "%s%s\n--\n\n%s" % (func.__name__ or name, text_sig, body), name)
    except TypeError:
        pass


def _fix_class(cls, done):
    if id(cls) in done:
        return
    done.add(id(cls))
    for attr, value in list(vars(cls).items()):
        if isinstance(value, staticmethod):
            _fix_function(value.__func__, attr)
        elif isinstance(value, classmethod):
            _fix_function(value.__func__, attr)
        elif isinstance(value, functools.partial):
            _fix_function(value.func, attr)
        elif isinstance(value, property):
            for acc in (value.fget, value.fset):
                if acc is not None:
                    _fix_function(acc, attr)
        elif isinstance(value, type):
            if value.__module__ == cls.__module__:
                _fix_class(value, done)
        elif callable(value) and _bindinfo.overloads(value) is not None:
            # A constructor's docstring may name it by its class.
            _fix_function(getattr(cls, attr), attr, aliases=(cls.__name__,) if attr == "__init__" else ())
    # A class's own signature is its constructor's, read from tp_doc; that
    # holds for pybind11 classes and for classes made with type() alike.
    if not cls.__text_signature__ and not issubclass(cls, BaseException):
        func = getattr(cls, "__init__", None)
        described = describe(func) if func is not None else None
        own = getattr(func, "__text_signature__", None) if described else None
        if own is not None:
            try:
                inspect.signature(func)
            except (ValueError, TypeError):
                own = None
        documented = None
        if own is None and described and len(described) == 1 and _hand_parsed(described[0][0]):
            documented = documented_params(described[0][2], (cls.__name__, "__init__"))
        if described:
            if own is not None:
                # A constructor that carries its own text signature, self first.
                sig = str(inspect.signature(func).replace(
                    parameters=list(inspect.signature(func).parameters.values())[1:]))
            elif documented is not None:
                sig = "(%s)" % documented
            elif len(described) == 1:
                sig = _render(described[0][0], False, skip_self=True)
            else:
                sig = "(*args, **kwargs)"
            doc = cls.__doc__ or ""
            try:
                _bindinfo.set_type_doc(cls, "%s%s\n--\n\n%s" % (cls.__name__, sig, doc))
            except TypeError:
                pass


def finish(module):
    """Rewrites the docstrings of everything module defines."""
    done = set()
    modname = module.__name__
    for name, value in list(vars(module).items()):
        if isinstance(value, type):
            if getattr(value, "__module__", None) == modname:
                _fix_class(value, done)
        elif callable(value) and getattr(value, "__module__", None) == modname:
            if _bindinfo.overloads(value) is not None:
                _fix_function(value, name)


class _Loader(importlib.machinery.ExtensionFileLoader):
    def create_module(self, spec):
        try:
            module = super().create_module(spec)
        except ImportError as err:
            clear = _native_load.explain(err, spec.name)
            if clear is None:
                raise
            raise clear from None
        finish(module)
        return module


class _Finder:
    """Hands core.* and taskloom.* extension modules to _Loader."""

    @staticmethod
    def find_spec(name, path=None, target=None):
        if not name.startswith(_PREFIXES):
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path, target)
        if spec is not None and type(spec.loader) is importlib.machinery.ExtensionFileLoader:
            spec.loader = _Loader(spec.loader.name, spec.loader.path)
        return spec

    @staticmethod
    def invalidate_caches():
        pass


def install():
    if not any(f is _Finder for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder)
    for name, module in list(sys.modules.items()):
        if name.startswith(_PREFIXES) and module is not None and getattr(module, "__file__", "").endswith(".so"):
            finish(module)
