// C++ internals of the embedded stores: the hashing embedder, and the vector
// store and knowledge graph under concurrent use from many threads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "taskloom/agents/memory/contradictions.hpp"
#include "taskloom/kgraph/sqlite_kgraph.hpp"
#include "taskloom/store/paths.hpp"
#include "taskloom/vectorstore/hashing_embedder.hpp"
#include "taskloom/vectorstore/sqlite_vector_store.hpp"

namespace fs = std::filesystem;
namespace embed = vt::taskloom::embed;
namespace vs = vt::taskloom::vectorstore;
namespace kg = vt::taskloom::kgraph;
using vt::taskloom::Document;

namespace {

// The vectors' ranking alone: these tests check the dense search's own answers.
vs::IndexOptions dense(vs::IndexOptions options = {}) {
  options.search = "dense";
  return options;
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("vt_stores_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

double norm(const embed::Embedding& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

}  // namespace

TEST(HashingEmbedder, TokensAreLowerCasedUnicodeWords) {
  EXPECT_EQ(embed::tokenize("H\u00e9llo, WORLD_x 42!  \u0391\u0392\u0393-d\u00e9j\u00e0"),
            (std::vector<std::string>{"h\u00e9llo", "world_x", "42", "\u03b1\u03b2\u03b3", "d\u00e9j\u00e0"}));
  EXPECT_TRUE(embed::tokenize(" ,.;\t\n").empty());
  // malformed UTF-8 separates words instead of failing
  EXPECT_EQ(embed::tokenize("ab\xff" "cd"), (std::vector<std::string>{"ab", "cd"}));
}

TEST(HashingEmbedder, UnitLengthDeterministicAndZeroForNoWords) {
  auto a = embed::embed("the quick brown fox");
  EXPECT_NEAR(norm(a), 1.0, 1e-5);
  EXPECT_EQ(a, embed::embed("The QUICK brown fox!"));
  EXPECT_NEAR(embed::dot(a.data(), a.data()), 1.0, 1e-5);
  EXPECT_EQ(norm(embed::embed("...")), 0.0);
  // word order matters only through the bigrams
  double swapped = embed::dot(a.data(), embed::embed("fox brown quick the").data());
  EXPECT_GT(swapped, 0.5);
  EXPECT_LT(swapped, 0.99);
}

TEST(HashingEmbedder, DotMatchesAPlainSum) {
  auto a = embed::embed("alpha beta gamma delta");
  auto b = embed::embed("beta delta epsilon");
  double plain = 0;
  for (std::size_t i = 0; i < embed::kDimension; ++i) plain += static_cast<double>(a[i]) * b[i];
  EXPECT_NEAR(embed::dot(a.data(), b.data()), plain, 1e-6);
}

TEST(SQLiteVectorStore, ConcurrentWritersAndReadersKeepTenantsApart) {
  TempDir dir;
  vs::SQLiteVectorStore store(dir.path() / "v.db");
  store.add_documents({Document{"shared global note", vt::json::Value::object(), "g"}}, {}, std::nullopt, false);
  std::atomic<int> leaks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string tenant = "tenant" + std::to_string(t % 4);
      for (int i = 0; i < 25; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        store.add_documents({Document{"note from " + tenant + " number " + std::to_string(i),
                                      {{"tenant", tenant}}, id}},
                            {}, tenant, false);
        for (const auto& hit : store.similarity_search_with_score("note number", 50, vt::json::Value::object(), tenant)) {
          auto it = hit.document.metadata.find("tenant");
          bool own = it != hit.document.metadata.end() && *it == tenant;
          if (!own && hit.document.id != "g") ++leaks;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(leaks.load(), 0);
  EXPECT_EQ(store.count(std::string("tenant0")), 50u);
  EXPECT_EQ(store.stats()["total_entities"], 201);
}

TEST(SQLiteVectorStore, LargeIndexSearchedOnThreadsGivesTheSameAnswerAsOneScan) {
  TempDir dir;
  vs::SQLiteVectorStore store(dir.path() / "v.db", dense());
  std::vector<Document> docs;
  for (int i = 0; i < 40000; ++i)
    docs.push_back(Document{"item " + std::to_string(i % 997) + " colour " + std::to_string(i % 13),
                            {{"bucket", i % 7}}, "d" + std::to_string(i)});
  store.add_documents(docs, {}, std::string("acme"), false);
  // Brute force over the same texts, in C++ here, as the reference.
  auto q = embed::embed("item 42 colour 3");
  std::vector<std::pair<float, int>> expected;
  for (int i = 0; i < 40000; ++i)
    if (i % 7 == 2) expected.push_back({embed::dot(q.data(), embed::embed(docs[i].page_content).data()), i});
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
  auto hits = store.similarity_search_with_score("item 42 colour 3", 25, {{"bucket", 2}}, std::string("acme"));
  ASSERT_EQ(hits.size(), 25u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(*hits[i].document.id, "d" + std::to_string(expected[i].second)) << i;
    EXPECT_FLOAT_EQ(static_cast<float>(hits[i].score), expected[i].first);
  }
}

TEST(SQLiteVectorStore, QueriesScannedTogetherAnswerAsEachAlone) {
  TempDir dir;
  vs::SQLiteVectorStore store(dir.path() / "v.db", dense());
  std::vector<Document> docs;
  for (int i = 0; i < 40000; ++i)
    docs.push_back(Document{"item " + std::to_string(i % 997) + " colour " + std::to_string(i % 13),
                            {{"bucket", i % 7}}, "d" + std::to_string(i)});
  store.add_documents(docs, {}, std::string("acme"), false);
  store.add_documents({Document{"item 5 colour 5 global", {}, "g"}}, {}, std::nullopt, false);
  std::vector<std::string> queries{"item 42 colour 3", "colour 5", "item 5 colour 5 global", "nothing shared"};
  for (const auto& filter : {vt::json::Value::object(), vt::json::Value{{"bucket", 2}}}) {
    auto together = store.similarity_search_many(queries, 12, filter, std::string("acme"));
    ASSERT_EQ(together.size(), queries.size());
    for (std::size_t q = 0; q < queries.size(); ++q) {
      auto alone = store.similarity_search_with_score(queries[q], 12, filter, std::string("acme"));
      ASSERT_EQ(together[q].size(), alone.size()) << q;
      for (std::size_t i = 0; i < alone.size(); ++i) {
        EXPECT_EQ(*together[q][i].document.id, *alone[i].document.id) << q << " " << i;
        EXPECT_EQ(together[q][i].score, alone[i].score);
      }
    }
  }
}

namespace {

std::vector<Document> topic_docs(int n, int offset = 0) {
  std::vector<Document> docs;
  for (int i = offset; i < offset + n; ++i)
    docs.push_back(Document{"item " + std::to_string(i % 997) + " colour " + std::to_string(i % 13) + " shade " +
                                std::to_string(i % 101),
                            {{"bucket", i % 7}}, "d" + std::to_string(i)});
  return docs;
}

std::set<std::string> ids_of(const std::vector<vs::ScoredDocument>& hits) {
  std::set<std::string> out;
  for (const auto& h : hits) out.insert(*h.document.id);
  return out;
}

}  // namespace

// Writers and readers on 8 threads while the graph is built apart: what
// changed during the build reaches the installed graph.
TEST(SQLiteVectorStore, WritesDuringABackgroundGraphBuildReachTheGraph) {
  TempDir dir;
  vs::SQLiteVectorStore store(dir.path() / "v.db", dense({"hnsw"}));
  store.add_documents(topic_docs(6000), {}, std::string("acme"), false);
  store.similarity_search_with_score("item 1", 1, vt::json::Value::object(), std::string("acme"));  // starts the build
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int n = 10000 + t * 100 + i;
        store.add_documents({Document{"fresh unique words w" + std::to_string(n), {}, "n" + std::to_string(n)}}, {},
                            std::string("acme"), false);
        store.delete_documents({"d" + std::to_string(t * 500 + i)}, std::string("acme"));
        store.similarity_search_with_score("item 5 colour 5", 5, vt::json::Value::object(), std::string("acme"));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(store.wait_for_background(120));
  ASSERT_TRUE(store.graph_ready(std::string("acme")));
  EXPECT_EQ(store.graph_builds(), 1u);
  const std::size_t through_graph = store.graph_searches();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 20; i += 7) {
      const int n = 10000 + t * 100 + i;
      auto hits = store.similarity_search_with_score("fresh unique words w" + std::to_string(n), 1,
                                                     vt::json::Value::object(), std::string("acme"));
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(*hits[0].document.id, "n" + std::to_string(n));
      auto near_deleted = ids_of(store.similarity_search_with_score(
          topic_docs(1, t * 500 + i)[0].page_content, 20, vt::json::Value::object(), std::string("acme")));
      EXPECT_FALSE(near_deleted.count("d" + std::to_string(t * 500 + i)));
    }
  EXPECT_EQ(store.graph_searches() - through_graph, 8u * 3 * 2);  // every one walked the graph
}

// A tenant served from its saved matrix takes this store's own updates and
// deletes (the mapped rows are read-only) and answers as the rows do.
TEST(SQLiteVectorStore, OwnWritesOverAMappedMatrixAnswerAsTheRows) {
  TempDir dir;
  {
    vs::SQLiteVectorStore first(dir.path() / "v.db", dense());
    first.add_documents(topic_docs(5000), {}, std::string("acme"), false);
    first.similarity_search_with_score("item 1", 1, vt::json::Value::object(), std::string("acme"));
    ASSERT_TRUE(first.wait_for_background(60));
  }
  vs::SQLiteVectorStore store(dir.path() / "v.db", dense());
  store.similarity_search_with_score("item 1", 1, vt::json::Value::object(), std::string("acme"));
  EXPECT_EQ(store.rows_read(), 0u);  // mapped, not read
  store.add_documents({Document{"replaced text entirely", {{"bucket", 99}}, "d42"}}, {}, std::string("acme"), true);
  store.delete_documents({"d43", "d44"}, std::string("acme"));
  store.add_documents(topic_docs(10, 5000), {}, std::string("acme"), false);
  auto top = store.similarity_search_with_score("replaced text entirely", 1, {{"bucket", 99}}, std::string("acme"));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(*top[0].document.id, "d42");
  EXPECT_FLOAT_EQ(static_cast<float>(top[0].score), 1.0f);
  // A fresh store reading every row gives the same answers.
  ASSERT_TRUE(store.wait_for_background(60));  // it saves the matrix again
  std::filesystem::remove_all(dir.path() / "v.db.index");
  vs::SQLiteVectorStore fresh(dir.path() / "v.db", dense());
  for (const std::string q : {"item 43 colour 4 shade 43", "item 42 colour 3", "item 5004", "colour 2"}) {
    for (const auto& filter : {vt::json::Value::object(), vt::json::Value{{"bucket", 1}}}) {
      auto a = store.similarity_search_with_score(q, 15, filter, std::string("acme"));
      auto b = fresh.similarity_search_with_score(q, 15, filter, std::string("acme"));
      ASSERT_EQ(a.size(), b.size()) << q;
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_FLOAT_EQ(a[i].score, b[i].score) << q << " " << i;
      EXPECT_FALSE(ids_of(a).count("d43"));
    }
  }
}

// Another process cuts the mapped matrix short (`truncate`, a `cp` over it):
// searches go on from the rows instead of dying of SIGBUS. In a child
// process, since the failure is a crash.
TEST(SQLiteVectorStore, AMatrixCutShortWhileMappedIsReadAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  {
    vs::SQLiteVectorStore first(dir.path() / "v.db", dense());
    first.add_documents(topic_docs(3000), {}, std::string("acme"), false);
    first.similarity_search_with_score("item 1", 1, vt::json::Value::object(), std::string("acme"));
    ASSERT_TRUE(first.wait_for_background(60));
  }
  fs::path matrix;
  for (const auto& entry : fs::directory_iterator(dir.path() / "v.db.index"))
    if (entry.path().extension() == ".matrix") matrix = entry.path();
  ASSERT_FALSE(matrix.empty());
  auto search_over_the_cut = [&] {
    const int code = [&] {
      vs::SQLiteVectorStore store(dir.path() / "v.db", dense());
      const std::vector<std::string> queries{"item 42 colour 3 shade 42", "item 7 colour 7 shade 7"};
      auto before = store.similarity_search_many(queries, 3, vt::json::Value::object(), std::string("acme"));
      if (store.rows_read() != 0) return 2;  // not mapped
      if (::truncate(matrix.c_str(), 4096) != 0) return 3;
      auto after = store.similarity_search_many(queries, 3, vt::json::Value::object(), std::string("acme"));
      auto one = store.similarity_search_with_score(queries[1], 3, vt::json::Value::object(), std::string("acme"));
      const bool same = after.size() == 2 && ids_of(after[0]) == ids_of(before[0]) &&
                        ids_of(after[1]) == ids_of(before[1]) && ids_of(one) == ids_of(before[1]) &&
                        *after[0][0].document.id == "d42";
      return same ? 0 : 4;
    }();
    std::error_code ec;
    fs::remove_all(dir.path(), ec);  // the child's own directory: it exits without unwinding
    std::_Exit(code);
  };
  EXPECT_EXIT(search_over_the_cut(), ::testing::ExitedWithCode(0), "");
}

TEST(SQLiteKGraph, ConcurrentUpsertsOfOneTripleMakeOneFact) {
  TempDir dir;
  kg::SQLiteKGraph graph(dir.path() / "kg.db");
  std::set<std::string> ids;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      auto id = graph.upsert_fact("Acme", "entity.status", "active", {{"org_id", "acme"}, {"writer", t}});
      std::lock_guard lock(mu);
      ids.insert(id);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(graph.fetch_by_metadata(std::string("acme"), vt::json::Value::object(), false).size(), 1u);
  EXPECT_EQ(*ids.begin(), kg::SQLiteKGraph::fact_id("acme", "Acme", "entity.status", "active"));
}

TEST(StoreRules, TenantTagsAndSingleValuedPredicates) {
  EXPECT_EQ(vt::taskloom::store::metadata_tenant({{"org_id", 42}}), "42");
  EXPECT_EQ(vt::taskloom::store::metadata_tenant({{"org_id", nullptr}}), "");
  EXPECT_EQ(vt::taskloom::store::metadata_tenant({{"org_id", true}}), "True");
  EXPECT_EQ(vt::taskloom::store::metadata_tenant(vt::json::Value::array()), "");
  EXPECT_TRUE(vt::taskloom::contradictions::single_valued("entity.status", vt::json::Value::object()));
  EXPECT_FALSE(vt::taskloom::contradictions::single_valued("depends_on", vt::json::Value::object()));
  EXPECT_FALSE(vt::taskloom::contradictions::single_valued("entity.status", {{"single_valued", false}}));
}
