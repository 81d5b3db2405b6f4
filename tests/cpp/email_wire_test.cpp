// Wire-level goldens of the mail code: CRAM-MD5 on RFC 2195's example, the
// XOAUTH2 response bytes, Python's bytes repr, dot-stuffing, header folding
// and encoded words, and the unified token cache's keys.
#include <gtest/gtest.h>

#include "core/auth/identity_client.hpp"
#include "core/integrations/email/mail_relay.hpp"
#include "core/integrations/email/mime.hpp"
#include "core/integrations/email/smtp_client.hpp"
#include "vt/base64.hpp"

namespace em = vt::email;

TEST(SmtpWire, CramMd5MatchesRfc2195) {
  // The reply is the user name, a space and the HMAC-MD5 of the challenge in hex, keyed with the
  // password.
  EXPECT_EQ(em::cram_md5_response("tim", "tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
            "tim b913a602c7eda7a495b4e6e7334d3890");
}

TEST(SmtpWire, Xoauth2ResponseBytes) {
  const std::string r = em::xoauth2_response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg");
  // The literal is split after \x01 because the "a" of "auth" is a hex digit and would be taken
  // into the escape.
  EXPECT_EQ(r, std::string("user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01"));
  // The example of the SASL XOAUTH2 description, base64 on the wire.
  EXPECT_EQ(vt::base64::encode(r),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRH"
            "RXVZMjl0Q2cBAQ==");
}

TEST(SmtpWire, BytesReprAsPython) {
  EXPECT_EQ(em::bytes_repr("5.7.8 bad"), "b'5.7.8 bad'");
  // Python's choice of quotes: double when the text holds only single quotes; when it holds both
  // kinds, as in the last case, single with the inner one escaped.
  EXPECT_EQ(em::bytes_repr("it's"), "b\"it's\"");
  EXPECT_EQ(em::bytes_repr("a\nb\t\x01\xff"), "b'a\\nb\\t\\x01\\xff'");
  EXPECT_EQ(em::bytes_repr("'\""), "b'\\'\"'");
}

TEST(SmtpWire, DotStuffingAndLineEnds) {
  // Bare LF and bare CR both become CR LF, a line starting with a dot gains one more ("..c"
  // becomes "...c"), and the unfinished last line gets its ending.
  EXPECT_EQ(em::dot_stuffed(".a\nb\r\n..c\rd"), "..a\r\nb\r\n...c\r\nd\r\n");
  EXPECT_EQ(em::dot_stuffed(""), "\r\n");
  // A text that already ends in CR LF gains no second one, while the empty text above still
  // becomes one empty line.
  EXPECT_EQ(em::dot_stuffed("x\r\n"), "x\r\n");
}

TEST(MimeWire, EncodedWordsStayShortAndWhole) {
  // 54 bytes in UTF-8, so 72 base64 characters; with 12 for the delimiters, one word would be 84
  // long, over the limit of 75, and the text has to be split.
  const std::string text = "Grüße " + std::string(30, 'x') + " — ünïcødé";
  const std::string words = em::encoded_words(text);
  std::string decoded;
  std::size_t pos = 0;
  while ((pos = words.find("=?utf-8?b?", pos)) != std::string::npos) {
    const auto end = words.find("?=", pos + 10);
    // The limit covers the whole word, from "=?" to "?=" inclusive.
    ASSERT_LE(end + 2 - pos, 75u);
    // Each word is decoded by itself, so each must be complete base64; the offset of 10 skips
    // "=?utf-8?b?".
    decoded += vt::base64::decode(words.substr(pos + 10, end - pos - 10));
    pos = end + 2;
  }
  EXPECT_EQ(decoded, text);
}

TEST(MimeWire, HeaderLineBreaksRefused) {
  em::MimePart p;
  // Written as given, the value would start a second header line and add a recipient. The name is
  // checked in the same way.
  EXPECT_THROW(p.add_header("To", "a@b\r\nBcc: c@d"), vt::ValueError);
  EXPECT_THROW(p.add_header("X\n", "v"), vt::ValueError);
  EXPECT_NO_THROW(p.add_header("To", "a@b"));
}

TEST(MimeWire, Base64LinesOf76) {
  // 1000 bytes make 1336 characters: 17 lines of 76 and a last one of 44.
  const std::string lines = em::base64_lines(std::string(1000, '\x7f'));
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto end = lines.find("\r\n", start);
    // The last line must end in CR LF too; without it the search finds nothing and the test stops.
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
}

TEST(TokenCacheLayout, UnifiedKeysAndUnknownMembersKept) {
  vt::auth::TokenCache cache;
  // "Extra" is not a section the cache uses itself, but it must still be there after saving.
  cache.deserialize(R"({"Account": {}, "Extra": {"keep": [1, 2]}})");
  vt::auth::Json reply = {{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 3600}, {"scope", "User.Read"},
                          {"client_info", "eyJ1aWQiOiJ1MSIsInV0aWQiOiJ0MSJ9"},
                          {"id_token", "e30.eyJ0aWQiOiJ0MSIsIm9pZCI6InUxIiwicHJlZmVycmVkX3VzZXJuYW1lIjoiYUBiLmMifQ."}};
  cache.add(reply, "Client", "login.test", "t1", {"User.Read"}, 1000.0);
  EXPECT_TRUE(cache.has_state_changed());
  const auto data = vt::json::loads(cache.serialize());
  // Serializing clears the changed flag, so the check above has to come before it.
  EXPECT_FALSE(cache.has_state_changed());
  EXPECT_EQ(data["Extra"]["keep"], vt::json::loads("[1, 2]"));
  // Token keys are lower-cased ("Client" becomes "client", "User.Read" becomes "user.read"), while
  // the AppMetadata key keeps the client id's case.
  EXPECT_TRUE(data["AccessToken"].contains("u1.t1-login.test-accesstoken-client-t1-user.read"));
  // The double dash is the empty realm: a refresh token is not tied to one tenant. The id token's
  // key instead ends in a dash, for its empty target.
  EXPECT_TRUE(data["RefreshToken"].contains("u1.t1-login.test-refreshtoken-client--user.read"));
  EXPECT_TRUE(data["AppMetadata"].contains("appmetadata-login.test-Client"));
  EXPECT_TRUE(data["IdToken"].contains("u1.t1-login.test-idtoken-client-t1-"));
  EXPECT_EQ(data["Account"]["u1.t1-login.test-t1"]["username"], "a@b.c");
  // 1000 (the time passed to add) + 3600 (expires_in) = 4600, stored as text.
  EXPECT_EQ(data["AccessToken"]["u1.t1-login.test-accesstoken-client-t1-user.read"]["expires_on"], "4600");
  // The scope is asked for in lower case although it was added as "User.Read", so matching ignores
  // case.
  auto hit = cache.find_access_token("u1.t1", "login.test", "Client", "t1", {"user.read"}, 1000.0);
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["access_token"], "at");
  // At 4400 the token still has 200 seconds to run but is no longer handed out, so a caller does
  // not receive one about to expire.
  EXPECT_FALSE(cache.find_access_token("u1.t1", "login.test", "Client", "t1", {"User.Read"}, 4400.0));
  // Removing the account takes its refresh tokens along, not just the account entry.
  EXPECT_TRUE(cache.remove_account("u1.t1", "login.test"));
  EXPECT_TRUE(cache.accounts("login.test").empty());
  EXPECT_TRUE(cache.refresh_tokens("u1.t1", "login.test", "Client").empty());
}

TEST(TokenCacheLayout, EntriesOfAnEarlierLayoutMoveToTheirKeys) {
  // a sits where b belongs, b where its own fields say nothing is: both move,
  // neither overwrites the other; of two for one key the newer stays.
  vt::auth::TokenCache cache;
  // Keys are rebuilt from each entry's own fields. Target x sends "a" to the key "b" holds, and
  // target y sends "b" on to c--y. "stale" also belongs at c--y but loses, 1 against 6. "odd" has
  // a number for its account id, so no key can be built and it stays put.
  cache.deserialize(R"({"RefreshToken": {
      "h-e-refreshtoken-c--": {"home_account_id": "h", "environment": "e", "client_id": "c", "target": "x",
                               "secret": "a", "last_modification_time": "5"},
      "h-e-refreshtoken-c--x": {"home_account_id": "h", "environment": "e", "client_id": "c", "target": "y",
                                "secret": "b", "last_modification_time": "6"},
      "h-e-refreshtoken-c--y-old": {"home_account_id": "h", "environment": "e", "client_id": "c", "target": "y",
                                    "secret": "stale", "last_modification_time": "1"},
      "odd": {"home_account_id": 7, "secret": "kept"}}, "Other": {"k": 1}})");
  // Loading alone marks the cache as changed when entries had to move, so the new layout gets
  // saved.
  EXPECT_TRUE(cache.has_state_changed());
  const auto data = vt::json::loads(cache.serialize());
  EXPECT_EQ(data["RefreshToken"].size(), 3u);
  EXPECT_EQ(data["RefreshToken"]["h-e-refreshtoken-c--x"]["secret"], "a");
  EXPECT_EQ(data["RefreshToken"]["h-e-refreshtoken-c--y"]["secret"], "b");
  EXPECT_EQ(data["RefreshToken"]["odd"]["secret"], "kept");
  EXPECT_EQ(data["Other"]["k"], 1);
  const auto newest = cache.refresh_tokens("h", "e", "c");
  // "odd" does not match the account, which leaves two. They come newest first: "b" with 6 before
  // "a" with 5.
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_EQ(newest[0]["secret"], "b");
  // A file already in the shared layout is left as it is.
  cache.deserialize(vt::json::dumps(data));
  EXPECT_FALSE(cache.has_state_changed());
}

#include "core/integrations/email/graph_mail.hpp"

TEST(GraphWire, StreamedBodyEqualsTheDumpedPayload) {
  em::GraphEnvelopeIn env;
  // Non-ASCII letters and quotes make both writers escape the text, where they could most easily
  // differ.
  env.subject = "Grüße \"quoted\"";
  env.to = {"a@x.org"};
  env.cc = {"c@x.org"};
  env.html_body = "<p>h</p>";
  // These lengths leave 0, 1 and 2 bytes over after groups of three, so each form of base64
  // padding occurs.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 100u}) {
    em::GraphAttachmentIn a;
    a.content = std::string(n, '\xfe');
    env.attachments.push_back(a);
  }
  em::GraphAttachmentIn text;
  // This attachment has a null name and content that is already base64 text, marked as such by the
  // flags, unlike the raw bytes above.
  text.name = nullptr;
  text.content_type = "text/plain";
  text.content = "aGk=";
  text.content_is_text = true;
  text.content_b64 = true;
  env.attachments.push_back(text);
  EXPECT_EQ(em::graph_payload_json(env), vt::json::dumps(em::build_graph_payload(env)));
  // Without attachments the two forms must still agree.
  env.attachments.clear();
  EXPECT_EQ(em::graph_payload_json(env), vt::json::dumps(em::build_graph_payload(env)));
}

#include <random>

#include "core/integrations/email/address.hpp"
#include "python_oracle.hpp"

// The address parser against email.utils.parseaddr with its strict rules,
// as Debian's python3 ships it: a table of display names, comments, groups,
// route addresses and smuggled parameters, then random mixes of the
// characters the parser treats specially.
TEST(AddressParse, AsEmailUtilsParseaddrStrict) {
  std::vector<std::string> inputs = {
      "Mail Robot <robot@mail.example.org>", "robot@mail.example.org", "  robot@mail.example.org  ", "",
      "victim@x> NOTIFY=NEVER ORCPT=rfc822;a@b", "<a@b> RET=HDRS", "a@b ENVID=x", "a@b, c@d", "\"q>\" <a@b>",
      "Alice <alice@example.org> (c)", "no-at", "<>", "<a@b", "x <a@b> <c@d>", "a@[1.2.3.4]", "a@b.c.",
      "a@b\"c", "x@y (comment)", "\"a b\"@c.d", "a b@c", "group: a@b, c@d;", "group:;", "a@evil@good",
      "<@route,@r2:a@b>", "((nested) comment) a@b", "(unclosed a@b", "a@b)", "\"esc\\\"aped\" <a@b>",
      "J\xc3\xb6rg <j@x.example>", "a\xe2\x80\xa8@b", "\xc2\xa0.a@b", "a . b @ c . d", "\"\"@x", "a@",
      "@b", "a@b\r\n c", "\"x> NOTIFY=NEVER\"@example.org", "victim NOTIFY=NEVER@example.org",
  };
  // The NUL piece needs its length of 1; from the literal alone it would be an empty string.
  const std::vector<std::string> pieces = {
      "a", "bob", "x.y", "@", "<", ">", "(", ")", "\"", "\\", ",", ":", ";", ".", "[", "]", " ", "\t", "\r", "\n",
      "\xc3\xa9", "\xe2\x80\xa8", "\xc2\xa0", "=", " NOTIFY=NEVER", "example.org", std::string("\0", 1), "\x1c"};
  // The fixed seed gives the same 4000 mixes on each run, so a failure can be repeated.
  std::mt19937 rng(52);
  for (int i = 0; i < 4000; ++i) {
    std::string s;
    for (int n = 1 + static_cast<int>(rng() % 12); n > 0; --n) s += pieces[rng() % pieces.size()];
    inputs.push_back(s);
  }
  // Inputs and results travel as hex, so quotes, line breaks and NULs can break neither the script
  // nor its output lines. An empty result prints as "-", which keeps two fields on each line.
  std::string program =
      "import binascii, sys\n"
      "import email.utils as u\n"
      "if not getattr(u, 'supports_strict_parsing', False): sys.exit(77)\n"
      "for h in INPUTS:\n"
      "    name, addr = u.parseaddr(binascii.unhexlify(h).decode())\n"
      "    print(binascii.hexlify(name.encode()).decode() or '-', binascii.hexlify(addr.encode()).decode() or '-')\n";
  std::string list = "INPUTS = [";
  for (const auto& s : inputs) list += "'" + vt_test::hex(s) + "',";
  // The list has to stand before the program, whose loop reads INPUTS.
  program = list + "]\n" + program;
  const auto out = vt_test::run_python_program("/usr/bin/python3", program);
  if (!out) GTEST_SKIP() << "no /usr/bin/python3 with the strict email.utils.parseaddr";
  const auto lines = vt_test::lines_of(*out);
  ASSERT_EQ(lines.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto got = em::parse_address(inputs[i]);
    const std::string want_name = lines[i].substr(0, lines[i].find(' '));
    const std::string want_addr = lines[i].substr(lines[i].find(' ') + 1);
    // An empty name or address is turned into "-" here as well, to match the script's output.
    EXPECT_EQ(vt_test::hex(got.name).empty() ? "-" : vt_test::hex(got.name), want_name) << vt_test::hex(inputs[i]);
    EXPECT_EQ(vt_test::hex(got.address).empty() ? "-" : vt_test::hex(got.address), want_addr)
        << vt_test::hex(inputs[i]);
  }
}

TEST(AddressParse, EnvelopePathsCarryTheAddressAlone) {
  // The address comes back without its display name, ready for an SMTP command. A quoted space in
  // the local part is accepted, but a quoted tab or ">" is refused below.
  EXPECT_EQ(em::envelope_address("Mail Robot <robot@mail.example.org>", "sender"), "robot@mail.example.org");
  EXPECT_EQ(em::envelope_address("\"a b\"@c.example", "recipient"), "\"a b\"@c.example");
  // An empty sender is allowed, as SMTP's null return path; envelope_address refuses "<>" and
  // blanks.
  EXPECT_EQ(em::envelope_sender(""), "");
  for (const char* bad : {"victim@x> NOTIFY=NEVER", "a@b, c@d", "victim NOTIFY=NEVER@x", "\"x> y\"@z", "<>", "  ",
                          "\"a\tb\"@c", "a\x7f@b"})
    EXPECT_THROW(em::envelope_address(bad, "recipient"), vt::ValueError) << bad;
  // The domain keeps its case but loses the final dot. Where no single address can be read, the
  // next check gets an empty string, not an exception.
  EXPECT_EQ(em::sender_domain("Mail Robot <robot@Mail.Example.org.>"), "Mail.Example.org");
  EXPECT_EQ(em::sender_domain("a@b, c@d"), "");
  // Groups nested past any real address hold none (and never exhaust the stack).
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "g:";
  EXPECT_EQ(em::parse_address(nested + "a@b").address, "");
  EXPECT_EQ(em::parse_address("g: a@b;").address, "a@b");
}
