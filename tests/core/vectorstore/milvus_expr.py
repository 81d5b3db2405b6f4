"""A reader of the Milvus filter expressions the vector store writes: it
tokenises the expression as Milvus's grammar does (string literals with
backslash escapes), so a test can see exactly which ids a filter names and
that nothing else got into it."""
import json
import re

_TOKEN = re.compile(r'\s*(?:(?P<str>"(?:\\.|[^"\\])*")|(?P<num>-?\d+)|(?P<word>[A-Za-z_][A-Za-z_0-9]*)|(?P<punct>==|[\[\],]))')


def tokens(expr):
    out, pos = [], 0
    while pos < len(expr):
        m = _TOKEN.match(expr, pos)
        if not m or m.end() == pos:
            if expr[pos:].strip() == "":
                break
            raise ValueError(f"cannot read expression at {pos}: {expr[pos:pos + 20]!r}")
        pos = m.end()
        if m.group("str") is not None:
            out.append(("str", json.loads(m.group("str"))))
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
