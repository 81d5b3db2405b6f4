"""A recording graph provider and a configuration, registered with the
framework's graph factory under a name of their own for each test."""

import itertools
import types

from taskloom.kgraph.factory import KGraphFactory

_names = itertools.count()


class RecordingGraph:
    """Keeps every write in order; reads answer from what a test set up.

    With `store=True` it also serves its own writes back, by tenant, to
    fetch_by_metadata (which the framework's contradiction check reads)."""

    def __init__(self, search_results=None, fetch_results=None, store=False):
        self.writes = []
        self.calls = []
        self.search_results = search_results
        self.fetch_results = fetch_results
        self.store = store
        self.overrides = None

    def upsert_fact(self, subject, predicate, obj, metadata):
        self.writes.append((subject, predicate, obj, dict(metadata)))
        return f"id{len(self.writes)}"

    def search(self, query, *, org_id, user_id, k):
        self.calls.append(("search", query, org_id, user_id, k))
        return self.search_results

    def fetch_by_metadata(self, *, org_id, filters, include_global):
        self.calls.append(("fetch_by_metadata", org_id, dict(filters), include_global))
        if not self.store:
            return self.fetch_results
        out = []
        for i, (s, p, o, md) in enumerate(self.writes):
            tag = md.get("org_id") or ""
            if tag == (org_id or "") or (include_global and not tag):
                if all(str(md.get(k)) == str(v) for k, v in filters.items()):
                    out.append({"id": f"id{i + 1}", "subject": s, "predicate": p, "object": o, "metadata": md})
        return out

    def get_neighbours(self, entity, *, depth, org_id=None):
        self.calls.append(("get_neighbours", entity, depth, org_id))
        return [{"subject": entity, "predicate": "relates_to", "object": "x"}]

    def delete_context(self, *, org_id, graph_slice_id):
        self.calls.append(("delete_context", org_id, graph_slice_id))
        return 7

    def purge_expired(self, *, days):
        self.calls.append(("purge_expired", days))
        return {"purged": 2}

    def triples(self):
        return [(s, p, o) for s, p, o, _ in self.writes]


def register(graph):
    """Registers `graph` as a back end; returns its name."""
    name = f"recording-{next(_names)}"

    def factory(overrides):
        graph.overrides = dict(overrides)
        return graph

    KGraphFactory.get_instance().register_backend(name, factory)
    return name


def config(**attrs):
    return types.SimpleNamespace(**attrs)
