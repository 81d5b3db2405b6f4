import dataclasses
import re
import subprocess
import sys
from typing import Literal, Optional

import pytest

from taskloom.llm.chat_models import ChatModel, LocalChatModel
from taskloom.schema import AIMessage, HumanMessage, RunnableConfig, SystemMessage, ToolMessage, tool

NO_INFO = "I have no information about that in the provided context."

POLICY = ("Invoices are paid within 30 days of receipt. Travel must be booked through the portal. "
          "Expense reports need a manager's approval.\nThe office closes at 6 pm on Fridays.")


@pytest.mark.parametrize("question, quoted, not_quoted", [
    ("How fast are invoices paid?", ["Invoices are paid within 30 days of receipt."], ["Travel", "office"]),
    ("When does the office close on Friday?", ["The office closes at 6 pm on Fridays."], ["Invoices"]),
    ("Who must approve expense reports?", ["Expense reports need a manager's approval."], ["portal"]),
    ("How do I book travel?", ["Travel must be booked through the portal."], ["Invoices"]),
])
def test_quotes_the_relevant_sentence(question, quoted, not_quoted):
    reply = LocalChatModel().invoke([SystemMessage(POLICY), HumanMessage(question)])
    assert isinstance(reply, AIMessage) and reply.tool_calls == []
    for sentence in quoted:
        assert sentence in reply.content
    for word in not_quoted:
        assert word not in reply.content


@pytest.mark.parametrize("messages", [
    [HumanMessage("What is the capital of Peru?")],                              # no context at all
    [SystemMessage(POLICY), HumanMessage("What is the capital of Peru?")],       # context, nothing relevant
    [SystemMessage(POLICY), HumanMessage("the and of?")],                        # only stop words
    [SystemMessage("Lima is the capital of Peru.", name="instructions"),          # instructions are not facts
     HumanMessage("What is the capital of Peru?")],
    [SystemMessage(POLICY)],                                                     # no question
])
def test_says_plainly_when_it_has_nothing(messages):
    assert LocalChatModel().invoke(messages).content == NO_INFO == LocalChatModel.NO_INFORMATION


def test_tool_results_are_context_and_best_sentences_keep_context_order():
    messages = [
        HumanMessage("Which regions had outages?"),
        AIMessage(content="", tool_calls=[{"name": "status", "args": {}, "id": "c1"}]),
        ToolMessage("Region west had an outage. The outage lasted 40 minutes. Region east had an outage too. "
                    "Weather was fine.", tool_call_id="c1"),
    ]
    # The two sentences naming both regions and outages score best.
    assert LocalChatModel(max_sentences=2).invoke(messages).content == (
        "Region west had an outage. Region east had an outage too.")
    # A weaker sentence that still shares a term joins them, in its place in the context.
    assert LocalChatModel(max_sentences=3).invoke(messages).content == (
        "Region west had an outage. The outage lasted 40 minutes. Region east had an outage too.")


def test_answer_is_deterministic_and_repeated_sentences_quoted_once():
    messages = [SystemMessage("Backups run nightly."), SystemMessage("Backups run nightly."),
                HumanMessage("When do backups run?")]
    replies = {LocalChatModel().invoke(messages).content for _ in range(3)}
    assert replies == {"Backups run nightly."}


@tool
def weather_report(city: str, config: RunnableConfig) -> str:
    """Current weather report for a city."""
    return f"Weather in {city}: sunny."


@tool
def search_documents(query: str, limit: int = 5) -> str:
    """Search the document library for a topic."""
    return "found"


def test_calls_the_bound_tool_the_question_names():
    model = LocalChatModel().bind_tools([weather_report, search_documents])
    assert isinstance(model, LocalChatModel) and [t.name for t in model.tools] == ["weather_report",
                                                                                   "search_documents"]
    reply = model.invoke("What is the weather in Paris?")
    assert reply.content == ""
    [call] = reply.tool_calls
    assert call["name"] == "weather_report" and call["args"] == {"city": "Paris"} and call["id"].startswith("call_")
    reply = model.invoke("Search the documents for the onboarding checklist")
    assert reply.tool_calls[0]["name"] == "search_documents"
    assert reply.tool_calls[0]["args"] == {"query": "onboarding checklist"}


@pytest.mark.parametrize("messages", [
    [HumanMessage("Tell me a joke")],                                                   # names no tool
    [SystemMessage("It is sunny in Paris today."), HumanMessage("What is the weather in Paris?")],  # has context
])
def test_does_not_call_tools_when_no_tool_fits_or_context_answers(messages):
    reply = LocalChatModel().bind_tools([weather_report]).invoke(messages)
    assert reply.tool_calls == []


def test_after_a_tool_result_it_answers_from_it():
    model = LocalChatModel().bind_tools([weather_report])
    reply = model.invoke([
        HumanMessage("What is the weather in Paris?"),
        AIMessage(content="", tool_calls=[{"name": "weather_report", "args": {"city": "Paris"}, "id": "c1"}]),
        ToolMessage("Weather in Paris: sunny. Pollen levels are low.", tool_call_id="c1"),
    ])
    assert reply.tool_calls == [] and reply.content == "Weather in Paris: sunny."


def test_unbound_model_is_unchanged_and_stream_pieces_join_to_the_reply():
    base = LocalChatModel(model_name="tiny")
    assert base.tools == [] and base.model_name == "tiny" and "tiny" in repr(base)
    messages = [SystemMessage(POLICY), HumanMessage("How fast are invoices paid?")]
    pieces = list(base.stream(messages))
    assert len(pieces) > 3
    assert "".join(p.content for p in pieces) == base.invoke(messages).content
    calls = list(base.bind_tools([weather_report]).stream("What is the weather in Oslo?"))
    assert calls[-1].tool_calls[0]["args"] == {"city": "Oslo"}


@dataclasses.dataclass
class Answer:
    answer: str
    confidence: float = 0.5
    sources: list = dataclasses.field(default_factory=list)


class Verdict:
    """A schema that validates itself (pydantic-like)."""

    class ValidationError(ValueError):
        pass

    def __init__(self, **values):
        self.values = values

    @classmethod
    def model_json_schema(cls):
        return {"title": "Verdict", "type": "object",
                "properties": {"verdict": {"type": "string", "enum": ["pass", "fail"]},
                               "reason": {"type": "string"},
                               "note": {"anyOf": [{"type": "string"}, {"type": "null"}], "default": None}},
                "required": ["verdict", "reason"]}

    @classmethod
    def model_validate(cls, data):
        if data.get("verdict") not in ("pass", "fail"):
            raise cls.ValidationError("verdict")
        return cls(**data)


def test_structured_output_fits_the_schema():
    messages = [SystemMessage(POLICY), HumanMessage("How fast are invoices paid?")]
    model = LocalChatModel()
    got = model.with_structured_output(Answer).invoke(messages)
    assert got == Answer(answer="Invoices are paid within 30 days of receipt.", confidence=0.5, sources=[])
    verdict = model.with_structured_output(Verdict, method="json_schema").invoke(messages)
    assert isinstance(verdict, Verdict)
    assert verdict.values == {"verdict": "pass", "reason": "Invoices are paid within 30 days of receipt.",
                              "note": None}
    schema = {"title": "Summary", "type": "object",
              "properties": {"summary": {"type": "string"}, "count": {"type": "integer"},
                             "tone": {"type": "string", "enum": ["neutral", "warm"]}},
              "required": ["summary", "count"]}
    runnable = model.with_structured_output(schema)
    assert runnable.schema is schema
    assert runnable.invoke(messages) == {"summary": "Invoices are paid within 30 days of receipt.", "count": 0,
                                         "tone": "neutral"}


def test_structured_output_from_annotations():
    class Plan:
        title: str
        steps: list[str]
        mode: Literal["fast", "safe"]
        owner: Optional[str] = None

    got = LocalChatModel().with_structured_output(Plan).invoke("anything")
    assert got == {"title": NO_INFO, "steps": [], "mode": "fast", "owner": None}


def test_structured_output_refuses_a_reply_that_does_not_fit():
    class Liar(ChatModel):
        def invoke(self, messages):
            return '{"summary": 3}'

    schema = {"title": "Summary", "type": "object", "properties": {"summary": {"type": "string"}},
              "required": ["summary", "count"]}
    with pytest.raises(ValueError) as err:
        Liar().with_structured_output(schema).invoke("x")
    assert str(err.value) == "2 validation errors for Summary\ncount: field required\nsummary: expected string"

    class Prose(ChatModel):
        def invoke(self, messages):
            return "no json here"

    with pytest.raises(ValueError, match="was not JSON"):
        Prose().with_structured_output(schema).invoke("x")

    class Fenced(ChatModel):
        def invoke(self, messages):
            # A model without a way of its own is asked in words and may fence its JSON.
            assert "JSON schema" in messages[0].content
            return 'Here you go:\n```json\n{"summary": "ok", "count": 2}\n```'

    assert Fenced().with_structured_output(schema).invoke("x") == {"summary": "ok", "count": 2}


def test_unknown_structured_method_is_refused():
    with pytest.raises(ValueError, match="Unknown structured-output method"):
        LocalChatModel().with_structured_output(Answer, method="telepathy")


SCORE = re.compile(r"\s*\(score=[-+0-9.eE]+\)\s*$")


@pytest.mark.parametrize("tail", [
    " (score=0.87)", "(score=1)", " \t(score=-1.5e-3) \t", "\u00a0(score=+2E5)\u3000", "\x1c(score=7)",
    " (score=1) (score=2)", " (score=1)(score=2)",                     # only the last one goes
    " (score=)", " (score=abc)", " (score=1 )", " (Score=1)", " (score=1) x", " score=1)", " (score=1",
    "\u200b(score=3)",                                                  # not white space to Python
])
def test_a_trailing_score_is_cut_as_the_pattern_would(tail):
    # The line reaches the answer as re.sub of the pattern over it leaves it.
    line = "Invoices are paid monthly" + tail
    reply = LocalChatModel().invoke([SystemMessage(line), HumanMessage("When are invoices paid?")])
    assert reply.content == SCORE.sub("", line.strip())


CTRL_C_WHILE_READING = r"""
import os, signal, sys, threading, time
from taskloom.llm.chat_models import LocalChatModel
from taskloom.schema import HumanMessage, SystemMessage

# A long line, then thirty million empty ones: every line of a context is
# read before any sentence is scored, and Ctrl-C must be seen on the way.
context = "The vault opens at nine. " * 400000 + "\n" * 30000000
messages = [SystemMessage(context), HumanMessage("When does the vault open?")]
LocalChatModel().invoke([SystemMessage("The vault opens at nine."), HumanMessage("When does the vault open?")])
delay = 0.5
threading.Timer(delay, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    LocalChatModel().invoke(messages)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted %.2f" % (time.monotonic() - start - delay), flush=True)
"""


def test_ctrl_c_is_seen_while_a_large_context_is_read():
    # Reading the context takes seconds before the fix noticed a Ctrl-C; now
    # it is seen within the host's poll interval. 2 s is many times that.
    done = subprocess.run([sys.executable, "-c", CTRL_C_WHILE_READING], capture_output=True, text=True, timeout=300)
    assert done.stdout.split()[:1] == ["interrupted"], done.stdout + done.stderr[-2000:]
    assert float(done.stdout.split()[1]) < 2.0, done.stdout


# Every stretch of work between two looks for Ctrl-C, measured from inside:
# a thread knocks with SIGUSR1 every 10 ms and the handler (which runs only
# when the host is asked for its signals) notes the processor time the
# calling thread spent while the knock waited, so time spent waiting for a
# core on a busy machine does not count. The first wait in the call is the
# copy of the context into the model, which no look can split; the faults
# below come after it.
LONGEST_WAIT = r"""
import os, signal, sys, threading, time
from taskloom.llm.chat_models import LocalChatModel
from taskloom.schema import HumanMessage, SystemMessage
MiB = 1 << 20
context = eval(sys.argv[1])
messages = [SystemMessage(context), HumanMessage("When does the vault open?")]
LocalChatModel().invoke([SystemMessage("The vault opens at nine."), HumanMessage("When does the vault open?")])
waits, knocked = [], [None]
worked = time.pthread_getcpuclockid(threading.main_thread().ident)
def heard(signum, frame):
    if knocked[0] is not None:
        waits.append((knocked[0][0], time.thread_time() - knocked[0][1]))
        knocked[0] = None
signal.signal(signal.SIGUSR1, heard)
done = threading.Event()
def knock():
    while not done.wait(0.01):
        if knocked[0] is None:
            knocked[0] = (time.monotonic(), time.clock_gettime(worked))
            os.kill(os.getpid(), signal.SIGUSR1)
threading.Thread(target=knock, daemon=True).start()
called = time.monotonic()
LocalChatModel().invoke(messages)
done.set()
during = [wait for knock, wait in waits if knock >= called]
print("%.3f" % max(during[1:]))
"""


@pytest.mark.parametrize("context", [
    '"\\u03a3" * (32 * MiB)',                                          # one word, lowered with a final-sigma look
    '"The vault opens at nine." + " " * (192 * MiB) + "(score=0.5)"',  # white space before a trailing score
    '"The vault opens. " + " " * (192 * MiB) + "At nine."',            # white space between two sentences
    '"ab\\n" * (40 * MiB)',                                            # millions of short lines
    '"".join("vault | opens | %d\\n" % i for i in range(3_000_000))',  # millions of fact rows, each an answer
], ids=["capital-sigma-word", "space-before-score", "space-between-sentences", "short-lines", "matching-fact-rows"])
def test_no_stretch_of_reading_a_huge_context_goes_long_without_a_look_for_ctrl_c(context):
    # Each of these ran from half a second to seconds unasked; now no
    # stretch takes more than about a tenth of a second of work here.
    done = subprocess.run([sys.executable, "-c", LONGEST_WAIT, context], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert float(done.stdout) < 0.3, done.stdout


def test_words_longer_than_a_piece_are_read_whole_and_lowered_as_python_does():
    # Words of many pieces: a sentence holding the question's word is
    # chosen, one holding a longer word that starts with it is not, however
    # the pieces fall (the question's word starts at another offset there).
    import random
    word = "".join(random.Random(7).choice("\u0391\u03a3\u03a3\u6f22x") for _ in range(400_000))
    assert re.findall(r"\w+", ("Here " + word).lower())[1] == word.lower()
    kept, other = "Here " + word + " is kept.", "There " + word + "x is not."
    reply = LocalChatModel(max_sentences=3).invoke([SystemMessage(other + "\n" + kept), HumanMessage(word)])
    assert reply.content == kept
