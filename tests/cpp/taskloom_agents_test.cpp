// The framework's model and agent core without Python: JSON-schema checks,
// reply parsing, the local model's text handling, the tool-calling loop,
// the wire format and the planners.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "taskloom/agents/agent.hpp"
#include "taskloom/agents/deep_agent.hpp"
#include "taskloom/agents/hierarchical.hpp"
#include "taskloom/agents/orchestrator.hpp"
#include "taskloom/checkpoint/memory_saver.hpp"
#include "taskloom/llm/json_schema.hpp"
#include "taskloom/llm/local_chat_model.hpp"
#include "taskloom/llm/openai_chat_model.hpp"
#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace tl = vt::taskloom;
using vt::json::Value;

namespace {

Value parse(const char* text) { return vt::json::loads(text); }

// Replies from a script; records every conversation it saw.
class ScriptedModel : public tl::ChatModel {
 public:
  // The script needs one reply for each expected call, because running dry is not checked. With
  // repeat_last the final reply stays in the queue, so a one-reply script can answer without end.
  explicit ScriptedModel(std::deque<tl::Message> replies, bool repeat_last = false)
      : replies_(std::move(replies)), repeat_last_(repeat_last) {}
  tl::Message invoke(const std::vector<tl::Message>& messages, const tl::RunnableConfig&) override {
    // The conversation is copied before a reply is chosen, so a test can later inspect exactly
    // what the model was given on that call, whatever the caller does to its own list afterwards.
    seen.push_back(messages);
    tl::Message next = replies_.front();
    // Popping stops at the last reply only in repeat mode. Otherwise the queue empties, and one
    // more call would read front() of an empty deque, which is undefined.
    if (!(repeat_last_ && replies_.size() == 1)) replies_.pop_front();
    return next;
  }
  std::vector<std::vector<tl::Message>> seen;

 private:
  std::deque<tl::Message> replies_;
  bool repeat_last_;
};

// Stands in for a tenant-aware tool. The account comes from the model's arguments but the
// organisation comes from the run configuration, so the reply text shows which of the two sources
// supplied the tenant.
class OrgTool : public tl::Tool {
 public:
  OrgTool()
      : Tool("org_lookup", "Look up an account of the organisation.",
             parse(R"({"type": "object", "properties": {"account": {"type": "string"}}, "required": ["account"]})")) {}
  Value invoke(const Value& args, const tl::RunnableConfig& config) override {
    // Arguments are kept as they arrive, after whatever filtering the agent did, so a test can
    // tell what was removed on the way.
    calls.push_back(args);
    return "Account " + args.value("account", std::string("?")) + " of " +
           tl::configurable_value(config, "org_id").get<std::string>() + " is active.";
  }
  std::vector<Value> calls;
};

// Builds an assistant turn with empty text and a single tool call. The id is what a tool result
// later refers back to.
tl::Message call(const std::string& name, Value args, const std::string& id) {
  return tl::ai_message("", {tl::ToolCall{name, std::move(args), id}});
}

// OrgTool reads org_id. The saver tests use thread_id as the key, so "t1" here must match the
// thread they save and load.
tl::RunnableConfig run_config() { return parse(R"({"configurable": {"org_id": "acme", "thread_id": "t1"}})"); }

}  // namespace

TEST(JsonSchema, ErrorsNameEachProblem) {
  Value schema = parse(R"({
    "title": "Report", "type": "object", "additionalProperties": false,
    "properties": {
      "title": {"type": "string"},
      "count": {"type": "integer"},
      "level": {"enum": ["low", "high"]},
      "owner": {"anyOf": [{"$ref": "#/$defs/Person"}, {"type": "null"}]},
      "tags": {"type": "array", "items": {"type": "string"}}
    },
    "required": ["title", "count"],
    "$defs": {"Person": {"type": "object", "properties": {"name": {"type": "string"}}, "required": ["name"]}}
  })");
  // 2.0 counts as an integer since it has no fractional part, and a null owner fits the second
  // anyOf branch. The absent level and tags are fine because they are not required.
  EXPECT_TRUE(tl::schema_errors(parse(R"({"title": "t", "count": 2.0, "owner": null})"), schema).empty());
  // The owner object is accepted by following the $ref into $defs, where name is required and
  // present.
  EXPECT_TRUE(tl::schema_errors(parse(R"({"title": "t", "count": 1, "owner": {"name": "Ada"}})"), schema).empty());
  auto errors = tl::schema_errors(
      parse(R"({"count": 1.5, "level": "mid", "owner": {"nick": "x"}, "tags": ["a", 3], "extra": 1})"), schema);
  // The comparison covers order as well as wording. A failed anyOf gives one error for the field,
  // not one per branch, and list positions count from zero, so the 3 in ["a", 3] is reported as
  // tags[1].
  std::vector<std::string> expected{"title: field required",
                                    "count: expected integer",
                                    "level: not one of the allowed values",
                                    "owner: matches none of the allowed forms",
                                    "tags[1]: expected string",
                                    "extra: extra field not permitted"};
  EXPECT_EQ(errors, expected);
  // A wrong type at the root ends the check there: the missing title and count are not reported as
  // well.
  EXPECT_EQ(tl::schema_errors(parse("[]"), schema), std::vector<std::string>{"(root): expected object"});
}

TEST(JsonSchema, ExampleFitsTheSchema) {
  Value schema = parse(R"({
    "type": "object",
    "properties": {
      "answer": {"type": "string"}, "note": {"type": "string"}, "score": {"type": "number"},
      "n": {"type": "integer", "default": 3}, "ok": {"type": "boolean"}, "mode": {"enum": ["a", "b"]},
      "maybe": {"anyOf": [{"type": "null"}, {"type": "integer"}]}, "items": {"type": "array"},
      "inner": {"$ref": "#/$defs/Inner"}
    },
    "$defs": {"Inner": {"type": "object", "properties": {"x": {"type": "string"}}}}
  })");
  // The supplied text lands in answer, while the second string, note, and the nested inner.x stay
  // empty.
  Value example = tl::schema_example(schema, "the answer");
  // The values show the choices made: a default beats the zero value (n is 3), an enum gives its
  // first entry, and an anyOf passes over null to its integer branch, giving 0. The comparison is
  // on serialised text, so property order matters too.
  EXPECT_EQ(vt::json::dumps(example),
            R"({"answer": "the answer", "note": "", "score": 0.0, "n": 3, "ok": false, "mode": "a", "maybe": 0, )"
            R"("items": [], "inner": {"x": ""}})");
  // The generated example has to pass the same validator, which ties the two functions together: a
  // change to one that the other does not follow shows up here.
  EXPECT_TRUE(tl::schema_errors(example, schema).empty());
  EXPECT_EQ(tl::schema_name(parse(R"({"title": "Verdict"})")), "Verdict");
  // A schema without a title still gets a usable name, the fixed word "output".
  EXPECT_EQ(tl::schema_name(parse("{}")), "output");
}

TEST(ChatModel, ParsesJsonFromReplyText) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: no JSON
  };
  // The cases go from a bare value, through a fenced block, to an object inside a sentence. Text
  // without JSON, the empty string included, must give an empty result instead of throwing.
  for (const Case& c : std::vector<Case>{{R"({"a": 1})", R"({"a": 1})"},
                                         {"  [1, 2] \n", "[1, 2]"},
                                         {"Sure:\n```json\n{\"a\": 2}\n```\nDone.", R"({"a": 2})"},
                                         {"The object is {\"a\": 3} as asked.", R"({"a": 3})"},
                                         {"no json at all", nullptr},
                                         {"", nullptr}}) {
    auto got = tl::parse_json_reply(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // ASSERT stops the test here on a missing result, since the next line dereferences it. The
      // case text is streamed into the message because the loop gives no other hint of which case
      // failed.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(vt::json::dumps(*got), c.expected);
    }
  }
}

TEST(LocalChatModel, TermsAndSentences) {
  // Common words such as "what" and "the" are dropped and plurals reduced, so "Policies" and
  // "policy" become one term, listed where it first appeared.
  EXPECT_EQ(tl::local_terms("What are the Policies for invoices and the policy?"),
            (std::vector<std::string>{"policy", "invoice"}));
  // Lower-casing works beyond ASCII (Ü becomes ü), and numbers count as terms.
  EXPECT_EQ(tl::local_terms("Straße Ünïcode 42"), (std::vector<std::string>{"straße", "ünïcode", "42"}));
  // A sentence ends at its punctuation or at a line break, so the last one is kept although it has
  // no full stop.
  EXPECT_EQ(tl::local_sentences("One. Two!  Three?\n\nFour without end\n"),
            (std::vector<std::string>{"One.", "Two!", "Three?", "Four without end"}));
  tl::LocalChatModel model;
  // The first sentence shares the vault and its opening with the question and the second shares
  // nothing, so the answer is that one sentence and not the whole passage.
  EXPECT_EQ(model.answer("When does the vault open?", {"The vault opens at nine. Lunch is at noon."}),
            "The vault opens at nine.");
  EXPECT_EQ(model.answer("When does the vault open?", {}), tl::LocalChatModel::kNoInformation);
}

// Long lines and long sentences are worked through in pieces: the sentences
// and terms are those of the whole text, wherever the pieces are cut.
TEST(LocalChatModel, LongLinesGiveTheSameSentencesAndTermsAsWhole) {
  // The lookbehind keeps the punctuation with its sentence, and whitespace must follow it.
  // "don't.stop" is therefore not split, nor is text after the ideographic full stop, which is not
  // in the set.
  const vt::re::Pattern breaks(R"((?<=[.!?])\s+)");
  const vt::re::Pattern words(R"(\w+)");
  // The reference result: the line is split in a single pass, each piece is stripped, and blank
  // pieces, such as the one after a trailing space, are dropped.
  auto sentences_whole = [&](const std::string& line) {
    std::vector<std::string> out;
    for (const auto& piece : breaks.split(line))
      if (std::string s = vt::text::strip(*piece); !s.empty()) out.push_back(s);
    return out;
  };
  // These units are sensitive to where a cut falls. A capital sigma lower-cases differently at the
  // end of a word, İ grows to two code points, some spaces take several bytes, and "no break, "
  // lets a sentence run on.
  const std::vector<std::string> units = {
      "The vault opens at nine. ", "ΣΟΦΟΣ. ", "Ends here!\u00a0\u3000", "no break, ", "東京タワー。", "x  ",
      "Is it?\t", "don't.stop:ΑΣ ", "ΌΣ'Σ, ", "İı ſK ", "Łódź... ", "12-34_56 ",
  };
  for (std::size_t shape = 0; shape < units.size(); ++shape) {
    std::string line;
    // The shape sets the order of the units. Shape 0 walks through them in turn, shape 1 starts
    // with indexes 1, 3, 5, 4, 9, and shape 11 repeats the last unit whenever i is not a multiple
    // of three. Lines grow to at least 700 KiB.
    for (std::size_t i = 0; line.size() < 700 * 1024; ++i) line += units[(shape + i * (i % 3 == 0 ? 1 : shape + 1)) % units.size()];
    EXPECT_EQ(tl::local_sentences(line), sentences_whole(line)) << shape;
    // The terms of short pieces cut at spaces (each taken whole), kept once
    // in order of first use.
    std::vector<std::string> expected;
    for (std::size_t at = 0; at < line.size();) {
      // The search starts 90 KiB past the current position, so the cut always moves forward and
      // falls on a space, never inside a word. When no space is left, the rest of the line is the
      // final piece.
      std::size_t cut = line.find(' ', std::min(line.size(), at + 90 * 1024));
      if (cut == std::string::npos) cut = line.size();
      // local_terms removes repeats within one call only, so terms seen in an earlier piece have
      // to be filtered out here. The linear search keeps the order of first use.
      for (const std::string& t : tl::local_terms(line.substr(at, cut - at)))
        if (std::find(expected.begin(), expected.end(), t) == expected.end()) expected.push_back(t);
      at = cut;
    }
    EXPECT_EQ(tl::local_terms(line), expected) << shape;
  }
}

TEST(Agent, RunsToolsWithTheRunConfigurationAndSavesTheThread) {
  // The first reply smuggles a config with another org_id into the tool arguments; the second is
  // plain text, which ends the loop.
  auto model = std::make_shared<ScriptedModel>(std::deque<tl::Message>{
      call("org_lookup", parse(R"({"account": "A1", "config": {"configurable": {"org_id": "evil"}}})"), "c1"),
      tl::ai_message("Account A1 is active.")});
  auto tool = std::make_shared<OrgTool>();
  auto saver = std::make_shared<tl::MemorySaver>();
  tl::Agent agent({"supervisor", model, {tool}, "Be brief.", saver, 10});
  std::vector<tl::StreamEvent> events;
  tl::RunRequest request;
  request.messages = {tl::human_message("Is A1 active?")};
  request.config = run_config();
  // The callback holds a reference to events, so that vector has to outlive the run.
  request.on_event = [&](const tl::StreamEvent& e) { events.push_back(e); };
  tl::RunResult result = agent.run(std::move(request));

  EXPECT_EQ(result.reply.text(), "Account A1 is active.");
  EXPECT_EQ(result.model_calls, 2);
  EXPECT_EQ(result.tool_calls, 1);
  ASSERT_EQ(tool->calls.size(), 1u);
  EXPECT_EQ(vt::json::dumps(tool->calls[0]), R"({"account": "A1"})");  // the forged config is dropped
  ASSERT_EQ(model->seen.size(), 2u);
  // The second call sees the instructions, the question, the tool request and the tool result, in
  // that order.
  const auto& second = model->seen[1];
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[0].name.value_or(""), "instructions");
  // The organisation is acme, from the run configuration, and not the "evil" value that the model
  // put in its arguments.
  EXPECT_EQ(second[3].text(), "Account A1 of acme is active.");
  std::vector<tl::StreamEventType> kinds;
  for (const auto& e : events) kinds.push_back(e.event_type);
  // The final reply arrives as a TextDelta even though the scripted model returns whole messages,
  // and Done closes the sequence.
  EXPECT_EQ(kinds, (std::vector<tl::StreamEventType>{tl::StreamEventType::ToolCall, tl::StreamEventType::ToolResult,
                                                     tl::StreamEventType::TextDelta, tl::StreamEventType::Done}));
  auto saved = saver->load("t1", "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->messages.size(), 4u);  // question, tool call, tool result, answer; no prompt
  // The step is 1 although the model was called twice, so it does not count model calls.
  EXPECT_EQ(saved->step, 1);
}

TEST(Agent, IterationLimitAndCancellation) {
  auto forever = std::make_shared<ScriptedModel>(
      std::deque<tl::Message>{call("org_lookup", parse(R"({"account": "x"})"), "c")}, true);
  auto tool = std::make_shared<OrgTool>();
  tl::Agent agent({"looper", forever, {tool}, "", nullptr, 4});
  tl::RunRequest request;
  request.messages = {tl::human_message("go")};
  request.config = run_config();
  // The request is passed without a move because the cancellation half below runs it again.
  EXPECT_THROW(agent.run(request), tl::AgentLimitError);
  // With a limit of 4, the tools asked for by the fourth reply still run, and the error comes in
  // place of a fifth model call.
  EXPECT_EQ(forever->seen.size(), 4u);
  EXPECT_EQ(tool->calls.size(), 4u);

  int checks = 0;
  // The hook throws on exactly the third check. Were the exception swallowed, the run would go on
  // checking and the count would pass 3.
  request.check_cancel = [&] {
    if (++checks == 3) throw vt::RuntimeError("cancelled by test");
  };
  EXPECT_THROW(agent.run(request), vt::RuntimeError);
  EXPECT_EQ(checks, 3);  // model call, tool call, then stopped before the next model call
}

TEST(Agent, StreamTurnsFailuresIntoErrorThenDone) {
  auto model = std::make_shared<ScriptedModel>(
      std::deque<tl::Message>{call("org_lookup", parse(R"({"account": "x"})"), "c")}, true);
  tl::Agent agent({"looper", model, {std::make_shared<OrgTool>()}, "", nullptr, 2});
  tl::RunRequest request;
  request.messages = {tl::human_message("go")};
  request.config = run_config();
  auto stream = agent.stream(std::move(request));
  std::vector<tl::StreamEventType> kinds;
  std::string error;
  // The stream ends with an empty result from next(), and the limit error comes through as an
  // event, so nothing is thrown at the reader.
  while (auto e = stream->next()) {
    kinds.push_back(e->event_type);
    if (e->event_type == tl::StreamEventType::Error) error = e->data["message"].get<std::string>();
  }
  using K = tl::StreamEventType;
  // Both permitted model calls lead to a tool call and its result before the failure is reported.
  // Done follows even an error, so a reader can rely on it as the end.
  EXPECT_EQ(kinds, (std::vector<K>{K::ToolCall, K::ToolResult, K::ToolCall, K::ToolResult, K::Error, K::Done}));
  EXPECT_NE(error.find("stopped after 2 model calls"), std::string::npos);
}

TEST(Agent, ToolBudgetKeepsTheBestMatchesInOrder) {
  // Each tool is given nothing but a name and a description, which is what the selection has to
  // match against; invoke is a placeholder.
  auto named = [](const char* name, const char* description) {
    class Named : public tl::Tool {
     public:
      using Tool::Tool;
      Value invoke(const Value&, const tl::RunnableConfig&) override { return nullptr; }
    };
    return std::shared_ptr<tl::Tool>(std::make_shared<Named>(name, description));
  };
  std::vector<std::shared_ptr<tl::Tool>> tools{named("a_calendar", "Calendar events."), named("b_weather", "Weather."),
                                               named("c_invoice", "Invoice lookup."), named("d_stock", "Stock price.")};
  auto names = [](const std::vector<std::shared_ptr<tl::Tool>>& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t->name());
    return out;
  };
  using Names = std::vector<std::string>;
  // The result keeps the order of the input list, not of the scores: d_stock matches two words and
  // b_weather one, yet b_weather comes first.
  EXPECT_EQ(names(tl::select_tools(tools, "stock price and the weather", 2)), (Names{"b_weather", "d_stock"}));
  // With no match at all the budget is still filled, from the front of the list.
  EXPECT_EQ(names(tl::select_tools(tools, "nothing relevant", 2)), (Names{"a_calendar", "b_weather"}));
  EXPECT_EQ(names(tl::select_tools(tools, "anything", 9)).size(), 4u);
}

TEST(Orchestrator, TaskMemorySummaryAndRoles) {
  // The two models answer differently, so the reply text alone tells which role handled the task.
  auto reasoning = std::make_shared<ScriptedModel>(std::deque<tl::Message>{tl::ai_message("r")}, true);
  auto formatting = std::make_shared<ScriptedModel>(std::deque<tl::Message>{tl::ai_message("f")}, true);
  tl::Orchestrator orch(reasoning, formatting, {"Persona.", 5});
  auto saver = std::make_shared<tl::MemorySaver>();
  saver->save("t1", "", {tl::human_message("I like tea"), tl::ai_message("Noted")}, Value::object());
  tl::TaskRequest task;
  task.prompt = "What do I like?";
  task.use_memory = true;
  task.checkpointer = saver;
  task.config = run_config();
  EXPECT_EQ(orch.run_task(task).reply.text(), "r");
  const auto& seen = reasoning->seen.back();
  // The saved turns reach the model as one text message in the middle, with human and AI turns
  // labelled user and assistant, instead of being replayed as separate messages.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].text(), "Earlier in this conversation:\nuser: I like tea\nassistant: Noted");
  EXPECT_EQ(saver->load("t1", "")->step, 1);  // a task saves nothing
  task.model_role = "formatting";
  EXPECT_EQ(orch.run_task(task).reply.text(), "f");
  std::vector<tl::Message> long_history;
  for (int i = 0; i < 10; ++i) long_history.push_back(tl::human_message("turn " + std::to_string(i)));
  // A limit of 2 keeps the newest two of the ten turns, still oldest first.
  EXPECT_EQ(tl::conversation_summary(long_history, 2), "user: turn 8\nuser: turn 9");
}

TEST(OpenAIWire, MessagesAndReplies) {
  tl::Message assistant = call("org_lookup", parse(R"({"account": "A"})"), "c1");
  // Empty text next to a tool call is sent as null, and the arguments travel as a string holding
  // JSON, hence the escaped quotes.
  EXPECT_EQ(vt::json::dumps(tl::openai_wire_message(assistant)),
            R"({"role": "assistant", "content": null, "tool_calls": [{"id": "c1", "type": "function", )"
            R"("function": {"name": "org_lookup", "arguments": "{\"account\": \"A\"}"}}]})");
  tl::Message tool;
  tool.type = tl::MessageType::Tool;
  tool.content = "done";
  tool.tool_call_id = "c1";
  EXPECT_EQ(vt::json::dumps(tl::openai_wire_message(tool)), R"({"role": "tool", "tool_call_id": "c1", "content": "done"})");
  // Null content is accepted, and arguments that do not parse become an empty object, so the
  // second call is kept and not dropped.
  tl::Message reply = tl::openai_reply(parse(R"({"id": "x", "choices": [{"message": {"content": null,
      "tool_calls": [{"id": "c2", "function": {"name": "f", "arguments": "{\"k\": 1}"}},
                     {"id": "c3", "function": {"name": "g", "arguments": "not json"}}]}}]})"));
  ASSERT_EQ(reply.tool_calls.size(), 2u);
  EXPECT_EQ(vt::json::dumps(reply.tool_calls[0].args), R"({"k": 1})");
  EXPECT_EQ(vt::json::dumps(reply.tool_calls[1].args), "{}");
  EXPECT_THROW(tl::openai_reply(parse(R"({"choices": []})")), vt::RuntimeError);

  tl::OpenAISettings s;
  s.provider = "azure_openai";
  s.base_url = "https://res.openai.azure.com/";
  s.deployment = "my dep";
  s.api_version = "2024-10-21";
  tl::OpenAICompatibleChatModel azure(s);
  // The deployment is percent-encoded into the path, so "my dep" becomes my%20dep, and the
  // trailing slash of base_url does not produce a double slash.
  EXPECT_EQ(azure.endpoint_url("chat/completions", s.deployment),
            "https://res.openai.azure.com/openai/deployments/my%20dep/chat/completions?api-version=2024-10-21");
}

TEST(Planners, DeepAgentPlanAndHierarchyRouting) {
  using Plan = std::vector<std::string>;
  // Dashes, stars and numbers with a bracket or full stop all mark items, indented or not. Once a
  // list is found, the lines around it are left out of the plan.
  EXPECT_EQ(tl::DeepAgentOrchestrator::plan("Do this:\n- first\n  * second \n3) third\n12. fourth\nnot an item"),
            (Plan{"first", "second", "third", "fourth"}));
  // Without list markers the whole trimmed text is a single step, while blank text gives no steps
  // at all.
  EXPECT_EQ(tl::DeepAgentOrchestrator::plan("  just one thing  "), (Plan{"just one thing"}));
  EXPECT_TRUE(tl::DeepAgentOrchestrator::plan(" \n ").empty());
  std::vector<tl::CatalogEntry> catalog{{"general_agent", "Default conversational supervisor."},
                                        {"release_manager", "Deploys services and manages releases."}};
  EXPECT_EQ(tl::route_task(catalog, "please deploy the billing service")->role_id, "release_manager");
  // Nothing in this task matches either description, so the choice falls to the first entry, the
  // general agent.
  EXPECT_EQ(tl::route_task(catalog, "hello there")->role_id, "general_agent");
  // An empty catalog gives an empty result, so a caller has to check before dereferencing as the
  // two lines above do.
  EXPECT_FALSE(tl::route_task({}, "anything"));
}
