// The orchestrator's own cost per chat turn with the embedded local model:
// building the conversation, the model's extractive answer, tool dispatch,
// the event stream and the checkpointer. No network and no Python, so what
// is measured is the framework's overhead.
//
//   build-x/bench/orchestrator_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "taskloom/agents/agent.hpp"
#include "taskloom/agents/orchestrator.hpp"
#include "taskloom/checkpoint/memory_saver.hpp"
#include "taskloom/llm/local_chat_model.hpp"

namespace tl = vt::taskloom;

namespace {

// Context blocks like the preamble's: each a paragraph of a few sentences.
std::vector<tl::Message> context(int blocks) {
  // The blocks differ only in their number, so the prompt grows evenly with `blocks`; 0 gives an
  // empty vector.
  std::vector<tl::Message> out;
  for (int i = 0; i < blocks; ++i)
    out.push_back(tl::system_message("Block " + std::to_string(i) +
                                     " says the quarterly report is due on Friday. Travel must be booked through "
                                     "the portal. Invoices are paid within 30 days of receipt. The office closes "
                                     "at 6 pm on Fridays."));
  return out;
}

// A tool that answers from a fixed sentence without any lookup, so a turn with a tool call
// measures the dispatch around it and not the tool's work.
class StatusTool : public tl::Tool {
 public:
  StatusTool()
      : Tool("order_status", "Order status lookup.",
             vt::json::loads(R"({"type": "object", "properties": {"order_id": {"type": "string"}},
                                 "required": ["order_id"]})")) {}
  vt::json::Value invoke(const vt::json::Value& args, const tl::RunnableConfig&) override {
    // A missing `order_id` becomes an empty string instead of an error.
    return "Order " + args.value("order_id", std::string()) + " shipped on 2 May. It arrives on 5 May.";
  }
};

const tl::RunnableConfig& config() {
  // Parsed once and deliberately not deleted, so the reference stays valid until the process ends,
  // whatever the order of static destruction.
  static const auto* c = new tl::RunnableConfig(vt::json::loads(R"({"configurable": {"org_id": "acme"}})"));
  return *c;
}

// Times one turn against a growing context. Agent and messages are made beforehand; the question
// comes last, after the blocks, each of which contains the sentence about invoices. With argument
// 0 the question stands alone.
void BM_TurnWithContext(benchmark::State& state) {
  tl::Orchestrator orch(std::make_shared<tl::LocalChatModel>(), nullptr, {"You answer office questions.", 10});
  auto agent = orch.compile({}, "You answer office questions.", nullptr, "supervisor");
  std::vector<tl::Message> messages = context(static_cast<int>(state.range(0)));
  messages.push_back(tl::human_message("When are invoices paid?"));
  for (auto _ : state) {
    // `run` is given the request by move, so each turn needs a new one. Copying the messages and
    // the config is therefore part of the measured time.
    tl::RunRequest request;
    request.messages = messages;
    request.config = config();
    benchmark::DoNotOptimize(agent->run(std::move(request)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["context_blocks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TurnWithContext)->Arg(0)->Arg(4)->Arg(16)->Arg(64);

void BM_TurnWithToolCall(benchmark::State& state) {
  tl::Orchestrator orch(std::make_shared<tl::LocalChatModel>(), nullptr, {"You track orders.", 10});
  auto agent = orch.compile({std::make_shared<StatusTool>()}, "You track orders.", nullptr, "supervisor");
  std::vector<tl::Message> messages{tl::human_message("What is the order status of A-17?")};
  for (auto _ : state) {
    tl::RunRequest request;
    request.messages = messages;
    request.config = config();
    tl::RunResult result = agent->run(std::move(request));
    // A turn with no tool call, or with several, would time a different path, so it is reported as
    // an error and not as a fast result.
    if (result.tool_calls != 1) state.SkipWithError("the local model did not call the tool");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnWithToolCall);

// The same turn as `BM_TurnWithToolCall`, but taken as a stream of events, so the two figures can
// be compared to see what streaming costs.
void BM_StreamedTurnWithToolCall(benchmark::State& state) {
  tl::Orchestrator orch(std::make_shared<tl::LocalChatModel>(), nullptr, {"You track orders.", 10});
  auto agent = orch.compile({std::make_shared<StatusTool>()}, "You track orders.", nullptr, "supervisor");
  std::vector<tl::Message> messages{tl::human_message("What is the order status of A-17?")};
  std::size_t events = 0;
  for (auto _ : state) {
    tl::RunRequest request;
    request.messages = messages;
    request.config = config();
    auto stream = agent->stream(std::move(request));
    // Reads the stream until `next` returns nothing, so the turn is timed to its end and not just
    // to its first event.
    while (auto e = stream->next()) {
      ++events;
      benchmark::DoNotOptimize(*e);
    }
  }
  state.SetItemsProcessed(state.iterations());
  // An average over the run: 12 events in 3 turns would give 4.
  state.counters["events_per_turn"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamedTurnWithToolCall);

// A conversation thread that already holds `range` turns: each turn loads
// it, answers, and saves it back (the thread is reset outside the timing
// every 64 turns so it stays near its starting length).
void BM_CheckpointedTurn(benchmark::State& state) {
  auto saver = std::make_shared<tl::MemorySaver>();
  tl::Orchestrator orch(std::make_shared<tl::LocalChatModel>(), nullptr, {"You answer office questions.", 10});
  auto agent = orch.compile({}, "You answer office questions.", saver, "supervisor");
  std::vector<tl::Message> history = context(4);
  // Two messages per past turn after the four context blocks: argument 20 gives 4 + 40 = 44
  // messages, argument 0 leaves the 4 blocks.
  for (int i = 0; i < state.range(0); ++i) {
    history.push_back(tl::human_message("Question " + std::to_string(i) + " about the office?"));
    history.push_back(tl::ai_message("The office closes at 6 pm on Fridays."));
  }
  // The thread id must be the name given to `saver->save` below; with another one the turns would
  // not start from the prepared history.
  tl::RunnableConfig cfg = vt::json::loads(R"({"configurable": {"org_id": "acme", "thread_id": "bench"}})");
  std::size_t turns = 0;
  for (auto _ : state) {
    // True for turns 0, 64, 128 and so on. The first of these also fills the thread before any
    // turn is timed.
    if (turns++ % 64 == 0) {
      state.PauseTiming();
      saver->save("bench", "", history, vt::json::Value::object());
      state.ResumeTiming();
    }
    tl::RunRequest request;
    // Just the new question is sent; the earlier conversation has to come from the saver, and that
    // load is part of what is measured.
    request.messages = {tl::human_message("When does the office close?")};
    request.config = cfg;
    benchmark::DoNotOptimize(agent->run(std::move(request)));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["history_turns"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckpointedTurn)->Arg(0)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
