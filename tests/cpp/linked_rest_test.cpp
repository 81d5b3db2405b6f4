/*
 * Checks the small text helpers behind REST requests: joining an address, taking out its host,
 * shortening it for display and deciding whether a plan counts as a write. The helpers are called
 * directly on literal input, so no request is sent.
 */
#include <gtest/gtest.h>

#include "core/integrations/linked_inquiry/rest_exec.hpp"

namespace lk = vt::linked;

TEST(LinkedRest, AddressJoinsWithOneSlash) {
  EXPECT_EQ(lk::rest_address("http://h:1/api/", "items/recent"), "http://h:1/api/items/recent");
  EXPECT_EQ(lk::rest_address("http://h///", "/x"), "http://h/x");
  EXPECT_EQ(lk::rest_address("http://h", ""), "http://h/");
  EXPECT_EQ(lk::rest_address("", "_query"), "/_query");
  EXPECT_EQ(lk::rest_address("http://h/", "//x"), "http://h//x");  // the path is kept as the plan gives it
}

// The host is lower-cased and loses its port, user part and brackets. Without "//" there is no
// host part, so "es.example.com:9200" gives an empty text.
TEST(LinkedRest, HostAsUrlsplitGivesIt) {
  EXPECT_EQ(lk::url_host("https://ES.Example.COM:9200/x"), "es.example.com");
  EXPECT_EQ(lk::url_host("http://u:p@[::1]:80/"), "::1");
  EXPECT_EQ(lk::url_host("es.example.com:9200"), "");
  EXPECT_EQ(lk::url_host(""), "");
}

TEST(LinkedRest, ShownUrlDropsUserinfoQueryAndFragment) {
  EXPECT_EQ(lk::shown_url("http://bob:pw@h:1/a?k=s#f"), "http://h:1/a");
  EXPECT_EQ(lk::shown_url("http://h/a@b?x"), "http://h/a@b");
  EXPECT_EQ(lk::shown_url("http://bob@h"), "http://h");
  EXPECT_EQ(lk::shown_url("/x?k=1"), "/x");
}

// A POST passes as a read only if its path ends in _search and its source is heuristic or helper;
// the same path from llm or openapi is a write. HEAD counts as a write too.
TEST(LinkedRest, OnlyGetsAndFixedSearchPostsRead) {
  struct Case {
    const char *method, *path, *source;
    bool writes;
  } cases[] = {
      {"GET", "/x", "llm", false},          {"POST", "/logs-*/_search", "heuristic", false},
      {"POST", "/_search", "helper", false}, {"POST", "/logs/_search", "llm", true},
      {"POST", "/logs/_search", "openapi", true}, {"POST", "/items", "heuristic", true},
      {"DELETE", "/x/_search", "heuristic", true}, {"HEAD", "/", "fallback", true},
      {"PUT", "/x", "openapi", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lk::rest_plan_writes(c.method, c.path, c.source), c.writes) << c.method << " " << c.path;
}
