/*
 * Exercises the vt::env functions in two modes: working on the C environment, and going through an
 * installed hook that takes its place. Tests without a hook compare results with getenv and
 * setenv; tests with one look at the calls and variables the hook recorded. An installed hook
 * would carry over into the next test, so the fixture removes it and the shared test variable
 * after each one.
 */
#include "vt/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vt/errors.hpp"

namespace {

class Env : public ::testing::Test {
 protected:
  void TearDown() override {
    // Passing null brings back the C environment, even when a test stopped early at a failed
    // assertion.
    vt::env::install_hook(nullptr);
    ::unsetenv("VT_ENV_TEST");
  }
};

TEST_F(Env, DefaultUsesTheCEnvironment) {
  ::unsetenv("VT_ENV_TEST");
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), std::nullopt);
  EXPECT_FALSE(vt::env::is_set("VT_ENV_TEST"));

  vt::env::set("VT_ENV_TEST", "a value");
  ASSERT_NE(std::getenv("VT_ENV_TEST"), nullptr);
  EXPECT_STREQ(std::getenv("VT_ENV_TEST"), "a value");
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), "a value");

  // Present but empty still counts as set.
  vt::env::set("VT_ENV_TEST", "");
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), "");
  EXPECT_TRUE(vt::env::is_set("VT_ENV_TEST"));

  ::setenv("VT_ENV_TEST", "from C", 1);
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), "from C");

  vt::env::unset("VT_ENV_TEST");
  EXPECT_EQ(std::getenv("VT_ENV_TEST"), nullptr);
  EXPECT_FALSE(vt::env::is_set("VT_ENV_TEST"));
  vt::env::unset("VT_ENV_TEST");  // already absent: fine
}

TEST_F(Env, DefaultRefusesBadNames) {
  // The explicit length keeps the embedded NUL; built from a plain literal, the third name would
  // be just "A".
  for (const std::string& bad : std::vector<std::string>{"", "A=B", std::string("A\0B", 3)}) {
    EXPECT_THROW(vt::env::set(bad, "v"), vt::ValueError);
    EXPECT_THROW(vt::env::unset(bad), vt::ValueError);
  }
  EXPECT_THROW(vt::env::set("VT_ENV_TEST", std::string("a\0b", 3)), vt::ValueError);
}

TEST_F(Env, DefaultIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  // Each thread touches only its own element, so the counters need no lock, and the main thread
  // reads them after the joins.
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t, &wrong] {
      const std::string name = "VT_ENV_THREAD_" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        const std::string value = std::to_string(i);
        vt::env::set(name, value);
        // Nobody else writes this thread's name, so a different value means that another thread's
        // update disturbed the read.
        if (vt::env::get(name) != value) ++wrong[t];
      }
      vt::env::unset(name);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Stands in for os.environ: a separate store the C environment never sees.
struct RecordingHook : vt::env::Hook {
  std::map<std::string, std::string> vars;
  std::vector<std::string> calls;
  std::optional<std::string> get(const std::string& name) override {
    // Calls are logged before the lookup, so reads of absent names are recorded too.
    calls.push_back("get " + name);
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override {
    calls.push_back("set " + name + "=" + value);
    vars[name] = value;
  }
  void unset(const std::string& name) override {
    calls.push_back("unset " + name);
    vars.erase(name);
  }
};

TEST_F(Env, HookSeesEveryCallAndTheCEnvironmentDoesNot) {
  ::setenv("VT_ENV_TEST", "c only", 1);
  auto hook = std::make_shared<RecordingHook>();
  vt::env::install_hook(hook);

  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), std::nullopt);  // the hook is the truth
  vt::env::set("VT_ENV_TEST", "");
  EXPECT_TRUE(vt::env::is_set("VT_ENV_TEST"));
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), "");
  vt::env::unset("VT_ENV_TEST");
  EXPECT_FALSE(vt::env::is_set("VT_ENV_TEST"));
  EXPECT_STREQ(std::getenv("VT_ENV_TEST"), "c only");

  // is_set has no hook method of its own and arrives as a get. That is why two gets follow the
  // set, one from is_set and one from get itself.
  const std::vector<std::string> expected = {
      "get VT_ENV_TEST", "set VT_ENV_TEST=", "get VT_ENV_TEST", "get VT_ENV_TEST",
      "unset VT_ENV_TEST", "get VT_ENV_TEST"};
  EXPECT_EQ(hook->calls, expected);

  vt::env::install_hook(nullptr);
  EXPECT_EQ(vt::env::get("VT_ENV_TEST"), "c only");
  // An unchanged count shows that the removed hook is no longer consulted.
  EXPECT_EQ(hook->calls.size(), expected.size());
}

// A hook runs host code, which may itself use vt::env (or swap the hook).
struct ReentrantHook : RecordingHook {
  void set(const std::string& name, const std::string& value) override {
    RecordingHook::set(name, value);
    // If the facade held a non-recursive lock while calling the hook, this nested call would
    // deadlock.
    vt::env::get(name);                // back into the facade while in a hook call
    // The hook is uninstalled while its own set is still running, so the object has to outlive
    // this call; the test holds a shared_ptr of its own.
    if (value == "last") vt::env::install_hook(nullptr);
  }
};

TEST_F(Env, HookMayCallBackIn) {
  auto hook = std::make_shared<ReentrantHook>();
  vt::env::install_hook(hook);
  vt::env::set("VT_ENV_TEST", "one");
  // The base set logs first and the nested get follows, which fixes this order.
  EXPECT_EQ(hook->calls, (std::vector<std::string>{"set VT_ENV_TEST=one", "get VT_ENV_TEST"}));
  vt::env::set("VT_ENV_TEST", "last");
  // The hook removed itself; the next call reaches the C environment.
  vt::env::set("VT_ENV_TEST", "after");
  EXPECT_STREQ(std::getenv("VT_ENV_TEST"), "after");
  // The value "after" must not show up here, as the hook was already gone when it was set.
  EXPECT_EQ(hook->vars["VT_ENV_TEST"], "last");
}

}  // namespace
