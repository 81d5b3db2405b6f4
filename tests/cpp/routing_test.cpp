// Concurrency of the routing state: the budget ledger's monthly rollover
// under many recording threads, the provider registry under writers and
// readers, and budget routing from many threads on one ledger.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/resources/anvara_router.hpp"
#include "core/resources/spend_governor.hpp"
#include "core/resources/vendor_registry.hpp"
#include "vt/log.hpp"

namespace {

using namespace vt::resources;

CardPtr card(std::string model, double input_cost, double quality = 0.0) {
  ModelCard c;
  c.vendor = "v";
  c.model = std::move(model);
  c.input_cost_per_1k = input_cost;
  c.quality = quality;
  return std::make_shared<const ModelCard>(std::move(c));
}

// The sink is global and captures this, so the object must outlive all logging that can reach it;
// the destructor detaches it. The mutex is there because recording threads may log while another
// one does.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> messages;
  LogCapture() {
    vt::log::set_sink([this](const vt::log::Record& r) {
      std::lock_guard lock(mu);
      messages.push_back(r.message);
    });
  }
  ~LogCapture() { vt::log::clear_sink(); }
  // Counts whole-message matches, not substrings.
  int count(const std::string& text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& m : messages) n += m == text;
    return n;
  }
};

TEST(BudgetLedger, RolloverUnderConcurrentRecordsLosesNoCostOfTheNewMonth) {
  LogCapture logs;
  std::atomic<int> month{1};
  auto ledger = std::make_shared<BudgetLedger>([&] { return YearMonth{2026, month.load()}; });
  constexpr int kThreads = 8, kPerThread = 20000;
  std::atomic<int> started{0};
  // Each thread increments only its own slot, and the slots are read after the joins, so they need
  // no atomics.
  std::vector<long long> certain_new_month(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const std::string capability = "cap" + std::to_string(t);
      started.fetch_add(1);
      for (int i = 0; i < kPerThread; ++i) {
        // Seen before the record starts, so its clock reading is February too.
        const bool february = month.load() == 2;
        ledger->record(1.0, capability);
        if (february) ++certain_new_month[t];
      }
    });
  // Readers run the rollover check too, racing the recorders at the change of month.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        ledger->spent();
        ledger->remaining(100.0);
        ledger->state();
      }
    });
  while (started.load() < kThreads) std::this_thread::yield();
  while (ledger->state().calls < kThreads * kPerThread / 4) std::this_thread::yield();
  // The month changes only after 40,000 of the 160,000 calls were seen in the ledger, so there is
  // January spending to drop while recorders may still be running.
  month.store(2);
  for (auto& th : threads) th.join();
  // Readers are stopped after the recorders have joined, so they compete with the recording for
  // its whole length.
  done.store(true);
  for (auto& th : readers) th.join();

  LedgerState st = ledger->state();
  long long certain = 0;
  for (long long c : certain_new_month) certain += c;
  EXPECT_EQ(st.period, "2026-02");
  // This is a lower bound, not an equality: a thread may read January just before the switch and
  // still have its record land in February without being counted as certain.
  EXPECT_GE(st.calls, certain);
  EXPECT_LE(st.calls, static_cast<long long>(kThreads) * kPerThread);
  // Each record costs 1.0, and sums of ones this small are exact in a double, so total and count
  // must be equal.
  EXPECT_EQ(st.spent_usd, static_cast<double>(st.calls));  // no torn reset between total and count
  // The per-capability totals have to be reset in the same rollover as the overall total; January
  // amounts left in them would make this sum too large.
  double by_capability = 0.0;
  for (int t = 0; t < kThreads; ++t) by_capability += ledger->spent_by("cap" + std::to_string(t));
  EXPECT_EQ(by_capability, st.spent_usd);
  // Many threads can notice the new month together, but only one may perform and log the rollover.
  EXPECT_EQ(logs.count("budget ledger rolled over 2026-01 -> 2026-02"), 1);
}

TEST(BudgetLedger, LoadStateRacingRecordsKeepsEveryRecordOfTheCurrentMonth) {
  auto ledger = std::make_shared<BudgetLedger>([] { return YearMonth{2026, 3}; });
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) ledger->record(0.5);
    });
  go.store(true);
  // An old month's snapshot rolls straight over: records around it must land in March.
  for (int i = 0; i < 200; ++i) ledger->load_state(LedgerState{"2026-02", 1000.0, 1000});
  for (auto& th : threads) th.join();
  LedgerState st = ledger->state();
  EXPECT_EQ(st.period, "2026-03");
  EXPECT_LE(st.calls, kThreads * kPerThread);
  // Records cost 0.5 each, while the loaded snapshot has 1.0 per call. Any part of the snapshot
  // surviving, or a reset splitting total from count, would break this ratio.
  EXPECT_EQ(st.spent_usd, st.calls * 0.5);
}

TEST(VendorRegistry, ReadersNeverSeeAHalfMadeChange) {
  auto reg = std::make_shared<VendorRegistry>();
  // All fifty profiles match the readers' query, so each reader expects the full set, in
  // registration order, at every moment.
  for (int i = 0; i < 50; ++i)
    reg->register_profile(std::make_shared<const ProviderProfile>(ProviderProfile{
        "p" + std::to_string(i), "prov" + std::to_string(i), {"U"}, {"us"}, {"onprem"}, 1.0, 0.0}));
  std::atomic<bool> stop{false};
  std::atomic<long long> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto seen = reg->eligible("U", "us", std::string("onprem"));
        // Replacing a profile by removing it and then adding it could show 49 entries here, or the
        // right number in the wrong order in the loop below.
        if (seen.size() != 50) ++bad;
        for (std::size_t i = 0; i < seen.size(); ++i)
          if (seen[i]->name != "p" + std::to_string(i) || seen[i]->provider != "prov" + std::to_string(i)) ++bad;
      }
    });
  for (int round = 0; round < 2000; ++round) {
    reg->update_metrics("p" + std::to_string(round % 50), std::nullopt, static_cast<double>(round));
    // Registers p0 to p6 again under their existing names with new numbers but the same
    // clearances. Each must replace its predecessor in place, which is why the size is still 50 at
    // the end.
    reg->register_profile(std::make_shared<const ProviderProfile>(ProviderProfile{
        "p" + std::to_string(round % 7), "prov" + std::to_string(round % 7), {"U"}, {"us"}, {"onprem"}, 2.0, 1.0}));
  }
  stop.store(true);
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reg->size(), 50u);
}

TEST(SpendGovernorRouter, BudgetRoutingFromManyThreadsCountsEveryAdmittedCall) {
  // 1,000 input tokens a call: 1.0 and 10.0.
  auto catalog = std::make_shared<ModelCatalog>(std::vector<CardPtr>{card("cheap", 1.0), card("dear", 10.0, 90)});
  RoutingPolicy budget;
  budget.mode = PolicyMode::Budget;
  // The 1,600 calls would cost at least 1,600 even on the cheap card, so a budget of 500 must
  // block some of them.
  budget.monthly_usd = 500.0;
  auto policy = std::make_shared<const RoutingPolicy>(budget);
  auto config = std::make_shared<RoutingConfig>(policy, std::vector<std::pair<std::string, PolicyPtr>>{});
  auto ledger = std::make_shared<BudgetLedger>([] { return YearMonth{2026, 5}; });
  SpendGovernorRouter router(catalog, config, ledger);
  std::atomic<long long> admitted{0}, blocked{0};
  std::atomic<double> admitted_cost{0.0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        RoutingDecision d = router.route("writer");
        if (d.ok()) {
          ++admitted;
          // When another thread changes the sum first, the failed exchange reloads expected, and
          // the next pass adds this call's cost to the fresh value.
          double expected = admitted_cost.load();
          while (!admitted_cost.compare_exchange_weak(expected, expected + d.estimated_cost_usd)) {
          }
        } else {
          ++blocked;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(admitted + blocked, 1600);
  EXPECT_GT(blocked.load(), 0);
  // Blocked calls must leave no trace in the ledger, and admitted ones must be recorded once each,
  // at the cost the decision reported.
  EXPECT_EQ(ledger->state().calls, admitted.load());
  EXPECT_DOUBLE_EQ(ledger->spent(), admitted_cost.load());
  EXPECT_DOUBLE_EQ(ledger->spent_by("writer"), ledger->spent());
}

// The ranking written out over norm()'s vectors, as a reference for the
// router's single-buffer form.
std::size_t reference_ratio_pick(const std::vector<CardPtr>& cards, const RoutingPolicy& policy) {
  const double ratio = output_ratio(policy);
  std::vector<double> costs, quals, speeds;
  for (const auto& c : cards) {
    costs.push_back(c->blended_cost_per_1k(ratio));
    quals.push_back(c->quality);
    speeds.push_back(speed_rank(c->speed));
  }
  // The flag is false for costs because there the lower value is the better one.
  const auto qn = norm(quals, true), cn = norm(costs, false), sn = norm(speeds, true);
  double wq = policy.quality_weight, wc = policy.cost_weight, ws = policy.speed_weight;
  double total = wq + wc + ws;
  // A zero total cannot be divided by and a negative one would reverse the ranking, so both fall
  // back to equal weights: 0.5, 0 and -1 sum to -0.5 and become 1, 1, 1 over 3.
  if (total <= 0) wq = wc = ws = 1.0, total = 3.0;
  std::size_t best = 0;
  double best_score = 0.0;
  for (std::size_t i = 0; i < cards.size(); ++i) {
    const double score = (wq * qn[i] + wc * cn[i] + ws * sn[i]) / total;
    // Equal scores go to the lower cost, then to the higher quality, then to the earlier card,
    // since all comparisons are strict. The i == 0 case is needed because a negative weight can
    // make every score negative, and none would then beat the initial 0.0.
    if (i == 0 || score > best_score ||
        (score == best_score && (-costs[i] > -costs[best] || (-costs[i] == -costs[best] && quals[i] > quals[best])))) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

TEST(SpendGovernorRouter, RatioRankingMatchesTheReferenceOnRandomCatalogues) {
  // Few distinct prices, qualities and speeds, so ties and flat metrics are common;
  // sizes on both sides of the router's on-stack buffer.
  std::mt19937 rng(20261218);
  auto catalog = std::make_shared<ModelCatalog>();
  SpendGovernorRouter router(catalog);
  for (int round = 0; round < 2000; ++round) {
    // Every tenth round draws 1 to 150 cards, the others 1 to 12.
    const std::size_t n = 1 + rng() % (round % 10 == 0 ? 150 : 12);
    std::vector<CardPtr> cards;
    for (std::size_t i = 0; i < n; ++i) {
      ModelCard c;
      c.vendor = "v";
      c.model = "m" + std::to_string(i);
      c.input_cost_per_1k = 0.5 * static_cast<double>(rng() % 4);
      c.output_cost_per_1k = 0.25 * static_cast<double>(rng() % 4);
      c.quality = 10.0 * static_cast<double>(rng() % 3);
      c.speed = static_cast<SpeedClass>(rng() % 3);
      cards.push_back(std::make_shared<const ModelCard>(std::move(c)));
    }
    RoutingPolicy policy;
    // Zero and negative weights are included so that the equal-weights fallback is reached as
    // well.
    const double weights[] = {0.0, 0.5, 1.0, 2.0, -1.0};
    policy.quality_weight = weights[rng() % 5];
    policy.cost_weight = weights[rng() % 5];
    policy.speed_weight = weights[rng() % 5];
    policy.est_input_tokens = rng() % 3 * 500;
    policy.est_output_tokens = rng() % 3 * 500;
    // Compares pointers, not card contents, so cards with identical numbers still count as
    // different and the router must settle full ties on the same card.
    EXPECT_EQ(router.rank_by_ratio(cards, policy), cards[reference_ratio_pick(cards, policy)]) << "round " << round;
  }
}

TEST(AnvaraRouter, DenyIsRecordedBeforeTheRefusal) {
  // The registry stays empty, so no workload can be placed.
  auto reg = std::make_shared<VendorRegistry>();
  std::vector<std::string> decisions;
  AnvaraRouter router(reg, [&](const vt::audit::AuditEvent& e) { decisions.push_back(e.decision); }, "acme");
  try {
    router.route(Workload{"U", "us", "", std::nullopt, std::string("airgap")});
    FAIL() << "routed without a provider";
  } catch (const NoCompliantProvider& e) {
    // The event is already there when the exception arrives, so a refused route leaves its audit
    // entry even if the caller drops the error.
    EXPECT_EQ(decisions, std::vector<std::string>{"deny"});
    // The absent budget is printed the Python way, as None.
    EXPECT_STREQ(e.what(), "no provider cleared for classification=U residency=us target=airgap budget=None");
    EXPECT_EQ(e.constraint().deployment_target, std::optional<std::string>("airgap"));
  }
}

}  // namespace
