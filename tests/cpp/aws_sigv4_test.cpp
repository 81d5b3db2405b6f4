/*
 * Checks the header lines that vt::aws::sign returns, each a ready "Name: value" string, by their
 * position. One test fixes every input, timestamp included, so the whole signature can be
 * compared. The other adds a session token, which grows the result from three lines to four, and
 * then feeds in input that must be refused.
 */
#include <gtest/gtest.h>

#include "vt/aws.hpp"
#include "vt/errors.hpp"

namespace {

// The worked example of AWS's Signature Version 4 documentation (IAM ListUsers).
TEST(AwsSigV4, DocumentationExample) {
  vt::aws::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
  // The caller's Content-Type is covered by the signature, as SignedHeaders shows, yet it is not
  // among the three lines returned.
  auto headers = vt::aws::sign("GET", "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
                               {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}}, "", "us-east-1",
                               "iam", creds, "20150830T123600Z");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], "Host: iam.amazonaws.com");
  EXPECT_EQ(headers[1], "X-Amz-Date: 20150830T123600Z");
  EXPECT_EQ(headers[2],
            "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(AwsSigV4, SessionTokenIsSignedAndHeadersAreChecked) {
  vt::aws::Credentials creds{"AK", "SK", "session"};
  auto headers = vt::aws::sign("POST", "http://127.0.0.1:8080/", {}, "{}", "eu-west-1", "secretsmanager", creds,
                               "20260101T000000Z");
  ASSERT_EQ(headers.size(), 4u);
  // The port stays in Host.
  EXPECT_EQ(headers[0], "Host: 127.0.0.1:8080");
  EXPECT_EQ(headers[2], "X-Amz-Security-Token: session");
  EXPECT_NE(headers[3].find("SignedHeaders=host;x-amz-date;x-amz-security-token,"), std::string::npos);
  // A line break in a header value is refused before anything is returned, and so is a scheme such
  // as ftp.
  EXPECT_THROW(vt::aws::sign("POST", "http://h/", {{"X-A", "a\r\nb"}}, "", "r", "s", creds, "20260101T000000Z"),
               vt::ValueError);
  EXPECT_THROW(vt::aws::sign("POST", "ftp://h/", {}, "", "r", "s", creds, "20260101T000000Z"), vt::ValueError);
}

}  // namespace
