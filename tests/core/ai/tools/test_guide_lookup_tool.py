import concurrent.futures
import json
import logging
import os
import pathlib

import pytest

import core.ai.tools.guide_lookup_tool as g

LOGGER = "core.ai.tools.guide_lookup_tool"
HEADER = ("PLATFORM HELP CONTEXT (Veltrane product documentation matched to this question \u2014 "
          "answer platform questions from here):")


@pytest.fixture(autouse=True)
def clean_registry():
    g.reset_help_sources()
    yield
    g.reset_help_sources()


def write(path, text):
    path.write_text(text, encoding="utf-8")
    return path


# ---- registry and corpus ----

def test_same_file_by_relative_text_then_path_is_one_source(tmp_path, monkeypatch):
    doc = write(tmp_path / "Guide.md", "## Start\nbody one\n")
    monkeypatch.chdir(tmp_path)
    g.register_help_source("Guide.md")
    g._load_corpus(g._corpus_key(None))
    assert g._load_corpus.cache_size() == 1
    g.register_help_source(pathlib.Path(doc))
    assert g.iter_help_sources() == (doc.resolve(),)
    assert g._load_corpus.cache_size() == 1  # a no-op registration keeps the cache


def test_inline_labels_count_every_pair(tmp_path):
    g.register_help_source(write(tmp_path / "a.b.md", "## A\nalpha\n"))
    g.register_help_source("## Same\nbody\n")
    g.register_help_source("## Same\nbody\n")
    assert g._load_corpus(g._corpus_key(None)) == (
        ("a.b", "A", "alpha"), ("inline-help-1", "Same", "body"), ("inline-help-2", "Same", "body"))


def test_missing_path_value_registers_and_contributes_once_created(tmp_path):
    later = tmp_path / "later.md"
    g.register_help_source(later)
    assert g._load_corpus(g._corpus_key(None)) == ()
    write(later, "## Now\nhere\n")
    g.register_help_source("## X\ny")  # a registration clears the cache
    assert ("later", "Now", "here") in g._load_corpus(g._corpus_key(None))


@pytest.mark.parametrize("text", ["", ".", "/", "/etc", "/dev/null", "no\0such", "x" * 5000, "lone \ud800"])
def test_text_is_a_file_only_when_it_names_a_regular_file(text):
    g.register_help_source(text)
    assert g.iter_help_sources() == (text,)
    g._load_corpus(g._corpus_key(None))  # no directory or device is ever read


def test_non_regular_path_values_raise_and_are_not_cached(tmp_path):
    g.register_help_source(tmp_path)
    for _ in range(2):
        with pytest.raises(OSError):
            g._load_corpus(g._corpus_key(None))
    assert g._load_corpus.cache_size() == 0
    fifo = tmp_path / "pipe.md"
    os.mkfifo(fifo)
    with pytest.raises(OSError):  # refused without opening: reading it would block
        g._load_corpus((("file", str(fifo)),))


def test_section_cutting_rules():
    text = ("intro is never searchable\n"
            "## Empty\n### Sub\nsub body\n# single mark stays in the body\n"
            "##\nspanning heading\nits body\r\n"
            "  ## not at line start\n")
    g.register_help_source(text)
    assert g._load_corpus(g._corpus_key(None)) == (
        ("inline-help-0", "Sub", "sub body\n# single mark stays in the body"),
        ("inline-help-0", "spanning heading", "its body\r\n  ## not at line start"),
    )
    g.reset_help_sources()
    g.register_help_source("## Title\r\nline one\r\n## Two\r\nline two\r\n")
    for _, heading, body in g._load_corpus(g._corpus_key(None)):
        assert not heading.endswith("\r") and not body.startswith("\r") and not body.endswith("\r")


def test_file_decoding_bom_and_line_ends(tmp_path):
    doc = tmp_path / "doc.md"
    doc.write_bytes(b"\xef\xbb\xbf## Lost\nfirst\r\n## Bad \xff bytes\r\nbody\rmore\n")
    corpus = g._load_corpus(g._corpus_key(doc))
    assert corpus == (("doc", "Bad \ufffd bytes", "body\nmore"),)


def test_corpus_path_ignores_registry_and_lru_evicts(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    g.register_help_source("## Reg\nregistered\n")
    paths = [write(tmp_path / f"f{i}.md", f"## H{i}\nbody {i}\n") for i in range(5)]
    assert g._corpus_key(paths[0]) == (("file", str(paths[0])),)
    loads = lambda: sum("corpus loaded" in r.getMessage() for r in caplog.records)
    for p in paths[:4]:
        g._load_corpus(g._corpus_key(p))
    assert loads() == 4
    g._load_corpus(g._corpus_key(paths[0]))  # cached
    assert loads() == 4
    g._load_corpus(g._corpus_key(paths[4]))  # evicts f1, the least recently used
    g._load_corpus(g._corpus_key(paths[0]))
    assert loads() == 5
    g._load_corpus(g._corpus_key(paths[1]))
    assert loads() == 6
    assert caplog.records[-1].getMessage() == "platform_help corpus loaded: 1 sections from 1 source(s)"


# ---- ranking ----

def test_tokens_and_query_tokens():
    assert g._tokens("Project-Life_cycle é2E İx") == ["project", "life", "cycle", "2e", "i", "x"]
    tokens, weights = g._query_tokens("What is the project life cycle?")
    assert tokens == ["project", "life", "cycle", "projectlife", "lifecycle"]
    assert weights == {"projectlife": 2.0, "lifecycle": 2.0}
    assert g._query_tokens("what is this")[0] == []
    assert len(g._STOPWORDS) == 40


def test_score_rules():
    assert g._score([], "h", "b") == 0.0
    assert g._score(["x"], "x x x", "x " * 9) == 10.0  # heading once, body capped at 5
    assert g._score(["x", "x"], "", "x") == 2.0
    assert g._score(["lifecycle"], "", "lifecycle lifecycle", {"lifecycle": 2.0}) == 4.0


def test_bigram_in_small_corpus_and_damping(tmp_path):
    g.register_help_source("## Phases\nlifecycle and lifecycle\n## Other\nnothing\n")
    ranked = g._ranked_sections("project life cycle")
    assert ranked[0][:3] == (4.0, "inline-help-0", "Phases") and ranked[1][0] == 0.0
    g.reset_help_sources()
    g.register_help_source("## A\nwidget\n## B\nwidget\n## C\nother\n## D\nother\n")
    assert [r[0] for r in g._ranked_sections("widget")] == [0.25, 0.25, 0.0, 0.0]
    g.reset_help_sources()
    body = "".join(f"## S{i}\n{'widget' if i < 7 else 'other'}\n" for i in range(20))
    g.register_help_source(body)
    assert g._ranked_sections("widget")[0][0] == 1.0  # 7 of 20 is not more than 0.35


def test_source_weight_breaks_ties_and_order_is_stable(tmp_path):
    g.register_help_source("## One\nalpha\n## Two\nalpha\n")
    g.register_help_source(write(tmp_path / "Veltrane_UI_Revamp_Guide.md", "## Rev\nalpha\n"))
    ranked = g._ranked_sections("alpha")
    assert [(r[0], r[2]) for r in ranked] == [(1.5, "Rev"), (1.0, "One"), (1.0, "Two")]


def test_search_k_and_excerpts(tmp_path):
    g.register_help_source("".join(f"## Sec {i}\nkeyword {'x' * 1500}\n" for i in range(10)))
    for k, n in [(0, 3), (None, 3), (20, 8), (-2, 1), ("2", 2), (2.9, 2), (True, 1)]:
        assert len(g.search_platform_help("keyword", k=k)) == n, k
    result = g.search_platform_help("keyword", k=1)[0]
    assert list(result) == ["source", "section", "excerpt"] and len(result["excerpt"]) == 1200
    with pytest.raises(ValueError):
        g.search_platform_help("keyword", k="many")
    assert g.search_platform_help("keyword", corpus_path=tmp_path / "missing.md") == []
    assert g.search_platform_help("what is this") == []


def test_zero_scores_end_the_results():
    g.register_help_source("## A\nalpha beta\n## B\nalpha\n## C\nnone\n")
    assert [r["section"] for r in g.search_platform_help("beta alpha", k=8)] == ["A", "B"]


# ---- tool, context block, enricher ----

def test_tool_description_and_schema():
    tool = g.platform_help
    assert tool.name == "platform_help"
    lines = tool.description.split("\n")
    assert lines[0] == "Look up how Veltrane itself works \u2014 features, pages, use cases."
    assert "PLATFORM" in tool.description and "Args:" in lines and "Returns:" in lines
    assert "Maximum number of documentation sections to return (1-8)." in tool.description
    assert tool.args_schema["required"] == ["query"]
    assert tool.args_schema["properties"]["k"]["default"] == 3


def test_tool_results_unavailable_and_blank(tmp_path, caplog):
    assert g.platform_help.invoke({"query": "   "}) == "[]"
    assert g._load_corpus.cache_size() == 0  # a blank question never loads the corpus
    assert json.loads(g.platform_help.invoke({"query": "anything"})) == {"unavailable": g._UNAVAILABLE}
    g.register_help_source("## Caf\u00e9 menu\nthe caf\u00e9 serves lunch\n")
    out = g.platform_help.invoke({"query": "lunch", "k": 2})
    assert out == '[{"source": "inline-help-0", "section": "Caf\\u00e9 menu", "excerpt": "the caf\\u00e9 serves lunch"}]'
    assert g.platform_help.invoke({"query": "unrelated"}) == "[]"


def test_tool_failure_logs_length_not_query(tmp_path, caplog):
    g.register_help_source(tmp_path)  # a directory: the load fails
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert g.platform_help.invoke({"query": "secret question"}) == "[]"
    (record,) = caplog.records
    assert record.getMessage().startswith("platform_help failed query_len=15")
    assert "secret" not in record.getMessage()


def test_context_block(tmp_path):
    g.register_help_source("## Alpha\nkeyword keyword keyword\n## Beta\nkeyword keyword\n## Gamma\nkeyword\n")
    # scores: 3, 2, 1 (three sections: no damping)
    assert g.platform_help_context("keyword", min_score=3.0) == HEADER + "\n\n[inline-help-0 \u2014 Alpha]\nkeyword keyword keyword"
    assert g.platform_help_context("keyword", min_score=3.5) is None
    assert g.platform_help_context("keyword", min_score="2", k=0).count("\n[inline-help-0") == 2
    block = g.platform_help_context("keyword", min_score=1, k=20)
    assert block.count("[inline-help-0 \u2014") == 3 and not block.endswith("\n")
    assert g.platform_help_context("   ") is None and g.platform_help_context("what is this", min_score=0) is None
    assert g._CONTEXT_MIN_SCORE == 8.0


def test_enricher_contract(caplog):
    g.register_help_source("## Deploy\n" + "deploy " * 10 + "\n## 42\nnumber 42 42 42 42 42\n")
    assert g.platform_help_enricher() == []
    assert g.platform_help_enricher(query="deploy", request_type="x")[0].startswith(HEADER)
    assert g.platform_help_enricher(query=42)[0].endswith("number 42 42 42 42 42")
    with pytest.raises(TypeError):
        g.platform_help_enricher("deploy")
    g.register_help_source(pathlib.Path("/"))
    caplog.set_level(logging.ERROR, logger=LOGGER)
    assert g.platform_help_enricher(query="deploy") == []
    assert caplog.records[-1].getMessage().startswith("platform_help enricher failed")


def test_concurrent_search_and_registration(tmp_path):
    docs = [write(tmp_path / f"d{i}.md", f"## Topic {i}\nshared words topic{i}\n") for i in range(6)]
    g.register_help_source(docs[0])

    def work(i):
        if i % 10 == 0:
            g.register_help_source(docs[i % 6])
        for k in range(6):
            g._load_corpus(g._corpus_key(docs[k]))
        return g.search_platform_help("shared words", k=8)

    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(work, range(160)))
    assert all(r and r[0]["excerpt"].startswith("shared words") for r in results)
    assert g._load_corpus.cache_size() <= 4


def test_interpreter_exit_with_daemon_threads_searching_and_rendering():
    import subprocess
    import sys
    code = (
        "import threading, time\n"
        "import core.ai.tools.guide_lookup_tool as g\n"
        "from core.ai.prompts.library import PromptLibrary\n"
        "from core.ai.prompts.spec import PromptSpec\n"
        "g.register_help_source(''.join(f'## S{i}\\n' + 'word ' * 200 + '\\n' for i in range(300)))\n"
        "spec = PromptSpec('r', 'i', 'd' * 100000)\n"
        "def loop():\n"
        "    while True:\n"
        "        g.search_platform_help('word other', k=3)\n"
        "        PromptLibrary.render(spec)\n"
        "for _ in range(8):\n"
        "    threading.Thread(target=loop, daemon=True).start()\n"
        "time.sleep(0.3)\n"
        "print('exiting')\n")
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert out.returncode == 0 and out.stdout == "exiting\n", (out.returncode, out.stderr[-500:])
