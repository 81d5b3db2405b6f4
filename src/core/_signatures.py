"""Gives every bound C++ function and class a Python signature.

pybind11 writes "name(text: handle) -> object" docstrings, which
inspect.signature cannot read. Right after a core.* or taskloom.* extension
module is initialised, each function's C docstring is rewritten to CPython's
"name(sig)\\n--\\n\\n" form (so __text_signature__ and inspect.signature work)
followed by the typed signature in Python terms and the description.
Functions and classes that already carry a text signature keep it.

A binding may start its docstring with the parameter list, with or without
annotations and a return type, then the description:

    "name(a: str, b: int = 2, *, c: dict[str, Any] | None = None) -> list[str]: what it does"

A function that reads its arguments by hand takes its text signature from
that list; any function takes the annotations as its types (in place of
pybind11's, which say Any for py::object), and help() shows the typed line
and the description below it. A binding with its own text signature
("name(self, a)\n--\n\n") may put the same typed line first after it.
Record classes of core.model_base (their __vt_fields__) get a keyword-only
signature of their fields."""

import ast
import enum
import functools
import importlib.machinery
import inspect
import re
import sys
import threading

from core import _bindinfo, _native_load

_PREFIXES = ("core.", "taskloom.", "pursuva.")

# Names of the modules finish() is going over, per thread.
_FINISHING = threading.local()

# Types a docstring declared, by function: id -> (function, [(params, return type)]).
_TYPED: dict = {}

# pybind11's names for Python types, as a type checker spells them.
_SIMPLE = {
    "handle": "Any", "object": "Any", "kwargs": "Any", "args": "Any", "capsule": "Any",
    "buffer": "Any", "none": "None", "NoneType": "None", "iterable": "Iterable[Any]",
    "iterator": "Iterator[Any]", "sequence": "Sequence[Any]", "function": "Callable[..., Any]", "Mapping": "Mapping",
    "Callable": "Callable", "Dict": "dict", "List": "list", "Tuple": "tuple", "Set": "set",
    "FrozenSet": "frozenset", "Iterable": "Iterable", "Iterator": "Iterator", "Sequence": "Sequence",
    "Any": "Any", "ellipsis": "Any", "type": "type", "float": "float", "int": "int", "bool": "bool",
    "str": "str", "bytes": "bytes", "bytearray": "bytearray", "memoryview": "memoryview",
    "slice": "slice", "dict": "dict", "list": "list", "tuple": "tuple", "set": "set",
    "frozenset": "frozenset", "module": "Any", "weakref": "Any", "datetime": "Any",
    "cpp_function": "Callable[..., Any]",
}
# Containers pybind11 names without their items.
_BARE = {"dict": "dict[str, Any]", "list": "list[Any]", "tuple": "tuple[Any, ...]", "set": "set[Any]"}


_NESTED = re.compile(r"[()\[\]{}<>'\"]")


def _split_top(text, sep=","):
    """Splits at separators outside brackets and quotes."""
    if _NESTED.search(text) is None:
        # Nothing nested (most parameter lists): a plain split, which keeps import fast.
        parts = [part.strip() for part in text.split(sep)]
        if not parts[-1]:
            parts.pop()
        return parts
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


@functools.lru_cache(maxsize=4096)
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
        name = cls.__module__
        # Looked up from the module itself: the name must not depend on the
        # moment another thread's import of it is at (in sys.modules before
        # its loader sets __spec__, out of it for an instant near the end, on
        # its package only after). A module being finished on this thread is
        # not named: inspect could not evaluate the name until it is done. A
        # __module__ that is not a str names no module.
        if type(name) is not str or name in getattr(_FINISHING, "names", ()):
            return "..."
        found = sys.modules.get(name)
        try:
            if found is None:
                # Waits for another thread's import of it, never imports.
                importlib._bootstrap._lock_unlock_module(name)
                found = sys.modules.get(name)
            for part in (*cls.__qualname__.split("."), value.name):
                found = getattr(found, part)
        except Exception:
            found = None
        if found is value:
            return "%s.%s.%s" % (name, cls.__qualname__, value.name)
    return "..."


def _checked_default(text):
    """A default's source text if inspect can evaluate it, else '...'."""
    try:
        ast.literal_eval(text)
        return text
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return "..."


def record_fields(cls):
    """[(name, constructor type, attribute type, default text or None)] of a
    validated record class (core.model_base), else None."""
    fields = vars(cls).get("__vt_fields__") if isinstance(cls, type) else None
    if fields is None:
        return None
    return [(n, i, o, None if d is None else _checked_default(d)) for n, i, o, d in fields]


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
        has_default = idx < len(args) and args[idx][1]
        if has_default:
            typ = rest.split(" = ", 1)[0]
            dflt = _default_text(args[idx][2], args[idx][3])
        ptype = py_type(typ)
        if ptype == "os.PathLike":
            # pybind11's path argument: a str does as well as a path object.
            ptype = "str | os.PathLike[str]"
        if has_default and args[idx][2] is None and not re.search(r"\b(None|Any)\b", ptype):
            # A None default loads (a holder or pointer argument): None is a value the caller may pass.
            ptype += " | None"
        out.append((name, kind, ptype, dflt))
        idx += 1
    if ov["nargs_pos_only"]:
        n = ov["nargs_pos_only"]
        out = [(nm, "posonly" if i < n and k == "pos" else k, t, d) for i, (nm, k, t, d) in enumerate(out)]
    ret = py_type(ret)
    # pybind11 hands a C++ path back as a pathlib.Path.
    return out, "pathlib.Path" if ret == "os.PathLike" else ret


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
    if ovs is None and _parsed_builtin(func) is not None:
        ovs = _bindinfo.overloads(vars(func.__self__)["_vt_impl"])  # the pybind11 function it calls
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


def _type_text(node):
    """An annotation's source, if it reads as a type (names, attributes,
    subscripts, | unions, None); else None."""
    ok = (ast.Name, ast.Attribute, ast.Subscript, ast.Tuple, ast.List, ast.BinOp, ast.Load,
          ast.BitOr, ast.Constant, ast.Slice)
    for sub in ast.walk(node):
        if not isinstance(sub, ok):
            return None
        if isinstance(sub, ast.BinOp) and not isinstance(sub.op, ast.BitOr):
            return None
        # None, ..., and the True or False of a Literal[...].
        if isinstance(sub, ast.Constant) and not (sub.value is None or sub.value is Ellipsis
                                                  or isinstance(sub.value, bool)):
            return None
    return ast.unparse(node)


def _description(tail):
    """The description after a documented parameter list: its separator
    (": ", " - ", "-> what it returns") dropped, first letter raised."""
    tail = tail.strip()
    if tail.startswith("->"):
        tail = "Returns " + tail[2:].strip()
    elif tail[:1] in (":", "-", "\u2014"):
        tail = tail[1:].strip()
    if tail[:1].islower():
        tail = tail[0].upper() + tail[1:]
    return tail


def documented_signature(doc, names):
    """The parameter list a binding documents at the start of its docstring
    ("name(a, *, b=None) ..." with name in names, or "(a, b=2): ..."), with
    optional annotations and return type, as a dict: "text" (the list as
    source without annotations, defaults inspect cannot evaluate shown as
    '...', self left out), "params" [(name, kind, type or None, default text
    or None)], "ret" (type or None), "rest" (the description), "tail" (the
    text after the line, as it stands). None when the docstring does not
    start with a whole list."""
    doc = (doc or "").lstrip()
    head = next((n for n in names if n and doc.startswith(n + "(")), None)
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
                inner, close = doc[start + 1:i], i
                break
    else:
        return None
    try:
        fn = ast.parse("def _f(%s): pass" % inner).body[0]
    except SyntaxError:
        return None
    args = fn.args
    has_self = False
    if args.args and args.args[0].arg == "self":
        args.args, has_self = args.args[1:], True
    elif args.posonlyargs and args.posonlyargs[0].arg == "self":
        args.posonlyargs, has_self = args.posonlyargs[1:], True
    params = []
    every = args.posonlyargs + args.args + args.kwonlyargs + [a for a in (args.vararg, args.kwarg) if a]
    types = {}
    for a in every:
        if a.annotation is not None:
            t = _type_text(a.annotation)
            if t is None:
                return None
            types[a.arg] = t
            a.annotation = None
    args.defaults = [_literal_or_ellipsis(d) for d in args.defaults]
    args.kw_defaults = [d if d is None else _literal_or_ellipsis(d) for d in args.kw_defaults]
    positional = [(a, "posonly") for a in args.posonlyargs] + [(a, "pos") for a in args.args]
    first_default = len(positional) - len(args.defaults)
    for i, (a, kind) in enumerate(positional):
        d = args.defaults[i - first_default] if i >= first_default else None
        params.append((a.arg, kind, types.get(a.arg), None if d is None else ast.unparse(d)))
    if args.vararg:
        params.append((args.vararg.arg, "varargs", types.get(args.vararg.arg), None))
    for a, d in zip(args.kwonlyargs, args.kw_defaults):
        params.append((a.arg, "kwonly", types.get(a.arg), None if d is None else ast.unparse(d)))
    if args.kwarg:
        params.append((args.kwarg.arg, "varkw", types.get(args.kwarg.arg), None))
    tail, ret = doc[close + 1:], None
    m = re.match(r"\s*->\s*([^:\n]+?)\s*(?::\s|:$|\n|$)", tail)
    if m:
        try:
            ret = _type_text(ast.parse(m.group(1), mode="eval").body)
        except SyntaxError:
            ret = None
        if ret is not None:
            tail = tail[m.end():]
    return {"text": ast.unparse(args), "params": params, "ret": ret, "rest": _description(tail), "self": has_self,
            "tail": tail}


def documented_params(doc, names):
    """documented_signature's list as source text, when it has no annotations."""
    found = documented_signature(doc, names)
    if found is None or found["ret"] is not None or any(t for _, _, t, _ in found["params"]):
        return None
    return found["text"]


def typed(func):
    """[(params, return type)] per overload of a pybind11 function, with the
    types its docstring declares in place of pybind11's; None if pybind11 did
    not make func."""
    # A wrapper (functools.wraps) or an instance method stands for the function inside.
    try:
        inner = inspect.unwrap(func)
    except ValueError:
        inner = func
    for f in (func, inner, getattr(inner, "__func__", inner)):
        entry = _TYPED.get(id(f))
        if entry is not None and entry[0] is f:
            return entry[1]
    func = getattr(inner, "__func__", inner) if _bindinfo.overloads(func) is None else func
    described = describe(func)
    return None if described is None else [(p, r) for p, r, _ in described]


def _merge(params, documented):
    """pybind11's params with the documented types and, for a hand-parsed
    function, the documented names."""
    if documented is None:
        return params
    if documented.get("self") and params and params[0][1] in ("pos", "posonly"):
        params = [("self",) + tuple(params[0][1:])] + list(params[1:])
    types = {n: t for n, _, t, _ in documented["params"] if t}
    lead = [p for p in params[:1] if (p[0] == "self" or documented.get("self")) and p[1] in ("pos", "posonly")]
    if _hand_parsed(params):
        return lead + [(n, k, t or "Any", d) for n, k, t, d in documented["params"]]
    star = {k: (n, t) for n, k, t, _ in documented["params"] if k in ("varargs", "varkw")}
    return [(star[k][0], k, star[k][1] or t, d) if k in star else (n, k, types.get(n, t), d)
            for n, k, t, d in params]


def _same_names(params, documented):
    # A list that starts with self names the receiver, whatever pybind11 calls it (arg0).
    if documented.get("self") and params and params[0][1] in ("pos", "posonly"):
        params = params[1:]
    mine = [(n, k) for n, k, _, _ in params if not (n == "self" and k in ("pos", "posonly"))]
    theirs = [(n, k) for n, k, _, _ in documented["params"]]
    # *args and **kwargs may carry any name: a caller never spells it.
    norm = lambda xs: [("*" if k in ("varargs", "varkw") else n, "pos" if k == "posonly" else k)  # noqa: E731
                       for n, k in xs]
    return norm(mine) == norm(theirs)


def _informative(params, ret):
    """Whether a typed line tells more than the text signature does."""
    return ret not in ("Any", "None") or any(t != "Any" for n, k, t, _ in params if n != "self")


def _with_self(inner, is_method):
    if not is_method:
        return "(%s)" % inner
    return "(self, %s)" % inner if inner else "(self)"


def _text_signature_params(func):
    """[(name, kind, "Any", None)] of a function's own text signature, read
    with ast (inspect.signature's tokenizer costs most of the import-time pass)."""
    text = func.__text_signature__
    fn = None
    if "$" not in text:
        try:
            fn = ast.parse("def _f%s: pass" % text).body[0]
        except SyntaxError:
            fn = None
    if fn is None:
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            return None
        kinds = {inspect.Parameter.POSITIONAL_ONLY: "posonly", inspect.Parameter.POSITIONAL_OR_KEYWORD: "pos",
                 inspect.Parameter.VAR_POSITIONAL: "varargs", inspect.Parameter.KEYWORD_ONLY: "kwonly",
                 inspect.Parameter.VAR_KEYWORD: "varkw"}
        return [(p.name, kinds[p.kind], "Any", None) for p in sig.parameters.values()]
    a = fn.args
    own = [(x.arg, "posonly", "Any", None) for x in a.posonlyargs] + [(x.arg, "pos", "Any", None) for x in a.args]
    if a.vararg:
        own.append((a.vararg.arg, "varargs", "Any", None))
    own += [(x.arg, "kwonly", "Any", None) for x in a.kwonlyargs]
    if a.kwarg:
        own.append((a.kwarg.arg, "varkw", "Any", None))
    return own


def _parsed_builtin(value):
    """The built-in function of a binding that reads its own arguments
    (vt::bind::def_parsed) that value is or binds as a method, else None:
    its __self__ is the module object that holds the pybind11 function."""
    func = value.__func__ if type(value).__name__ == "instancemethod" else value
    holder = getattr(func, "__self__", None)
    if inspect.isbuiltin(func) and inspect.ismodule(holder) and "_vt_impl" in vars(holder):
        return func
    return None


def _typed_line_after_text_signature(func, names):
    """A binding with its own text signature may declare types in the first
    line after it: registers them for the stubs. Further typed lines right
    below it (no blank line between) are overloads, in order."""
    # CPython's __doc__ of a function with a text signature is what follows it.
    found = documented_signature(func.__doc__ or "", names)
    if found is None:
        return
    described = describe(func)
    if not described or len(described) != 1:
        return
    own = _text_signature_params(func)
    if own is None or not _same_names(own, found):
        return
    forms = []
    while found is not None and _same_names(own, found):
        types = {n: t for n, _, t, _ in found["params"] if t}
        # Defaults as the line shows them: an overload may leave one out (that
        # form applies only when the argument is passed).
        defaults = {n: d for n, _, _, d in found["params"]}
        params = [(n, k, types.get(n, t), defaults.get(n, d)) for n, k, t, d in own]
        forms.append((params, found["ret"] or described[0][1]))
        tail = found["tail"]
        found = documented_signature(tail, names) if tail.startswith(tuple(n + "(" for n in names if n)) else None
    _TYPED[id(func)] = (func, forms)


def _fix_function(func, name, skip_self=False, aliases=()):
    names = (func.__name__ or name, name, *aliases)
    if getattr(func, "__text_signature__", None) is not None:
        _typed_line_after_text_signature(func, names)
        return
    described = describe(func)
    if not described:
        return
    # An instance method over a plain function binds its first parameter, self.
    is_method = _bindinfo.overloads(func)[0]["is_method"] or any(
        p[:1] and p[0][0] == "self" and p[0][1] in ("pos", "posonly") for p, _, _ in described[:1])
    found = None
    if len(described) == 1:
        found = documented_signature(described[0][2], names)
        params = described[0][0]
        if found is not None and not _hand_parsed(params) and not _same_names(params, found):
            found = None  # a documented list that is not the binding's own: keep pybind11's
    if found is not None:
        hand = _hand_parsed(described[0][0])
        params = _merge(described[0][0], found)
        ret = found["ret"] or described[0][1]
        described = [(params, ret, found["rest"])]
        _TYPED[id(func)] = (func, [(params, ret)])
        if hand:
            text_sig = _with_self(found["text"], is_method and not skip_self)
        else:
            text_sig = _render(params, False, skip_self)
    elif len(described) == 1:
        text_sig = _render(described[0][0], False, skip_self)
    else:
        text_sig = "(self, /, *args, **kwargs)" if is_method and not skip_self else "(*args, **kwargs)"
    lines = [name + _render(params, True, skip_self) + " -> " + ret for params, ret, _ in described]
    docs = [d for _, _, d in described if d]
    # A module that turned pybind11's signature lines off keeps its plain docs.
    shows_signatures = found is not None or (func.__doc__ or "").startswith((func.__name__ or name) + "(")
    if not shows_signatures:
        lines = []
    if len(described) == 1:
        # The typed line only where it tells more than the text signature.
        if lines and not _informative(*described[0][:2]):
            lines = []
        body = "\n".join(lines)
        if docs:
            body = (body + "\n\n" if body else "") + docs[0]
    elif docs and not shows_signatures:
        body = "\n\n".join(docs)
    elif docs:
        body = "Overloaded function.\n\n" + "\n\n".join(
            "%d. %s%s" % (i + 1, lines[i], "\n\n" + d if d else "") for i, (_, _, d) in enumerate(described))
    else:
        body = "\n".join(lines)
    # CPython finds the text signature only under the C function's own name.
    try:
        _bindinfo.set_doc(func, "%s%s\n--\n\n%s" % (func.__name__ or name, text_sig, body), name)
    except TypeError:
        pass


_RAW_SIGNATURE = re.compile(r"\(\w+: [^\n]*\) -> [^\n]*(\n|$)")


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
            if _RAW_SIGNATURE.match(value.__doc__ or ""):
                # pybind11 gave an undocumented property its getter's C++ signature
                # ("(arg0: handle) -> object"); help() shows the getter's own words, if any.
                own = (getattr(value.fget, "__doc__", None) or "").strip()
                try:
                    value.__doc__ = None if _RAW_SIGNATURE.match(own) else (own or None)
                except AttributeError:
                    pass
        elif isinstance(value, type):
            if value.__module__ == cls.__module__:
                _fix_class(value, done)
        elif callable(value) and _bindinfo.overloads(value) is not None:
            # A constructor's docstring may name it by its class.
            _fix_function(getattr(cls, attr), attr, aliases=(cls.__name__,) if attr == "__init__" else ())
        elif _parsed_builtin(value) is not None:
            _fix_function(_parsed_builtin(value), attr)
        elif callable(value) and hasattr(value, "__wrapped__"):
            # A wrapper's signature is the wrapped function's: fix that one.
            try:
                inner = inspect.unwrap(value)
            except ValueError:
                continue
            inner = getattr(inner, "__func__", inner)
            if _bindinfo.overloads(inner) is not None:
                _fix_function(inner, attr)
    fields = vars(cls).get("__vt_fields__")
    if fields is not None and not cls.__text_signature__:
        # A validated record: its fields, by keyword only.
        parts = [n if d is None else "%s=%s" % (n, _checked_default(d)) for n, _, _, d in fields]
        sig = "(*, %s)" % ", ".join(parts) if parts else "()"
        try:
            _bindinfo.set_type_doc(cls, "%s%s\n--\n\n%s" % (cls.__name__, sig, cls.__doc__ or ""))
        except TypeError:
            pass
    # A class's own signature is its constructor's, read from tp_doc; that
    # holds for pybind11 classes and for classes made with type() alike.
    if not cls.__text_signature__ and not issubclass(cls, BaseException):
        func = getattr(cls, "__init__", None)
        described = describe(func) if func is not None else None
        if not described and isinstance(vars(cls).get("__new__"), staticmethod):
            # Made by a bound __new__(cls, ...): its parameters after cls.
            func = vars(cls)["__new__"].__func__
            described = describe(func)
        own = getattr(func, "__text_signature__", None) if described else None
        if own is not None:
            try:
                own = inspect.signature(func)
            except (ValueError, TypeError):
                own = None
        documented = None
        if own is None and described and len(described) == 1 and _hand_parsed(described[0][0]):
            documented = documented_params(described[0][2], (cls.__name__, "__init__"))
        if described:
            if own is not None:
                # A constructor that carries its own text signature, self first.
                sig = str(own.replace(parameters=list(own.parameters.values())[1:]))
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
    names = _FINISHING.__dict__.setdefault("names", [])
    names.append(modname)
    try:
        for name, value in list(vars(module).items()):
            if isinstance(value, type):
                if getattr(value, "__module__", None) == modname:
                    _fix_class(value, done)
            elif callable(value) and getattr(value, "__module__", None) == modname:
                if _bindinfo.overloads(value) is not None or _parsed_builtin(value) is not None:
                    _fix_function(value, name)
    finally:
        names.pop()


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
