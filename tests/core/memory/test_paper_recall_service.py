import hashlib
import json
import logging
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import core.memory.paper_recall_service as prs
from core.memory.paper_recall_service import (
    PaperRecallService,
    ZellDocumentSummary,
    get_paper_recall_service,
    reset_paper_recall_service,
)

LOGGER = "core.memory.paper_recall_service"
TYPES_MESSAGE = "expected one of ['docx', 'pdf', 'pptx', 'text']"


def key_of(text):
    return "doc:sha256:" + hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture(autouse=True)
def fresh_cache():
    reset_paper_recall_service()
    yield
    reset_paper_recall_service()


@pytest.fixture
def root(tmp_path):
    return tmp_path / "data"


@pytest.fixture
def acme(root):
    return PaperRecallService(org_id="acme", data_dir=str(root))


class Config:
    def __init__(self, path):
        self.cag_data_dir_path = pathlib.Path(path)


class FakeMemory:
    """Stands in for the framework's document memory and records its calls."""

    built = []

    def __init__(self, *, data_dir, org_id):
        FakeMemory.built.append((data_dir, org_id))
        self.saved = []

    def save_document(self, *, content, content_type, metadata):
        self.saved.append((content, content_type, metadata))
        return "doc:sha256:" + "ab" * 32

    def get_document(self, key):
        raise KeyError(key)


@pytest.fixture
def fake_memory(monkeypatch):
    FakeMemory.built = []
    monkeypatch.setattr(prs, "_TLDocumentMemory", FakeMemory)
    return FakeMemory


def write_record(org_root, name, record):
    org_root.mkdir(parents=True, exist_ok=True)
    text = record if isinstance(record, str) else json.dumps(record)
    (org_root / name).write_text(text, encoding="utf-8")


# ------------------------------------------------------------ construction

def test_framework_and_configuration_are_bound_at_load():
    import core.config
    import taskloom.agents.memory.document_memory as dm
    assert prs._TLDocumentMemory is dm.DocumentMemory and prs._TLDocument is dm.Document
    assert prs.VTConfig is core.config.VTConfig
    assert prs._VALID_CONTENT_TYPES == frozenset({"text", "pdf", "docx", "pptx"})


@pytest.mark.parametrize("org_id", ["", None])
def test_empty_org_id_is_refused_before_anything_happens(root, monkeypatch, org_id):
    monkeypatch.setattr(prs, "get_module_config_or_none", lambda: pytest.fail("config read"))
    with pytest.raises(ValueError, match="^PaperRecallService requires a non-empty org_id$"):
        PaperRecallService(org_id=org_id, data_dir=str(root))
    assert not root.exists()


@pytest.mark.parametrize("org_id", ["..", ".", "../globex", "a/b", "/etc", "acme/../globex", "a\\b", "ac\0me"])
def test_org_id_must_be_one_safe_directory_name(root, org_id):
    with pytest.raises(ValueError, match="single directory name"):
        PaperRecallService(org_id=org_id, data_dir=str(root))
    assert not root.exists()
    with pytest.raises(ValueError):
        get_paper_recall_service(org_id=org_id, data_dir=str(root))
    assert prs._CACHE == {}


def test_white_space_org_id_is_its_own_directory(root):
    svc = PaperRecallService(org_id="  ", data_dir=str(root))
    assert svc.org_id == "  " and svc.org_root == root / "cag_documents" / "  "


def test_org_ids_too_long_for_a_directory_name_get_a_digest_name(root):
    for long_id in ("o" * 300, "\u00e9" * 128):
        digest = "%%" + hashlib.sha256(long_id.encode()).hexdigest()
        svc = PaperRecallService(org_id=long_id, data_dir=str(root))
        assert svc.org_id == long_id and svc.org_root == root / "cag_documents" / digest
        key = svc.save("long tenant text", content_type="text")
        assert svc.exists(key) and [d.doc_key for d in svc.list()] == [key]
        assert (svc.org_root / (key[11:] + ".json")).is_file()
        # An id spelled like the digest name is a tenant of its own.
        twin = PaperRecallService(org_id=digest, data_dir=str(root))
        assert twin.org_root != svc.org_root and twin.list() == [] and not twin.exists(key)
        assert svc.delete(key) and svc.list() == []
    assert PaperRecallService(org_id="e" * 255, data_dir=str(root)).org_root.name == "e" * 255


def test_arguments_are_keyword_only(root):
    with pytest.raises(TypeError):
        PaperRecallService("acme")
    with pytest.raises(TypeError):
        PaperRecallService(data_dir=str(root))
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    with pytest.raises(TypeError):
        svc.save("x", "text")


def test_construction_creates_the_root_and_reports_paths(root, caplog):
    nested = root / "a" / "b"
    caplog.set_level(logging.INFO, logger=LOGGER)
    svc = PaperRecallService(org_id="acme", data_dir=str(nested))
    assert nested.is_dir()
    assert svc.data_dir == nested and isinstance(svc.data_dir, pathlib.Path)
    assert svc.org_root == nested / "cag_documents" / "acme"
    assert not svc.org_root.exists()  # made on the first save
    assert f"PaperRecallService initialized org_id=acme data_dir={nested}" in caplog.messages
    PaperRecallService(org_id="acme", data_dir=str(nested))  # an existing root is fine


def test_data_root_falls_back_to_the_configuration(tmp_path):
    cfg = Config(tmp_path / "from-config")
    svc = PaperRecallService(org_id="acme", config=cfg, data_dir="")
    assert svc.data_dir == tmp_path / "from-config" and svc._config is cfg
    assert (tmp_path / "from-config").is_dir()


def test_published_then_default_configuration(tmp_path, monkeypatch):
    published = Config(tmp_path / "published")
    monkeypatch.setattr(prs, "get_module_config_or_none", lambda: published)
    assert PaperRecallService(org_id="acme")._config is published

    built = []

    class DefaultConfig(Config):
        def __init__(self):
            super().__init__(tmp_path / "default")
            built.append(self)

    monkeypatch.setattr(prs, "get_module_config_or_none", lambda: None)
    monkeypatch.setattr(prs, "VTConfig", DefaultConfig)
    svc = PaperRecallService(org_id="acme")
    assert svc._config is built[0] and svc.data_dir == tmp_path / "default"


def test_real_default_configuration_is_used_when_none_is_published(tmp_path, monkeypatch):
    import core.config
    monkeypatch.setenv("HOME", str(tmp_path))  # the default root lives under the home directory
    monkeypatch.setattr(prs, "get_module_config_or_none", lambda: None)
    svc = PaperRecallService(org_id="acme", data_dir=None)
    assert isinstance(svc._config, core.config.VTConfig)
    assert str(svc.data_dir) == str(pathlib.Path(svc._config.cag_data_dir_path).expanduser())
    assert svc.data_dir.is_dir() and tmp_path in svc.data_dir.parents


@pytest.mark.parametrize("given, expected", [
    ("~/docs", "{home}/docs"),
    ("~", "{home}"),
    ("{tmp}//x/./y/", "{tmp}/x/y"),
    ("{tmp}/x/../y", "{tmp}/x/../y"),
])
def test_data_dir_is_expanded_and_normalised_lexically(tmp_path, monkeypatch, given, expected):
    home = tmp_path / "home"
    monkeypatch.setenv("HOME", str(home))
    svc = PaperRecallService(org_id="acme", data_dir=given.format(tmp=tmp_path))
    assert str(svc.data_dir) == expected.format(home=home, tmp=tmp_path)
    assert svc.org_root == pathlib.Path(expected.format(home=home, tmp=tmp_path)) / "cag_documents" / "acme"


def test_relative_data_dir_stays_relative(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    svc = PaperRecallService(org_id="acme", data_dir="./rel/dir")
    assert str(svc.data_dir) == "rel/dir" and not svc.data_dir.is_absolute()
    key = svc.save("hello", content_type="text")
    assert (tmp_path / "rel/dir/cag_documents/acme" / (key[11:] + ".json")).is_file()


def test_framework_memory_is_built_for_the_org_under_the_root(root, fake_memory):
    svc = PaperRecallService(org_id="acme", data_dir=str(root) + "/")
    assert fake_memory.built == [(str(root), "acme")]
    assert isinstance(svc._memory, FakeMemory)


# ---------------------------------------------------------------- save

def test_save_passes_content_normalised_type_and_a_tagged_copy(root, fake_memory, caplog):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    caplog.set_level(logging.INFO, logger=LOGGER)
    meta = {"title": "Q3"}
    content = b"%PDF-1.7 ..."
    key = svc.save(content, content_type="  PDF \n", metadata=meta)
    assert key == "doc:sha256:" + "ab" * 32
    (sent_content, sent_type, sent_meta), = svc._memory.saved
    assert sent_content is content and sent_type == "pdf"
    assert sent_meta == {"title": "Q3", "org_id": "acme"} and sent_meta is not meta
    assert meta == {"title": "Q3"}
    assert caplog.messages[-1] == "PaperRecallService.save org_id=acme content_type=pdf doc_key=doc:sha256:ababababababa"


@pytest.mark.parametrize("metadata, sent", [
    (None, {"org_id": "acme"}),
    ({}, {"org_id": "acme"}),
    ({"org_id": "acme", "a": 1}, {"org_id": "acme", "a": 1}),
])
def test_tenant_tag_is_always_the_services_own(root, fake_memory, metadata, sent):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    svc.save("x", content_type="text", metadata=metadata)
    assert svc._memory.saved[0][2] == sent


@pytest.mark.parametrize("foreign", ["globex", "", None, 7, "ACME"])
def test_a_foreign_tenant_tag_is_refused_and_nothing_is_stored(root, fake_memory, foreign):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    meta = {"org_id": foreign}
    with pytest.raises(ValueError, match="org_id"):
        svc.save("x", content_type="text", metadata=meta)
    assert svc._memory.saved == [] and meta == {"org_id": foreign}


def test_a_refused_foreign_tag_lands_in_the_organisations_audit_chain(root, tmp_path, fake_memory):
    from core.audit.sealed_audit_log import SealedAuditLog
    audit = SealedAuditLog(tmp_path / "audit")
    svc = PaperRecallService(org_id="acme", data_dir=str(root), audit=audit)
    assert svc._audit is audit
    svc.save("x", content_type="text", metadata={"org_id": "acme"})
    with pytest.raises(ValueError, match="org_id"):
        svc.save("x", content_type="text", metadata={"org_id": "globex"})
    rows = audit.events("acme")
    assert [(r["scope"], r["actor"], r["action"], r["decision"]) for r in rows] == [
        ("org", "org:acme", "paper_recall_service.save", "deny")]
    assert "globex" not in json.dumps(rows) and audit.events("globex") == []
    assert svc._memory.saved[0][2] == {"org_id": "acme"} and len(svc._memory.saved) == 1


@pytest.mark.parametrize("content_type, shown", [("html", "'html'"), (None, "None"), ("", "''"),
                                                 ("te xt", "'te xt'"), ("it's", '"it\'s"')])
def test_unsupported_content_type(root, fake_memory, caplog, content_type, shown):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    caplog.set_level(logging.INFO, logger=LOGGER)
    caplog.clear()
    with pytest.raises(ValueError) as err:
        svc.save("x", content_type=content_type)
    assert str(err.value) == f"Unsupported content_type {shown}; {TYPES_MESSAGE}"
    assert svc._memory.saved == [] and caplog.records == []


def test_save_is_idempotent_with_the_real_framework(acme):
    k1 = acme.save(b"same bytes", content_type="text")
    k2 = acme.save(b"same bytes", content_type="TEXT")
    assert k1 == k2 == key_of("same bytes")
    assert [p.name for p in acme.org_root.iterdir()] == [k1[11:] + ".json"]
    doc = acme.get(k1)
    assert isinstance(doc, prs._TLDocument)
    assert (doc.doc_key, doc.canonical_text, doc.page_count, doc.cacheable) == (k1, "same bytes", 1, True)
    assert doc.metadata == {"org_id": "acme"}
    assert acme.exists(k1) is True


def test_failures_of_the_framework_pass_through(root, fake_memory):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))

    def boom(**kw):
        raise RuntimeError("extractor exploded")

    svc._memory.save_document = boom
    with pytest.raises(RuntimeError, match="extractor exploded"):
        svc.save("x", content_type="pdf")

    def broken(key):
        raise OSError("disk")

    svc._memory.get_document = broken
    with pytest.raises(OSError):
        svc.exists("doc:sha256:" + "0" * 64)


# ------------------------------------------------------------- delete

def test_delete(acme, caplog):
    key = acme.save("to delete", content_type="text")
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert acme.delete(key) is True
    assert caplog.messages[-1] == f"PaperRecallService.delete org_id=acme doc_key={key[:24]}"
    assert acme.delete(key) is False
    assert acme.exists(key) is False
    with pytest.raises(KeyError):
        acme.get(key)
    assert acme.delete(key_of("never stored")) is False


@pytest.mark.parametrize("bad", [
    "doc:sha256:" + "A" * 64,
    "doc:sha256:" + "a" * 63,
    "doc:sha256:" + "a" * 65,
    "doc:sha256:" + "a" * 64 + "\n",
    " doc:sha256:" + "a" * 64,
    "x" + "doc:sha256:" + "a" * 64,
    "doc:sha256:" + "../" * 21 + "a",
    "doc:sha1:" + "a" * 64,
    "",
])
def test_delete_refuses_non_canonical_keys(acme, bad):
    with pytest.raises(ValueError, match="^doc_key must be a canonical SHA-256 document key$"):
        acme.delete(bad)


# ------------------------------------------------------------ tenancy

def test_one_orgs_documents_are_invisible_to_another(root):
    acme = PaperRecallService(org_id="acme", data_dir=str(root))
    globex = PaperRecallService(org_id="globex", data_dir=str(root))
    key = acme.save("acme secret", content_type="text", metadata={"title": "plan"})
    assert globex.exists(key) is False
    with pytest.raises(KeyError):
        globex.get(key)
    assert globex.delete(key) is False
    assert globex.list() == []
    assert acme.exists(key) and [s.doc_key for s in acme.list()] == [key]
    # The same text in both: one key, two records; deleting one leaves the other.
    assert globex.save("acme secret", content_type="text") == key
    assert globex.delete(key) is True
    assert acme.get(key).canonical_text == "acme secret"
    assert globex.list() == [] and len(acme.list()) == 1


def test_path_tricks_cannot_reach_another_org(root):
    acme = PaperRecallService(org_id="acme", data_dir=str(root))
    acme.save("acme secret", content_type="text")
    for org in ("../acme", "globex/../acme", "cag_documents/acme"):
        with pytest.raises(ValueError):
            PaperRecallService(org_id=org, data_dir=str(root / "cag_documents" / "x"))
    globex = PaperRecallService(org_id="globex", data_dir=str(root))
    digest = acme.list()[0].doc_key[11:]
    for key in (f"doc:sha256:../acme/{digest}", f"../acme/{digest}", f"doc:sha256:{digest}/../../acme/{digest}"):
        assert globex.exists(key) is False
        with pytest.raises(KeyError):
            globex.get(key)
        with pytest.raises(ValueError):
            globex.delete(key)
    assert len(acme.list()) == 1


def test_documents_survive_a_restart_of_the_process(root):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writer = textwrap.dedent("""
        import sys
        from core.memory.paper_recall_service import get_paper_recall_service
        svc = get_paper_recall_service(org_id="acme", data_dir=sys.argv[1])
        print(svc.save("durable text", content_type="text", metadata={"title": "kept"}))
        get_paper_recall_service(org_id="globex", data_dir=sys.argv[1]).save("other", content_type="text")
    """)
    reader = textwrap.dedent("""
        import json, sys
        from core.memory.paper_recall_service import PaperRecallService
        svc = PaperRecallService(org_id="acme", data_dir=sys.argv[1])
        doc = svc.get(sys.argv[2])
        print(json.dumps([doc.canonical_text, [s.to_dict() for s in svc.list()]]))
    """)
    run = lambda code, *args: subprocess.run([sys.executable, "-c", code, str(root), *args], env=env,  # noqa: E731
                                             capture_output=True, text=True, timeout=120, check=True).stdout
    key = run(writer).strip()
    text, listed = json.loads(run(reader, key))
    assert text == "durable text"
    assert listed == [{"doc_key": key, "extractor_name": "text", "extractor_version": "1", "page_count": 1,
                       "cacheable": True, "metadata": {"title": "kept", "org_id": "acme"},
                       "canonical_text_chars": 12}]


# ------------------------------------------------------------- listing

def test_listing_an_org_without_a_root_creates_nothing(acme):
    assert acme.list() == [] and not acme.org_root.exists()
    assert acme.health_check() is True
    assert acme.org_root.is_dir() and list(acme.org_root.iterdir()) == []
    assert acme.list() == []


def test_listing_order_and_what_is_not_a_record(acme, caplog):
    write_record(acme.org_root, "b" * 64 + ".json", {"doc_key": "first written"})
    write_record(acme.org_root, "a" * 64 + ".json", {"doc_key": "second written"})
    write_record(acme.org_root, "_index.json", "not json: would warn if it were read")
    write_record(acme.org_root, "notes.txt", "not json either")
    write_record(acme.org_root, ".hidden.json", {"doc_key": "dot"})
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert [s.doc_key for s in acme.list()] == ["dot", "second written", "first written"]
    assert caplog.records == []


def test_unreadable_records_are_skipped_with_a_warning(acme, caplog):
    write_record(acme.org_root, "1.json", {"doc_key": "one"})
    write_record(acme.org_root, "2.json", "{broken")
    (acme.org_root / "3.json").mkdir()
    write_record(acme.org_root, "4.json", {"doc_key": "four"})
    write_record(acme.org_root, "5.json", "\ufeff{}")  # a BOM is not JSON
    caplog.set_level(logging.WARNING, logger=LOGGER)
    assert [s.doc_key for s in acme.list()] == ["one", "four"]
    assert caplog.messages == [f"PaperRecallService: skipping unreadable {acme.org_root / n}"
                               for n in ("2.json", "3.json", "5.json")]


def test_a_minimal_record(acme):
    write_record(acme.org_root, "x.json", {"doc_key": "doc:sha256:" + "0" * 64})
    assert acme.list() == [ZellDocumentSummary("doc:sha256:" + "0" * 64, "", "", 0, False, {}, 0)]


@pytest.mark.parametrize("field, value, attr, expected", [
    ("page_count", 3.9, "page_count", 3),
    ("page_count", -2.5, "page_count", -2),
    ("page_count", "12", "page_count", 12),
    ("page_count", " 7 ", "page_count", 7),
    ("page_count", None, "page_count", 0),
    ("page_count", False, "page_count", 0),
    ("page_count", True, "page_count", 1),
    ("page_count", "", "page_count", 0),
    ("page_count", [], "page_count", 0),
    ("cacheable", "false", "cacheable", True),
    ("cacheable", 0, "cacheable", False),
    ("cacheable", 0.5, "cacheable", True),
    ("cacheable", [], "cacheable", False),
    ("cacheable", {"a": 1}, "cacheable", True),
    ("cacheable", None, "cacheable", False),
    ("metadata", None, "metadata", {}),
    ("metadata", [], "metadata", {}),
    ("metadata", [["k", "v"]], "metadata", {"k": "v"}),
    ("metadata", {"b": 1, "a": {"n": [1]}}, "metadata", {"b": 1, "a": {"n": [1]}}),
    ("canonical_text", "héllo", "canonical_text_chars", 5),
    ("canonical_text", "🙂 ok", "canonical_text_chars", 4),
    ("extractor_name", "pdf", "extractor_name", "pdf"),
])
def test_record_values_convert_as_python_does(acme, field, value, attr, expected):
    write_record(acme.org_root, "x.json", {field: value})
    (summary,) = acme.list()
    assert getattr(summary, attr) == expected
    assert type(getattr(summary, attr)) is type(expected)


@pytest.mark.parametrize("record, error", [
    ([1, 2], AttributeError),
    ("3", AttributeError),
    ({"page_count": "12.5"}, ValueError),
    ({"page_count": [1]}, TypeError),
    ({"page_count": {"a": 1}}, TypeError),
    ({"metadata": "abc"}, ValueError),
    ({"metadata": 5}, TypeError),
    ({"metadata": [[1, 2, 3]]}, ValueError),
])
def test_records_that_cannot_be_converted_end_the_listing(acme, record, error):
    write_record(acme.org_root, "a.json", {"doc_key": "fine"})
    write_record(acme.org_root, "b.json", record)
    with pytest.raises(error):
        acme.list()


def test_record_text_that_is_not_utf8_raises_unicode_decode_error(acme):
    acme.org_root.mkdir(parents=True)
    (acme.org_root / "a.json").write_bytes(b'{"doc_key": "\xff"}')
    with pytest.raises(UnicodeDecodeError) as err:
        acme.list()
    assert err.value.start == 13


def test_summary_record_and_to_dict(acme):
    write_record(acme.org_root, "x.json", {"metadata": {"m": [1]}, "doc_key": "k", "canonical_text": "abc",
                                            "page_count": 2, "cacheable": True, "extractor_name": "n",
                                            "extractor_version": "v", "other": "ignored"})
    (s,) = acme.list()
    d = s.to_dict()
    assert list(d) == ["doc_key", "extractor_name", "extractor_version", "page_count", "cacheable", "metadata",
                       "canonical_text_chars"]
    assert d == {"doc_key": "k", "extractor_name": "n", "extractor_version": "v", "page_count": 2,
                 "cacheable": True, "metadata": {"m": [1]}, "canonical_text_chars": 3}
    d["metadata"]["m"] = "changed"
    s.metadata["added"] = 1
    assert s.to_dict()["metadata"] == {"m": [1]}
    with pytest.raises(AttributeError):
        s.doc_key = "x"
    assert s == ZellDocumentSummary("k", "n", "v", 2, True, {"m": [1]}, 3)
    with pytest.raises(TypeError):
        hash(s)  # as a frozen dataclass holding a dict


def test_health_check_failure_is_logged_and_false(root, caplog):
    svc = PaperRecallService(org_id="acme", data_dir=str(root))
    (root / "cag_documents").write_text("a file where the directory should be")
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert svc.health_check() is False
    assert caplog.records[-1].getMessage().startswith("PaperRecallService health check failed")
    assert caplog.records[-1].levelname == "ERROR"


def test_health_check_leaves_no_probe(acme):
    (acme.org_root).mkdir(parents=True)
    (acme.org_root / ".healthcheck").write_text("stale")
    assert acme.health_check() is True
    assert list(acme.org_root.iterdir()) == []


# ------------------------------------------------------------ accessor

def test_accessor_caches_per_org_and_directory(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    cfg1, cfg2 = Config(tmp_path / "cfg"), Config(tmp_path / "cfg")
    a = get_paper_recall_service(org_id="acme", config=cfg1)
    assert get_paper_recall_service(org_id="acme", config=cfg2) is a
    assert get_paper_recall_service(org_id="acme", config=cfg2)._config is cfg1
    assert get_paper_recall_service(org_id="acme", data_dir="~/cfg") is a
    assert get_paper_recall_service(org_id="acme", data_dir=str(tmp_path) + "//cfg/.") is a
    assert get_paper_recall_service(org_id="acme", data_dir=str(tmp_path / "x" / ".." / "cfg")) is not a
    assert get_paper_recall_service(org_id="globex", config=cfg1) is not a
    assert get_paper_recall_service(org_id=" acme", config=cfg1) is not a
    assert (("acme", str(tmp_path / "cfg")) in prs._CACHE) and len(prs._CACHE) == 4


def test_accessor_relative_directories(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    a = get_paper_recall_service(org_id="acme", data_dir="store")
    assert get_paper_recall_service(org_id="acme", data_dir="./store") is a
    assert get_paper_recall_service(org_id="acme", data_dir=str(tmp_path / "store")) is not a


def test_reset_builds_anew_and_old_services_keep_working(root):
    old = get_paper_recall_service(org_id="acme", data_dir=str(root))
    old.save("kept", content_type="text")
    reset_paper_recall_service()
    assert prs._CACHE == {}
    new = get_paper_recall_service(org_id="acme", data_dir=str(root))
    assert new is not old and len(old.list()) == 1 and len(new.list()) == 1


def test_accessor_arguments(root):
    with pytest.raises(TypeError):
        get_paper_recall_service("acme")
    with pytest.raises(TypeError):
        get_paper_recall_service(data_dir=str(root))
    with pytest.raises(ValueError, match="non-empty org_id"):
        get_paper_recall_service(org_id="", data_dir=str(root))
    assert prs._CACHE == {}


def test_concurrent_first_calls_build_one_service(root, monkeypatch):
    built = []

    class SlowMemory(FakeMemory):
        def __init__(self, **kw):
            time.sleep(0.2)  # building the framework memory is costly
            built.append(kw)
            super().__init__(**kw)

    monkeypatch.setattr(prs, "_TLDocumentMemory", SlowMemory)
    barrier = threading.Barrier(8)
    got = []

    def ask():
        barrier.wait()
        got.append(get_paper_recall_service(org_id="acme", data_dir=str(root)))

    threads = [threading.Thread(target=ask) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(got) == 8 and all(s is got[0] for s in got)
    assert len(built) == 1


BUILD_CALLS_ACCESSOR = r"""
import sys, threading
import core.memory.paper_recall_service as prs

class NestingMemory:
    # Building one organisation's memory asks the accessor for another's, from
    # this thread and from a helper thread it waits for.
    def __init__(self, *, data_dir, org_id):
        if org_id == "acme":
            prs.get_paper_recall_service(org_id="globex", data_dir=sys.argv[1])
            t = threading.Thread(target=prs.get_paper_recall_service,
                                 kwargs={"org_id": "initech", "data_dir": sys.argv[1]})
            t.start()
            t.join()
        if org_id == "loop":
            prs.get_paper_recall_service(org_id="loop", data_dir=sys.argv[1])

prs._TLDocumentMemory = NestingMemory
prs.get_paper_recall_service(org_id="acme", data_dir=sys.argv[1])
print(sorted(k[0] for k in prs._CACHE))
try:
    prs.get_paper_recall_service(org_id="loop", data_dir=sys.argv[1])
except RuntimeError as e:
    print(e)
print(sorted(k[0] for k in prs._CACHE))
"""


def test_building_a_service_may_call_the_accessor(tmp_path):
    # No lock is held while a service is built: host code that asks for
    # another service meanwhile gets it; asking for the same one is refused
    # rather than left waiting on itself.
    done = subprocess.run([sys.executable, "-c", BUILD_CALLS_ACCESSOR, str(tmp_path)], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == [
        "['acme', 'globex', 'initech']",
        "get_paper_recall_service called while building that same service",
        "['acme', 'globex', 'initech']",
    ]
