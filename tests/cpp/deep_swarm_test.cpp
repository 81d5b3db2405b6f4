// The swarm's fixed texts, status and summary rules and its worker pool; the
// deep agent's event ring; owner-scoped deep-agent checkpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ai/depth_agent.hpp"
#include "core/ai/flock_agent.hpp"
#include "taskloom/agents/deep_agent_store.hpp"

namespace sw = vt::swarm;
namespace da = vt::taskloom::deep_agent;
using namespace std::chrono_literals;

TEST(SwarmTexts, PromptScopeAndTaskTexts) {
  EXPECT_EQ(sw::scope_text({}), "{}");
  // The pairs stay in the order given: with sorted keys, environment would come first.
  EXPECT_EQ(sw::scope_text({{"project_id", "p1"}, {"environment", "prod"}}),
            "{'project_id': 'p1', 'environment': 'prod'}");
  // A value holding an apostrophe switches to double quotes, as Python's repr does.
  EXPECT_EQ(sw::scope_text({{"project_id", "it's"}}), "{'project_id': \"it's\"}");
  // The fourth field is the tools list, left empty here; the prompt then reads "none" instead of
  // ending the line bare.
  sw::PromptParts parts{"O", "R", "S", "", "{}", "T", "I"};
  const std::string prompt = sw::participant_prompt(parts);
  EXPECT_EQ(prompt,
            "Swarm objective:\nO\n\nAssigned role: R\nRole summary: S\nAllowed tools: none\nProject scope: {}"
            "\n\nTask: T\nI\n\nReturn a structured artifact with summary, content, evidence_refs, risks, and "
            "confidence.");
  parts.tools = "a, b";
  // The fixed wording is 181 characters; O, R and S add 1 each, "a, b" 4, "{}" 2, T and I 1 each,
  // so 192. If the length of the wording changes, this sum must change with it.
  EXPECT_EQ(sw::participant_prompt(parts).size(), 181u + 1 + 1 + 1 + 4 + 2 + 1 + 1);
  EXPECT_EQ(sw::task_id("swarm-1", "testing"), "swarm-1:testing");
  EXPECT_EQ(sw::task_title("testing"), "testing swarm task");
  EXPECT_EQ(sw::participant_id("testing"), "participant:testing");
}

TEST(SwarmTexts, RunIdsStatusAndSummary) {
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = sw::new_run_id();
    // 6 characters of "swarm-" and 12 hex digits. The search for a stray character below starts at
    // index 6 because the prefix itself is not hex.
    ASSERT_EQ(id.size(), 18u);
    ASSERT_EQ(id.substr(0, 6), "swarm-");
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
  // The first flag outranks the second and both outrank the verification result. That result
  // decides only when both are false, and with none at all the run counts as completed.
  EXPECT_EQ(sw::resolve_status(true, true, "failed"), "cancelled");
  EXPECT_EQ(sw::resolve_status(false, true, "requires_review"), "failed");
  EXPECT_EQ(sw::resolve_status(false, false, "failed"), "failed");
  EXPECT_EQ(sw::resolve_status(false, false, "requires_review"), "requires_review");
  EXPECT_EQ(sw::resolve_status(false, false, std::nullopt), "completed");
  EXPECT_EQ(sw::summarize("completed", {"architecture", "requirements", "testing"}, "passed"),
            "Swarm completed: 3 artifact(s) from architecture, requirements, testing; verification=passed.");
  EXPECT_EQ(sw::summarize("failed", {}, std::nullopt),
            "Swarm failed: 0 artifact(s) from no participants; verification=unknown.");
}

TEST(SwarmPool, ExactlyPWorkersAndCompletionOrder) {
  std::atomic<int> now{0}, peak{0}, others_done{0};
  // Sized before the pool starts, so each job writes its own element and the workers need no lock.
  std::vector<std::thread::id> seen(12);
  // Events order the jobs, not sleeps a loaded machine may stretch: the first
  // job holds its worker until every other one is done, and the others wait
  // until three ran at once.
  const auto deadline = std::chrono::steady_clock::now() + 30s;  // one for all, should the events never come
  const auto until = [deadline](auto holds) {
    while (!holds() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  sw::TaskPool pool(3, [&](std::size_t i) {
    int n = ++now;
    // Raises peak to n unless it is already as high. A failed exchange reloads p, so the loop ends
    // once this worker has stored n or another has stored at least as much.
    for (int p = peak; n > p && !peak.compare_exchange_weak(p, n);) {
    }
    seen[i] = std::this_thread::get_id();
    if (i == 0) {
      until([&] { return others_done.load() == 11; });
    } else {
      until([&] { return peak.load() >= 3; });
      std::this_thread::sleep_for(10ms);  // time for a fourth worker, were there one, to overlap
      ++others_done;
    }
    --now;
    return true;
  });
  for (std::size_t i = 0; i < 12; ++i) pool.submit(i);
  std::vector<std::size_t> done;
  // A timeout gives an empty result and the loop asks again. It still ends if the events go wrong,
  // since the jobs stop waiting at the shared deadline.
  while (done.size() < 12)
    if (auto j = pool.next_done(100ms)) done.push_back(*j);
  pool.shutdown();
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(std::set<std::thread::id>(seen.begin(), seen.end()).size(), 3u);
  EXPECT_NE(done.front(), 0u);  // the slow first job is not waited for
  EXPECT_FALSE(pool.next_done(1ms));
}

TEST(SwarmPool, StoppingDropsQueuedJobs) {
  std::atomic<int> ran{0};
  // With one worker the jobs run in turn: 0 returns true, 1 returns false and stops the pool, and
  // 2 to 9 are dropped, which leaves ran at 2.
  sw::TaskPool pool(1, [&](std::size_t i) {
    ++ran;
    return i != 1;
  });
  for (std::size_t i = 0; i < 10; ++i) pool.submit(i);
  pool.shutdown();
  EXPECT_EQ(ran.load(), 2);
  sw::TaskPool idle(2, [](std::size_t) { return true; });
  EXPECT_EQ(idle.cancel_queued(), 0u);
}

TEST(DepthRing, KeepsTheNewestAndRefusesNegativeCapacity) {
  EXPECT_THROW(vt::depth::EventRing<int>(-1), vt::ValueError);
  vt::depth::EventRing<int> ring(3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ring.push(i));
  // The ring is full with 0, 1, 2, so pushing 3 hands back the oldest, 0. The earlier pushes
  // returned an empty optional; one holding 0 would have tested true.
  EXPECT_EQ(ring.push(3), 0);
  EXPECT_EQ(ring.snapshot(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(ring.take_all().size(), 3u);
  EXPECT_TRUE(ring.snapshot().empty());
  vt::depth::EventRing<int> none(0);
  // With no room at all the new item itself comes straight back and nothing is stored.
  EXPECT_EQ(none.push(7), 7);
  EXPECT_EQ(none.size(), 0u);
}

TEST(DepthRing, SixteenThreadsAppendAtOnce) {
  vt::depth::EventRing<int> ring(100);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) ring.push(i);
    });
  for (auto& t : threads) t.join();
  // 16,000 pushes into 100 places: whatever the interleaving, the ring ends exactly full.
  EXPECT_EQ(ring.size(), 100u);
}

TEST(DeepAgentCheckpoints, OwnersSeeOnlyTheirOwn) {
  auto dir = std::filesystem::temp_directory_path() / ("vt_deep_ckpt_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    da::CheckpointStore store(dir / "c.db");
    // Both owners share an organisation, so a filter on org_id alone would fail the checks below.
    const da::CheckpointOwner a{"acme", "alice"}, b{"acme", "bob"};
    auto md = [](const da::CheckpointOwner& o) { return vt::json::Value{{"org_id", o.org_id}, {"user_id", o.user_id}}; };
    for (int i = 0; i < 4; ++i) store.save_checkpoint("a" + std::to_string(i), vt::json::Value::object(), md(a));
    store.save_checkpoint("b0", vt::json::Value::object(), md(b));
    // Saved without an owner: it counts in the unscoped listing (4 + 1 + 1 = 6) but stays hidden
    // from a scoped caller.
    store.save_checkpoint("legacy", vt::json::Value::object(), nullptr);
    EXPECT_EQ(store.list_checkpoint_metadata(a).size(), 4u);
    EXPECT_EQ(store.list_checkpoint_metadata().size(), 6u);
    // Another owner's checkpoint gives the same error as a missing one, while deleting it just
    // returns false.
    EXPECT_THROW(store.load_checkpoint("b0", a), vt::FileNotFoundError);
    EXPECT_THROW(store.get_checkpoint_metadata("legacy", a), vt::FileNotFoundError);
    EXPECT_FALSE(store.delete_checkpoint("b0", a));
    // Keeps the two newest of alice's four and counts the two removed. The listing is newest
    // first, so a3 leads, and bob's b0 is untouched.
    EXPECT_EQ(store.prune_checkpoints(2, a), 2u);
    auto left = store.list_checkpoint_metadata(a);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0]["run_id"], "a3");
    EXPECT_EQ(store.list_checkpoint_metadata(b).size(), 1u);
    EXPECT_TRUE(store.delete_checkpoint("b0", b));
  }
  // The block above has already destroyed the store, so its database is no longer in use when the
  // directory goes.
  std::filesystem::remove_all(dir);
}
