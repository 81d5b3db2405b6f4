/*
 * Pins the exact text that the index service and its sync hook produce: escaped path segments,
 * bulk request bodies, query bodies, the queue's INSERT statement and retry timestamps. The tests
 * call the builders directly and compare strings or JSON, so no server or database is needed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/integrations/bid_index_service.hpp"
#include "core/integrations/index_sync_hook.hpp"

namespace bx = vt::bidx;
using bx::Json;

TEST(BidIndex, SegmentEncodingKeepsOnlyLettersDigitsDashUnderscore) {
  EXPECT_EQ(bx::encode_segment("aZ09-_"), "aZ09-_");
  // Dot and tilde are escaped too, although URLs allow them bare.
  EXPECT_EQ(bx::encode_segment("a/b?c#.~ "), "a%2Fb%3Fc%23%2E%7E%20");
  // Escaping works byte by byte, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(bx::encode_segment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(bx::encode_segment(""), "");
}

TEST(BidIndex, BulkBodyIsPythonJsonLines) {
  Json a = Json::object();
  a["id"] = 1;
  a["t"] = "na\xc3\xafve\n\"q\"";
  // NaN has no JSON form and is written as null; 1e16 takes Python's spelling, 1e+16.
  a["x"] = std::nan("");
  a["f"] = 1e16;
  // Each pair gives two lines, the action and then the document. An empty id is written as it
  // stands, and the last line also ends in a newline.
  std::vector<std::pair<std::string, Json>> docs{{"1", a}, {"", Json::object()}};
  EXPECT_EQ(bx::bulk_body("pursuva-opportunities", docs),
            "{\"index\": {\"_index\": \"pursuva-opportunities\", \"_id\": \"1\"}}\n"
            "{\"id\": 1, \"t\": \"na\\u00efve\\n\\\"q\\\"\", \"x\": null, \"f\": 1e+16}\n"
            "{\"index\": {\"_index\": \"pursuva-opportunities\", \"_id\": \"\"}}\n"
            "{}\n");
}

TEST(BidIndex, WordsAsPythonSplitFindsThem) {
  EXPECT_EQ(bx::word_count("one  two\tthree"), 3);
  // U+2028, 0x1C and U+0085 all separate words here. The literals are split because a following b,
  // c or d would be read as part of the hex escape.
  EXPECT_EQ(bx::word_count("a\xe2\x80\xa8" "b\x1c" "c\xc2\x85" "d"), 4);
  EXPECT_EQ(bx::word_count(" \n "), 0);
}

TEST(BidIndex, UserInformationLeavesTheLoggedUrl) {
  EXPECT_EQ(bx::without_userinfo("https://u:p@host:9200/x"), "https://host:9200/x");
  // An @ after the host's slash belongs to the path and stays.
  EXPECT_EQ(bx::without_userinfo("http://host/a@b"), "http://host/a@b");
  EXPECT_EQ(bx::without_userinfo("host"), "host");
}

TEST(BidIndex, EveryQueryStartsWithTheTenantFilter) {
  bx::SolicitationQuery s{.org_id = ""};
  bx::OpportunityQuery o{.org_id = ""};
  bx::ProposalQuery p{.org_id = ""};
  bx::CapabilityQuery c{.org_id = ""};
  bx::PriorWorkQuery w{.org_id = ""};
  bx::DocumentQuery d{.org_id = "", .q = ""};
  // Even an empty org_id must give a term filter, and in first place; dropping it when empty would
  // leave the query without a tenant limit.
  const Json tenant = Json{{"term", Json{{"org_id", ""}}}};
  for (const Json& body : {bx::BidIndexService::solicitations_body(s), bx::BidIndexService::opportunities_body(o),
                           bx::BidIndexService::proposals_body(p), bx::BidIndexService::capabilities_body(c),
                           bx::BidIndexService::prior_work_body(w), bx::BidIndexService::documents_body(d),
                           bx::BidIndexService::more_like_this_body("", "x", 10),
                           bx::BidIndexService::aggregate_body("", "agency", "30d")})
    EXPECT_EQ(body["query"]["bool"]["filter"][0], tenant);
}

TEST(SyncHook, StatementHasTenMarkers) {
  EXPECT_EQ(bx::enqueue_statement("?"),
            "INSERT INTO es_sync_queue (id, entity_type, entity_id, operation, payload, attempts, next_retry_at, dead, "
            "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?)");
}

TEST(SyncHook, TimestampsEndInUtcOffset) {
  // Attempt counts below zero and as large as 50 must still give a well-formed timestamp.
  for (std::int64_t a : {-1, 0, 1, 4, 50}) {
    std::string t = bx::next_retry(a);
    EXPECT_EQ(t.substr(t.size() - 6), "+00:00");
    EXPECT_EQ(t[10], 'T');
  }
}
