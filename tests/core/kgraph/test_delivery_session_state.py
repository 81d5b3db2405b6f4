"""A delivery session's state is one map in the embedded graph: each write
merges its keys over the state stored for the same organisation."""

import types

from core.kgraph.fact_graph_service import FactGraphService, get_fact_graph_service  # noqa: F401


def service(tmp_path, org):
    scope = types.SimpleNamespace(org_id=org) if org else None
    return FactGraphService(types.SimpleNamespace(data_dir=str(tmp_path), scope=scope))


def facts(s, org, sid):
    return s.fetch_by_metadata(org_id=org, filters={"entity_type": "DeliverySession", "entity_id": sid})


def test_writes_merge_over_the_stored_state_of_the_same_organisation(tmp_path):
    s = service(tmp_path, "acme")
    assert s.default_org_id == "acme"
    s.upsert_delivery_session("S", project_id="p", metadata={"status": "active", "plan_json": "{}"}, user_id="u1")
    s.upsert_delivery_session("S", metadata={"status": "paused", "pending": 1}, org_id="acme", user_id="u2")
    got = facts(s, "acme", "S")
    # Every fact of the session, the project link included, carries the merged state.
    assert {f["predicate"] for f in got} == {"entity.type", "entity.id", "part_of_project"}
    for f in got:
        assert f["metadata"] == {"status": "paused", "plan_json": "{}", "project_id": "p", "pending": 1,
                                 "entity_type": "DeliverySession", "entity_id": "S", "org_id": "acme",
                                 "user_id": "u2"}
    s.upsert_delivery_session("S", metadata={"status": "mine"}, org_id="other")
    assert facts(s, "other", "S")[0]["metadata"] == {"status": "mine", "entity_type": "DeliverySession",
                                                     "entity_id": "S", "org_id": "other"}
    assert facts(s, "acme", "S")[0]["metadata"]["status"] == "paused"


def test_the_process_wide_service_has_no_default_organisation(tmp_path):
    assert service(tmp_path, None).default_org_id is None
