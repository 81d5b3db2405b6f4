import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from kgraph_fakes import RecordingGraph, config, register  # noqa: E402

from core.kgraph import fact_graph_service as fgs  # noqa: E402


@pytest.fixture
def graph():
    return RecordingGraph()


@pytest.fixture
def service(graph):
    """A service over the recording graph, built without a tenant of its own."""
    return fgs.FactGraphService(config(), backend=register(graph))


@pytest.fixture(autouse=True)
def _empty_process_cache():
    fgs.close_fact_graph_service()
    yield
    fgs.close_fact_graph_service()
