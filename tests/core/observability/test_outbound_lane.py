import enum
from types import SimpleNamespace

import pytest

from core.observability import metrics
from core.observability.metrics import DependencySystem
from core.observability.outbound_lane import EXTERNAL_SYSTEM_TYPES, _quota_remaining, build_external_systems_lane


class Kind(enum.Enum):
    SALESFORCE = "salesforce"
    SQLITE = "sqlite"
    UNANET = "unanet"
    GENERIC_REST = "generic_rest"
    ELASTIC_REST = "elastic_rest"


def conn(kind, cid="c1", **extra):
    return SimpleNamespace(system_type=kind, connection_id=cid, name=f"n-{cid}", **extra)


def metrics_system_for(kind):
    table = {"elastic_rest": DependencySystem.ELASTIC, "elastic_esql": DependencySystem.ELASTIC,
             "gitlab_api": DependencySystem.GITLAB}
    return table.get(kind, DependencySystem(kind) if kind in {m.value for m in DependencySystem} else DependencySystem.GENERIC_REST)


class Repo:
    def __init__(self, canaries=None, incidents=None, fail_for=()):
        self.canaries, self.incidents, self.fail_for, self.calls = canaries or {}, incidents or {}, fail_for, []

    def recent_canary_results(self, *, system, limit):
        self.calls.append(("canary", system, limit))
        if system in self.fail_for:
            raise ConnectionError("db down")
        return self.canaries.get(system, [])

    def recent_incidents(self, *, system, limit):
        self.calls.append(("incident", system, limit))
        if system in self.fail_for:
            raise ConnectionError("db down")
        return self.incidents.get(system)


def test_empty_and_filtered():
    assert build_external_systems_lane(connections=[], repository=Repo()) == {"systems": [], "watchdog": {}}
    lane = build_external_systems_lane(connections=[conn(Kind.SQLITE), conn("unanet"), conn("postgres")], repository=Repo())
    assert lane["systems"] == []
    assert len(EXTERNAL_SYSTEM_TYPES) == 8 and "unanet" not in EXTERNAL_SYSTEM_TYPES


def test_rows():
    rows = [{"outcome": "throttled", "created_at": "t3", "duration_ms": 30},
            {"outcome": "error", "created_at": "t2", "duration_ms": 12.9},
            {"outcome": "success", "created_at": "t1"}]
    incident = {"id": 7, "summary": "outage"}
    repo = Repo(canaries={"salesforce": rows}, incidents={"salesforce": [incident, {"id": 6}]})
    watchdog = {"status": "ok", "banner": None}
    lane = build_external_systems_lane(connections=[conn(Kind.SALESFORCE, canary_enabled=1), conn("salesforce", "c2")],
                                       repository=repo, watchdog_status=watchdog, metrics_system_for=metrics_system_for)
    a, b = lane["systems"]
    assert list(a) == ["connection_id", "name", "system_type", "status", "last_outcome", "last_checked",
                       "latency_sparkline_ms", "last_incident", "quota", "canary_enabled"]
    assert (a["status"], a["last_outcome"], a["last_checked"], a["latency_sparkline_ms"]) == ("degraded", "throttled", "t3", [0, 12, 30])
    assert a["last_incident"] == incident and a["canary_enabled"] is True and b["canary_enabled"] is False
    assert a["system_type"] == b["system_type"] == "salesforce" and b["latency_sparkline_ms"] == [0, 12, 30]
    assert lane["watchdog"] is watchdog
    assert ("canary", "salesforce", 48) in repo.calls and ("incident", "salesforce", 1) in repo.calls


@pytest.mark.parametrize("outcome, word", [("success", "healthy"), ("timeout", "unhealthy"), ("auth_failure", "unhealthy"),
                                           ("skipped", "unknown"), ("weird", "unknown")])
def test_status_words(outcome, word):
    repo = Repo(canaries={"generic_rest": [{"outcome": outcome}]})
    [row] = build_external_systems_lane(connections=[conn("generic_rest")], repository=repo)["systems"]
    assert (row["status"], row["last_outcome"]) == (word, outcome)


def test_failing_repository_and_labels():
    repo = Repo(canaries={"generic_rest": [{"outcome": "success"}]}, fail_for={"elastic"})
    lane = build_external_systems_lane(connections=[conn(Kind.ELASTIC_REST, "e"), conn(Kind.GENERIC_REST, "g")],
                                       repository=repo, metrics_system_for=metrics_system_for)
    e, g = lane["systems"]
    assert (e["status"], e["last_checked"], e["latency_sparkline_ms"], e["last_incident"]) == ("unknown", None, [], None)
    assert g["status"] == "healthy"
    plain = Repo()
    build_external_systems_lane(connections=[conn("elastic_rest")], repository=plain)
    assert plain.calls[0] == ("canary", "elastic_rest", 48)


def test_quota_from_the_gauges():
    metrics.set_external_quota(system=DependencySystem.GITLAB, quota="daily_api", used=40, limit=100)
    [row] = build_external_systems_lane(connections=[conn("gitlab_api")], repository=Repo(),
                                        metrics_system_for=metrics_system_for)["systems"]
    assert row["quota"] == {"used": 40.0, "limit": 100.0, "remaining": 60.0}
    assert _quota_remaining("no-such-system") is None


def test_unguarded_errors_reach_the_caller():
    with pytest.raises(AttributeError):
        build_external_systems_lane(connections=[SimpleNamespace(system_type="salesforce")], repository=Repo())
    with pytest.raises(ValueError):
        build_external_systems_lane(connections=[conn("generic_rest")],
                                    repository=Repo(canaries={"generic_rest": [{"duration_ms": "fast"}]}))
    with pytest.raises(TypeError):
        build_external_systems_lane([], Repo())
