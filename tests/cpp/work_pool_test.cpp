/*
 * Exercises the thread pool through its blocking run call, which hands out task indexes from 0 and
 * returns once the tasks have ended. Because of that, tasks can count into locals captured by
 * reference. The cases cover many threads sharing one pool, a throwing task, a pool without
 * workers and a pool copied by fork.
 */
#include "vt/work_pool.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WorkPool, EveryTaskRunsOnceWhileManyCallersShareThePool) {
  vt::WorkPool pool(3, "vt-test");
  constexpr std::size_t kCallers = 16, kCalls = 200;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (std::size_t c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      for (std::size_t call = 0; call < kCalls; ++call) {
        // Gives 1 to 9 tasks against 3 workers; c = 2 and call = 7 give 1.
        const std::size_t tasks = 1 + (c + call) % 9;  // fewer and more tasks than workers
        std::vector<std::atomic<int>> seen(tasks);
        pool.run(tasks, [&](std::size_t i) { seen[i].fetch_add(1); });
        // Read without any wait: seen dies with this iteration, so a task still running after run
        // returned would touch freed memory.
        for (auto& s : seen)
          if (s.load() != 1) ++wrong;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WorkPool, ATaskErrorReachesTheCallerAfterTheOthersEnded) {
  vt::WorkPool pool(4, "vt-test");
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.run(6,
                        [&](std::size_t i) {
                          // Counted before the throw, so the failing task is among the 6.
                          ++ran;
                          if (i == 3) throw std::runtime_error("task 3");
                        }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 6);
  std::atomic<int> again{0};
  pool.run(5, [&](std::size_t) { ++again; });
  EXPECT_EQ(again.load(), 5);
}

TEST(WorkPool, WithoutWorkersTheCallerRunsEverything) {
  vt::WorkPool pool(0, "vt-test");
  const auto me = std::this_thread::get_id();
  int mine = 0;
  // A plain int is enough only because every task stays on this thread.
  pool.run(4, [&](std::size_t) { mine += std::this_thread::get_id() == me; });
  EXPECT_EQ(mine, 4);
}

// A child forked after the workers started has none of them: its calls still
// finish (the caller takes every task) and the pool goes away without joining.
TEST(WorkPool, AForkedChildRunsAndDestroysItsCopy) {
  auto pool = std::make_unique<vt::WorkPool>(3, "vt-test");
  std::atomic<int> ran{0};
  pool->run(4, [&](std::size_t) { ++ran; });
  ASSERT_EQ(ran.load(), 4);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // A failed EXPECT here would not reach the parent, so the exit code carries the result.
  if (child == 0) {
    std::atomic<int> n{0};
    pool->run(8, [&](std::size_t) { ++n; });
    pool.reset();
    ::_exit(n.load() == 8 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  pool->run(4, [&](std::size_t) { ++ran; });
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
