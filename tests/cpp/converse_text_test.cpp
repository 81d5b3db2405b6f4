// The assistant's text functions: reply clean-up, stream hold-back, log
// truncation and the reader of the host's literal notation.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ai/converse/preload.hpp"
#include "core/ai/converse/text.hpp"

namespace cv = vt::converse;
using Kind = cv::Literal::Kind;

// A marker goes together with the JSON object after it, on the same line or the next, and the
// count reports how many markers were removed. In the first case both newlines around the removed
// call stay, hence the blank line between "answer" and "more". Blank lines left at the start are
// dropped, as in "rest", yet text with no marker comes back byte for byte, outer spaces included.
TEST(ConverseText, HarmonyLeakageIsStrippedAndCounted) {
  EXPECT_EQ(cv::strip_harmony_leakage("answer\nto=functions.search {\"q\": 1}\nmore"),
            (std::pair<std::string, std::size_t>{"answer\n\nmore", 1}));
  EXPECT_EQ(cv::strip_harmony_leakage("to=functions.a\n{\"x\": 2}\n\n\nrest").first, "rest");
  EXPECT_EQ(cv::strip_harmony_leakage("  no marker  ").first, "  no marker  ");
  EXPECT_EQ(cv::strip_harmony_leakage("a to=functions.x b to=functions.y").second, 2u);
}

// The held part is the tail that later stream text could still turn into a placeholder or that
// already starts a leak. An upper-case digit in "<SECRET_1A" rules the placeholder out, so nothing
// is held, and a finished "<SECRET_12345678>" can go out at once.
TEST(ConverseText, HoldBackKeepsPlaceholderFragmentsAndLeaks) {
  struct Case {
    std::string carry, held;
  } cases[] = {{"", ""},          {"text", ""},           {"x <SECRET_1a", "<SECRET_1a"}, {"x [ENC:ab", "[ENC:ab"},
               {"x <SECRET_12345678>", ""}, {"x <SECRET_1A", ""}, {"x to=functions.f more", "to=functions.f more"},
               {"x \xC3\xA9 <S", "<S"}};
  for (const auto& c : cases) {
    auto [safe, held] = cv::split_safe_stream_text(c.carry);
    EXPECT_EQ(held, c.held) << c.carry;
    // Nothing may be lost or doubled by the split: the two parts joined must give the carry again.
    EXPECT_EQ(safe + held, c.carry);
  }
}

TEST(ConverseText, TruncateCountsCodePoints) {
  std::string e;
  // Each of the 421 characters takes two bytes, 842 bytes in all, so a limit or total counted in
  // bytes would show up here.
  for (int i = 0; i < 421; ++i) e += "\xC3\xA9";
  const std::string cut = cv::truncate(e);
  EXPECT_NE(cut.find("\n... (421 chars total) ...\n"), std::string::npos);
  // 840 bytes are 420 characters, which pass uncut; one character more, as above, brings the
  // marker in.
  EXPECT_EQ(cv::truncate(e.substr(0, 840)), e.substr(0, 840));
}

TEST(ConverseText, LiteralReader) {
  auto v = cv::parse_literal("[1, 'a\\n', (2,), {'k': None}, 0x10, -3.5, True]");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->kind, Kind::List);
  ASSERT_EQ(v->items.size(), 7u);
  EXPECT_EQ(v->items[1].text, "a\n");
  EXPECT_EQ(v->items[2].kind, Kind::Tuple);
  EXPECT_EQ(v->items[3].kind, Kind::Dict);
  // Integers keep their digits as text without the prefix, next to the base: 0x10 is "10" in base
  // 16, not a converted 16.
  EXPECT_EQ(v->items[4].text, "10");
  EXPECT_EQ(v->items[4].base, 16);
  EXPECT_DOUBLE_EQ(v->items[5].real, -3.5);
  // Commas without brackets make a tuple at the top level.
  EXPECT_EQ(cv::parse_literal("1, 2")->kind, Kind::Tuple);
  // Complex numbers as the host writes them; an operator anywhere else is no literal.
  auto c = cv::parse_literal("[1+2j, -1.5 - 0.5j, 0o17-1j]");
  ASSERT_TRUE(c);
  EXPECT_DOUBLE_EQ(c->items[0].real, 1.0);
  EXPECT_DOUBLE_EQ(c->items[0].imag, 2.0);
  EXPECT_DOUBLE_EQ(c->items[1].real, -1.5);
  EXPECT_DOUBLE_EQ(c->items[1].imag, -0.5);
  // 0o17 is 1 * 8 + 7 = 15, so a prefixed integer can serve as the real part.
  EXPECT_DOUBLE_EQ(c->items[2].real, 15.0);
  // Among these are a list as a dict key, a doubled sign, a leading zero, a sum of two reals, an
  // imaginary part placed first and a bool as the real part. Each must give an empty result, not a
  // partial value.
  for (const char* bad : {"[1,", "foo", "{[1]: 2}", "--1", "'unterminated", "[true]", "01", "[1+2]", "[2j+1]",
                          "[1+2j+3j]", "[True+1j]"})
    EXPECT_FALSE(cv::parse_literal(bad)) << bad;
  // One level more than the reader accepts, with the brackets balanced so that depth alone is the
  // reason for refusal.
  std::string deep(cv::kMaxLiteralDepth + 1, '[');
  deep += std::string(cv::kMaxLiteralDepth + 1, ']');
  EXPECT_FALSE(cv::parse_literal(deep));
  EXPECT_TRUE(cv::json_nesting_exceeds(deep, cv::kMaxLiteralDepth));
  // Brackets inside a quoted string do not nest: five opening brackets appear here, but the depth
  // is 1.
  EXPECT_FALSE(cv::json_nesting_exceeds("[\"[[[[\"]", 2));
}

TEST(ConverseText, SlugsIdentityAndFacts) {
  EXPECT_EQ(cv::slugify_identifier("Hello, World"), "hello-world");
  // The second argument caps the length. Two characters of "a-b" are "a-", and the hyphen left at
  // the end is dropped as well.
  EXPECT_EQ(cv::slugify_identifier("a-b", 2), "a");
  EXPECT_EQ(cv::slugify(" My File.pdf "), "my-file-pdf");
  EXPECT_EQ(cv::identity_block("", "u"), "");
  // The run of line breaks in the name becomes one space, so the name stays on its own line of the
  // block.
  EXPECT_NE(cv::identity_block("A\r\n\nB", "u").find("- display_name: A B\n"), std::string::npos);
  EXPECT_EQ(cv::fact_line("Acme", "holds", "contract 12", 0.5), "- Acme | holds | contract 12 (score=0.5000)");
  // Without a score the whole suffix is left out, while empty fields still keep their separators.
  EXPECT_EQ(cv::fact_line("", "", "", std::nullopt), "-  |  | ");
}

TEST(ConverseText, DegradedWindowOpensOnceAndResets) {
  // The window's state sits behind free functions and outlives a test, so it is cleared before the
  // first check and again further down.
  cv::kg_window::reset();
  EXPECT_FALSE(cv::kg_window::is_open());
  EXPECT_TRUE(cv::kg_window::mark(60.0));   // first mark: the caller warns
  EXPECT_FALSE(cv::kg_window::mark(60.0));  // renewal: no warning
  EXPECT_TRUE(cv::kg_window::is_open());
  cv::kg_window::reset();
  EXPECT_FALSE(cv::kg_window::is_open());
  EXPECT_FALSE(cv::kg_window::mark(0.0) && cv::kg_window::is_open());  // a zero window never opens
}

TEST(ConversePool, BoundedWorkersRunEveryJob) {
  // Pools live for the process (workers are never joined), as the shared one does.
  auto& pool = *new cv::PreloadPool(3);
  std::atomic<int> ran{0};
  std::vector<std::shared_ptr<cv::PreloadJob>> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(pool.submit([&] { ++ran; }));
  for (auto& j : jobs) EXPECT_TRUE(j->wait_for(10.0));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_LE(pool.workers(), 3u);
}

TEST(ConversePool, NoThreadOrThreadIdServesTwoBatches) {
  // A thread's id is its descriptor's address, which the C library hands
  // out again after a thread ends: the pool's own stacks keep every
  // worker's id new, over many more workers than the pool ever holds (and
  // than one stack of its gives ids).
  auto& pool = *new cv::PreloadPool(2, 1);
  // Guards by_batch and names, which workers of the same batch may write at the same time.
  std::mutex mu;
  std::map<std::uint64_t, std::set<pthread_t>> by_batch;
  std::vector<std::pair<std::uint64_t, std::string>> names;
  for (int call = 0; call < 1500; ++call) {
    const std::uint64_t batch = cv::PreloadPool::new_batch();
    std::vector<std::shared_ptr<cv::PreloadJob>> jobs;
    for (int k = 0; k < 3; ++k)
      jobs.push_back(pool.submit(
          [&, batch] {
            std::lock_guard<std::mutex> lock(mu);
            by_batch[batch].insert(pthread_self());
            names.emplace_back(batch, cv::PreloadPool::worker_name());
          },
          batch));
    // The whole batch ends before the next is submitted, so the last round also leaves the
    // containers free to be read without the lock.
    for (auto& j : jobs) ASSERT_TRUE(j->wait_for(10.0));
  }
  std::set<pthread_t> all;
  std::size_t total = 0;
  // Compares the sum of distinct ids per batch with the size of their union. Batches {A, B} and
  // {B} would give 3 against 2, so equality means that no id served twice.
  for (const auto& [batch, threads] : by_batch) {
    total += threads.size();
    all.insert(threads.begin(), threads.end());
  }
  EXPECT_EQ(by_batch.size(), 1500u);
  EXPECT_GE(total, 1500u);
  EXPECT_EQ(all.size(), total);  // no id in two batches
  for (const auto& [batch, name] : names) EXPECT_EQ(name.rfind("vt-preload-", 0), 0u) << name;
  // The test's own thread is no worker and therefore has no worker name.
  EXPECT_TRUE(cv::PreloadPool::worker_name().empty());
  EXPECT_LE(pool.workers(), 2u);
}

TEST(ConversePool, AHungJobHoldsUpNeitherItsBatchNorOthers) {
  auto& pool = *new cv::PreloadPool(4, 1);
  std::promise<void> release;
  // A shared future can be copied into the job, which then waits on its own copy until the promise
  // is fulfilled.
  std::shared_future<void> released = release.get_future().share();
  const std::uint64_t batch = cv::PreloadPool::new_batch();
  auto hung = pool.submit([released] { released.wait(); }, batch);
  std::atomic<int> ran{0};
  auto second = pool.submit([&] { ++ran; }, batch);
  auto third = pool.submit([&] { ++ran; }, batch);
  auto other = pool.submit([&] { ++ran; }, cv::PreloadPool::new_batch());
  EXPECT_TRUE(second->wait_for(10.0));
  EXPECT_TRUE(third->wait_for(10.0));
  EXPECT_TRUE(other->wait_for(10.0));
  EXPECT_EQ(ran.load(), 3);
  // Must be read before the release below; afterwards the job could finish at any moment.
  EXPECT_FALSE(hung->done());
  release.set_value();
  EXPECT_TRUE(hung->wait_for(10.0));
}
