"""A small Elasticsearch stand-in on a loopback port: it speaks the wire
format the clients use (_doc, _bulk, _search, _cluster/health, _stats,
_cat/indices, ES|QL _query, GET of an index), keeps documents in memory,
applies term/prefix/range filters and a word match for the text clauses,
checks ES|QL syntax as a cluster would, and records every request as received.

Scripted replies (`fake.script(...)`) answer the next matching requests
instead, for failure statuses and odd reply shapes."""

import fnmatch
import json
import re
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import unquote

from .local_server import serve, stop


def _words(text):
    return {w.lower() for w in str(text).split()}


def _get(doc, field):
    return doc.get(field)


def _filter_ok(doc, clause):
    (kind, spec), = clause.items()
    (field, value), = spec.items()
    have = _get(doc, field)
    if kind == "term":
        return have == value
    if kind == "prefix":
        return isinstance(have, str) and have.startswith(value)
    if kind == "range":
        if have is None:
            return False
        if "gte" in value and isinstance(value["gte"], str) and value["gte"].startswith("now"):
            return True
        if "gte" in value and not have >= value["gte"]:
            return False
        if "lte" in value and not have <= value["lte"]:
            return False
        return True
    raise AssertionError("unknown filter " + kind)


def _field(doc, name):
    """A field by its dotted name, flat or nested; ".keyword" reads the text field."""
    if name.endswith(".keyword"):
        name = name[:-len(".keyword")]
    if name in doc:
        return doc[name]
    cur = doc
    for part in name.split("."):
        if not isinstance(cur, dict) or part not in cur:
            return None
        cur = cur[part]
    return cur


def _text_match(doc, clause):
    (kind, spec), = clause.items()
    if kind == "match_all":
        return True
    if kind == "query_string":
        want = {w for w in _words(spec["query"]) if w not in ("or", "and")}
        return any(want & _words(_field(doc, f) or "") for f in spec["fields"])
    if kind == "multi_match":
        want = _words(spec["query"])
        for f in spec["fields"]:
            if want & _words(doc.get(f.split("^")[0], "")):
                return True
        return False
    if kind == "match":
        (field, q), = spec.items()
        q = q["query"] if isinstance(q, dict) else q
        if field.startswith("sections."):
            return any(_words(q) & _words(s.get("content", "")) for s in doc.get("sections") or [])
        return bool(_words(q) & _words(doc.get(field, "")))
    if kind == "nested":
        return _text_match(doc, spec["query"])
    if kind == "bool":
        return any(_text_match(doc, c) for c in spec["should"])
    if kind == "more_like_this":
        return any(_words(spec["like"]) & _words(doc.get(f, "")) for f in spec["fields"])
    raise AssertionError("unknown query " + kind)


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _reply(self, status, payload, content_type="application/json"):
        data = payload if isinstance(payload, bytes) else json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fake = self.server.fake
        seen = {"method": self.command, "path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body}
        with fake.lock:
            fake.requests.append(seen)
            scripted = fake._take_script(self.command, self.path)
        if scripted is not None:
            status, payload = scripted
            return self._reply(status, payload)
        if fake.require_auth and self.headers.get("Authorization") != fake.require_auth:
            return self._reply(401, {"error": "unauthorized"})
        try:
            status, payload = fake.handle(self.command, self.path, body)
        except AssertionError as e:  # a request the cluster would refuse
            status, payload = 400, {"error": str(e)}
        self._reply(status, payload)

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def log_message(self, *args):
        pass


class FakeCluster:
    def __init__(self):
        self.docs = {}  # index -> {id: source}
        self.requests = []
        self.scripts = []
        self.lock = threading.Lock()
        self.total_as_number = False
        self.require_auth = None
        self.bulk_item_errors = {}  # _id -> error value for a bulk item
        self.tenant_violations = []
        self._auto = 0
        self.server, self.url = serve(_Handler, fake=self)

    def close(self):
        stop(self.server)

    def script(self, method, path, status, payload, times=1):
        self.scripts.append([method, path, status, payload, times])

    def _take_script(self, method, path):
        for s in self.scripts:
            if s[0] == method and path.startswith(s[1]) and s[4] > 0:
                s[4] -= 1
                return s[2], s[3]
        return None

    def last(self):
        return self.requests[-1]

    def bodies(self, path_part):
        return [json.loads(r["body"]) for r in self.requests if path_part in r["path"]]

    # ---- the cluster -------------------------------------------------------

    def handle(self, method, raw_path, body):
        path = raw_path.split("?")[0]
        parts = [unquote(p) for p in path.strip("/").split("/")]
        if path == "/_cat/indices" and method == "GET":
            return 200, [{"health": "green" if d else "yellow", "status": "open", "index": name,
                          "docs.count": str(len(d)), "store.size": "%dkb" % len(d)}
                         for name, d in self.docs.items()]
        if path == "/_query" and method == "POST":
            doc = json.loads(body)
            assert list(doc) == ["query"], "the ES|QL body holds only the query"
            try:
                return 200, run_esql(doc["query"], self.docs)
            except EsqlError as e:
                return 400, {"error": {"type": "parsing_exception", "reason": str(e)}, "status": 400}
        if path == "/_cluster/health":
            return 200, {"cluster_name": "fake", "status": "green", "number_of_nodes": 1}
        if path == "/_bulk":
            return self._bulk(body)
        if len(parts) == 3 and parts[1] == "_stats":
            return 200, {"_shards": {}, "indices": {
                name: {"primaries": {"docs": {"count": len(d)}, "store": {"size_in_bytes": 100 * len(d)}},
                       "total": {"docs": {"count": 2 * len(d)}, "store": {"size_in_bytes": 999}}}
                for name, d in self.docs.items() if name.startswith("pursuva-")}}
        if len(parts) == 1 and method == "GET":
            return (200, {parts[0]: {}}) if parts[0] in self.docs else (404, {"error": "no such index"})
        index = parts[0]
        if parts[1:2] == ["_search"]:
            return 200, self._search(index, json.loads(body))
        if parts[1:2] == ["_doc"]:
            store = self.docs.setdefault(index, {})
            if method == "POST" and len(parts) == 2:
                self._auto += 1
                store["auto-%d" % self._auto] = json.loads(body)
                return 201, {"result": "created"}
            assert len(parts) == 3, "a document path has one id segment: " + raw_path
            doc_id = parts[2]
            if method == "PUT":
                created = doc_id not in store
                store[doc_id] = json.loads(body)
                return (201 if created else 200), {"result": "created" if created else "updated"}
            if method == "DELETE":
                if doc_id in store:
                    del store[doc_id]
                    return 200, {"result": "deleted"}
                return 404, {"result": "not_found"}
        raise AssertionError("unexpected request %s %s" % (method, raw_path))

    def _bulk(self, body):
        lines = body.decode("ascii").split("\n")
        assert lines[-1] == "", "the body ends in a line feed"
        items = []
        for action_line, doc_line in zip(lines[0:-1:2], lines[1:-1:2]):
            action = json.loads(action_line)["index"]
            err = self.bulk_item_errors.get(action["_id"])
            if err is not None:
                items.append({"index": {"_id": action["_id"], "status": 400, "error": err}})
                continue
            self.docs.setdefault(action["_index"], {})[action["_id"]] = json.loads(doc_line)
            items.append({"index": {"_id": action["_id"], "status": 201}})
        return 200, {"took": 1, "errors": any("error" in i["index"] for i in items), "items": items}

    def _search(self, index, query):
        if "bool" not in query["query"]:  # a bare clause filters, as the cluster treats it in a bool filter
            query = dict(query, query={"bool": {"filter": [query["query"]]}})
        bool_q = query["query"]["bool"]
        filters = bool_q["filter"]
        first = filters[0] if filters else None
        if not (isinstance(first, dict) and list(first) == ["term"] and list(first["term"]) == ["org_id"]):
            self.tenant_violations.append(query)
        hits = []
        for doc_id, doc in [(i, d) for name, docs in self.docs.items() if fnmatch.fnmatchcase(name, index)
                            for i, d in docs.items()]:
            if not all(_filter_ok(doc, f) for f in filters):
                continue
            must = bool_q.get("must", [])
            must = must if isinstance(must, list) else [must]
            if not all(_text_match(doc, c) for c in must):
                continue
            hits.append({"_index": index, "_id": doc_id, "_score": 1.0, "_source": doc})
        total = len(hits)
        start = query.get("from", 0)
        page = hits[start:start + query.get("size", 10)]
        reply = {"took": 1, "hits": {"total": total if self.total_as_number else {"value": total, "relation": "eq"},
                                     "hits": page}}
        aggs = {}
        for name, agg in (query.get("aggs") or {}).items():
            if "terms" in agg:
                counts = {}
                sums = {}
                for h in hits:
                    key = _field(h["_source"], agg["terms"]["field"])
                    if key is not None:
                        counts[key] = counts.get(key, 0) + 1
                        sums[key] = sums.get(key, 0) + (h["_source"].get("estimated_value") or 0)
                buckets = []
                for key, n in sorted(counts.items(), key=lambda kv: (-kv[1], str(kv[0])))[:agg["terms"]["size"]]:
                    b = {"key": key, "doc_count": n}
                    if "aggs" in agg:
                        b["value_sum"] = {"value": float(sums[key])}
                    buckets.append(b)
                aggs[name] = {"buckets": buckets}
            elif "value_count" in agg:
                aggs[name] = {"value": sum(1 for h in hits if agg["value_count"]["field"] in h["_source"])}
        if aggs:
            reply["aggregations"] = aggs
        return reply


# ---- ES|QL ------------------------------------------------------------------

class EsqlError(Exception):
    pass


_NAME = r"[A-Za-z_@][A-Za-z0-9_.@]*"
_PATTERN = r"[A-Za-z0-9_.*\-]+"
_COMMANDS = {
    "FROM": re.compile(r"FROM\s+(?P<src>%s(?:\s*,\s*%s)*)(?:\s+METADATA\s+(?P<meta>%s(?:\s*,\s*%s)*))?$"
                       % (_PATTERN, _PATTERN, _NAME, _NAME), re.I),
    "ROW": re.compile(r"ROW\s+(?P<fields>.+)$", re.I),
    "WHERE": re.compile(r"WHERE\s+(?P<cond>.+)$", re.I),
    "STATS": re.compile(r"STATS(?:\s+(?P<aggs>(?!BY\b).+?))?(?:\s+BY\s+(?P<by>%s(?:\s*,\s*%s)*))?$"
                        % (_NAME, _NAME), re.I),
    "RENAME": re.compile(r"RENAME\s+(?P<pairs>%s\s+AS\s+%s(?:\s*,\s*%s\s+AS\s+%s)*)$" % ((_NAME,) * 4), re.I),
    "SORT": re.compile(r"SORT\s+(?P<keys>%s(?:\s+(?:ASC|DESC))?(?:\s*,\s*%s(?:\s+(?:ASC|DESC))?)*)$"
                       % (_NAME, _NAME), re.I),
    "LIMIT": re.compile(r"LIMIT\s+(?P<n>\d+)$", re.I),
    "KEEP": re.compile(r"KEEP\s+(?P<names>%s(?:\s*,\s*%s)*)$" % (_NAME, _NAME), re.I),
}
_AGG = re.compile(r"(?:(?P<name>%s)\s*=\s*)?COUNT\(\s*\*\s*\)$" % _NAME, re.I)


def _split_pipes(query):
    parts, cur, quoted = [], "", False
    for ch in query:
        if ch == '"':
            quoted = not quoted
        if ch == "|" and not quoted:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    parts.append(cur.strip())
    return parts


def _condition(cond):
    """The row test of a WHERE clause: the comparisons the plans use, joined by OR and AND."""
    cond = cond.strip()
    for joiner, combine in ((" OR ", any), (" AND ", all)):
        pieces = _split_words(cond, joiner)
        if len(pieces) > 1:
            tests = [_condition(p) for p in pieces]
            return lambda row, tests=tests, combine=combine: combine(t(row) for t in tests)
    m = re.fullmatch(r"(%s)\s*>=\s*NOW\(\)\s*-\s*\d+\s+(?:HOURS?|DAYS?|MINUTES?)" % _NAME, cond, re.I)
    if m:
        return lambda row: row.get(m.group(1)) is not None
    m = re.fullmatch(r'(%s)\s+LIKE\s+"([^"]*)"' % _NAME, cond, re.I)
    if m:
        return lambda row: isinstance(row.get(m.group(1)), str) and fnmatch.fnmatchcase(row[m.group(1)], m.group(2))
    m = re.fullmatch(r"(%s)\s+IS\s+(NOT\s+)?NULL" % _NAME, cond, re.I)
    if m:
        return lambda row: (row.get(m.group(1)) is not None) == bool(m.group(2))
    m = re.fullmatch(r'(%s)\s*==\s*"([^"]*)"' % _NAME, cond)
    if m:
        return lambda row: row.get(m.group(1)) == m.group(2)
    raise EsqlError("line 1: mismatched input in WHERE [%s]" % cond)


def _split_words(text, joiner):
    out, cur, quoted, i = [], "", False, 0
    while i < len(text):
        if text[i] == '"':
            quoted = not quoted
        if not quoted and text[i:i + len(joiner)].upper() == joiner:
            out.append(cur)
            cur = ""
            i += len(joiner)
            continue
        cur += text[i]
        i += 1
    out.append(cur)
    return [p.strip() for p in out]


def _flatten(doc, prefix=""):
    out = {}
    for k, v in doc.items():
        if isinstance(v, dict):
            out.update(_flatten(v, prefix + k + "."))
        else:
            out[prefix + k] = v
    return out


def _type(v):
    return {bool: "boolean", int: "long", float: "double"}.get(type(v), "keyword")


def run_esql(query, docs):
    """Check an ES|QL query as the cluster's parser would and run it over `docs`."""
    commands = _split_pipes(query)
    rows, columns = None, []
    for i, command in enumerate(commands):
        word = command.split(None, 1)[0].upper() if command else ""
        rule = _COMMANDS.get(word)
        m = rule.match(command) if rule else None
        if m is None or (i == 0) != (word in ("FROM", "ROW")):
            raise EsqlError("line 1:%d: mismatched input '%s'" % (i + 1, command.split(" ")[0] if command else "|"))
        if word == "FROM":
            metadata = [n.strip() for n in (m.group("meta") or "").split(",") if n.strip()]
            patterns = [p.strip() for p in m.group("src").split(",")]
            rows = []
            for name, store in docs.items():
                if any(fnmatch.fnmatchcase(name, p) for p in patterns) and not name.startswith("."):
                    for source in store.values():
                        row = _flatten(source)
                        if "_index" in metadata:
                            row["_index"] = name
                        rows.append(row)
            columns = sorted({k for r in rows for k in r})
        elif word == "ROW":
            row = {}
            for field in m.group("fields").split(","):
                name, _, value = field.partition("=")
                value = (value or name).strip()
                row[name.strip()] = json.loads(value) if value[0] in '"0123456789' else value
            rows, columns = [row], list(row)
        elif word == "WHERE":
            test = _condition(m.group("cond"))
            rows = [r for r in rows if test(r)]
        elif word == "STATS":
            by = [n.strip() for n in (m.group("by") or "").split(",") if n.strip()]
            aggs = []
            for a in [a.strip() for a in (m.group("aggs") or "").split(",") if a.strip()]:
                am = _AGG.match(a)
                if am is None:
                    raise EsqlError("line 1: unknown aggregation [%s]" % a)
                aggs.append(am.group("name") or "COUNT(*)")
            if not by and not aggs:
                raise EsqlError("line 1: STATS needs an aggregation or a grouping")
            groups = {}
            for r in rows:
                groups.setdefault(tuple(r.get(b) for b in by), []).append(r)
            rows = []
            for key, members in groups.items():
                row = {a: len(members) for a in aggs}
                row.update(dict(zip(by, key)))
                rows.append(row)
            columns = aggs + by
        elif word == "RENAME":
            for pair in m.group("pairs").split(","):
                old, _, new = re.split(r"\s+(AS)\s+", pair.strip(), flags=re.I)
                if old not in columns:
                    raise EsqlError("Unknown column [%s]" % old)
                columns = [new if c == old else c for c in columns]
                for r in rows:
                    r[new] = r.pop(old, None)
        elif word == "SORT":
            for key in reversed(m.group("keys").split(",")):
                name, *order = key.split()
                rows.sort(key=lambda r: (r.get(name) is None, r.get(name)), reverse=bool(order) and
                          order[0].upper() == "DESC")
        elif word == "LIMIT":
            rows = rows[:int(m.group("n"))]
        elif word == "KEEP":
            columns = [n.strip() for n in m.group("names").split(",")]
    values = [[r.get(c) for c in columns] for r in rows]
    types = [_type(next((r.get(c) for r in rows if r.get(c) is not None), "")) for c in columns]
    return {"columns": [{"name": c, "type": t} for c, t in zip(columns, types)], "values": values}
