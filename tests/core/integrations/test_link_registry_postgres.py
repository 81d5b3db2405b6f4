"""The PostgreSQL probe against a real PostgreSQL 15 cluster on loopback."""
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import time
import types
from pathlib import Path

import pytest

from core.integrations import link_registry_service as L
from core.integrations.zell_connection_models import ConnectionSystemType as S, SavedConnectionDraft as Draft

PG_BIN = Path("/usr/lib/postgresql/15/bin")
PASSWORD = "pg-Secret 1'x"
# The role connected queries use: read rights only, made as the README says.
READER, READER_PASSWORD = "vt_reader", "rd-Secret 2'y"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_on_a_free_port(start, log):
    """Runs start(port) on a port picked free; a port that another process took between the pick and the
    server's bind (the server says so in `log`) is picked again. Gives the port."""
    for attempt in range(5):
        port = _free_port()
        done = start(port)
        if done.returncode == 0:
            return port
        if attempt == 4 or "Address already in use" not in log.read_text(errors="replace"):
            raise subprocess.CalledProcessError(done.returncode, done.args, done.stdout, done.stderr)


def server_env():
    """The environment for PostgreSQL's own programs (initdb, pg_ctl, psql):
    they are no processes of ours, and a sanitizer runtime preloaded into
    this interpreter must not follow them (initdb and psql hang under it)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture(scope="module")
def pg():
    if not (PG_BIN / "initdb").exists() or not (PG_BIN / "pg_ctl").exists():
        pytest.skip("PostgreSQL 15 server binaries are not installed (/usr/lib/postgresql/15/bin)")
    # initdb and pg_ctl refuse to run as root: run them as the postgres user.
    as_user = []
    base = Path(tempfile.mkdtemp(prefix="vt-pg-"))
    if os.geteuid() == 0:
        pw = pwd.getpwnam("postgres")
        as_user = ["runuser", "-u", "postgres", "--"]
        os.chown(base, pw.pw_uid, pw.pw_gid)
    base.chmod(0o700)
    pwfile = base / "pw"
    pwfile.write_text(PASSWORD + "\n")
    if os.geteuid() == 0:
        os.chown(pwfile, pw.pw_uid, pw.pw_gid)
    data = base / "data"
    env = server_env()
    subprocess.run(as_user + [str(PG_BIN / "initdb"), "-D", str(data), "-U", "postgres", "-A", "scram-sha-256",
                              f"--pwfile={pwfile}", "--no-sync"], check=True, capture_output=True, timeout=120, env=env)
    port = start_on_a_free_port(lambda port: subprocess.run(
        as_user + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-o", f"-c listen_addresses=127.0.0.1 -p {port} -k {base}"
                   " -c fsync=off", "-l", str(base / "log"), "-w", "-t", "60", "start"],
        capture_output=True, timeout=120, env=env), base / "log")
    from urllib.parse import quote
    admin = f"postgresql://postgres:{quote(PASSWORD, safe='')}@127.0.0.1:{port}/postgres"
    reader_sql = READER_PASSWORD.replace("'", "''")
    subprocess.run([str(PG_BIN / "psql"), admin, "-v", "ON_ERROR_STOP=1", "-q",
                    "-c", f"CREATE ROLE {READER} LOGIN PASSWORD '{reader_sql}' NOSUPERUSER NOCREATEDB NOCREATEROLE;",
                    "-c", f"GRANT pg_read_all_data TO {READER};"], check=True, capture_output=True, timeout=60, env=env)
    try:
        yield types.SimpleNamespace(port=port, admin_dsn=admin,
                                    reader_dsn=f"postgresql://{READER}:{quote(READER_PASSWORD, safe='')}@127.0.0.1:{port}"
                                               "/postgres")
    finally:
        subprocess.run(as_user + [str(PG_BIN / "pg_ctl"), "-D", str(data), "-m", "immediate", "-w", "stop"],
                       capture_output=True, timeout=120, env=env)
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def svc(tmp_path):
    cfg = types.SimpleNamespace(
        connections_registry_path=tmp_path / "c.json", connections_audit_log_path=tmp_path / "a.jsonl",
        connections_recipe_registry_path=tmp_path / "r.json", connections_query_history_path=tmp_path / "h.jsonl",
        connections_secret_store_path=tmp_path / "s.json",
        connections=types.SimpleNamespace(secret_backend="local", shared_publisher_ids=[]))
    return L.LinkRegistryService(cfg)


def _save(svc, **kw):
    return svc.save_connection(Draft(name="pg", system_type=S.POSTGRES, owner_user_id="u", org_id="o", **kw))


def test_select_one_through_uri_and_keyword_dsn(svc, pg):
    from urllib.parse import quote
    uri = f"postgresql://postgres:{quote(PASSWORD, safe='')}@127.0.0.1:{pg.port}/postgres"
    kw = f"host=127.0.0.1 port={pg.port} user=postgres dbname=postgres password='pg-Secret 1\\'x'"
    for dsn in (uri, kw):
        conn = _save(svc, resource_path=dsn)
        # The registry keeps the DSN without its password; the probe takes it from the store.
        assert "Secret" not in conn.resource_path and "Secret" not in (svc._registry_path.read_text())
        result = svc.test_connection(conn)
        assert result.ok, result.message
        assert result.message == "Postgres connection verified."
        assert "Secret" not in result.detail["dsn"]
    ev = svc.list_audit_events(limit=1)[0]
    assert ev["action"] == "test" and ev["status"] == "ok" and ev["detail"] == {"system_type": "postgres"}


def test_password_from_basic_credentials(svc, pg):
    conn = _save(svc, base_url=f"host=127.0.0.1 port={pg.port} dbname=postgres", auth_type="basic",
                 username="postgres", password=PASSWORD)
    assert svc.test_connection(conn).ok


def test_refused_login_and_closed_port(svc, pg):
    conn = _save(svc, resource_path=f"host=127.0.0.1 port={pg.port} user=postgres dbname=postgres password=wrong")
    bad = svc.test_connection(conn)
    assert not bad.ok and bad.message.startswith("Postgres connection test failed: ")
    assert "password authentication failed" in bad.message and "wrong" not in bad.message
    assert bad.detail is None
    with socket.socket() as s:  # bound, not listening: refused, and the port stays ours
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
        down = svc.test_connection(_save(svc, resource_path=f"postgresql://postgres@127.0.0.1:{closed}/postgres"))
    assert not down.ok and down.message.startswith("Postgres connection test failed: ")
    ev = svc.list_audit_events(limit=1)[0]
    assert ev["status"] == "failed" and sorted(ev["detail"]) == ["error", "system_type"]


def test_no_dsn(svc):
    conn = _save(svc, resource_path="  ")
    n = svc._audit_log_path.read_text().count("\n")
    assert svc.test_connection(conn).message == "No Postgres DSN configured."
    assert svc._audit_log_path.read_text().count("\n") == n
