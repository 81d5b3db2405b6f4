"""Reading a document source for ingestion: local regular files only."""
import io
import os
import pathlib
import socket

import pytest

from taskloom.agents.tools.document_reader import ingest_document


def test_reads_a_local_text_file_with_normalised_line_ends(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"\xef\xbb\xbfline one\r\nline two\rline three\n")
    assert ingest_document(str(path)) == "line one\nline two\nline three\n"
    assert ingest_document(path) == "line one\nline two\nline three\n"


def test_a_file_like_object_is_read(tmp_path):
    assert ingest_document(io.StringIO("from a stream\r\n")) == "from a stream\n"
    assert ingest_document(io.BytesIO("caf\u00e9".encode())) == "caf\u00e9"
    with pytest.raises(ValueError, match="not a text file"):
        ingest_document(io.BytesIO(b"\x00\x01binary"))


@pytest.mark.parametrize("url", [
    "http://169.254.169.254/latest/meta-data",
    "https://example.com/report.pdf",
    "file:///etc/passwd",
    "ftp://host/file",
    "s3://bucket/key",
    "data:text/plain,hello",
    "FILE:/etc/passwd",
])
def test_urls_are_refused(url):
    with pytest.raises(ValueError, match="URL"):
        ingest_document(url)


def test_only_regular_files_are_read(tmp_path):
    with pytest.raises(ValueError, match="not a regular file"):
        ingest_document(str(tmp_path))
    with pytest.raises(ValueError, match="not a regular file"):
        ingest_document("/dev/null")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(ValueError, match="not a regular file"):   # and does not block on open
        ingest_document(str(fifo))
    sock_path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as sock:
        sock.bind(str(sock_path))
        with pytest.raises(ValueError, match="not a regular file"):
            ingest_document(str(sock_path))


def test_missing_binary_and_odd_sources(tmp_path):
    with pytest.raises(FileNotFoundError):
        ingest_document(str(tmp_path / "absent.txt"))
    binary = tmp_path / "image.png"
    binary.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00")
    with pytest.raises(ValueError, match="not a text file"):
        ingest_document(str(binary))
    for source in ("", None, 42):
        with pytest.raises((ValueError, TypeError)):
            ingest_document(source)


def test_allowed_roots_confine_reads_after_resolving_links(tmp_path, monkeypatch):
    root = tmp_path / "docs"
    root.mkdir()
    inside = root / "a.txt"
    inside.write_text("inside")
    outside = tmp_path / "secret.txt"
    outside.write_text("outside")
    (root / "link.txt").symlink_to(outside)
    monkeypatch.setenv("TL_DOCUMENT_ROOTS", f"/nonexistent:{root}")
    assert ingest_document(str(inside)) == "inside"
    for path in (outside, root / "link.txt", root / ".." / "secret.txt"):
        with pytest.raises(ValueError, match="outside the allowed document roots"):
            ingest_document(str(path))
    monkeypatch.delenv("TL_DOCUMENT_ROOTS")
    assert ingest_document(pathlib.Path(outside)) == "outside"
