// The checks every HTTP exchange shares: error excerpts, header values,
// time-outs and the reply ceiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "vt/errors.hpp"
#include "vt/http.hpp"
#include "vt/utf8.hpp"

namespace {

using vt::http::error_excerpt;

TEST(ErrorExcerpt, ScrubsEveryOccurrenceBeforeCutting) {
  const std::string key = "sk-0123456789abcdef";
  const std::string text = std::string(295, 'x') + key + " and again " + key;
  const std::string out = error_excerpt(text, {key, ""});
  EXPECT_EQ(out, std::string(295, 'x') + "*** a");  // 300 bytes of the scrubbed text
  EXPECT_EQ(out.find("sk-"), std::string::npos);
  EXPECT_EQ(error_excerpt(key + key, {key}, std::string::npos), "******");
}

TEST(ErrorExcerpt, CutsOnlyBetweenCharactersAndRepairsBadText) {
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600
  for (std::size_t pad = 296; pad <= 300; ++pad) {
    const std::string out = error_excerpt(std::string(pad, 'a') + four + four, {});
    EXPECT_LE(out.size(), 300u);
    EXPECT_TRUE(vt::text::is_valid_utf8(out)) << pad;
  }
  EXPECT_EQ(error_excerpt("a\xFF" "b", {}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(error_excerpt("a\xED\xA0\x80" "b", {}), "a\xEF\xBF\xBD" "b");  // a lone surrogate
  EXPECT_EQ(error_excerpt("\xE2\x82", {}), "\xEF\xBF\xBD\xEF\xBF\xBD");   // truncated sequence
  EXPECT_EQ(error_excerpt("short", {}, 0), "");
}

TEST(HeaderValues, CrLfAndNulAreRefusedWithoutQuotingTheValue) {
  EXPECT_NO_THROW(vt::http::check_header_value("Bearer abc.def-ghi", "token"));
  for (const std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
    try {
      vt::http::check_header_value(bad, "api_key");
      ADD_FAILURE() << "accepted";
    } catch (const vt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "api_key must not contain CR, LF or NUL characters");
    }
  }
}

TEST(TimeOuts, OnlyFiniteSaneValuesPass) {
  EXPECT_EQ(vt::http::checked_timeout(0.25), 0.25);
  EXPECT_EQ(vt::http::checked_timeout(86400.0), 86400.0);
  for (double bad : {0.0, -1.0, 86400.001, 1e300, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(vt::http::checked_timeout(bad), vt::ValueError) << bad;
}

TEST(ReplyLimit, CountsAcrossPiecesAndStopsAtTheCeiling) {
  vt::http::ReplyLimit limit(10);
  EXPECT_TRUE(limit.take(4));
  EXPECT_TRUE(limit.take(6));
  EXPECT_FALSE(limit.exceeded());
  EXPECT_FALSE(limit.take(1));
  EXPECT_TRUE(limit.exceeded());
  EXPECT_TRUE(vt::http::stopped_by_limit(CURLE_WRITE_ERROR, limit));
  EXPECT_FALSE(vt::http::stopped_by_limit(CURLE_WRITE_ERROR, vt::http::ReplyLimit(10)));
  EXPECT_EQ(limit.message(), "HTTP reply is larger than the limit of 10 bytes");
}

}  // namespace

namespace {

// A growth of the body copies the old bytes while both buffers are held:
// each one happens at no more than half the ceiling, so the two together
// stay within the ceiling and one piece.
TEST(ReplyBody, GrowthNeverHoldsMoreThanTheCeilingAndAPiece) {
  for (const std::size_t cap : {std::size_t(64) << 20, std::size_t(50000000), std::size_t(100), std::size_t(1)}) {
    for (const std::size_t piece : {std::size_t(1), std::size_t(1000), std::size_t(16384), std::size_t(1) << 20}) {
      if (piece > cap) continue;
      vt::http::ReplyLimit limit(cap);
      std::string body;
      const std::string bytes(piece, 'x');
      while (limit.take(piece)) {
        const std::size_t held = body.size(), before = body.capacity();
        vt::http::append_reply_piece(body, bytes, cap);
        if (body.capacity() != before) EXPECT_LE(2 * held + piece, cap + piece) << cap << " " << piece;
        EXPECT_LE(body.capacity(), std::max<std::size_t>(cap, 15)) << cap << " " << piece;
      }
      EXPECT_EQ(body.size(), cap / piece * piece);
    }
  }
}

TEST(ReplyBody, ADeclaredLengthWithinTheCeilingIsReservedOnce) {
  std::string body;
  const std::string bytes(1000, 'x');
  vt::http::append_reply_piece(body, bytes, 1 << 20, 300000);
  const std::size_t reserved = body.capacity();
  EXPECT_GE(reserved, 300000u);
  EXPECT_LT(reserved, 2 * 300000u);
  while (body.size() < 300000) vt::http::append_reply_piece(body, bytes, 1 << 20, 300000);
  EXPECT_EQ(body.capacity(), reserved);
  // A declared length over the ceiling is no reservation.
  std::string other;
  vt::http::append_reply_piece(other, bytes, 1 << 20, 1LL << 40);
  EXPECT_LT(other.capacity(), std::size_t(1) << 20);
}

TEST(CredentialTransport, LoopbackIsStrict) {
  using vt::http::is_loopback_host;
  for (const char* h : {"127.0.0.1", "127.255.0.9", "localhost", "LocalHost", "::1", "[::1]", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"127.999.999.999", "127.1", "127.0.0.01", "0x7f.0.0.1", "app.localhost", "localhost.",
                        "localhost.example", "128.0.0.1", "10.0.0.1", "::2", "::ffff:127.0.0.1", "", "127.0.0.1 "})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(CredentialTransport, HttpsOrLoopbackHttpOnly) {
  using vt::http::may_carry_credentials;
  for (const char* u : {"https://api.example", "HTTPS://api.example/x", "http://127.0.0.1:8080/x",
                        "http://localhost/", "http://[::1]:9/"})
    EXPECT_TRUE(may_carry_credentials(u)) << u;
  for (const char* u : {"http://127.999.999.999/", "http://api.localhost/", "http://api.example", "ftp://127.0.0.1/",
                        "127.0.0.1/x", "", "http://", "http://user:pw@api.example/"})
    EXPECT_FALSE(may_carry_credentials(u)) << u;
}

}  // namespace
