import datetime
import logging
import math
import os
import pathlib
import pwd
import subprocess
import sys
import tomllib

import pytest

import core.config.toml as ct
from core.config.toml import LEGACY_TOML_FILENAME, load_toml, resolve_toml_path
from taskloom.utils.exceptions import ConfigurationError

LOGGER = "core.config.toml"


@pytest.fixture
def place(tmp_path, monkeypatch):
    """A home directory and a working directory of their own, nothing in either."""
    home = tmp_path / "home"
    cwd = tmp_path / "work"
    home.mkdir()
    cwd.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(cwd)

    class Place:
        pass

    p = Place()
    p.home, p.cwd = home, cwd
    p.corvel_dir = home / ".config" / "corvel"
    p.veltrane_dir = home / ".config" / "veltrane"
    p.missing = tmp_path / "no-such-default.toml"

    def put(path, text="x = 1\n"):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        return path

    p.put = put
    return p


def test_constants():
    assert LEGACY_TOML_FILENAME == "veltrane.toml"
    packaged = ct._PACKAGED_CORVEL_DEFAULT
    assert isinstance(packaged, pathlib.Path)
    assert packaged.parent.name == "resources" and packaged.name == "default_corvel.toml"
    # Beside the module's own file, and shipped with it.
    assert packaged.parent.parent == pathlib.Path(ct.__file__).parent
    assert packaged.is_file()


# ---- explicit path ----------------------------------------------------------


def test_explicit_tilde_path_is_expanded_and_returned(place):
    place.put(place.home / "conf" / "mine.toml")
    place.put(place.cwd / "corvel.toml")
    got = resolve_toml_path("~/conf/mine.toml")
    assert got == place.home / "conf" / "mine.toml"
    assert isinstance(got, pathlib.Path)
    # Missing: an error, even though the working directory has corvel.toml.
    with pytest.raises(ConfigurationError) as err:
        resolve_toml_path("~/conf/other.toml")
    assert str(err.value) == f"Config TOML not found: {place.home}/conf/other.toml"


def test_explicit_tilde_user_path(place):
    # "~name" is that user's home directory, whatever HOME says; an unknown
    # user leaves the path as it is.
    me = pwd.getpwuid(os.getuid())
    with pytest.raises(ConfigurationError) as err:
        resolve_toml_path(f"~{me.pw_name}/.no-such-corvel.toml")
    assert str(err.value) == f"Config TOML not found: {me.pw_dir.rstrip('/')}/.no-such-corvel.toml"
    with pytest.raises(ConfigurationError) as err:
        resolve_toml_path("~no-such-user-h10/x.toml")
    assert str(err.value) == "Config TOML not found: ~no-such-user-h10/x.toml"


def test_explicit_relative_path_stays_relative(place):
    place.put(place.cwd / "sub" / "c.toml")
    got = resolve_toml_path(pathlib.Path("sub/c.toml"))
    assert got == pathlib.Path("sub/c.toml") and not got.is_absolute()


@pytest.mark.parametrize("make", ["directory", "missing", "broken link"])
def test_explicit_path_that_is_no_hit(place, make):
    target = place.cwd / "target.toml"
    if make == "directory":
        target.mkdir()
    elif make == "broken link":
        target.symlink_to(place.cwd / "gone.toml")
    with pytest.raises(ConfigurationError) as err:
        resolve_toml_path(str(target))
    assert str(err.value) == f"Config TOML not found: {target}"


def test_explicit_symlink_to_a_file_is_a_hit(place):
    real = place.put(place.cwd / "real.toml")
    link = place.cwd / "link.toml"
    link.symlink_to(real)
    assert resolve_toml_path(link) == link


# ---- the search ---------------------------------------------------------------


def test_working_directory_wins_over_user_directories(place):
    place.put(place.cwd / "corvel.toml")
    place.put(place.corvel_dir / "corvel.toml")
    place.put(place.veltrane_dir / "corvel.toml")
    assert resolve_toml_path() == place.cwd / "corvel.toml"
    (place.cwd / "corvel.toml").unlink()
    assert resolve_toml_path() == place.corvel_dir / "corvel.toml"


def test_veltrane_user_directory_is_an_ordinary_hit(place, recwarn, caplog):
    place.put(place.veltrane_dir / "corvel.toml")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert resolve_toml_path() == place.veltrane_dir / "corvel.toml"
    assert not recwarn.list
    assert not caplog.records


def test_a_directory_named_like_the_file_is_passed_over(place):
    (place.cwd / "corvel.toml").mkdir()
    place.put(place.corvel_dir / "corvel.toml")
    assert resolve_toml_path() == place.corvel_dir / "corvel.toml"


def test_legacy_name_in_the_corvel_directory_is_never_considered(place, recwarn):
    place.put(place.corvel_dir / "veltrane.toml")
    assert resolve_toml_path(packaged=place.missing) is None
    assert not recwarn.list


def test_legacy_name_in_the_working_directory_warns_and_wins(place, caplog):
    legacy = place.put(place.cwd / "veltrane.toml")
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        with pytest.warns(DeprecationWarning) as warned:
            got = resolve_toml_path()
    assert got == legacy
    assert len(warned) == 1
    assert str(warned[0].message) == (
        f"Loading config from {legacy}, whose name predates the Corvel split. Rename it to 'corvel.toml' "
        "(or move it to ~/.config/corvel/corvel.toml); the fallback is removed in the next release.")
    # Attributed to the caller of resolve_toml_path.
    assert warned[0].filename == __file__
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        f"Config resolved via the deprecated 'veltrane.toml' name at {legacy}; rename it to 'corvel.toml'.")


def test_legacy_name_in_the_veltrane_user_directory(place):
    legacy = place.put(place.veltrane_dir / "veltrane.toml")
    with pytest.warns(DeprecationWarning, match="Rename it to 'my.toml'"):
        assert resolve_toml_path(filename="my.toml") == legacy


def test_legacy_warning_as_error_reaches_the_caller(place):
    place.put(place.cwd / "veltrane.toml")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            resolve_toml_path()


def test_legacy_steps_switched_off(place, recwarn):
    place.put(place.cwd / "veltrane.toml")
    assert resolve_toml_path(legacy_filename=None) == ct._PACKAGED_CORVEL_DEFAULT
    assert resolve_toml_path(legacy_filename=None, packaged=place.missing) is None
    # A legacy name equal to the file name searched for: an ordinary hit, no warning.
    assert resolve_toml_path(filename="veltrane.toml") == place.cwd / "veltrane.toml"
    assert not recwarn.list


def test_packaged_default_last(place):
    assert resolve_toml_path() == ct._PACKAGED_CORVEL_DEFAULT
    own = place.put(place.home / "pkg" / "defaults.toml")
    assert resolve_toml_path(packaged=own) == own
    assert resolve_toml_path(packaged=str(place.missing)) is None


def test_nothing_is_cached_between_calls(place):
    assert resolve_toml_path(packaged=place.missing) is None
    hit = place.put(place.cwd / "corvel.toml")
    assert resolve_toml_path(packaged=place.missing) == hit
    hit.unlink()
    assert resolve_toml_path(packaged=place.missing) is None


def test_argument_forms(place):
    with pytest.raises(TypeError):
        resolve_toml_path(None, "corvel.toml")  # only `path` by position
    with pytest.raises(TypeError):
        resolve_toml_path(b"/etc/x.toml")


# ---- load_toml ----------------------------------------------------------------


DOCUMENT = """\
title = "Corvel"
zeta = 1
alpha.beta = 2
ints = [1, 0x10, -3_000]
floats = [1.5, 1e-5, -0.0, inf]
born = 1979-05-27
alarm = 07:32:00.999999999
utc = 1979-05-27T07:32:00Z
west = 1979-05-27T00:32:00.5-07:00
local = 1979-05-27T07:32:00
text = '''two
lines'''
unicode = "caf\\u00e9 \u2713"
alpha.gamma = 3

[server.http]
port = 8080
[server]
name = "a"
[[tasks]]
b = 1
a = 2
[[tasks]]
c = { z = 1, y = [true, false] }
"""


def _shape(value):
    """Values with their types and key order, comparable across parsers."""
    if isinstance(value, dict):
        return ["dict"] + [(k, _shape(v)) for k, v in value.items()]
    if isinstance(value, list):
        return ["list"] + [_shape(v) for v in value]
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    return (type(value).__name__, value, getattr(value, "tzinfo", None))


def test_load_keeps_document_order_and_types_as_tomllib(place):
    path = place.put(place.cwd / "doc.toml", DOCUMENT)
    got = load_toml(path)
    assert _shape(got) == _shape(tomllib.loads(DOCUMENT))
    assert list(got) == ["title", "zeta", "alpha", "ints", "floats", "born", "alarm", "utc", "west", "local",
                         "text", "unicode", "server", "tasks"]
    assert got["utc"].tzinfo is datetime.timezone.utc
    assert got["west"].utcoffset() == datetime.timedelta(hours=-7)
    assert got["alarm"] == datetime.time(7, 32, 0, 999999)


def test_load_accepts_text_or_path_and_tilde(place, caplog):
    place.put(place.home / "c.toml", "b = 1\nZ = 2\na = 3\n\"\u00e9\" = 4\n")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert load_toml("~/c.toml") == {"b": 1, "Z": 2, "a": 3, "\u00e9": 4}
        assert load_toml(path=pathlib.Path(place.home / "c.toml")) == {"b": 1, "Z": 2, "a": 3, "\u00e9": 4}
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    # Keys in code-point order, as the host renders a list of texts.
    assert messages[0] == f"Loaded TOML {place.home}/c.toml with top-level keys: ['Z', 'a', 'b', '\u00e9']"
    assert all(r.levelno == logging.DEBUG for r in caplog.records if r.name == LOGGER)


def test_load_empty_file(place, caplog):
    path = place.put(place.cwd / "empty.toml", "")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert load_toml(str(path)) == {}
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"Loaded TOML {path} with top-level keys: []"]


@pytest.mark.parametrize("text", [
    "a = ",
    "a = 1\na = 2\n",
    "[t]\nx = 1\n[t]\ny = 2\n",
    "a = \"unterminated\n",
    "x = 1979-13-01\n",
])
def test_load_syntax_error(place, text):
    path = place.put(place.cwd / "bad.toml", text)
    with pytest.raises(ConfigurationError) as err:
        load_toml(path)
    message = str(err.value)
    assert message.startswith(f"Invalid TOML in {path}: ")
    assert "line" in message
    assert isinstance(err.value.__cause__, tomllib.TOMLDecodeError)
    assert str(err.value.__cause__) == message[len(f"Invalid TOML in {path}: "):]


@pytest.mark.parametrize("data", [
    "a = 1\u00e9\n".encode(),                  # bare non-ASCII after a value
    "\u00e9 = 1\n".encode(),
    "a = [1, 2]\u0416\n".encode(),
    "x = \"\u00e9\u00e9\" \u00e9\u00e9 = 1\n".encode(),
    b"\xef\xbb\xbfa = 1\n",                   # a byte-order mark, which tomllib refuses
    b"1\xef\xbb\xbd=\x00\x07",                 # found by fuzzing: U+FEFD in a bare key
    "a = 1 \ufb26\n".encode(),
])
def test_bad_documents_are_configuration_errors_in_a_child(place, data):
    # In a child process: these once reached undefined behaviour inside the parser.
    path = place.cwd / "bad.toml"
    path.write_bytes(data)
    code = ("import sys\nfrom core.config.toml import load_toml\n"
            "from taskloom.utils.exceptions import ConfigurationError\n"
            "try:\n    load_toml(sys.argv[1])\nexcept ConfigurationError as e:\n"
            "    print(type(e.__cause__).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.startswith(f"TOMLDecodeError Invalid TOML in {path}: ")
    with pytest.raises(tomllib.TOMLDecodeError):
        tomllib.loads(data.decode())


def test_non_ascii_outside_strings_is_reported_where_it_stands(place):
    path = place.put(place.cwd / "bad.toml", "x = \"\u00e9\u00e9\" \u00e9\u00e9 = 1\n")
    with pytest.raises(ConfigurationError, match="saw '\u00e9' \\(at line 1, column 10\\)$"):
        load_toml(path)
    text = "\"\u00e9\" = \"\ua66e \u00e9 \U000f0000 \U000f0001 \U000f00ea \u0499\u00a1\ufb26\ufefe\ufeff\"\nb = \"\"\"\\\n   \u00e9\"\"\"\n"
    assert load_toml(place.put(place.cwd / "ok.toml", text)) == tomllib.loads(text)


def test_decoding_failures_pass_through_unchanged(place):
    path = place.cwd / "latin1.toml"
    path.write_bytes(b'a = "\xff"\n')
    with pytest.raises(UnicodeDecodeError) as ours:
        load_toml(path)
    with pytest.raises(UnicodeDecodeError) as theirs:
        tomllib.loads(path.read_bytes().decode())
    assert str(ours.value) == str(theirs.value)
    assert not isinstance(ours.value, ConfigurationError)


BIG = """a = 99999999999999999999
b = [1, -99999999999999999999, 0xffff_ffff_ffff_ffff_ffff, 0o7777777777777777777777777]
c = {d = 0b11111111111111111111111111111111111111111111111111111111111111111, e = -9223372036854775809}
f = 9223372036854775808
g = -9223372036854775808
h = [123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678901, 0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff]
"""


def test_integers_beyond_64_bits_are_read(place):
    got = load_toml(place.put(place.cwd / "big.toml", BIG))
    assert _shape(got) == _shape(tomllib.loads(BIG))
    assert got["c"]["e"] == -(2 ** 63) - 1
    with pytest.raises(ValueError, match="Exceeds the limit"):
        tomllib.loads("a = " + "1" * 4301)
    with pytest.raises(ValueError, match="Exceeds the limit") as err:
        load_toml(place.put(place.cwd / "huge.toml", "a = " + "1" * 4301 + "\n"))
    assert not isinstance(err.value, ConfigurationError)


def test_load_missing_file(place):
    with pytest.raises(ConfigurationError) as err:
        load_toml("~/nope.toml")
    assert str(err.value) == f"TOML file not found: {place.home}/nope.toml"
    link = place.cwd / "dangling.toml"
    link.symlink_to(place.cwd / "gone")
    with pytest.raises(ConfigurationError, match="^TOML file not found: "):
        load_toml(link)


def test_load_directory_raises_the_platform_error(place):
    with pytest.raises(IsADirectoryError) as err:
        load_toml(place.cwd)
    assert not isinstance(err.value, ConfigurationError)
    assert err.value.filename == str(place.cwd)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_load_unreadable_file_raises_the_platform_error(place):
    path = place.put(place.cwd / "locked.toml")
    path.chmod(0)
    with pytest.raises(PermissionError):
        load_toml(path)
