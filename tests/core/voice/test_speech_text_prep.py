"""Speech text preparation: the expected outcomes as golden texts, and every
step checked against the same patterns run by Python's own re over a seeded
corpus of Markdown-like replies (lone surrogates included)."""

import random
import re

import pytest

from core.voice import speech_text_prep as prep

CODE = "See the code block below."
TABLE = "See the table below."


def reference(text, skip_code_blocks=True, pronunciations=None):
    if not text:
        return text
    if skip_code_blocks:
        text = re.sub(r"```[\w]*\s*\n.*?```", CODE, text, flags=re.DOTALL)
    text = re.compile(r"(?:^\|.+\|$\n?)+", re.MULTILINE).sub(TABLE + "\n", text)
    text = re.sub(r"`([^`]+)`", r"\1", text)
    text = re.sub(r"(?<!\w)[/\\](?:[\w./-]+[/\\]){2,}([\w.-]+)", r"\1", text)
    text = re.sub(r"^#{1,6}\s+", "", text, flags=re.MULTILINE)
    text = re.sub(r"\*{1,2}([^*]+)\*{1,2}", r"\1", text)
    text = re.sub(r"_{1,2}([^_]+)_{1,2}", r"\1", text)
    text = re.sub(r"^[-*]\s+", "", text, flags=re.MULTILINE)
    text = re.sub(r"\n{3,}", "\n\n", text)
    text = text.strip()
    if pronunciations:
        for written, spoken in pronunciations.items():
            text = re.sub(re.escape(written), spoken, text, flags=re.IGNORECASE)
    return text


def reference_split(text):
    if not text:
        return []
    return [s.strip() for s in re.split(r"(?<=[.!?])\s+", text.strip()) if s.strip()]


GOLDEN = [
    ("", ""),
    ("  \n\t ", ""),
    ("#    ", ""),
    ("Intro\n```python\nx = 1\n```\nmiddle text\n```\ny\n```\nEnd",
     "Intro\n" + CODE + "\nmiddle text\n" + CODE + "\nEnd"),
    ("```c++\nint x;\n```", "``c++\nint x;\n``"),
    ("```\nunclosed block\nstill code", "```\nunclosed block\nstill code"),
    ("| a | b |\n|---|---|\n| 1 | 2 |\nAfter", TABLE + "\nAfter"),
    ("|x|", TABLE),
    ("||", "||"),
    ("| a | \nnext", "| a | \nnext"),
    ("| a |\r\nnext", "| a |\r\nnext"),
    ("Run `make test` now", "Run make test now"),
    ("Use /usr/local/bin/convert or /usr/bin/convert", "Use convert or convert"),
    ("Edit /etc/hosts", "Edit /etc/hosts"),
    ("See docs/guide/intro.md", "See docs/guide/intro.md"),
    ("Open C:\\Users\\me\\notes.txt", "Open C:notes.txt"),
    ("Open ./core/voice/notes.txt", "Open .notes.txt"),
    ("Dir /a/b/c/ here", "Dir c/ here"),
    ("Go to https://example.com/docs/page", "Go to https:page"),
    ("Go to https://example.com/page", "Go to https://example.com/page"),
    ("####### Seven", "####### Seven"),
    ("#NoSpace", "#NoSpace"),
    ("## Heading\nBody", "Heading\nBody"),
    ("2 * 3 * 4", "2  3  4"),
    ("a ** b", "a ** b"),
    ("call snake_case_name", "call snakecasename"),
    ("the __init__ method", "the init method"),
    ("use `my_var_name` here", "use myvarname here"),
    ("- one\n- two", "one\ntwo"),
    ("* a\n* b\n* c", "a\n b\nc"),
    ("a\n\n\n\nb", "a\n\nb"),
    ("a\r\n\r\n\r\nb", "a\r\n\r\n\r\nb"),
]


@pytest.mark.parametrize("text, expected", GOLDEN)
def test_golden_preparation(text, expected):
    assert prep.preprocess_for_tts(text) == expected
    assert reference(text) == expected


def test_code_blocks_kept_when_asked():
    text = "Before\n```py\nprint(1)\n```\nAfter"
    assert prep.preprocess_for_tts(text, skip_code_blocks=False) == "Before\n``py\nprint(1)\n``\nAfter"


def test_overrides_see_the_cleaned_text_and_come_back_untrimmed():
    out = prep.preprocess_for_tts("**SQL** ends here", pronunciations={"sql": "sequel", "here": "here  "})
    assert out == "sequel ends here  "
    assert prep.preprocess_for_tts("See the code:\n```\nx\n```", pronunciations={"code": "kode"}) == \
        "See the kode:\nSee the kode block below."


SPLITS = [
    ("", []),
    ("   ", []),
    ("One. Two! Three? Four", ["One.", "Two!", "Three?", "Four"]),
    ("Wait... what", ["Wait...", "what"]),
    ("Dr. Smith came", ["Dr.", "Smith came"]),
    ("Pi is 3.14 today.", ["Pi is 3.14 today."]),
    ('He said "Hi." Then left.', ['He said "Hi." Then left.']),
    ("(See this.) Next", ["(See this.) Next"]),
    ("line one\nline two.", ["line one\nline two."]),
    ("Done.\n\nNext one", ["Done.", "Next one"]),
]


@pytest.mark.parametrize("text, expected", SPLITS)
def test_golden_splitting(text, expected):
    assert prep.split_sentences(text) == expected
    assert reference_split(text) == expected


PIECES = ["```", "```py\n", "```c++\n", "`", "|", "| a |", "|---|", "\n", "\n\n\n", "\r\n", " ", "  ", "\t", "#", "## ",
          "####### ", "*", "**", "_", "__", "- ", "* ", "/usr/local/bin/x", "C:\\a\\b\\c.txt", "./a/b/c", "/a/b/",
          "word", "Ünïcödé", "日本語", "snake_case", ".", "!", "?", "...", "3.14", '"', ")", "é", "\ud800", "\x1c"]


def test_matches_python_re_over_a_corpus():
    rng = random.Random(4242)
    for _ in range(3000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 24)))
        skip = rng.random() < 0.8
        assert prep.preprocess_for_tts(text, skip_code_blocks=skip) == reference(text, skip), repr(text)
        assert prep.split_sentences(text) == reference_split(text), repr(text)


def test_arguments():
    with pytest.raises(TypeError):
        prep.preprocess_for_tts("x", True)  # keyword-only
    with pytest.raises(TypeError):
        prep.preprocess_for_tts(b"bytes")
    assert prep.preprocess_for_tts(text="# T") == "T"
    assert prep.split_sentences(text="A. B") == ["A.", "B"]
