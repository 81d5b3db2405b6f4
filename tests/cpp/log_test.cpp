/*
 * Exercises the logging facade: formatting in Python's style, level filtering, exception text and
 * the behaviour when a sink fails, logs or is replaced. The sink belongs to the process and not to
 * a Logger, so a test installs one first, logs through short-lived Logger objects and then
 * inspects what arrived. Where no sink is set, or something goes wrong inside the facade, the
 * tests capture stderr instead.
 */
#include "vt/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt::log::Level;
using vt::log::Logger;
using vt::log::Record;

// Counts conversions into a log argument, to see whether formatting ran.
struct Counted {
  int value;
};
// Shared by the tests that log a Counted and reset by the fixture before each one. It is atomic
// because a conversion runs on whichever thread logs.
std::atomic<int> g_conversions{0};
// Found by the JSON library through argument-dependent lookup, so it must stay in the same
// namespace as Counted.
void to_json(vt::json::Value& j, const Counted& c) {
  ++g_conversions;
  j = c.value;
}

// Holds what the capturing sink receives. The callbacks keep a pointer to the fixture, so they
// must be gone before it is destroyed.
class Log : public ::testing::Test {
 protected:
  void SetUp() override { g_conversions = 0; }
  // Runs before the fixture's members are destroyed, so no sink is left pointing at records_ or
  // queries_, and the next test starts without one.
  void TearDown() override { vt::log::clear_sink(); }

  // Captures records; only levels at or above `threshold` are enabled.
  void capture(Level threshold = Level::Debug) {
    // Takes two callbacks: the first receives finished records, the second answers whether a level
    // is enabled for a logger.
    vt::log::set_sink(
        [this](const Record& r) {
          std::lock_guard<std::mutex> lock(mu_);
          records_.push_back(r);
        },
        [this, threshold](const std::string& logger, Level level) {
          std::lock_guard<std::mutex> lock(mu_);
          // Notes the question as name and numeric level, for example "quiet/10" for a debug call.
          queries_.push_back(logger + "/" + std::to_string(static_cast<int>(level)));
          return static_cast<int>(level) >= static_cast<int>(threshold);
        });
  }
  std::mutex mu_;
  std::vector<Record> records_;
  std::vector<std::string> queries_;
};

TEST_F(Log, SinkSeesNameLevelAndFormattedMessage) {
  capture();
  const Logger log("core.ai.converse_hub");
  log.debug("d %s", "x");
  log.info("%s took %.1f s for %d items", std::string("load"), 1.25, 3);
  log.warning("ratio %5.1f%%", 99.44);
  log.error("value %r", "it's");
  log.critical("list %s, none %s, flag %s", std::vector<int>{1, 2}, nullptr, true);
  // A level between the named ones passes through with its number unchanged.
  log.log(static_cast<Level>(25), "custom %d", 7);

  ASSERT_EQ(records_.size(), 6u);
  // 1.25 is exact in binary, so %.1f rounds the tie to the even digit, 1.2. %5.1f pads 99.4 to
  // five characters, hence the two blanks after "ratio". %r chooses double quotes because the text
  // contains an apostrophe.
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "d x"},
      {Level::Info, "load took 1.2 s for 3 items"},
      {Level::Warning, "ratio  99.4%"},
      {Level::Error, "value \"it's\""},
      {Level::Critical, "list [1, 2], none None, flag True"},
      {static_cast<Level>(25), "custom 7"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records_[i].logger, "core.ai.converse_hub");
    EXPECT_EQ(records_[i].level, expected[i].first) << i;
    EXPECT_EQ(records_[i].message, expected[i].second) << i;
    EXPECT_EQ(records_[i].exc_text, "");
  }
  EXPECT_EQ(log.name(), "core.ai.converse_hub");
}

// With no arguments the text is passed on as it stands, so a stray % does no harm. With arguments
// it is a format, and %% shrinks to a single %.
TEST_F(Log, WithoutArgumentsTheMessageIsNotFormatted) {
  capture();
  const Logger log("t");
  log.info("100% done %s");
  log.info("100%% done %s", "now");
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].message, "100% done %s");
  EXPECT_EQ(records_[1].message, "100% done now");
}

TEST_F(Log, DisabledLevelsDoNotFormat) {
  capture(Level::Warning);
  const Logger log("quiet");
  log.debug("n=%d", Counted{1});
  log.info("n=%d", Counted{2});
  // A bad format at a disabled level is never looked at either.
  testing::internal::CaptureStderr();
  log.info("%d %d", "not a number");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g_conversions.load(), 0);
  EXPECT_TRUE(records_.empty());

  log.warning("n=%d", Counted{3});
  // The count of 1 shows that the enabled call converted its argument exactly once, after the two
  // disabled calls had converted nothing.
  EXPECT_EQ(g_conversions.load(), 1);
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].message, "n=3");

  EXPECT_FALSE(log.enabled(Level::Info));
  EXPECT_TRUE(log.enabled(Level::Error));
  // The query is asked with the logger's name and the level.
  EXPECT_EQ(queries_.front(), "quiet/10");
  // The last question recorded is the direct enabled(Level::Error) call, which asks the query
  // without logging anything.
  EXPECT_EQ(queries_.back(), "quiet/40");
}

TEST_F(Log, ExceptionCarriesWhatOfTheHandledException) {
  capture();
  const Logger log("svc");
  try {
    throw std::runtime_error("disk on fire");
  } catch (...) {
    log.exception("failed to save %s", "state.json");
  }
  // With no exception being handled the record is still delivered, but its exc_text is empty.
  log.exception("outside any handler");
  ASSERT_EQ(records_.size(), 2u);
  EXPECT_EQ(records_[0].level, Level::Error);
  EXPECT_EQ(records_[0].message, "failed to save state.json");
  EXPECT_EQ(records_[0].exc_text, "disk on fire");
  EXPECT_EQ(records_[1].exc_text, "");
}

// The built-in default lets Warning and above through. Each line reads LEVEL:name:message, and the
// exception text follows on a line of its own. The debug call must not convert its Counted either.
TEST_F(Log, WithoutSinkWarningsGoToStderr) {
  vt::log::clear_sink();
  const Logger log("core.x");
  testing::internal::CaptureStderr();
  log.debug("hidden %d", Counted{1});
  log.info("hidden");
  log.warning("low disk: %d%%", 5);
  log.critical("gone");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    log.exception("handler %s", "failed");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING:core.x:low disk: 5%\nCRITICAL:core.x:gone\nERROR:core.x:handler failed\nboom\n");
  EXPECT_EQ(g_conversions.load(), 0);
  EXPECT_FALSE(log.enabled(Level::Info));
  EXPECT_TRUE(log.enabled(Level::Warning));
}

TEST_F(Log, SinkWithoutQueryReceivesEveryLevel) {
  // Leaving out the query means there is no filter, so even Debug is enabled.
  vt::log::set_sink([this](const Record& r) { records_.push_back(r); });
  const Logger log("all");
  EXPECT_TRUE(log.enabled(Level::Debug));
  log.debug("d");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].level, Level::Debug);
}

// A mismatch between format and arguments is reported on stderr and the record is dropped, since
// it has no finished message. A single argument is shown as a Python tuple with its trailing
// comma.
TEST_F(Log, FormatErrorsAreReportedNotThrown) {
  capture();
  const Logger log("bad");
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(log.error("%d items", "many"));
  EXPECT_NO_THROW(log.error("%s %s", "one"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(records_.empty());
  // rfind with position 0 can match only at the very start, so this is a prefix check.
  EXPECT_EQ(err.rfind("--- Logging error ---\n", 0), 0u) << err;
  EXPECT_NE(err.find("Message: '%d items'\nArguments: ('many',)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Message: '%s %s'\nArguments: ('one',)\n"), std::string::npos) << err;
}

TEST_F(Log, SinkThatThrowsDoesNotBreakTheCaller) {
  vt::log::set_sink([](const Record&) { throw std::runtime_error("sink down"); });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(Logger("x").warning("w"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("sink down"), std::string::npos);
}

// A sink may log (a forwarding sink reporting its own trouble); no lock of
// the facade is held while it runs, so this must not deadlock.
TEST_F(Log, SinkMayLogAndReplaceTheSink) {
  std::vector<std::string> seen;
  // The text is stored before the nested call, which fixes the order as outer, then inner. The
  // nested record's logger is "inner", so it does not log again and the recursion ends after one
  // step. "swap" removes the sink while that same sink is still running.
  vt::log::set_sink([&seen](const Record& r) {
    seen.push_back(r.logger + ":" + r.message);
    if (r.logger == "outer") Logger("inner").info("nested from %s", r.logger);
    if (r.message == "swap") vt::log::clear_sink();
  });
  Logger("outer").info("first");
  EXPECT_EQ(seen, (std::vector<std::string>{"outer:first", "inner:nested from outer"}));
  Logger("other").info("swap");
  EXPECT_FALSE(Logger("other").enabled(Level::Info));  // the default again
}

// Four threads log without pause while the main thread alternates between installing and clearing
// a sink.
TEST_F(Log, ConcurrentLoggingWhileSinksChange) {
  std::atomic<int> delivered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // t is captured by value because the loop variable changes and ends while the threads are
      // still running.
      const Logger log("thread." + std::to_string(t));
      while (!stop) log.debug("tick %d", t);
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (i % 2) {
      vt::log::set_sink([&delivered](const Record& r) {
        if (r.message.rfind("tick ", 0) == 0) ++delivered;
      });
    } else {
      vt::log::clear_sink();  // debug is then dropped silently
    }
  }
  vt::log::set_sink([&delivered](const Record&) { ++delivered; });
  // The sink installed last stays in place, so waiting for 100 further records shows that the
  // workers still reach it after 2000 changes. Only then are they stopped and joined, before the
  // locals they refer to go out of scope.
  const int before = delivered.load();
  while (delivered.load() < before + 100) std::this_thread::yield();
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_GE(delivered.load(), before + 100);
}

}  // namespace
