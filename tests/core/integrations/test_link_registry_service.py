import json
import logging
import math
import os
import shutil
import socket
import subprocess
import sys
import threading
import types
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import (
    ConnectionAuthType as A,
    ConnectionSystemType as S,
    SavedConnection,
    SavedConnectionDraft as Draft,
)
from core.observability.metrics import DependencySystem


def make_config(tmp_path, backend="local", publishers=()):
    return types.SimpleNamespace(
        connections_registry_path=tmp_path / "reg" / "connections.json",
        connections_audit_log_path=tmp_path / "logs" / "audit.jsonl",
        connections_recipe_registry_path=tmp_path / "reg" / "recipes.json",
        connections_query_history_path=tmp_path / "logs" / "history.jsonl",
        connections_secret_store_path=tmp_path / "secrets" / "store.json",
        connections=types.SimpleNamespace(secret_backend=backend, secret_prefix="vt/conn", shared_publisher_ids=list(publishers)),
        aws=types.SimpleNamespace(region="us-east-1"),
    )


@pytest.fixture
def cfg(tmp_path):
    return make_config(tmp_path, publishers=[" Pub ", ""])


@pytest.fixture
def svc(cfg):
    return L.LinkRegistryService(cfg)


def draft(**kw):
    base = dict(name="Orders", system_type=S.GENERIC_REST, base_url="http://127.0.0.1:1", owner_user_id="u1", org_id="o1")
    base.update(kw)
    return Draft(**base)


def conn(**kw):
    base = dict(connection_id="c1", name="C", system_type=S.GENERIC_REST, auth_type=A.NONE, default_headers={},
                default_query_params={}, owner_user_id="u1", org_id="o1", sharing_scope="private", environment=None,
                tags=[], created_at="2026-01-01T00:00:00.000000+00:00", updated_at="2026-01-01T00:00:00.000000+00:00")
    base.update(kw)
    return SavedConnection(**base)


def audit_lines(cfg):
    return cfg.connections_audit_log_path.read_text().splitlines()


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("value,expected", [(" Local ", "local"), ("", ""), ("  ", ""), ("Vault", "vault"), ("aws-x", "aws-x")])
def test_backend_name_selects_local_store(tmp_path, value, expected):
    svc = L.LinkRegistryService(make_config(tmp_path, backend=value))
    assert svc._secret_backend == expected
    assert isinstance(svc._secrets, L.LocalConnectionSecretService)
    assert not (tmp_path / "reg").exists() and not (tmp_path / "secrets").exists()


def test_missing_config_value_fails_construction(tmp_path):
    cfg = make_config(tmp_path)
    del cfg.connections_audit_log_path
    with pytest.raises(AttributeError):
        L.LinkRegistryService(cfg)


def test_module_tables():
    assert L._SECRET_CREDENTIAL_FIELDS == {"password", "token", "api_key"}
    assert L.metrics_system_for("elastic_esql") is DependencySystem.ELASTIC
    assert L.metrics_system_for("gitlab_api") is DependencySystem.GITLAB
    assert L.metrics_system_for("sqlite ") is DependencySystem.GENERIC_REST
    assert L.metrics_system_for(None) is DependencySystem.GENERIC_REST
    assert len(L._METRICS_SYSTEMS) == 11
    assert L.SavedConnection is SavedConnection
    # The record's 33 fields, in build order.
    assert list(conn().model_dump(mode="json")) == [
        "connection_id", "name", "system_type", "description", "base_url", "resource_path", "default_index",
        "default_database", "default_schema", "openapi_spec_url", "auth_type", "credential_ref", "default_headers",
        "default_query_params", "owner_user_id", "org_id", "sharing_scope", "environment", "tags", "last_test_status",
        "last_test_message", "last_test_at", "last_verify_status", "last_verify_message", "last_verify_at",
        "created_at", "updated_at", "admin_contacts", "internal_owner", "sla", "maintenance_windows",
        "escalation_notes", "canary_enabled"]


# ---------------------------------------------------------------- file formats

def test_registry_file_byte_for_byte(svc, cfg):
    saved = svc.save_connection(draft(name="Café", tags=["t"]))
    text = cfg.connections_registry_path.read_text()
    assert text.startswith('[\n  {\n    "admin_contacts": [],\n    "auth_type": "none",\n')
    assert text.endswith("\n  }\n]")
    assert '"name": "Caf\\u00e9"' in text
    assert text.isascii()
    keys = [line.split('"')[1] for line in text.splitlines() if line.startswith('    "')]
    assert keys == sorted(keys) and len(keys) == 33
    assert svc.get_connection(saved.connection_id).name == "Café"
    assert oct(cfg.connections_registry_path.stat().st_mode & 0o777) == "0o600"
    svc._write_registry([])
    assert cfg.connections_registry_path.read_bytes() == b"[]"


def test_audit_and_history_lines(svc, cfg):
    c = svc.save_connection(draft(name="Café"))
    line = audit_lines(cfg)[0]
    assert line.startswith('{"action": "save", "connection_id": ')
    assert line.endswith('"owner_user_id": "u1", "status": "ok"}')
    assert oct(cfg.connections_audit_log_path.stat().st_mode & 0o777) == "0o600"
    svc.append_query_history(connection=c, question="Größe?", interpreted_intent="i", final_answer="a", status="ok",
                             user_id=None, org_id="", tool_name=None, method=None, generated_query=None,
                             raw_response_summary={"b": float("nan"), "a": float("inf")}, started_at="s", completed_at="e")
    hist = cfg.connections_query_history_path.read_text()
    assert hist.endswith("\n") and hist.count("\n") == 1
    assert hist.startswith('{"completed_at": "e", "connection_id": ')
    assert '"raw_response_summary": {"a": Infinity, "b": NaN}' in hist
    assert "Gr\\u00f6\\u00dfe?" in hist
    assert hist.rstrip("\n").endswith('"user_id": null}')
    (entry,) = svc.list_query_history()
    assert entry["question"] == "Größe?" and entry["org_id"] == "o1" and math.isnan(entry["raw_response_summary"]["b"])
    assert oct(cfg.connections_query_history_path.stat().st_mode & 0o777) == "0o600"


def test_local_store_file(svc, cfg):
    store = svc._secrets
    ref = store.put_secret("k1", {"zeta": "é", "alpha": {"b": 1, "a": 2}})
    assert ref == "local:k1"
    path = cfg.connections_secret_store_path
    assert oct(path.stat().st_mode & 0o777) == "0o600"
    assert path.read_text() == '{\n  "k1": {\n    "alpha": {\n      "a": 2,\n      "b": 1\n    },\n    "zeta": "\\u00e9"\n  }\n}'
    got = store.get_secret(ref)
    got["zeta"] = "changed"
    assert store.get_secret(ref)["zeta"] == "é"
    with pytest.raises(ValueError, match="^Unsupported credential_ref backend: aws:x$"):
        store.get_secret("aws:x")
    assert store.get_secret(None) == {} and store.get_secret("local:nope") == {}
    before = path.stat().st_mtime_ns
    store.delete_secret("aws:x"), store.delete_secret(""), store.delete_secret("local:nope")
    assert path.stat().st_mtime_ns == before
    store.put_secret("a:b", {"x": "1"})
    assert store.get_secret("local:a:b") == {"x": "1"}
    store.delete_secret("local:k1"), store.delete_secret("local:a:b")
    assert path.read_text() == "{}"


def test_file_created_private_from_the_start(cfg, tmp_path):
    # The store is never visible with a wider mode, even under a lax umask.
    old = os.umask(0)
    try:
        L.LocalConnectionSecretService(cfg).put_secret("x", {"password": "p"})
    finally:
        os.umask(old)
    assert oct(cfg.connections_secret_store_path.stat().st_mode & 0o777) == "0o600"


@pytest.mark.parametrize("content", [b"", b"   ", b"\xef\xbb\xbf[]", b'[{"connection_id": "c1", "na'])
def test_torn_registry_is_backed_up_not_lost(svc, cfg, caplog, content):
    path = cfg.connections_registry_path
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    with caplog.at_level(logging.WARNING, logger="core.integrations.link_registry_service"):
        assert svc.list_all_connections() == []
        assert f"Connection registry is invalid JSON; treating as empty: {path}" in caplog.messages
        svc.save_connection(draft())
    backups = [p for p in path.parent.iterdir() if p.name.startswith("connections.json.corrupt-")]
    assert len(backups) == 1 and backups[0].read_bytes() == content
    assert any(str(backups[0]) in m for m in caplog.messages)
    assert len(svc.list_all_connections()) == 1
    svc.save_connection(draft(name="second"))
    assert len([p for p in path.parent.iterdir() if ".corrupt-" in p.name]) == 1


def test_torn_secret_store_is_backed_up(svc, cfg):
    path = cfg.connections_secret_store_path
    path.parent.mkdir(parents=True)
    path.write_text('{"old": {"password": "kept')
    assert svc._secrets.get_secret("local:old") == {}
    svc._secrets.put_secret("new", {"password": "n"})
    backups = [p for p in path.parent.iterdir() if ".corrupt-" in p.name]
    assert [b.read_text() for b in backups] == ['{"old": {"password": "kept']
    assert oct(backups[0].stat().st_mode & 0o777) == "0o600"
    assert json.loads(path.read_text()) == {"new": {"password": "n"}}


@pytest.mark.parametrize("content", ['{"connection_id": "c1", "name": "kept"}', "null", "42", '"text"', "{}"])
def test_registry_of_the_wrong_shape_is_backed_up_not_lost(svc, cfg, caplog, content):
    for path, write in ((cfg.connections_registry_path, lambda: svc.save_connection(draft())),
                        (cfg.connections_recipe_registry_path,
                         lambda: svc.save_recipe(connection=svc.list_all_connections()[0], title="T", question="Q?"))):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(content)
        with caplog.at_level(logging.WARNING, logger="core.integrations.link_registry_service"):
            write()
        backups = [p for p in path.parent.iterdir() if p.name.startswith(path.name + ".corrupt-")]
        assert [b.read_text() for b in backups] == [content]
        assert any(str(backups[0]) in m for m in caplog.messages)
        assert isinstance(json.loads(path.read_text()), list)
    assert len(svc.list_all_connections()) == 1 and len(svc.list_recipes()) == 1


@pytest.mark.parametrize("content", ['["old"]', "null"])
def test_secret_store_of_the_wrong_shape_is_backed_up(svc, cfg, content):
    path = cfg.connections_secret_store_path
    path.parent.mkdir(parents=True)
    path.write_text(content)
    svc._secrets.put_secret("new", {"password": "n"})
    assert [b.read_text() for b in path.parent.iterdir() if ".corrupt-" in b.name] == [content]
    assert json.loads(path.read_text()) == {"new": {"password": "n"}}


def test_stale_temporary_files_are_removed_by_the_next_locked_write(svc, cfg):
    """A writer killed between writing its temporary file and the rename leaves it behind, secrets and all."""
    for path in (cfg.connections_registry_path, cfg.connections_secret_store_path):
        path.parent.mkdir(parents=True, exist_ok=True)
    stale = [cfg.connections_registry_path.parent / ".connections.json.tmp-0123456789abcdef",
             cfg.connections_secret_store_path.parent / ".store.json.tmp-fedcba9876543210"]
    others = [cfg.connections_registry_path.parent / ".connections.json.tmp-notours",      # not our name
              cfg.connections_registry_path.parent / ".recipes.json.tmp-0123456789abcdef",  # another store's
              cfg.connections_registry_path.parent / "connections.json.tmp-0123456789abcdef"]
    for p in stale + others:
        p.write_text('{"password": "left-behind"}')
    svc.save_connection(draft(auth_type=A.BASIC, username="u", password="p"))  # writes the store and the registry
    assert [p.exists() for p in stale] == [False, False]
    assert all(p.exists() for p in others)
    assert len(svc.list_all_connections()) == 1


def test_invalid_utf8_is_an_error_not_empty(svc, cfg):
    cfg.connections_registry_path.parent.mkdir(parents=True)
    cfg.connections_registry_path.write_bytes(b'["\xff"]')
    with pytest.raises(ValueError):
        svc.list_all_connections()


def test_parent_is_a_file(svc, cfg):
    cfg.connections_registry_path.parent.write_text("x")
    assert svc.list_all_connections() == []
    with pytest.raises(OSError):
        svc.save_connection(draft())


# ---------------------------------------------------------------- saving

def test_save_create_and_update(svc, cfg):
    a = svc.save_connection(draft(description="  ", sharing_scope=" org_shared ", tags=None))
    assert len(a.connection_id) == 36 and a.created_at == a.updated_at and a.description is None
    assert a.sharing_scope == "org_shared" and a.tags == [] and a.last_test_status is None
    b = svc.save_connection(draft(name="B"), connection_id="fixed")
    svc.update_test_result("fixed", L.ConnectionTestResult(True, "fine"))
    b2 = svc.save_connection(draft(name="B2", owner_user_id="u2", sharing_scope=None), connection_id="fixed")
    assert b2.created_at == b.created_at and b2.last_test_status == "ok" and b2.owner_user_id == "u2"
    assert b2.sharing_scope == "private"
    assert [c.connection_id for c in svc.list_all_connections()] == [a.connection_id, "fixed"]
    ev = svc.list_audit_events(limit=1)[0]
    assert ev["detail"] == {"secret_backend": "local", "system_type": "generic_rest"}


@pytest.mark.parametrize("headers,params,message", [
    ({" Authorization ": "x"}, {}, "default_headers may not include secret-bearing header 'Authorization'. Use auth fields instead."),
    ({"set-COOKIE": "x"}, {}, "default_headers may not include secret-bearing header 'set-COOKIE'. Use auth fields instead."),
    ({"X": "a\nb"}, {}, "default_headers values must not contain newline characters."),
    ({"  ": "v"}, {}, "default_headers keys must be non-empty strings."),
    ({}, {" ": "v"}, "default_query_params keys must be non-empty strings."),
    ({"Cookie": "1"}, {"X": "a\rb"}, "default_headers may not include"),
])
def test_metadata_maps_refused(svc, cfg, headers, params, message):
    with pytest.raises(ValueError) as err:
        svc.save_connection(draft(default_headers=headers, default_query_params=params))
    assert str(err.value).startswith(message)
    assert not cfg.connections_registry_path.exists()


def test_metadata_maps_trimmed(svc):
    c = svc.save_connection(draft(default_headers={" X-A ": " v\n"}, default_query_params={"cookie": "", "authorization": "1"}))
    assert c.default_headers == {"X-A": "v"} and c.default_query_params == {"cookie": "", "authorization": "1"}


def test_credential_merge_and_replace_rules(svc):
    c = svc.save_connection(draft(auth_type=A.BASIC, username="bob", password="pw"))
    assert c.credential_ref == f"local:{c.connection_id}"
    svc.save_connection(draft(auth_type=A.BASIC, username="alice"), connection_id=c.connection_id)
    assert svc.resolve_credentials(c) == {"username": "alice", "password": "pw"}
    svc.save_connection(draft(auth_type=A.BASIC, password="new"), connection_id=c.connection_id)
    assert svc.resolve_credentials(c) == {"password": "new"}
    svc.save_connection(draft(auth_type=A.BASIC), connection_id=c.connection_id)
    assert svc.resolve_credentials(c) == {"password": "new"}
    kept = svc.save_connection(draft(auth_type=A.NONE), connection_id=c.connection_id)
    assert kept.credential_ref is None and svc.resolve_credentials(c) == {}
    blank = svc.save_connection(draft(auth_type=A.NONE, token="  ", username=""))
    assert svc.resolve_credentials(blank) == {"token": "  "}


@pytest.mark.parametrize("field,dsn,stored,password", [
    ("resource_path", "postgresql://bob:s%40cret@db.example:5432/app", "postgresql://bob@db.example:5432/app", "s@cret"),
    ("base_url", " host=db user=bob password='a b' dbname=app ", "host=db user=bob dbname=app", "a b"),
    ("resource_path", "host=db password=pw", "host=db", "pw"),
    ("resource_path", "postgresql://bob@db/app", "postgresql://bob@db/app", None),
])
def test_dsn_password_moves_to_store(svc, cfg, field, dsn, stored, password):
    fields = {"base_url": None, field: dsn}
    c = svc.save_connection(draft(system_type=S.POSTGRES, **fields))
    assert getattr(c, field) == stored
    text = cfg.connections_registry_path.read_text() + cfg.connections_audit_log_path.read_text()
    if password:
        assert password not in text and "password=" not in text
        assert svc.resolve_credentials(c) == {"password": password}
    else:
        assert c.credential_ref is None


def test_dsn_password_does_not_override_draft_password(svc):
    c = svc.save_connection(draft(system_type=S.POSTGRES, resource_path="host=h password=old", password="given"))
    assert svc.resolve_credentials(c) == {"password": "given"} and c.resource_path == "host=h"


def test_foreign_reference_fails_before_writing(svc, cfg):
    svc._write_registry([conn(credential_ref="aws:vt/conn/c1", auth_type=A.BASIC)])
    before = cfg.connections_registry_path.read_bytes()
    with pytest.raises(ValueError, match="Unsupported credential_ref backend: aws:vt/conn/c1"):
        svc.save_connection(draft(username="x", auth_type=A.BASIC), connection_id="c1")
    assert cfg.connections_registry_path.read_bytes() == before


# ---------------------------------------------------------------- replace, clear, clone, delete

def test_replace_and_clear(svc, cfg):
    c = svc.save_connection(draft(auth_type=A.BASIC, username="u", password="p"))
    assert svc.replace_connection_credentials("nope", auth_type=A.BASIC, password="x") is None
    with pytest.raises(ValueError, match="^Credential material is required for the selected auth type.$"):
        svc.replace_connection_credentials(c.connection_id, auth_type=A.BASIC, username="")
    r = svc.replace_connection_credentials(c.connection_id, auth_type=A.BEARER_TOKEN, token="t")
    assert r.credential_ref == c.credential_ref and svc.resolve_credentials(r) == {"token": "t"}
    assert [e["action"] for e in svc.list_audit_events(limit=2)] == ["replace_credentials", "save"]
    assert svc.list_audit_events(limit=1)[0]["detail"] == {"auth_type": "bearer_token"}
    cl = svc.clear_connection_credentials(c.connection_id)
    assert cl.auth_type is A.NONE and cl.credential_ref is None and svc.resolve_credentials(r) == {}
    assert svc.list_audit_events(limit=1)[0]["detail"] == {}
    assert svc.clear_connection_credentials("nope") is None


def test_failed_replace_keeps_old_secret(svc, cfg):
    svc._write_registry([conn(sharing_scope="team", auth_type=A.BASIC, credential_ref="local:c1")])
    svc._secrets.put_secret("c1", {"username": "u", "password": "old"})
    with pytest.raises(ValueError):
        svc.replace_connection_credentials("c1", auth_type=A.BASIC, password="new")
    assert svc._secrets.get_secret("local:c1") == {"username": "u", "password": "old"}


def test_replace_parses_its_own_arguments(svc):
    with pytest.raises(TypeError) as err:
        svc.replace_connection_credentials("c1", auth_type=A.BASIC, password="hunter2", bogus=1)
    assert "hunter2" not in str(err.value)


@pytest.mark.parametrize("call", [
    lambda svc: L.LinkRegistryService.replace_connection_credentials(object(), "c1", auth_type=A.BASIC, password="hunter2"),
    lambda svc: L.LocalConnectionSecretService.put_secret(svc, "c1", {"password": "hunter2"}),
    lambda svc: L.AWSConnectionSecretService.put_secret(svc._secrets, "c1", {"password": "hunter2"}),
])
def test_secret_methods_on_the_wrong_receiver_never_echo_the_secret(svc, call):
    with pytest.raises(TypeError, match="doesn't apply") as err:
        call(svc)
    assert "hunter2" not in str(err.value)


def test_a_method_called_on_another_object_is_a_type_error(svc):
    with pytest.raises(TypeError, match="does not apply to a 'int' object") as err:
        L.LinkRegistryService.test_draft(1, draft(password="hunter2"))
    assert "Unable to cast" not in str(err.value)


def test_clone(svc, cfg):
    src = svc.save_connection(draft(name="Orders DB", auth_type=A.BASIC, username="u", password="p",
                                    sharing_scope="org_shared", canary_enabled=True))
    svc.update_test_result(src.connection_id, L.ConnectionTestResult(True, "ok"))
    copy = svc.clone_connection(src.connection_id, new_owner_user_id="u1", new_org_id=None)
    assert copy.name == "Orders DB Copy" and copy.sharing_scope == "private" and copy.canary_enabled is False
    assert copy.last_test_status is None and copy.org_id == "o1" and copy.created_at == copy.updated_at
    assert copy.credential_ref != src.credential_ref and svc.resolve_credentials(copy) == {"username": "u", "password": "p"}
    assert svc.list_audit_events(limit=1)[0]["detail"] == {"source_connection_id": src.connection_id, "included_credentials": True}
    assert svc.delete_connection(copy.connection_id) is True
    assert svc.resolve_credentials(src) == {"username": "u", "password": "p"}
    bare = svc.clone_connection(src.connection_id, new_owner_user_id=None, new_org_id="o2", new_name="  N  ",
                                include_credentials=False)
    assert bare.name == "N" and bare.auth_type is A.NONE and bare.credential_ref is None and bare.org_id == "o2"
    assert svc.clone_connection("nope", new_owner_user_id="x", new_org_id=None) is None


def test_clone_with_credentials_needs_manage_right(svc, cfg):
    src = svc.save_connection(draft(auth_type=A.BASIC, password="secret", sharing_scope="org_shared"))
    before = len(svc.list_all_connections())
    with pytest.raises(PermissionError):
        svc.clone_connection(src.connection_id, new_owner_user_id="mallory", new_org_id="o1")
    assert len(svc.list_all_connections()) == before
    assert "secret" not in json.dumps(json.loads(cfg.connections_secret_store_path.read_text()).get("x", {}))
    viewer_copy = svc.clone_connection(src.connection_id, new_owner_user_id="mallory", new_org_id="o1",
                                       include_credentials=False)
    assert viewer_copy.credential_ref is None
    assert svc.clone_connection(src.connection_id, new_owner_user_id="PUB", new_org_id="o1").credential_ref


def test_delete(svc):
    c = svc.save_connection(draft(auth_type=A.BASIC, password="p"))
    svc.save_recipe(connection=c, title="t", question="q")
    assert svc.delete_connection("nope") is False
    assert svc.delete_connection(c.connection_id) is True
    assert svc.get_connection(c.connection_id) is None and svc.resolve_credentials(c) == {}
    assert svc.list_audit_events(limit=1)[0]["detail"] == {"system_type": "generic_rest"}
    assert len(svc.list_recipes()) == 1


# ---------------------------------------------------------------- access rules

def test_access_table(svc):
    P = "private"
    cases = [
        # record (org, owner, scope), caller (org, owner), access, manage
        (("o1", "u1", P), ("o1", "u1"), True, True),
        (("o1", "u1", P), ("o1", "U1"), False, False),
        (("o1", "u1", "org_shared"), ("o1", " U1 "), True, True),
        (("o1", "u2", "org_shared"), ("o1", "u1"), True, False),
        (("o1", "u2", "org_shared"), ("o1", "pub"), True, True),
        (("o1", "u2", P), ("o1", "pub"), False, False),
        (("o1", None, P), ("o1", "u1"), True, False),
        (("o1", None, P), ("o1", "PUB"), True, True),
        (("o2", "u1", "org_shared"), ("o1", "u1"), False, False),
        (("O1", None, "org_shared"), ("o1", None), False, False),
        ((None, "u2", "org_shared"), ("o9", "u1"), True, False),
        (("", None, "org_shared"), ("o1", None), False, False),
        (("o1", None, "org_shared"), ("o1", None), True, False),
        (("o1", "", P), ("o1", ""), True, False),
        # a caller without an organisation sees no org-shared connection
        (("o1", "u2", "org_shared"), (None, "u1"), False, False),
        (("o1", "u2", "org_shared"), ("", "u1"), False, False),
        (("o1", "u1", "org_shared"), (None, "u1"), True, True),
        (("o1", None, P), (None, None), True, False),
    ]
    for (org, owner, scope), (corg, cown), access, manage in cases:
        c = conn(org_id=org, owner_user_id=owner, sharing_scope=scope)
        assert svc.can_access_connection(c, org_id=corg, owner_user_id=cown) is access, (org, owner, scope, corg, cown)
        assert svc.can_manage_connection(c, org_id=corg, owner_user_id=cown) is manage, (org, owner, scope, corg, cown)


def test_publishers_and_normalize(svc, cfg):
    assert svc.is_shared_publisher("  pUB ") and not svc.is_shared_publisher("") and not svc.is_shared_publisher(None)
    cfg.connections.shared_publisher_ids = []
    assert not svc.is_shared_publisher("pub")
    assert L.LinkRegistryService._normalize_user_id("  MiXed ") == "mixed"
    assert L.LinkRegistryService._normalize_user_id("   ") is None


def test_recipe_manage_table(svc):
    R = L.SavedConnectionRecipe
    def rec(org, owner, scope):
        return R(recipe_id="r", connection_id="c", title="t", question="q", org_id=org, owner_user_id=owner,
                 sharing_scope=scope, created_at="x", updated_at="x")
    assert not svc.can_manage_recipe(rec("o2", "u1", "private"), org_id="o1", owner_user_id="u1")
    assert svc.can_manage_recipe(rec("o1", "u2", "org_shared"), org_id="o1", owner_user_id="pub")
    assert not svc.can_manage_recipe(rec("o1", "u2", "private"), org_id="o1", owner_user_id="pub")


def test_list_connections_sorted(svc):
    svc._write_registry([
        conn(connection_id="z", name="Zeta", created_at="1"),
        conn(connection_id="a2", name="alpha", created_at="3"),
        conn(connection_id="a1", name="Alpha", created_at="2"),
        conn(connection_id="x", name="other", owner_user_id="u2", created_at="1"),
    ])
    assert [c.connection_id for c in svc.list_connections(org_id="o1", owner_user_id="u1")] == ["a1", "a2", "z"]


# ---------------------------------------------------------------- audit log

def test_audit_filters_and_tail(svc, cfg):
    for i in range(30):
        svc._audit(action="a", connection_id=f"c{i}", org_id=None if i == 0 else "o1", owner_user_id="u1", status="ok", detail={"i": i})
    svc._audit(action="x", connection_id="other", org_id="o1", owner_user_id="u2", status="ok")
    svc._audit(action="x", connection_id="other", org_id="o1", owner_user_id="u2", status="failed")
    svc._audit(action="x", connection_id="nobody", org_id="o1", owner_user_id=None, status="failed")
    with open(cfg.connections_audit_log_path, "a") as f:
        f.write("\n   \n{\"cut\": \n[1, 2]\n")
    events = svc.list_audit_events()
    assert len(events) == 25 and events[0]["connection_id"] == "nobody"
    assert len(svc.list_audit_events(limit=0)) == 33
    assert len(svc.list_audit_events(limit=-30)) == 3
    mine = svc.list_audit_events(owner_user_id="u1", limit=0)
    assert {e["owner_user_id"] for e in mine} == {"u1", None} and len(mine) == 31
    assert svc.list_audit_events(org_id="o2", limit=0)[-1]["connection_id"] == "c0"
    assert svc.list_audit_events(connection_id="c3") [0]["detail"] == {"i": 3}
    assert svc.list_audit_events(connection_id="", limit=0) == svc.list_audit_events(limit=0)


def test_verdicts(svc, cfg):
    c = svc.save_connection(draft())
    r = svc._verify_verdict(c, False, "bad")
    assert r.as_dict() == {"ok": False, "message": "bad", "detail": {}}
    ev = svc.list_audit_events(limit=1)[0]
    assert (ev["action"], ev["status"], ev["detail"]) == ("verify_credentials", "error", {"system_type": "generic_rest"})
    t = svc.update_test_result(c.connection_id, L.ConnectionTestResult(False, "", {"x": 1}))
    v = svc.update_verify_result(c.connection_id, L.ConnectionTestResult(True, "yes"))
    assert (v.last_test_status, v.last_test_message, v.last_test_at) == ("failed", "", t.last_test_at)
    assert v.last_verify_status == "ok"
    before = cfg.connections_registry_path.read_bytes()
    assert svc.update_test_result(" " + c.connection_id, r) is None
    assert cfg.connections_registry_path.read_bytes() == before
    h = svc.get_connection_health_summary(v)
    assert list(h) == ["status", "message", "last_test_at", "retry_recommended", "has_credentials"]
    assert h["status"] == "failed" and h["retry_recommended"] is True and h["has_credentials"] is False


def test_escalation_context(svc):
    c = svc.save_connection(draft(system_type=S.POSTGRES, resource_path="host=h",
                                  admin_contacts=[{"name": "Ann", "email": "a@x"}], sla={"tier": "gold"}))
    ctx = svc.get_escalation_context(c.connection_id)
    assert list(ctx) == ["connection_id", "name", "system_type", "environment", "admin_contacts", "internal_owner",
                         "sla", "maintenance_windows", "escalation_notes"]
    assert ctx["system_type"] == "postgres" and ctx["admin_contacts"][0]["name"] == "Ann" and ctx["sla"]["tier"] == "gold"
    assert svc.get_escalation_context("nope") is None


# ---------------------------------------------------------------- recipes

def test_recipes(svc, cfg):
    c = svc.save_connection(draft())
    with pytest.raises(ValueError, match="^Recipe title is required.$"):
        svc.save_recipe(connection=c, title=" ", question=" ")
    with pytest.raises(ValueError, match="^Recipe question is required.$"):
        svc.save_recipe(connection=c, title="t", question="\t")
    b = svc.save_recipe(connection=c, title=" beta ", question=" q ", description=" ", owner_user_id="u1")
    a = svc.save_recipe(connection=c, title="Alpha", question="q", org_id="", sharing_scope="org_shared", owner_user_id="u2")
    assert b.title == "beta" and b.description is None and b.org_id == "o1"
    text = cfg.connections_recipe_registry_path.read_text()
    assert text.startswith('[\n  {\n    "connection_id"') and not text.endswith("\n")
    assert svc.list_audit_events(limit=1)[0]["detail"] == {"recipe_id": a.recipe_id, "sharing_scope": "org_shared"}
    assert [r.title for r in svc.list_recipes(org_id="o1", owner_user_id="u1")] == ["Alpha", "beta"]
    assert [r.title for r in svc.list_recipes(org_id="o1", owner_user_id=None)] == ["Alpha"]
    assert svc.list_recipes(org_id=None, owner_user_id="u3") == []
    up = svc.update_recipe_sharing_scope(recipe_id=b.recipe_id, sharing_scope="  ")
    assert up.sharing_scope == "private" and up.created_at == b.created_at
    assert svc.update_recipe_sharing_scope(recipe_id="nope", sharing_scope="x") is None
    assert svc.delete_recipe(a.recipe_id) and not svc.delete_recipe(a.recipe_id)
    assert svc._load_recipe_registry() == [up]


# ---------------------------------------------------------------- request arguments

def test_request_kwargs_table(svc):
    store = svc._secrets
    store.put_secret("b", {"token": "tok"})
    store.put_secret("k", {"api_key": "K", "api_key_name": "X-Key"})
    store.put_secret("q", {"api_key": "K"})
    cases = [
        (dict(auth_type=A.BEARER_TOKEN, credential_ref="local:b", default_headers={"authorization": "keep", "Authorization": "old"}),
         {"headers": {"authorization": "keep", "Authorization": "Bearer tok"}, "params": {}}),
        (dict(auth_type=A.BEARER_TOKEN, default_headers={"Authorization": "default"}),
         {"headers": {"Authorization": "default"}, "params": {}}),
        (dict(auth_type=A.API_KEY_HEADER, credential_ref="local:k"), {"headers": {"X-Key": "K"}, "params": {}}),
        (dict(auth_type=A.API_KEY_HEADER, credential_ref="local:q"), {"headers": {"Authorization": "K"}, "params": {}}),
        (dict(auth_type=A.API_KEY_QUERY, credential_ref="local:q", default_query_params={"api_key": "old"}),
         {"headers": {}, "params": {"api_key": "K"}}),
        (dict(auth_type=A.BASIC), {"headers": {}, "params": {}, "auth": ("", "")}),
        (dict(auth_type=A.CUSTOM_HEADERS, default_headers={"X": "1"}), {"headers": {"X": "1"}, "params": {}}),
    ]
    for fields, expected in cases:
        c = conn(**fields)
        got = svc.build_request_kwargs(c)
        assert got == expected, fields
        got["headers"]["mutated"] = "1"
        assert "mutated" not in c.default_headers
    with pytest.raises(ValueError, match="Unsupported credential_ref backend"):
        svc.build_request_kwargs(conn(credential_ref="aws:x"))


@pytest.mark.parametrize("value,expected", [(None, None), ("", None), ("  ", None), ("a/b/", "/a/b"), (" /x// ", "/x"),
                                            ("/", "/"), ("///", "/"), ("//x/", "//x")])
def test_normalized_resource_path(value, expected):
    assert L._normalized_resource_path(value) == expected


def test_postgres_dsn():
    assert L.LinkRegistryService._postgres_dsn(conn(resource_path=" host=h ", base_url="b")) == "host=h"
    assert L.LinkRegistryService._postgres_dsn(conn(base_url=" b ")) == "b"
    assert L.LinkRegistryService._postgres_dsn(conn(resource_path="  ", base_url="b")) == ""


# ---------------------------------------------------------------- history and usage

def test_history_filters_and_usage(svc, cfg):
    c1 = svc.save_connection(draft(name="beta"))
    c2 = svc.save_connection(draft(name="Alpha", sharing_scope="org_shared"))
    for i in range(25):
        svc.append_query_history(connection=c1, question=f"q{i}", interpreted_intent="i", final_answer="a",
                                 status="ok" if i % 5 else "failed", user_id="u1" if i % 2 else None, org_id=None,
                                 tool_name="t", method="m", generated_query=None, raw_response_summary=[1],
                                 started_at="s", completed_at=f"2026-01-{i + 1:02d}")
    hist = svc.list_query_history()
    assert len(hist) == 20 and hist[0]["question"] == "q24"
    assert len({h["query_run_id"] for h in svc.list_query_history(limit=0)}) == 25
    assert len(svc.list_query_history(owner_user_id="", limit=0)) == 13
    assert len(svc.list_query_history(connection_id=c2.connection_id)) == 0
    svc.save_recipe(connection=c1, title="t", question="q", owner_user_id="u1")
    u = svc.get_usage_summary(org_id="o1", owner_user_id="u1")
    assert list(u) == ["total_connections", "private_connections", "org_shared_connections", "saved_recipes",
                       "total_queries", "failed_queries", "unhealthy_connections", "items"]
    assert (u["total_connections"], u["private_connections"], u["org_shared_connections"]) == (2, 1, 1)
    assert (u["saved_recipes"], u["total_queries"], u["failed_queries"], u["unhealthy_connections"]) == (1, 25, 5, 2)
    assert [i["name"] for i in u["items"]] == ["Alpha", "beta"]
    assert u["items"][1]["last_query_at"] == "2026-01-25" and u["items"][1]["audit_event_count"] == 2


# ---------------------------------------------------------------- connection test: SQLite and HTTP

def test_sqlite_probe(svc, cfg, tmp_path):
    import sqlite3
    db = tmp_path / "d.db"
    sqlite3.connect(db).close()
    ok = svc.test_connection(conn(system_type=S.SQLITE, resource_path=str(tmp_path) + "//./d.db/"))
    assert ok.ok and ok.message == "SQLite connection verified." and ok.detail == {"path": str(db)}
    missing = svc.test_connection(conn(system_type=S.SQLITE, resource_path=str(tmp_path / "none.db")))
    assert missing.as_dict() == {"ok": False, "message": f"SQLite file not found: {tmp_path / 'none.db'}", "detail": {}}
    bad = svc.test_connection(conn(system_type=S.SQLITE, resource_path=str(tmp_path)))
    assert not bad.ok and bad.message.startswith("SQLite connection test failed: ")
    lines = [json.loads(l) for l in audit_lines(cfg)]
    assert [(l["status"], sorted(l["detail"])) for l in lines] == [("ok", ["system_type"]), ("failed", ["error", "system_type"])]


class _Probe(BaseHTTPRequestHandler):
    def do_GET(self):
        self._answer()

    def do_POST(self):
        self._answer()

    def _answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.seen.append((self.command, self.path, dict(self.headers), body))
        parts = self.path.split("?")[0].strip("/").split("/")
        status, ctype, payload = 200, "application/json; charset=UTF-8", b"[1, 2, 3]"
        if parts[0] == "_cat":
            payload = b"[1, 2, 3]"
        elif parts[0] == "fail":
            status, payload = 401, b'{"error": "token abc rejected"}'
        elif parts[0] == "obj":
            payload = json.dumps({f"k{i:02d}": i for i in range(12, 0, -1)}).encode()
        elif parts[0] == "html":
            ctype, payload = "text/html", b"<p>"
        elif parts[0] == "broken":
            payload = b"{nope"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *a):
        pass


@pytest.fixture
def probe_server():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), _Probe)
    srv.seen = []
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield srv, f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


def test_http_probes(svc, cfg, probe_server):
    srv, base = probe_server
    r = svc.test_connection(conn(system_type=S.ELASTIC_REST, base_url=base + "//"))
    assert r.ok and r.message == "Connection verified (200)." and r.detail == {"status_code": 200, "preview_count": 3}
    assert srv.seen[-1][1] == "/_cat/indices?format=json"
    r = svc.test_connection(conn(system_type=S.ELASTIC_ESQL, base_url=base))
    assert srv.seen[-1][0] == "POST" and json.loads(srv.seen[-1][3]) == {"query": "ROW 1 | LIMIT 1"}
    r = svc.test_connection(conn(resource_path="obj/", base_url=base))
    assert r.detail["preview_keys"] == [f"k{i:02d}" for i in range(1, 11)]
    for path in ("html", "broken"):
        assert svc.test_connection(conn(resource_path=path, base_url=base)).detail == {"status_code": 200}
    svc._secrets.put_secret("c1", {"api_key": "K"})
    r = svc.test_connection(conn(resource_path="fail/", base_url=base, auth_type=A.API_KEY_QUERY, credential_ref="local:c1"))
    assert not r.ok and r.message == "Connection test failed with status 401 for path /fail."
    assert r.detail["probe_path"] == "/fail" and "status_code" in r.detail and "response_text" in r.detail
    assert "api_key=K" in srv.seen[-1][1]
    r = svc.test_connection(conn(system_type=S.GITLAB_API, base_url=base + "/fail"))
    assert srv.seen[-1][1] == "/fail/api/v4/user"
    ev = svc.list_audit_events(limit=1)[0]
    assert ev["status"] == "failed" and sorted(ev["detail"]) == ["status_code", "system_type"]
    n = len(audit_lines(cfg))
    assert svc.test_connection(conn(base_url="  ")).message == "No base URL configured."
    assert len(audit_lines(cfg)) == n


def test_http_probe_refused(svc, cfg):
    with socket.socket() as s:  # bound, not listening: refused, and the port stays ours
        s.bind(("127.0.0.1", 0))
        r = svc.test_connection(conn(base_url=f"http://127.0.0.1:{s.getsockname()[1]}"))
    assert not r.ok and r.message.startswith("HTTP connection test failed: ") and r.detail is None
    ev = svc.list_audit_events(limit=1)[0]
    assert ev["status"] == "failed" and sorted(ev["detail"]) == ["error", "system_type"]


def test_verify_credentials(svc, cfg, probe_server):
    srv, base = probe_server
    none = svc.verify_credentials(conn(base_url=base))
    assert none.message == "This connection holds no credential, so there is nothing to verify. It authenticates to nothing."
    assert not cfg.connections_audit_log_path.exists()
    svc._secrets.put_secret("c1", {"token": "t"})
    r = svc.verify_credentials(conn(base_url=base, auth_type=A.BEARER_TOKEN, credential_ref="local:c1"))
    assert r.ok and r.message == "Credentials exercised by the connectivity test for this system type. Connection verified (200)."
    assert srv.seen[-1][2]["Authorization"] == "Bearer t"
    assert [e["action"] for e in svc.list_audit_events()] == ["verify_credentials", "test"]


# ---------------------------------------------------------------- draft tests

def test_draft_leaves_no_trace(svc, cfg, probe_server):
    srv, base = probe_server
    r = svc.test_draft(draft(base_url=f" {base} ", auth_type=A.BEARER_TOKEN, token="tok", org_id="oX"))
    assert r.ok and srv.seen[-1][2]["Authorization"] == "Bearer tok"
    assert json.loads(cfg.connections_secret_store_path.read_text()) == {}
    assert not cfg.connections_registry_path.exists()
    ev = svc.list_audit_events()[0]
    assert (ev["connection_id"], ev["org_id"]) == ("draft", "oX")
    with pytest.raises(ValueError):
        svc.test_draft(draft(name="  "))


def test_concurrent_drafts_never_swap_credentials(cfg, probe_server):
    srv, base = probe_server
    services = [L.LinkRegistryService(cfg) for _ in range(2)]

    def run(i):
        for _ in range(10):
            svc = services[i % 2]
            svc.test_draft(draft(base_url=f"{base}/user{i}", auth_type=A.BEARER_TOKEN, token=f"token-{i}"))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seen = [(path, headers.get("Authorization")) for _, path, headers, _ in srv.seen]
    assert len(seen) == 80
    for path, auth in seen:
        assert auth == "Bearer token-" + path.strip("/").removeprefix("user"), (path, auth)
    assert json.loads(cfg.connections_secret_store_path.read_text()) == {}


def test_drafts_serialised_across_processes(cfg, probe_server, tmp_path):
    srv, base = probe_server
    script = f"""
import sys, types, pathlib
from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import SavedConnectionDraft as D
cfg = types.SimpleNamespace(**{{k: pathlib.Path(v) for k, v in {json.dumps({k: str(v) for k, v in vars(cfg).items() if k.endswith('_path')})}.items()}})
cfg.connections = types.SimpleNamespace(secret_backend="local", shared_publisher_ids=[])
svc = L.LinkRegistryService(cfg)
i = sys.argv[1]
for _ in range(10):
    assert svc.test_draft(D(name="d", system_type="generic_rest", base_url="{base}/user" + i, auth_type="bearer_token", token="token-" + i)).ok
"""
    procs = [subprocess.Popen([sys.executable, "-c", script, str(i)], env=os.environ.copy()) for i in range(3)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0]
    for _, path, headers, _ in srv.seen:
        assert headers.get("Authorization") == "Bearer token-" + path.strip("/").removeprefix("user")
    assert len(srv.seen) == 30


def test_concurrent_writers_lose_nothing(svc, cfg):
    # Sixteen threads through one service: every connection, secret and
    # recipe written survives, and deletes take only their own.
    base = svc.save_connection(draft(name="base"))
    errors = []

    def worker(i):
        try:
            for j in range(4):
                c = svc.save_connection(draft(name=f"t{i}-{j}", auth_type=A.BEARER_TOKEN, token=f"tok-{i}-{j}"))
                svc.save_recipe(connection=base, title=f"r{i}-{j}", question="q")
                svc.update_test_result(c.connection_id, L.ConnectionTestResult(ok=True, message="fine"))
            doomed = svc.save_connection(draft(name=f"gone{i}"))
            assert svc.delete_connection(doomed.connection_id)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    conns = svc.list_all_connections()
    assert sorted(c.name for c in conns) == sorted(["base"] + [f"t{i}-{j}" for i in range(16) for j in range(4)])
    assert all(c.last_test_status == "ok" for c in conns if c.name != "base")
    for c in conns:
        if c.name != "base":
            i, j = c.name[1:].split("-")
            assert svc.resolve_credentials(c)["token"] == f"tok-{i}-{j}"
    assert len(json.loads(cfg.connections_secret_store_path.read_text())) == 64
    assert len(svc.list_recipes()) == 64


def test_writers_serialised_across_processes(cfg):
    script = f"""
import sys, types, pathlib
from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import SavedConnectionDraft as D
cfg = types.SimpleNamespace(**{{k: pathlib.Path(v) for k, v in {json.dumps({k: str(v) for k, v in vars(cfg).items() if k.endswith('_path')})}.items()}})
cfg.connections = types.SimpleNamespace(secret_backend="local", shared_publisher_ids=[])
svc = L.LinkRegistryService(cfg)
i = sys.argv[1]
for j in range(25):
    c = svc.save_connection(D(name=f"p{{i}}-{{j}}", system_type="generic_rest", base_url="http://127.0.0.1:1",
                              auth_type="bearer_token", token=f"tok-{{i}}-{{j}}"))
    svc.save_recipe(connection=c, title=f"r{{i}}-{{j}}", question="q")
"""
    procs = [subprocess.Popen([sys.executable, "-c", script, str(i)], env=os.environ.copy()) for i in range(2)]
    assert [p.wait(timeout=180) for p in procs] == [0, 0]
    svc = L.LinkRegistryService(cfg)
    names = sorted(c.name for c in svc.list_all_connections())
    assert names == sorted(f"p{i}-{j}" for i in range(2) for j in range(25))
    assert len(json.loads(cfg.connections_secret_store_path.read_text())) == 50
    assert len(svc.list_recipes()) == 50


# ---------------------------------------------------------------- hostile callers

def test_lone_surrogates_and_threads(svc, cfg):
    c = svc.save_connection(draft(name="a\udc80b"))
    assert svc.get_connection(c.connection_id).name == "a\udc80b"
    assert svc.get_connection("\ud800") is None
    errors = []

    def worker(i):
        try:
            for _ in range(5):
                svc.append_query_history(connection=c, question=str(i), interpreted_intent="", final_answer="",
                                         status="ok", user_id=str(i), org_id=None, tool_name=None, method=None,
                                         generated_query=None, raw_response_summary=None, started_at="", completed_at="")
                svc.list_connections(org_id="o1", owner_user_id="u1")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len(svc.list_query_history(limit=0)) == 80


def test_readers_follow_json_loads_rules(svc, cfg):
    # Repeated keys (the last wins), lax values, NaN and big integers read as Python's json reads them.
    c = conn(connection_id="dup", name="first").model_dump(mode="json")
    text = json.dumps([c])[:-2] + ', "name": "second", "canary_enabled": "yes"}]'
    cfg.connections_registry_path.parent.mkdir(parents=True)
    cfg.connections_registry_path.write_text(text)
    got = svc.get_connection("dup")
    assert got.name == "second" and got.canary_enabled is True
    assert [x.name for x in svc.list_connections(org_id="o1", owner_user_id="u1")] == ["second"]
    cfg.connections_audit_log_path.parent.mkdir(parents=True)
    cfg.connections_audit_log_path.write_text(
        '{"connection_id": "a", "connection_id": "b", "status": "ok"}\n'
        '{"connection_id": "b", "n": NaN, "big": 123456789012345678901234567890}\n'
        '{"connection_id": "b", "owner_user_id": 5}\n')
    got = svc.list_audit_events(connection_id="b", limit=0)
    assert len(got) == 3 and got[1]["big"] == 123456789012345678901234567890 and math.isnan(got[1]["n"])
    assert [e.get("n") is not None for e in svc.list_audit_events(owner_user_id="u", limit=0)] == [True, False]


def test_careless_host_arguments_fail_cleanly(svc, tmp_path):
    # Wrong shapes raise Python errors; nothing crashes the interpreter.
    script = f"""
import types, pathlib
from core.integrations import link_registry_service as L
d = pathlib.Path({str(tmp_path)!r}) / "hostile"
cfg = types.SimpleNamespace(connections_registry_path=d / "c.json", connections_audit_log_path=d / "a.jsonl",
    connections_recipe_registry_path=d / "r.json", connections_query_history_path=d / "h.jsonl",
    connections_secret_store_path=d / "s.json", connections=types.SimpleNamespace(secret_backend="local", shared_publisher_ids=None))
svc = L.LinkRegistryService(cfg)
bad = [lambda: svc.save_connection(None), lambda: svc.save_connection({{"name": 5}}), lambda: svc.test_connection(object()),
       lambda: svc.build_request_kwargs({{"connection_id": "x"}}), lambda: svc.list_audit_events(limit="x"),
       lambda: svc._secrets.put_secret("k", object()), lambda: svc._secrets.put_secret("k"),
       lambda: svc.can_access_connection(None, org_id=None, owner_user_id=None),
       lambda: svc.record_audit_event(action="a", connection=None, status="ok")]
for i, f in enumerate(bad):
    try:
        f()
    except Exception as e:
        assert "Unable to cast" not in str(e), (i, e)
    else:
        raise SystemExit(f"case {{i}} did not raise")
print("done")
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stdout.strip() == "done", r.stderr


def test_ctrl_c_ends_a_wait_on_another_process_holding_the_store(cfg):
    # Another process holds the registry's lock; a save waits for it, and
    # Ctrl-C ends that wait instead of hanging until the holder lets go.
    cfg.connections_registry_path.parent.mkdir(parents=True, exist_ok=True)
    lock_path = str(cfg.connections_registry_path) + ".lock"
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, sys, time\n"
         "f = open(sys.argv[1], 'a'); fcntl.flock(f, fcntl.LOCK_EX); print('held', flush=True); time.sleep(60)",
         lock_path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        code = (
            "import os, signal, sys, threading, time, types\n"
            "from pathlib import Path\n"
            "from core.integrations import link_registry_service as L\n"
            "from core.integrations.zell_connection_models import ConnectionSystemType as S, SavedConnectionDraft as D\n"
            "root = Path(sys.argv[1])\n"
            "cfg = types.SimpleNamespace(connections_registry_path=root / 'connections.json',\n"
            "    connections_audit_log_path=root / 'audit.jsonl', connections_recipe_registry_path=root / 'recipes.json',\n"
            "    connections_query_history_path=root / 'history.jsonl', connections_secret_store_path=root / 'store.json',\n"
            "    connections=types.SimpleNamespace(secret_backend='local', secret_prefix='vt/conn', shared_publisher_ids=[]),\n"
            "    aws=types.SimpleNamespace(region='us-east-1'))\n"
            "svc = L.LinkRegistryService(cfg)\n"
            "start = time.monotonic()\n"
            "try:\n"
            "    threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()\n"
            "    svc.save_connection(D(name='Orders', system_type=S.GENERIC_REST, base_url='http://127.0.0.1:1',\n"
            "                          owner_user_id='u1', org_id='o1'))\n"
            "    print('saved')\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted %.1f' % (time.monotonic() - start))\n")
        done = subprocess.run([sys.executable, "-c", code, str(cfg.connections_registry_path.parent)],
                              capture_output=True, text=True, timeout=30,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        assert done.stdout.startswith("interrupted"), done.stdout + done.stderr
        assert float(done.stdout.split()[1]) < 10
    finally:
        holder.kill()
        holder.wait()


def test_a_daemon_connection_test_that_ends_while_the_interpreter_finalises(tmp_path):
    # A daemon thread tests a PostgreSQL connection whose server never
    # answers; the last teardown closes that server's end, so the probe ends
    # while the interpreter finalises. Its thread must not take the GIL back
    # then: CPython would end it inside C++, which aborts the process.
    code = f"""
import builtins, pathlib, socket, threading, time, types
from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import ConnectionSystemType as S, SavedConnectionDraft as D
root = pathlib.Path({str(tmp_path)!r})
cfg = types.SimpleNamespace(connections_registry_path=root / "c.json", connections_audit_log_path=root / "a.jsonl",
    connections_recipe_registry_path=root / "r.json", connections_query_history_path=root / "h.jsonl",
    connections_secret_store_path=root / "s.json",
    connections=types.SimpleNamespace(secret_backend="local", secret_prefix="vt/conn", shared_publisher_ids=[]),
    aws=types.SimpleNamespace(region="us-east-1"))
svc = L.LinkRegistryService(cfg)
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(4)
dsn = "host=127.0.0.1 port=%d dbname=x user=u sslmode=disable connect_timeout=60" % server.getsockname()[1]
c = svc.save_connection(D(name="pg", system_type=S.POSTGRES, resource_path=dsn, owner_user_id="u1", org_id="o1"))
threading.Thread(target=svc.test_connection, args=(c,), daemon=True).start()
peer, _ = server.accept()  # the probe waits on its connection now

class EndsTheProbeLate:
    def __del__(self, peer=peer, sleep=time.sleep):
        peer.close()
        sleep(2)  # finalisation held up while the probe's thread comes back

builtins._ends_the_probe_late = EndsTheProbeLate()  # builtins go last
print("leaving", flush=True)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n" and "terminate" not in done.stderr
