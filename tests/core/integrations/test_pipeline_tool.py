import pytest

from core.integrations.pipeline_tool import generate_deployment_manifest, trigger_pipeline

K8S = """apiVersion: apps/v1
kind: Deployment
metadata:
  name: svc
spec:
  replicas: 1
  selector:
    matchLabels:
      app: svc
  template:
    metadata:
      labels:
        app: svc
    spec:
      containers:
      - name: svc
        image: repository/svc:1.2.3
        ports:
        - containerPort: 8080
"""

COMPOSE = """version: '3.8'
services:
  svc:
    image: repository/svc:1.2.3
    ports:
      - "8080:8080"
"""


def test_templates():
    assert generate_deployment_manifest("svc", "1.2.3") == K8S
    assert generate_deployment_manifest("svc", "1.2.3", "docker-compose") == COMPOSE
    assert len(K8S) - 5 * 3 - 5 == 287 and len(COMPOSE) - 2 * 3 - 5 == 84
    for other in ("Kubernetes", "helm", ""):
        assert generate_deployment_manifest("svc", "1.2.3", other) == ""


@pytest.mark.parametrize("name, version", [
    ("svc\nkind: Secret", "1"), ("svc", "1\n  evil: true"), ("Svc", "1"), ("svc:x", "1"), ("", "1"),
    ("svc", "v1:latest"), ("-svc", "1"), ("s" * 64, "1"), (3, "1"), ("svc", "1\r"),
])
def test_names_that_could_inject_yaml_are_refused(name, version):
    with pytest.raises(ValueError):
        generate_deployment_manifest(name, version)
    with pytest.raises(ValueError):
        generate_deployment_manifest(name, version, "docker-compose")
    assert generate_deployment_manifest(name, version, "other") == ""


def test_trigger_pipeline():
    assert trigger_pipeline("p1") == {"status": "success", "pipeline_id": "mock-pipeline-1", "project_id": "p1",
                                      "branch": "main", "variables": {}}
    variables = {"A": "1"}
    out = trigger_pipeline("p1", "dev", variables)
    assert list(out) == ["status", "pipeline_id", "project_id", "branch", "variables"]
    assert out["variables"] == {"A": "1"} and out["branch"] == "dev"
    assert trigger_pipeline("p", variables={})["variables"] == {}
