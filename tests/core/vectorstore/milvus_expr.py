"""A reader of the Milvus filter expressions the vector store writes: it
tokenises the expression as Milvus's grammar does (string literals with
backslash escapes, unquoted as Go's strconv.Unquote does), so a test can see
exactly which ids a filter names and that nothing else got into it."""
import re


class ExprError(ValueError):
    """An expression Milvus would refuse to parse."""


_SIMPLE = {"a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11, "\\": 92, '"': 34}
_HEX = "0123456789abcdefABCDEF"


def go_unquote(literal):
    """A double-quoted literal as Go's strconv.Unquote reads it: \\xHH and
    \\ooo are bytes, \\uXXXX and \\UXXXXXXXX must be valid code points (no
    surrogates, so JSON's surrogate pairs are refused) and no raw newline. Bytes
    that are not UTF-8 stay as surrogateescape code points: they match no
    stored text."""
    if len(literal) < 2 or literal[0] != '"' or literal[-1] != '"':
        raise ExprError(f"invalid string literal {literal!r}")
    body, out, i = literal[1:-1], bytearray(), 0
    while i < len(body):
        c = body[i]
        if c in '"\n':
            raise ExprError(f"invalid string literal {literal!r}")
        if c != "\\":
            out += c.encode("utf-8", "surrogatepass")
            i += 1
            continue
        if i + 1 >= len(body):
            raise ExprError(f"invalid string literal {literal!r}")
        e = body[i + 1]
        if e in _SIMPLE:
            out.append(_SIMPLE[e])
            i += 2
        elif e in "xuU":
            n = {"x": 2, "u": 4, "U": 8}[e]
            digits = body[i + 2:i + 2 + n]
            if len(digits) != n or any(d not in _HEX for d in digits):
                raise ExprError(f"invalid string literal {literal!r}")
            v = int(digits, 16)
            if e == "x":
                out.append(v)
            elif 0xD800 <= v <= 0xDFFF or v > 0x10FFFF:
                raise ExprError(f"invalid string literal {literal!r}")
            else:
                out += chr(v).encode("utf-8")
            i += 2 + n
        elif e in "01234567":
            digits = body[i + 1:i + 4]
            if len(digits) != 3 or any(d not in "01234567" for d in digits) or int(digits, 8) > 255:
                raise ExprError(f"invalid string literal {literal!r}")
            out.append(int(digits, 8))
            i += 4
        else:
            raise ExprError(f"invalid string literal {literal!r}")
    return out.decode("utf-8", "surrogateescape")

_TOKEN = re.compile(r'\s*(?:(?P<str>"(?:\\.|[^"\\])*")|(?P<num>-?\d+)|(?P<word>[A-Za-z_][A-Za-z_0-9]*)|(?P<punct>==|[\[\],]))')


def tokens(expr):
    out, pos = [], 0
    while pos < len(expr):
        m = _TOKEN.match(expr, pos)
        if not m or m.end() == pos:
            if expr[pos:].strip() == "":
                break
            raise ExprError(f"cannot read expression at {pos}: {expr[pos:pos + 20]!r}")
        pos = m.end()
        if m.group("str") is not None:
            out.append(("str", go_unquote(m.group("str"))))
        elif m.group("num") is not None:
            out.append(("num", int(m.group("num"))))
        elif m.group("word") is not None:
            out.append(("word", m.group("word")))
        else:
            out.append(("punct", m.group("punct")))
    return out


def _value(kind, value):
    return value


def evaluate(expr, row):
    """Whether a row ({"id", "doc_id", "metadata", ...}) passes a filter made of
    `field in [..]`, `field not in [..]` and `field == literal`, joined by
    `and` / `or` (and binds tighter); `metadata["k"]` reads the JSON field."""
    toks = tokens(expr)
    pos = [0]

    def peek():
        return toks[pos[0]] if pos[0] < len(toks) else (None, None)

    def take():
        t = peek()
        pos[0] += 1
        return t

    def field():
        kind, name = take()
        assert kind == "word", (kind, name, expr)
        if peek() == ("punct", "["):
            take()
            kind, key = take()
            assert kind == "str" and take() == ("punct", "]"), expr
            return (row.get(name) or {}).get(key)
        return row.get(name)

    def compare():
        value = field()
        t = take()
        if t == ("punct", "=="):
            kind, lit = take()
            if kind == "word":
                lit = {"true": True, "false": False}[lit]
            return value == lit
        negate = False
        if t == ("word", "not"):
            negate, t = True, take()
        assert t == ("word", "in"), expr
        items, pos[0] = _list(toks, pos[0])
        return (value in items) != negate

    def conj():
        ok = compare()
        while peek() == ("word", "and"):
            take()
            ok = compare() and ok
        return ok

    ok = conj()
    while peek() == ("word", "or"):
        take()
        ok = conj() or ok
    assert pos[0] == len(toks), expr
    return ok


def _list(toks, i):
    assert toks[i] == ("punct", "["), toks[i:]
    i += 1
    items = []
    while toks[i] != ("punct", "]"):
        kind, value = toks[i]
        assert kind in ("str", "num"), toks[i]
        items.append(value)
        i += 1
        if toks[i] == ("punct", ","):
            i += 1
    return items, i + 1


def logical_filter_ids(expr):
    """The ids of `metadata["__doc_id__"] in [...] or metadata["id"] in [...]`;
    fails if the expression has any other shape."""
    toks = tokens(expr)
    i = 0
    lists = []
    for key in ("__doc_id__", "id"):
        assert toks[i:i + 4] == [("word", "metadata"), ("punct", "["), ("str", key), ("punct", "]")], expr
        assert toks[i + 4] == ("word", "in"), expr
        items, i = _list(toks, i + 5)
        lists.append(items)
        if key == "__doc_id__":
            assert toks[i] == ("word", "or"), expr
            i += 1
    assert i == len(toks), expr
    assert lists[0] == lists[1]
    return lists[0]


def key_delete_ids(expr):
    """The keys of `id in [...]`."""
    toks = tokens(expr)
    assert toks[:2] == [("word", "id"), ("word", "in")], expr
    items, i = _list(toks, 2)
    assert i == len(toks), expr
    return items


class FakeCollection:
    """A Milvus collection in memory: rows with an integer primary key "id"
    and a JSON "metadata" field; records every call."""

    def __init__(self, rows=()):
        self.rows = {}
        self.calls = []
        self.next_key = 1000
        self.fail_query_at = set()  # 1-based query numbers that raise
        self._queries = 0
        for metadata in rows:
            self.insert(metadata)

    def insert(self, metadata):
        self.next_key += 1
        self.rows[self.next_key] = dict(metadata)
        return self.next_key

    def load(self):
        self.calls.append(("load",))

    def query(self, *, expr, output_fields):
        self._queries += 1
        self.calls.append(("query", expr, list(output_fields)))
        if self._queries in self.fail_query_at:
            raise RuntimeError("query refused")
        wanted = set(logical_filter_ids(expr))
        return [{"id": key} for key, md in self.rows.items()
                if md.get("__doc_id__") in wanted or md.get("id") in wanted]

    def delete(self, *, expr):
        self.calls.append(("delete", expr))
        for key in key_delete_ids(expr):
            self.rows.pop(key, None)

    def flush(self):
        self.calls.append(("flush",))

    def names(self):
        return [c[0] for c in self.calls]
