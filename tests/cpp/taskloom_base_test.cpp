// The framework base without Python: tools and registry, security decisions,
// cancellation, tracing and the collector's file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <fstream>
#include <thread>
#include <vector>

#include "taskloom/agents/agent_scope.hpp"
#include "taskloom/agents/security_context.hpp"
#include "taskloom/registry/tool_registry.hpp"
#include "taskloom/schema.hpp"
#include "taskloom/tracing/trace.hpp"
#include "taskloom/utils/cancellation.hpp"
#include "taskloom/utils/exceptions.hpp"
#include "vt/fileio.hpp"

namespace tl = vt::taskloom;
using vt::json::Value;

namespace {

// A tool that counts its runs and echoes the tenant it was run for.
class EchoTool : public tl::Tool {
 public:
  // The null schema makes the base class supply its default, an object schema without arguments,
  // which the Schema test checks.
  explicit EchoTool(std::string name) : tl::Tool(std::move(name), "Echo.", nullptr) {}
  Value invoke(const Value& args, const tl::RunnableConfig& config) override {
    ++runs;
    // The tenant comes from the configuration and the arguments are returned untouched, so one
    // result shows that both were passed through.
    return Value{{"args", args}, {"org", tl::configurable_value(config, "org_id")}};
  }
  std::atomic<int> runs{0};
};

// The process id keeps test runs going on at the same time apart, and clearing first removes
// leftovers from an earlier process with the same id. The caller deletes the directory when done.
std::filesystem::path temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("taskloom_base_test_" + name + "_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

TEST(Schema, ConfigurableAndMessageText) {
  Value config = Value::parse(R"({"configurable": {"org_id": "acme"}})");
  EXPECT_EQ(tl::configurable_value(config, "org_id"), "acme");
  // A missing key reads as null and does not throw. The next two lines extend this to a null
  // config and to a configurable entry of the wrong type, both of which act as an empty object.
  EXPECT_TRUE(tl::configurable_value(config, "user_id").is_null());
  EXPECT_TRUE(tl::configurable(Value(nullptr)).empty());
  EXPECT_TRUE(tl::configurable(Value::parse(R"({"configurable": 5})")).is_object());

  tl::Message m;
  // Plain strings and parts of type "text" are joined without a separator, giving "ab". The image
  // part is skipped although it has a text field, and so is the number.
  m.content = Value::parse(R"(["a", {"type": "text", "text": "b"}, {"type": "image_url", "text": "x"}, 3])");
  EXPECT_EQ(m.text(), "ab");
  m.content = "plain";
  EXPECT_EQ(m.text(), "plain");
  EXPECT_EQ(tl::message_type_from_role("assistant"), tl::MessageType::AI);
  EXPECT_THROW(tl::message_type_from_role("robot"), vt::ValueError);

  EchoTool t("echo");
  EXPECT_TRUE(t.args().empty());
  EXPECT_EQ(t.args_schema()["type"], "object");
  // The schema here is an array, not an object. The base constructor rejects it, so the tool fails
  // when it is built and not when it is first run.
  struct ListSchemaTool : tl::Tool {
    ListSchemaTool() : tl::Tool("bad", "", Value::array()) {}
    Value invoke(const Value&, const tl::RunnableConfig&) override { return nullptr; }
  };
  EXPECT_THROW(ListSchemaTool{}, vt::TypeError);
}

TEST(Registry, OrderReplacementPoliciesAndAgents) {
  auto registry = tl::ToolRegistry::create();
  auto a = std::make_shared<EchoTool>("a");
  auto b = std::make_shared<EchoTool>("b");
  registry->register_tool(a);
  registry->register_tool(b, tl::ToolPolicy{"write", "medium"});
  auto a2 = std::make_shared<EchoTool>("a");
  // Registering a name again swaps the tool but keeps its place, so the list remains a, b while
  // get_tool returns the new object.
  registry->register_tool(a2);
  EXPECT_EQ(registry->list_tools(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry->get_tool("a"), a2);
  // A lookup of an unknown name gives null, whereas invoking one, at the end of this test, throws
  // KeyError.
  EXPECT_EQ(registry->get_tool("zzz"), nullptr);
  EXPECT_FALSE(registry->get_tool_policy("a").has_value());
  EXPECT_EQ(registry->get_tool_policy("b")->action_class, "write");
  EXPECT_THROW(registry->register_tool(std::make_shared<EchoTool>("")), vt::ValueError);

  // The writer's second list replaces the first and is not merged with it, so b is gone. A name
  // that was never registered, "missing", is accepted here without an error.
  registry->set_agent_tools({{"writer", {"b", "missing", "a"}}, {"reader", {"a"}}, {"writer", {"a"}}});
  auto writer = registry->tools_for_agent("writer");  // the later entry wins
  ASSERT_EQ(writer.size(), 1u);
  EXPECT_EQ(writer[0], a2);
  EXPECT_TRUE(registry->tools_for_agent("nobody").empty());

  Value out = registry->invoke("b", Value{{"x", 1}}, Value::parse(R"({"configurable": {"org_id": "o"}})"));
  EXPECT_EQ(out["org"], "o");
  EXPECT_EQ(out["args"]["x"], 1);
  EXPECT_THROW(registry->invoke("nope", Value::object(), Value::object()), vt::KeyError);
}

TEST(Registry, IntrospectionIsBoundToItsRegistry) {
  std::shared_ptr<tl::Tool> bound;
  {
    auto registry = tl::ToolRegistry::create();
    registry->register_tool(tl::system_introspection_tool());
    registry->register_tool(std::make_shared<EchoTool>("echo"));
    bound = registry->get_tool("system_introspection");
    // Registration stores a separate copy bound to this registry and leaves the shared
    // introspection tool alone; otherwise a later registry could take over the binding.
    EXPECT_NE(bound, tl::system_introspection_tool());
    Value listed = bound->invoke(Value{{"action", "list_tools"}}, Value::object());
    // The introspection tool lists itself too, so there are two entries, in order of registration.
    ASSERT_EQ(listed["tools"].size(), 2u);
    EXPECT_EQ(listed["tools"][1]["name"], "echo");
  }
  // The registry is gone; the tool it handed out holds no reference to it.
  EXPECT_TRUE(bound->invoke(Value{{"action", "list_tools"}}, Value::object())["tools"].empty());
}

TEST(Registry, BuiltInsAreReadOnly) {
  auto registry = tl::ToolRegistry::create();
  auto names = registry->load_tools_from_directory();
  EXPECT_EQ(names, (std::vector<std::string>{"client_context_tool", "current_date_time_tool"}));
  for (const auto& name : names) EXPECT_EQ(registry->get_tool_policy(name)->action_class, "read");
  // No client-context source outside Python: an empty context.
  EXPECT_EQ(registry->invoke("client_context_tool", Value::object(), Value::object()), Value::object());
  // The source is global to the process, not part of this registry, which is why the test clears
  // it at the end: tests that run later would otherwise still see it.
  tl::set_client_context_source([] { return Value{{"app", "crm"}}; });
  EXPECT_EQ(registry->invoke("client_context_tool", Value::object(), Value::object())["app"], "crm");
  // A failing source is treated like an absent one, and the tool returns an empty context. The
  // lambda has to spell out its return type, because a body that only throws would be deduced as
  // void.
  tl::set_client_context_source([]() -> Value { throw std::runtime_error("source failed"); });
  EXPECT_EQ(registry->invoke("client_context_tool", Value::object(), Value::object()), Value::object());
  tl::set_client_context_source(nullptr);
}

TEST(AgentScope, ScopedThreadId) {
  EXPECT_EQ(tl::scoped_thread_id("t", "writer", "per_agent"), "t::writer");
  // An empty agent name adds no suffix, so the id stays "t" and not "t::".
  EXPECT_EQ(tl::scoped_thread_id("t", "", "per_agent"), "t");
  EXPECT_EQ(tl::scoped_thread_id("t", "writer", "shared"), "t");
  EXPECT_NE(tl::scoped_thread_id("t", "a"), tl::scoped_thread_id("t", "b"));
}

TEST(Security, DecisionOrderAndAudit) {
  // The set names the action classes that need approval. It applies here even though the ops
  // policy lists no approvals of its own.
  tl::SecurityContext ctx(1, {"deploy"}, true);
  ctx.set_policy(tl::RolePolicy{.role = "ops",
                                .allowed_tools = {"status", "deploy", "shell"},
                                .allowed_action_classes = {"read", "deploy"},
                                .approval_required_actions = {}});
  EXPECT_NO_THROW(ctx.authorize_tool("ops", "status", "", "agent-1"));  // no class: "read"
  // Being on the tool list is not enough: shell is listed, but its class "exec" is not allowed for
  // the role. The next line is the reverse, an allowed class with an unlisted tool.
  EXPECT_THROW(ctx.authorize_tool("ops", "shell", "exec"), tl::ToolAccessDenied);
  EXPECT_THROW(ctx.authorize_tool("ops", "unlisted", "read"), tl::ToolAccessDenied);
  // Tool and class both pass and only the approval is missing, so the exception type differs.
  // Callers can tell a request that may succeed later from a plain refusal.
  EXPECT_THROW(ctx.authorize_tool("ops", "deploy", "deploy"), tl::ApprovalRequired);
  EXPECT_THROW(ctx.authorize_tool("nobody", "status", "read"), tl::ToolAccessDenied);
  ctx.set_approval_context(tl::ApprovalContext{{}, {"deploy"}, "lead", "release 7"});
  EXPECT_NO_THROW(ctx.authorize_tool("ops", "deploy", "deploy"));

  auto log = ctx.audit_log();
  // The six authorize_tool calls above leave six entries. Refusals are recorded before the
  // exception leaves the call, and setting the policy or approval adds nothing.
  ASSERT_EQ(log.size(), 6u);
  std::vector<bool> allowed;
  for (const auto& e : log) allowed.push_back(e.allowed);
  EXPECT_EQ(allowed, (std::vector<bool>{true, false, false, false, false, true}));
  EXPECT_EQ(log[0].agent_id, "agent-1");
  EXPECT_EQ(log[5].detail, "approved by lead");
  EXPECT_TRUE(ctx.tool_visible("ops", "deploy", "deploy"));
  EXPECT_FALSE(ctx.tool_visible("ops", "shell", "exec"));

  Value described = ctx.describe_role_policy("ops");
  // The tools come back sorted by name, not in the order the policy gave them, so the output is
  // stable.
  EXPECT_EQ(described["allowed_tools"], Value::parse(R"(["deploy", "shell", "status"])"));
}

TEST(Security, EmptyClassSetMeansReadOnly) {
  // An empty class set means neither "everything" nor "nothing": read passes and write is refused.
  tl::SecurityContext ctx;
  ctx.set_policy(tl::RolePolicy{.role = "r", .allowed_tools = {"t"}, .allowed_action_classes = {},
                                .approval_required_actions = {}});
  EXPECT_TRUE(ctx.tool_visible("r", "t", "read"));
  EXPECT_FALSE(ctx.tool_visible("r", "t", "write"));
}

TEST(Security, ConcurrentDecisionsAreAllAudited) {
  tl::SecurityContext ctx(1, {"write"}, true);
  ctx.set_policy(tl::RolePolicy{.role = "w", .allowed_tools = {"edit"}, .allowed_action_classes = {"write"},
                                .approval_required_actions = {}});
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The try block is the whole loop body, so a refusal is counted and the loop carries on. An
      // exception that escaped the thread function would end the process.
      for (int i = 0; i < 100; ++i) try {
          ctx.authorize_tool("w", "edit", "write");
        } catch (const tl::ApprovalRequired&) {
          ++refused;
        }
    });
  // The threads refer to ctx and refused, so they must be joined before the counts are read. Eight
  // threads with 100 refusals each give 800, and a lost audit entry would show as a smaller log.
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 800);
  EXPECT_EQ(ctx.audit_log().size(), 800u);
}

TEST(Security, AuditLogIsBounded) {
  tl::SecurityContext ctx;
  tl::RolePolicy policy;
  policy.role = "r";
  policy.allowed_tools = {"t"};
  ctx.set_policy(policy);
  // Five more decisions are made than the log may hold, so its size has to stop at the limit and
  // not follow the number of calls.
  for (std::size_t i = 0; i < tl::SecurityContext::kMaxAuditEntries + 5; ++i) ctx.authorize_tool("r", "t", "read");
  EXPECT_EQ(ctx.audit_log().size(), tl::SecurityContext::kMaxAuditEntries);
}

TEST(Cancellation, AnyThreadCancelsEveryChecker) {
  tl::CancellationToken token;
  EXPECT_NO_THROW(token.check());
  std::atomic<int> stopped{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      while (true) {
        try {
          token.check();
        } catch (const tl::OperationCancelled& e) {
          // The worker returns whether or not the message matches, so a wrong text shows up as a
          // low count and not as a hang in join.
          if (std::string(e.what()) == "Operation cancelled: shutdown") ++stopped;
          return;
        }
        std::this_thread::yield();
      }
    });
  // Joining at once makes sure that "shutdown" is set before the second cancel below, whose reason
  // must then be ignored, also by workers that have not checked yet.
  std::thread([&] { token.cancel("shutdown"); }).join();
  token.cancel("later");
  for (auto& w : workers) w.join();
  EXPECT_EQ(stopped.load(), 4);
  EXPECT_EQ(token.reason(), "shutdown");
}

TEST(Tracing, TreeTimesAndOpenSpans) {
  tl::Trace trace("run");
  auto root = trace.start_span("run", "workflow");
  auto child = trace.start_span("step", "tool", root.get());
  child->set_attribute("system", "sql");
  // Moving the start back by 5,000,000 ns, or 5 ms, guarantees the duration of at least 5.0 ms
  // checked below without having to sleep.
  child->set_start_ns(child->start_ns() - 5'000'000);
  // A trace can be exported while its spans are still running: they appear as "open" with a null
  // end time.
  Value open = trace.to_json();
  EXPECT_EQ(open["root"]["status"], "open");
  EXPECT_TRUE(open["root"]["end_ns"].is_null());
  // Passing a text to end() marks the span as an error. The plain end() that follows must not turn
  // it back into a success.
  child->end("TimeoutError: slow");
  child->end();  // the first end stays
  root->end();
  EXPECT_TRUE(trace.finished());
  Value done = trace.to_json();
  const Value& c = done["root"]["children"][0];
  EXPECT_EQ(c["status"], "error");
  EXPECT_EQ(c["error"], "TimeoutError: slow");
  EXPECT_GE(c["duration_ms"].get<double>(), 5.0);
  EXPECT_EQ(c["parent_id"], done["root"]["span_id"]);
  EXPECT_EQ(c["attributes"]["system"], "sql");

  tl::Trace other("other");
  // A parent has to belong to the same trace, and a span from another one is refused.
  EXPECT_THROW(other.start_span("x", "tool", root.get()), vt::ValueError);
}

TEST(Tracing, ConcurrentSpans) {
  tl::Trace trace("parallel");
  auto root = trace.start_span("root", "workflow");
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run; the trace
  // and the root span are shared by reference.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      const std::string name = std::to_string(t);  // (a "w" + to_string() here trips a GCC 12 false warning)
      for (int i = 0; i < 50; ++i) {
        auto s = trace.start_span(name, "tool", root.get());
        s->set_attribute("i", i);
        s->end();
      }
    });
  for (auto& t : threads) t.join();
  root->end();
  Value json = trace.to_json();
  EXPECT_EQ(json["root"]["children"].size(), 400u);
  // A set drops repeats, so 400 entries (8 threads with 50 spans each) prove the ids unique, while
  // the child count above proves that no span was lost.
  std::set<std::string> ids;
  for (const auto& c : json["root"]["children"]) ids.insert(c["span_id"].get<std::string>());
  EXPECT_EQ(ids.size(), 400u);
}

TEST(Tracing, CollectorFile) {
  auto dir = temp_dir("collector");
  tl::SpanCollector collector(dir);
  tl::Trace trace("t");
  // The span is ended at once, so the trace is complete before it is recorded.
  trace.start_span("root", "workflow")->end();
  collector.record(trace);
  collector.record(Value{{"name", "second"}});
  // A damaged line among the good ones is skipped.
  vt::fileio::append_line(*collector.path(), "{not json");
  collector.record(Value{{"name", "third"}});
  auto traces = collector.traces();
  // Traces come back oldest first, and a limit of 1 returns the newest, "third".
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0]["trace_id"], trace.trace_id());
  EXPECT_EQ(traces[2]["name"], "third");
  EXPECT_EQ(collector.traces(1).front()["name"], "third");
  EXPECT_THROW(collector.record(Value::array()), vt::TypeError);
  std::filesystem::remove_all(dir);
}
