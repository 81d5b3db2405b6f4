// A credential a peer echoes back base64-encoded, alone or inside a longer
// encoded text, is removed whatever bytes stand before and after it.
#include <gtest/gtest.h>

#include <string>

#include "core/observability/redaction.hpp"
#include "vt/base64.hpp"

namespace {

TEST(EchoForms, Base64AtEveryOffsetAndInBothAlphabets) {
  const std::string secret = "glpat-Qm9v/N3r4+s3cr3t\xff";
  for (auto alphabet : {vt::base64::Alphabet::standard, vt::base64::Alphabet::url_safe}) {
    for (std::size_t before = 0; before < 6; ++before) {
      for (std::size_t after = 0; after < 3; ++after) {
        const std::string enc =
            vt::base64::encode(std::string(before, '\x07') + secret + std::string(after, '~'), alphabet);
        const std::string out = vt::obs::remove_sent_values("auth=" + enc + ";", {secret});
        ASSERT_NE(out.find("***"), std::string::npos) << before << " " << after;
        // Of the value's own characters no more than its partial edges remain.
        const std::size_t own = (4 * secret.size()) / 3;
        EXPECT_LE(out.size(), std::string("auth=;***").size() + enc.size() - (own - 2)) << before << " " << after;
      }
    }
  }
  // "abcdefg" is base64 "YWJjZGVmZw==": too short a value to take letters out of ordinary text.
  EXPECT_EQ(vt::obs::remove_sent_values("YWJjZGVmZw== and abcdefg", {"abcdefg"}), "YWJjZGVmZw== and ***");
}

}  // namespace
