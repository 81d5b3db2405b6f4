#include "vt/child_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using vt::child_env::build;
using vt::child_env::is_withheld;

TEST(ChildEnv, SecretNamesAreWithheld) {
  for (const char* name : {"VT_PROMPT_PRIVACY_MASTER_KEY", "ES_PASSWORD", "ES_API_KEY", "ES_USERNAME",
                           "AZURE_CLIENT_SECRET", "OPENAI_API_KEY", "MS_TENANT_ID", "VT_MS_CLIENT_ID", "ms_scopes",
                           "DATABASE_PASSWORD", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID", "AWS_SESSION_TOKEN",
                           "GITHUB_TOKEN", "STRIPE_API_KEY", "apiKey", "DB_PASSWD", "PGPASSWORD", "SIGNING_KEY",
                           "KEY", "KEY_FILE", "signingKey", "MY_CREDENTIALS", "SESSION_COOKIE", "PWD", "AUTH",
                           "DB_PASS", "dbPass", "BASIC_AUTH", "GH_PAT", "SENTRY_DSN", "DATABASE_URL",
                           "TEST_DATABASE_URL"})
    EXPECT_TRUE(is_withheld(name)) << name;
  for (const char* name : {"PATH", "HOME", "LANG", "LC_ALL", "TZ", "TMPDIR", "TERM", "MONKEY", "KEYBOARD",
                           "SSH_AUTH_SOCK", "PYTHONPATH", "NODE_PATH", "LD_LIBRARY_PATH", "PASSAGE", "AUTHOR",
                           "COMPASS", "PATTERN", "SERVICE_URL", "GIT_AUTHOR_EMAIL"})
    EXPECT_FALSE(is_withheld(name)) << name;
}

TEST(ChildEnv, BaseNamesAndListedNamesOnly) {
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("LC_TIME", "C", 1);
  ::setenv("VT_CHILD_ENV_LISTED", "yes", 1);
  ::setenv("VT_CHILD_ENV_UNLISTED", "no", 1);
  ::setenv("VT_CHILD_ENV_TOKEN", "s3cret", 1);
  ::setenv("VT_CHILD_ENV_HYDRATED", "from-a-secret", 1);
  vt::child_env::withhold("VT_CHILD_ENV_HYDRATED");
  const std::vector<std::string> asked{"VT_CHILD_ENV_LISTED", "VT_CHILD_ENV_TOKEN", "VT_CHILD_ENV_HYDRATED",
                                       "VT_CHILD_ENV_NOT_SET", "", "A=B"};
  const auto env = build({.program_names = {}, .host_names = asked});
  EXPECT_EQ(env.at("LANG"), "C.UTF-8");
  EXPECT_EQ(env.at("LC_TIME"), "C");
  EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
  EXPECT_EQ(env.at("VT_CHILD_ENV_LISTED"), "yes");
  for (const char* absent : {"VT_CHILD_ENV_UNLISTED", "VT_CHILD_ENV_TOKEN", "VT_CHILD_ENV_HYDRATED",
                             "VT_CHILD_ENV_NOT_SET", "", "A=B", "A"})
    EXPECT_FALSE(env.contains(absent)) << absent;
  EXPECT_EQ(vt::child_env::refused(asked),
            (std::vector<std::string>{"VT_CHILD_ENV_TOKEN", "VT_CHILD_ENV_HYDRATED", "", "A=B"}));
  // A program's own names come through too, but never a withheld one.
  const auto program = build({.program_names = {"VT_CHILD_ENV_UNLISTED", "VT_CHILD_ENV_TOKEN"}, .host_names = {}});
  EXPECT_EQ(program.at("VT_CHILD_ENV_UNLISTED"), "no");
  EXPECT_FALSE(program.contains("VT_CHILD_ENV_TOKEN"));
  for (const char* n : {"LC_TIME", "VT_CHILD_ENV_LISTED", "VT_CHILD_ENV_UNLISTED", "VT_CHILD_ENV_TOKEN",
                        "VT_CHILD_ENV_HYDRATED"})
    ::unsetenv(n);
}

}  // namespace
