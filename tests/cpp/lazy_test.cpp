// The first-use store on its own: one value kept whatever the race, the
// losers' copies dropped, a failed make leaving nothing behind.
#include "bind/lazy.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LEAK_CHECKED 1
#endif
#endif
#ifdef LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

std::atomic<int> made{0}, dropped{0};

struct Counted {
  std::string text;
  explicit Counted(std::string t) : text(std::move(t)) { made.fetch_add(1); }
  Counted(const Counted&) = delete;
  ~Counted() { dropped.fetch_add(1); }
};

TEST(Lazy, ConstantInitialisedAndNeverDestroyed) {
  static_assert(std::is_trivially_destructible_v<vt::bind::Lazy<std::string>>);
  static constinit vt::bind::Lazy<std::string> text;  // no guard, no destructor at exit
  EXPECT_EQ(text.peek(), nullptr);
  EXPECT_EQ(text.get([] { return std::string("first"); }), "first");
  EXPECT_EQ(text.get([] { return std::string("second"); }), "first");
  EXPECT_EQ(*text.peek(), "first");
}

TEST(Lazy, SixteenThreadsMakingAtOnceAllGetTheOneStored) {
  vt::bind::Lazy<Counted> value;
  made = 0;
  dropped = 0;
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<const Counted*> seen(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> making{0};
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = &value.get([i, &making] {
        // Each make waits for a second one, so they race however the threads
        // are scheduled; makes that ran one at a time never meet.
        ++making;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (making.load() < 2 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Counted("from " + std::to_string(i));
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<const Counted*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], value.peek());
  EXPECT_GT(made.load(), 1);  // they raced
  EXPECT_EQ(dropped.load(), made.load() - 1);  // every copy but the stored one went
}

TEST(Lazy, AMakeThatThrowsStoresNothingAndTheNextCallTriesAgain) {
  vt::bind::Lazy<int> value;
  EXPECT_THROW(value.get([]() -> int { throw std::runtime_error("not yet"); }), std::runtime_error);
  EXPECT_EQ(value.peek(), nullptr);
  EXPECT_EQ(value.get([] { return 7; }), 7);
}

// A host hook that asks for the same value while it is being made: a static's
// guard would deadlock (or throw recursive_init_error); here the inner make
// stores first and the outer one drops its copy.
TEST(Lazy, AMakeThatAsksForTheSameValueAgainIsNoDeadlock) {
  static vt::bind::Lazy<int> value;
  int depth = 0;
  std::function<int()> make = [&] { return ++depth < 3 ? value.get(make) * 10 : 1; };
  EXPECT_EQ(value.get(make), 1);
  EXPECT_EQ(*value.peek(), 1);
  EXPECT_EQ(depth, 3);
}

// The value outlives its Lazy on purpose (a Lazy in an object that goes, a
// test's local one): a leak check must not count it, nor what it owns.
TEST(Lazy, AValueKeptPastItsLazyIsNoLeakToLeakSanitizer) {
#ifdef LEAK_CHECKED
  auto* lazy = new vt::bind::Lazy<std::vector<std::string>>();
  lazy->get([] { return std::vector<std::string>{std::string(100, 'k')}; });
  delete lazy;
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
  GTEST_SKIP() << "a build without AddressSanitizer has no leak check";
#endif
}

}  // namespace
