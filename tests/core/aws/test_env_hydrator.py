"""Environment hydration: a TOML file (values checked against tomllib and
str()) and one secret of the Secrets Manager fake."""
import json
import logging
import os
import tomllib

import pytest

from core.aws import env_hydrator as eh

CORVEL = r'''
title = "Corvel"
debug = true
ratio = 100.0
tiny = 1e-05
huge = 12345678901234567890123
neg_inf = -inf
born = 1979-05-27T07:32:00Z
born_offset = 1979-05-27T00:32:00.999999-07:00
born_plus = 1979-05-27T07:32:00+05:30
local_dt = 1979-05-27T07:32:00
day = 1979-05-27
alarm = 07:32:00
precise = 00:32:00.5
ports = [8001, 8001, 8002]
names = ["a", "b'c", 'd"e']
mixed = [[1, 2], ["x"], 1.5, true, 1979-05-27, 07:32:00]
point = { x = 1, y = "two", when = 1979-05-27T07:32:00Z }
"ß-key" = "Straße"
"quoted.dot" = "kept"

[server]
host = "0.0.0.0"
port = 8080
dotted.inner = "deep"

[a.b]
c = "abc"

[t]
"x.y" = 1

[[fruit]]
name = "apple"
offset = 1979-05-27T07:32:00-08:00

[[fruit]]
name = "banana"
when = 07:32:00

[log]
level = "debug"

[empty]
'''


def expected(doc):
    """What a Python host gets: names joined and upper-cased, str() values."""
    out = []

    def walk(prefix, table):
        for key, value in table.items():
            name = prefix + key
            if isinstance(value, dict):
                walk(name + "_", value)
            else:
                out.append((name.upper(), value if isinstance(value, str) else str(value)))

    walk("", doc)
    return out


def test_values_match_tomllib_and_str(tmp_path, env, caplog):
    f = tmp_path / "corvel.toml"
    f.write_text("log_level = 'top'\n" + CORVEL, encoding="utf-8")
    for name, _ in expected(tomllib.loads(f.read_text())):
        env.pop(name, None)
    want = expected(tomllib.loads(f.read_text()))
    logger = logging.getLogger("test.hydrate")
    with caplog.at_level(logging.INFO, logger="test.hydrate"):
        got = eh.load_env_from_toml(f, logger=logger)
    first = {}
    for k, v in want:
        first.setdefault(k, v)
    assert list(got.items()) == list(first.items())
    assert got["LOG_LEVEL"] == "top" and got["SS-KEY"] == "Straße" and got["T_X.Y"] == "1"
    assert got["BORN"] == "1979-05-27 07:32:00+00:00" and got["RATIO"] == "100.0" and got["TINY"] == "1e-05"
    assert all(os.environ[k] == v for k, v in got.items())
    assert caplog.messages == [f"Loaded {len(got)} key(s) from {f} into environment"]
    # Overwrite: the last one in document order wins.
    got = eh.load_env_from_toml(str(f), overwrite=True)
    assert got["LOG_LEVEL"] == "debug" and os.environ["LOG_LEVEL"] == "debug"
    assert list(got) == list(dict(want))


def test_existing_variables_are_kept(tmp_path, env):
    f = tmp_path / "c.toml"
    f.write_text('[server]\nport = 8080\nhost = "h"\n')
    env["SERVER_PORT"] = ""
    env.pop("SERVER_HOST", None)
    assert eh.load_env_from_toml(f) == {"SERVER_HOST": "h"}
    assert os.environ["SERVER_PORT"] == ""
    assert eh.load_env_from_toml(f, True) == {"SERVER_PORT": "8080", "SERVER_HOST": "h"}


@pytest.mark.parametrize("kind", ["missing", "directory", "invalid", "not-utf8", "empty", "empty-table"])
def test_unreadable_or_empty_files(tmp_path, env, caplog, kind):
    f = tmp_path / "c.toml"
    if kind == "directory":
        f.mkdir()
    elif kind == "invalid":
        f.write_text("a = = 1\n")
    elif kind == "not-utf8":
        f.write_bytes(b'a = "\xff"\n')
    elif kind == "empty":
        f.write_text("")
    elif kind == "empty-table":
        f.write_text("[t]\n")
    before = dict(os.environ)
    logger = logging.getLogger("test.hydrate")
    with caplog.at_level(logging.DEBUG, logger="test.hydrate"):
        assert eh.load_env_from_toml(f, logger=logger) == {}
        assert eh.load_env_from_toml(f) == {}
    assert dict(os.environ) == before
    warned = kind in ("directory", "invalid", "not-utf8")
    assert len(caplog.records) == (1 if warned else 0)
    if warned:
        assert caplog.records[0].levelno == logging.WARNING
        assert caplog.messages[0].startswith(f"Failed to read {f}: ")


def test_refused_names_raise_the_hosts_error(tmp_path, env):
    f = tmp_path / "c.toml"
    f.write_text('ok = 1\n"bad=name" = 2\n')
    env.pop("OK", None)
    with pytest.raises(ValueError):
        eh.load_env_from_toml(f)
    assert os.environ["OK"] == "1"


def test_secret_loader(fake, env, caplog):
    fake.secrets["app/config"] = json.dumps({"db.host": "h", "lower": None, "n": 5, "flag": True, "list": [1, "a"]})
    for k in ("db.host", "db_host", "lower", "n", "flag", "list"):
        env.pop(k, None)
    with caplog.at_level(logging.DEBUG, logger="core.aws.env_hydrator"):
        got = eh.load_env_from_secret()
    assert got == {"db.host": "h", "db_host": "h", "lower": "", "n": "5", "flag": "True", "list": "[1, 'a']"}
    assert os.environ["lower"] == "" and os.environ["db_host"] == "h"
    assert caplog.messages[0] == "AWS CloudSecretStore name: app/config"
    assert caplog.messages[1] == "Secret data type: <class 'dict'>"
    assert caplog.messages[-1] == "Applied 6 variable(s) from AWS CloudSecretStore 'app/config'"
    assert not any("h" == m or "True" in m for m in caplog.messages)
    # Present names stay; the underscore twin is still set when absent.
    env.pop("db_host")
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger="core.aws.env_hydrator"):
        got = eh.load_env_from_secret("app/config")
    assert got == {"db_host": "h"}
    assert "Key found and not being overwritten: db.host" in caplog.messages
    assert eh.load_env_from_secret("", overwrite=True)["n"] == "5"


def test_first_of_a_dotted_and_an_underscored_key_wins(fake, env):
    fake.secrets["s"] = json.dumps({"a.b": "dotted", "a_b": "plain"})
    env.pop("a.b", None)
    env.pop("a_b", None)
    assert eh.load_env_from_secret("s") == {"a.b": "dotted", "a_b": "dotted"}


@pytest.mark.parametrize("value", [None, "{}", "[]", '""', "0"], ids=["missing", "empty", "empty-list", "empty-text", "zero"])
def test_empty_secret_is_a_system_error(fake, env, caplog, value):
    if value is not None:
        fake.secrets["app/config"] = value
    before = dict(os.environ)
    with caplog.at_level(logging.WARNING, logger="core.aws.env_hydrator"):
        with pytest.raises(SystemError, match=r"^No secret data found in AWS CloudSecretStore$"):
            eh.load_env_from_secret()
    assert "No secret data found for app/config" in caplog.messages
    assert dict(os.environ) == before


def test_secret_that_is_not_an_object(fake, env):
    fake.secrets["s"] = "[1, 2]"
    with pytest.raises(AttributeError):
        eh.load_env_from_secret("s")


def test_keyword_only_and_region(fake, env, config):
    with pytest.raises(TypeError):
        eh.load_env_from_secret("s", "eu-west-1")
    fake.secrets["s"] = json.dumps({"k1": "v"})
    env.pop("k1", None)
    config(region="nowhere-1", config_secret_name="app/config")
    assert eh.load_env_from_secret("s", region_name="eu-west-1") == {"k1": "v"}


@pytest.mark.parametrize("file_text,env_value,name", [
    ("", None, "tallix/app/config"),
    ("", "team/config", "team/config"),
    ('[aws]\nconfig_secret_name = "from/file"\n', "team/config", "from/file"),
], ids=["default", "environment", "file"])
def test_configured_secret_name(tmp_path, monkeypatch, file_text, env_value, name):
    import core.config as c
    f = tmp_path / "corvel.toml"
    f.write_text(file_text)
    if env_value is None:
        monkeypatch.delenv("TALLIX_CONFIG_SECRET", raising=False)
    else:
        monkeypatch.setenv("TALLIX_CONFIG_SECRET", env_value)
    loaded = c.VTConfig.load(f)
    assert loaded.aws.config_secret_name == name and loaded.aws.region == "us-east-1"
    assert loaded.delivery.store_provider == "sqlite"
