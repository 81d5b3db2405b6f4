"""Per-organisation document memory, as the document service uses it."""
import hashlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

from taskloom.agents.memory.document_memory import Document, DocumentMemory


def key_of(text):
    return "doc:sha256:" + hashlib.sha256(text.encode("utf-8")).hexdigest()


@pytest.fixture
def dm(tmp_path):
    return DocumentMemory(data_dir=str(tmp_path), org_id="acme")


def test_save_writes_one_record_named_by_the_text_digest(tmp_path, dm):
    key = dm.save_document(content=b"Line one\r\nLine two", content_type="text",
                           metadata={"org_id": "acme", "source": "a.txt"})
    assert key == key_of("Line one\nLine two")
    path = tmp_path / "cag_documents" / "acme" / (key[len("doc:sha256:"):] + ".json")
    assert os.listdir(path.parent) == [path.name]
    raw = path.read_text(encoding="utf-8")
    record = json.loads(raw)
    assert raw == json.dumps(record, indent=2, sort_keys=True)
    assert {k: record[k] for k in ("doc_key", "extractor_name", "page_count", "cacheable", "metadata",
                                    "canonical_text")} == {
        "doc_key": key, "extractor_name": "text", "page_count": 1, "cacheable": True,
        "metadata": {"org_id": "acme", "source": "a.txt"}, "canonical_text": "Line one\nLine two"}
    assert isinstance(record["extractor_version"], str)


def test_saving_again_is_idempotent_and_does_not_rewrite(tmp_path, dm):
    key = dm.save_document(content="same text", content_type="text", metadata={"org_id": "acme", "v": 1})
    path = dm.org_root / (key[len("doc:sha256:"):] + ".json")
    before = (path.read_bytes(), path.stat().st_mtime_ns)
    assert dm.save_document(content=b"same text", content_type="text", metadata={"v": 2}) == key
    assert (path.read_bytes(), path.stat().st_mtime_ns) == before
    assert dm.get_document(key).metadata == {"org_id": "acme", "v": 1}


@pytest.mark.parametrize("content, text, pages", [
    (b"\xef\xbb\xbfwith BOM", "with BOM", 1),
    (b"bad \xff byte", "bad \ufffd byte", 1),
    ("old mac\rline", "old mac\nline", 1),
    ("page one\fpage two\fpage three", "page one\fpage two\fpage three", 3),
    ("", "", 0),
])
def test_canonical_text(dm, content, text, pages):
    key = dm.save_document(content=content, content_type="text", metadata=None)
    doc = dm.get_document(key)
    assert key == key_of(text)
    assert (doc.canonical_text, doc.page_count, doc.cacheable) == (text, pages, bool(text))


def test_get_document_returns_the_record(dm):
    key = dm.save_document(content="Quarterly report", content_type="text", metadata={"org_id": "acme"})
    doc = dm.get_document(key)
    assert isinstance(doc, Document)
    assert (doc.doc_key, doc.canonical_text, doc.page_count, doc.cacheable, doc.metadata) == (
        key, "Quarterly report", 1, True, {"org_id": "acme"})


@pytest.mark.parametrize("bad", [
    "doc:sha256:" + "A" * 64,
    "doc:sha256:" + "a" * 63,
    "doc:sha256:" + "a" * 65,
    "doc:sha256:" + "a" * 64 + "\n",
    "doc:sha256:../../../../etc/passwd",
    "x" + "doc:sha256:" + "a" * 64,
    "",
])
def test_non_canonical_keys_are_absent(dm, bad):
    with pytest.raises(KeyError):
        dm.get_document(bad)


def test_organisations_do_not_see_each_other_and_no_copy_outlives_the_file(tmp_path, dm):
    key = dm.save_document(content="acme only", content_type="text", metadata={"org_id": "acme"})
    with pytest.raises(KeyError):
        DocumentMemory(data_dir=str(tmp_path), org_id="beta").get_document(key)
    os.remove(dm.org_root / (key[len("doc:sha256:"):] + ".json"))
    with pytest.raises(KeyError):
        dm.get_document(key)


@pytest.mark.parametrize("org", ["", ".", "..", "a/b", "/abs", "..\\x", "a\0b"])
def test_org_id_must_be_one_directory_name(tmp_path, org):
    with pytest.raises(ValueError, match="org_id"):
        DocumentMemory(data_dir=str(tmp_path), org_id=org)
    assert not (tmp_path / "cag_documents").exists()


def test_whitespace_org_id_is_a_plain_directory_name(tmp_path):
    dm = DocumentMemory(data_dir=str(tmp_path), org_id="  ")
    dm.save_document(content="x", content_type="text")
    assert (tmp_path / "cag_documents" / "  ").is_dir()


def test_binary_types_without_an_extractor_are_refused_and_nothing_is_written(tmp_path, dm):
    with pytest.raises(ValueError, match="No text extractor is available for content_type 'pdf'"):
        dm.save_document(content=b"%PDF-1.7 ...", content_type="pdf", metadata={})
    assert not (tmp_path / "cag_documents").exists()
    with pytest.raises(TypeError):
        dm.save_document(content=12, content_type="text")


def test_documents_survive_a_restart(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = textwrap.dedent(f"""
        from taskloom.agents.memory.document_memory import DocumentMemory
        print(DocumentMemory(data_dir={str(tmp_path)!r}, org_id="acme").save_document(
            content=b"persisted", content_type="text", metadata={{"org_id": "acme"}}))
    """)
    key = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout.strip()
    doc = DocumentMemory(data_dir=str(tmp_path), org_id="acme").get_document(key)
    assert (doc.canonical_text, doc.metadata) == ("persisted", {"org_id": "acme"})


def test_the_next_write_removes_temporaries_a_killed_writer_left_and_nothing_else(tmp_path, dm):
    import fcntl
    import time

    dm.save_document(content="first", content_type="text", metadata={})
    folder = tmp_path / "cag_documents" / "acme"
    old = time.time() - 3600

    def make(name, when=old):
        path = folder / name
        path.write_text("partial record")
        os.utime(path, (when, when))
        return path

    # What a writer killed by SIGKILL mid-write leaves: its temporary, no longer locked.
    stale = make("." + "ab" * 32 + ".json.tmp-0123456789abcdef")
    kept = [
        make(".x.json.tmp-fedcba9876543210", when=time.time()),  # just made: a writer may be starting
        make(".y.json.tmp-00112233445566ff"),                    # locked: a live writer holds it
        make("notes.tmp"), make("a.json.tmp-0123456789abcdef"), make(".z.json.tmp-0123456789ABCDEF"),
        make(".w.json.tmp-0123456789abcde"),
    ]
    outside = tmp_path / "outside.txt"
    outside.write_text("keep me")
    link = folder / ".l.json.tmp-0123456789abcdee"
    link.symlink_to(outside)
    os.utime(link, (old, old), follow_symlinks=False)
    kept.append(link)
    subdir = folder / ".d.json.tmp-0123456789abcded"
    subdir.mkdir()
    os.utime(subdir, (old, old))
    kept.append(subdir)

    with open(kept[1], "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        dm.save_document(content="second", content_type="text", metadata={})
    assert not stale.exists()
    assert all(os.path.lexists(p) for p in kept) and outside.read_text() == "keep me"
    assert dm.get_document(key_of("second")).canonical_text == "second"
