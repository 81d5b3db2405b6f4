"""Swarm checkpoint store: file format, naming, retention, listing, owners
and concurrent use, driven through real files in a temporary directory."""
import json
import logging
import os
import threading
import time

import pytest

from core.ai.flock_checkpoint import FlockCheckpointStore

ACME = {"org_id": "acme", "user_id": "u1"}
GLOBEX = {"org_id": "globex", "user_id": "u1"}


@pytest.fixture()
def store(tmp_path):
    return FlockCheckpointStore(tmp_path / "state")


def test_construction_makes_the_checkpoint_dir_and_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    s = FlockCheckpointStore("~/swarm")
    assert str(s.state_dir) == str(tmp_path / "swarm")
    assert s.checkpoint_dir == s.state_dir / "checkpoints"
    assert s.checkpoint_dir.is_dir()
    assert s.retention == 100


@pytest.mark.parametrize("given, kept", [
    (None, 100), (0, 100), ("", 100), (False, 100), (-5, 1), (2.9, 2), ("7", 7), (1, 1), (10**30, 2**63 - 1),
])
def test_retention_reading(tmp_path, given, kept):
    assert FlockCheckpointStore(tmp_path, retention=given).retention == kept


@pytest.mark.parametrize("given", ["2.5", "seven"])
def test_retention_without_an_integer_reading_fails(tmp_path, given):
    with pytest.raises(ValueError):
        FlockCheckpointStore(tmp_path, retention=given)


def test_construction_fails_when_a_file_is_in_the_way(tmp_path):
    (tmp_path / "state").write_text("x")
    with pytest.raises(OSError):
        FlockCheckpointStore(tmp_path / "state")


def test_checkpoint_file_bytes(store, monkeypatch):
    store.save({"run_id": "r", "b": [], "a": {"é": 1}}, **ACME)
    path = store._path("r", **ACME)
    text = path.read_bytes().decode("ascii")
    updated_at = json.loads(text)["updated_at"]
    assert isinstance(updated_at, float)
    expected = (
        '{\n  "a": {\n    "\\u00e9": 1\n  },\n  "b": [],\n  "org_id": "acme",\n  "run_id": "r",\n'
        '  "updated_at": ' + repr(updated_at) + ',\n  "user_id": "u1"\n}'
    )
    assert text == expected
    assert text == json.dumps(json.loads(text), indent=2, sort_keys=True)


def test_saved_json_matches_python_for_awkward_values(store):
    payload = {"run_id": "r", "big": 10**40, "tiny": 1e-05, "huge": 1e16, "nan": float("nan"),
               "inf": float("-inf"), "text": "tab\t\"q\" / \\ 𝄞 \x01", "nested": {"z": [1, {"y": None}], "a": True}}
    store.save(payload, **ACME)
    text = store._path("r", **ACME).read_text()
    written = json.loads(text)
    assert text == json.dumps(written, indent=2, sort_keys=True)
    assert written["big"] == 10**40 and written["text"] == payload["text"]


def test_save_copies_and_stamps_without_touching_the_callers_map(store):
    payload = {"run_id": "r", "updated_at": 5.0, "org_id": "forged"}
    before = time.time()
    store.save(payload, **ACME)
    saved = store.get("r", **ACME)
    assert payload == {"run_id": "r", "updated_at": 5.0, "org_id": "forged"}
    assert before <= saved["updated_at"] <= time.time()
    assert saved["org_id"] == "acme" and saved["user_id"] == "u1"


@pytest.mark.parametrize("payload", [{}, {"run_id": ""}, {"run_id": "   "}, {"run_id": 0}, {"run_id": False},
                                     {"run_id": None}])
def test_save_requires_a_run_id(store, payload):
    with pytest.raises(ValueError, match="^checkpoint payload requires run_id$"):
        store.save(payload, **ACME)
    assert list(store.checkpoint_dir.rglob("*.json")) == []


def test_unserialisable_payload_leaves_the_old_file(store):
    store.save({"run_id": "r", "v": 1}, **ACME)
    with pytest.raises(TypeError):
        store.save({"run_id": "r", "v": object()}, **ACME)
    assert store.get("r", **ACME)["v"] == 1
    with pytest.raises(TypeError):
        store.save(["run_id", "r"], **ACME)


def test_any_mapping_is_a_payload(store):
    import types
    store.save(types.MappingProxyType({"run_id": "ro", "v": (1, 2)}), **ACME)
    assert store.get("ro", **ACME)["v"] == [1, 2]


def test_run_id_trimming_and_numbers(store):
    store.save({"run_id": "  padded  "}, **ACME)
    assert store.get("padded", **ACME)["run_id"] == "  padded  "
    assert store.get("  padded  ", **ACME) is None
    store.save({"run_id": 42, "status": "done"}, **ACME)
    assert store._path("42", **ACME).name == "42.json"
    assert store.get("42", **ACME)["run_id"] == 42
    assert {r["run_id"] for r in store.list_runs(**ACME)} == {"  padded  ", "42"}


@pytest.mark.parametrize("run_id", ["a/b c:d", "../x", "a\\b", "ÄÖ٣x", "x" * 300, "."])
def test_file_names_stay_inside_the_owners_folder(store, run_id):
    path = store._path(run_id, **ACME)
    assert path.parent.parent == store.checkpoint_dir
    assert path.name.endswith(".json") and "/" not in path.name[:-5]
    assert len(path.name.encode()) < 255
    store.save({"run_id": run_id}, **ACME)
    assert store.get(run_id, **ACME)["run_id"] == run_id


def test_distinct_run_ids_never_share_a_file(store):
    ids = ["a/b", "a_b", "a b", "a:b", "a\\b"]
    for i, run_id in enumerate(ids):
        store.save({"run_id": run_id, "n": i}, **ACME)
    assert len({store._path(r, **ACME) for r in ids}) == len(ids)
    assert [store.get(r, **ACME)["n"] for r in ids] == list(range(len(ids)))
    assert store._path("a_b", **ACME).name == "a_b.json"
    assert store._path("ÄÖ٣x", **ACME).name == "ÄÖ٣x.json"


def test_get_and_delete_of_missing_runs(store):
    assert store.get("nope", **ACME) is None
    assert store.delete("nope", **ACME) is False
    store.save({"run_id": "r"}, **ACME)
    assert store.delete("r", **ACME) is True
    assert store.delete("r", **ACME) is False
    assert store.get("r", **ACME) is None


def test_listing_rows_and_order(store):
    store.save({"run_id": "old", "status": "completed", "mode": "analysis", "summary": "s"}, **ACME)
    store.save({"run_id": "new", "status": 3, "mode": None}, **ACME)
    rows = store.list_runs(**ACME)
    assert [r["run_id"] for r in rows] == ["new", "old"]
    assert list(rows[1]) == ["run_id", "status", "mode", "summary", "updated_at"]
    assert rows[1] == {"run_id": "old", "status": "completed", "mode": "analysis", "summary": "s",
                       "updated_at": store.get("old", **ACME)["updated_at"]}
    assert rows[0]["status"] == "3" and rows[0]["mode"] == "" and rows[0]["summary"] == ""


def test_listing_falls_back_to_file_name_and_mtime(store):
    store.save({"run_id": "seed"}, **ACME)
    folder = store._path("seed", **ACME).parent
    (folder / "byhand.json").write_text(json.dumps({"org_id": "acme", "user_id": "u1", "status": "x"}))
    os.utime(folder / "byhand.json", (1000.0, 1000.0))
    rows = {r["run_id"]: r for r in store.list_runs(**ACME)}
    assert rows["byhand"]["updated_at"] == 1000.0


def test_unreadable_files_are_skipped_by_listing_and_raise_on_get(store, caplog):
    store.save({"run_id": "good"}, **ACME)
    folder = store._path("good", **ACME).parent
    (folder / "bad.json").write_text('{"org_id": "acme", "user_id": "u1", "run_id": "bad", "x": [1, 2')
    (folder / "latin.json").write_bytes(b'{"run_id": "\xe9"}')
    (folder / "dir.json").mkdir()
    with caplog.at_level(logging.WARNING, logger="core.ai.flock_checkpoint"):
        rows = store.list_runs(**ACME)
    assert [r["run_id"] for r in rows] == ["good"]
    skipped = [r.getMessage() for r in caplog.records]
    assert any(m == f"Skipping unreadable swarm checkpoint: {folder / 'bad.json'}" for m in skipped)
    assert len(skipped) == 3
    with pytest.raises(ValueError):
        store.get("bad", **ACME)


def test_retention_keeps_the_newest_files_of_each_owner(tmp_path):
    store = FlockCheckpointStore(tmp_path, retention=3)
    for i in range(3):
        store.save({"run_id": f"g{i}"}, **GLOBEX)
    for i in range(5):
        store.save({"run_id": f"a{i}"}, **ACME)
        path = store._path(f"a{i}", **ACME)
        os.utime(path, (1000.0 + i, 1000.0 + i))  # distinct, increasing modification times
    assert sorted(r["run_id"] for r in store.list_runs(**ACME)) == ["a2", "a3", "a4"]
    assert sorted(r["run_id"] for r in store.list_runs(**GLOBEX)) == ["g0", "g1", "g2"]


def test_retention_of_one_keeps_only_the_last_save(tmp_path):
    store = FlockCheckpointStore(tmp_path, retention=1)
    for i in range(4):
        store.save({"run_id": f"r{i}"}, **ACME)
    assert [r["run_id"] for r in store.list_runs(**ACME)] == ["r3"]


def test_owners_never_see_each_others_runs(store):
    store.save({"run_id": "shared-id", "summary": "acme's"}, **ACME)
    store.save({"run_id": "shared-id", "summary": "globex's"}, **GLOBEX)
    assert store.get("shared-id", **ACME)["summary"] == "acme's"
    assert store.get("shared-id", **GLOBEX)["summary"] == "globex's"
    assert store.get("shared-id", org_id="acme", user_id="u2") is None
    assert store.list_runs(org_id="acme", user_id="u2") == []
    assert store.delete("shared-id", org_id="initech", user_id="u1") is False
    assert store.delete("shared-id", **GLOBEX) is True
    assert store.get("shared-id", **ACME)["summary"] == "acme's"


def test_a_file_moved_into_another_owners_folder_is_not_theirs(store):
    store.save({"run_id": "r", "secret": 1}, **GLOBEX)
    store.save({"run_id": "mine"}, **ACME)
    stolen = store._path("r", **ACME)
    stolen.write_bytes(store._path("r", **GLOBEX).read_bytes())
    assert store.get("r", **ACME) is None
    assert [r["run_id"] for r in store.list_runs(**ACME)] == ["mine"]
    assert store.delete("r", **ACME) is False


@pytest.mark.parametrize("owner", [{"org_id": "", "user_id": "u"}, {"org_id": "o", "user_id": ""}])
def test_an_owner_needs_both_ids(store, owner):
    with pytest.raises(ValueError, match="org_id and user_id"):
        store.save({"run_id": "r"}, **owner)
    with pytest.raises(ValueError):
        store.list_runs(**owner)


def test_wrong_argument_types(store):
    with pytest.raises(TypeError):
        store.save({"run_id": "r"})
    with pytest.raises(TypeError):
        store.get(5, **ACME)
    with pytest.raises(TypeError):
        store.list_runs(org_id=1, user_id="u")


def test_lone_surrogates_are_accepted_as_python_would(store):
    owner = {"org_id": "org\ud800", "user_id": "u"}
    store.save({"run_id": "r\udcff", "note": "x\ud800"}, **owner)
    assert store.get("r\udcff", **owner)["note"] == "x\ud800"
    assert store.list_runs(**owner)[0]["run_id"] == "r\udcff"


def test_parallel_saves_of_two_owners_with_a_reader(tmp_path):
    store = FlockCheckpointStore(tmp_path, retention=20)
    errors, stop = [], threading.Event()
    big = "x" * 20000

    def writer(owner, tag):
        try:
            for i in range(60):
                store.save({"run_id": f"{tag}-{i % 25}", "owner_tag": tag, "blob": big, "i": i}, **owner)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def reader():
        try:
            while not stop.is_set():
                for owner, tag in ((ACME, "acme"), (GLOBEX, "globex")):
                    for row in store.list_runs(**owner):
                        assert row["run_id"].startswith(tag + "-")
                    doc = store.get(f"{tag}-3", **owner)
                    if doc is not None:
                        assert doc["owner_tag"] == tag and doc["blob"] == big
        except Exception as exc:
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=(o, t)) for o, t in ((ACME, "acme"), (GLOBEX, "globex"))
               for _ in range(2)]
    readers = [threading.Thread(target=reader) for _ in range(2)]
    for t in readers + threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    for t in readers:
        t.join()
    assert errors == []
    for owner, tag in ((ACME, "acme"), (GLOBEX, "globex")):
        rows = store.list_runs(**owner)
        assert 0 < len(rows) <= 20
        assert all(store.get(r["run_id"], **owner)["owner_tag"] == tag for r in rows)
    leftovers = [p for p in store.checkpoint_dir.rglob("*") if p.is_file() and not p.name.endswith(".json")]
    assert leftovers == []


OWNED = '"org_id": "acme", "user_id": "u1"'


@pytest.mark.parametrize("text", [
    '{' + OWNED + ', "run_id": "a", "x": {"s": "br}ace\\"q[", "l": [1, [2, {"k": null}]]}}',
    '{' + OWNED + ', "\\u0072un_id": "escaped-key", "status": "ok"}',
    '{' + OWNED + ', "run_id": "a", "x": [1, 2}',
    '{' + OWNED + ', "run_id": "a", "x": {"s": "open}',
    '{' + OWNED + ', "run_id": "a"',
    '{' + OWNED + ', "run_id": "a"} trailing',
    '{' + OWNED + ', "run_id": "a"}{"run_id": "b"}',
    '{' + OWNED + ', "run_id": "a", "x": "back\\\\\\\\"}',
    '{' + OWNED + ', "run_id": "a", "x": "nul\x00"}',
    '  {' + OWNED + ', "run_id": "spaced", "summary": "\\u00e9t\\u00e9"}\n',
])
def test_listing_accepts_exactly_the_texts_python_parses(store, text):
    store.save({"run_id": "anchor"}, **ACME)
    folder = store._path("anchor", **ACME).parent
    (folder / "probe.json").write_text(text)
    try:
        parsed = json.loads(text)
    except ValueError:
        parsed = None
    rows = {r["run_id"]: r for r in store.list_runs(**ACME)}
    assert ("anchor" in rows) and (len(rows) == 2) == (parsed is not None)
    if parsed is not None:
        probe = rows[str(parsed["run_id"])]
        assert probe["summary"] == parsed.get("summary", "")
