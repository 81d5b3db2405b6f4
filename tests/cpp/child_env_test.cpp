/*
 * Checks which environment variables a child process receives. is_withheld judges a name,
 * withhold() adds one at run time, and build() assembles the child's map from base names and
 * requested names, minus those withheld. The tests change this process's real environment and put
 * variables back or unset them afterwards. The last test depends on the build: with
 * AddressSanitizer the child must get the sanitizer runtimes, otherwise nothing of the kind.
 */
#include "vt/child_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for AddressSanitizer, while Clang answers through __has_feature. That query
// sits in a nested #if because a preprocessor without it could not parse the call.
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

namespace {

using vt::child_env::build;
using vt::child_env::is_withheld;

TEST(ChildEnv, SecretNamesAreWithheld) {
  // Secret words count in any case and as parts of a name, split at underscores or at a capital,
  // as in apiKey and dbPass.
  for (const char* name : {"VT_PROMPT_PRIVACY_MASTER_KEY", "ES_PASSWORD", "ES_API_KEY", "ES_USERNAME",
                           "AZURE_CLIENT_SECRET", "OPENAI_API_KEY", "MS_TENANT_ID", "VT_MS_CLIENT_ID", "ms_scopes",
                           "DATABASE_PASSWORD", "AWS_SECRET_ACCESS_KEY", "AWS_ACCESS_KEY_ID", "AWS_SESSION_TOKEN",
                           "GITHUB_TOKEN", "STRIPE_API_KEY", "apiKey", "DB_PASSWD", "PGPASSWORD", "SIGNING_KEY",
                           "KEY", "KEY_FILE", "signingKey", "MY_CREDENTIALS", "SESSION_COOKIE", "PWD", "AUTH",
                           "DB_PASS", "dbPass", "BASIC_AUTH", "GH_PAT", "SENTRY_DSN", "DATABASE_URL",
                           "TEST_DATABASE_URL"})
    EXPECT_TRUE(is_withheld(name)) << name;
  // These guard against matching too much: MONKEY and KEYBOARD merely contain KEY. SSH_AUTH_SOCK
  // passes despite its AUTH part, and SERVICE_URL passes although DATABASE_URL does not.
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
  // Nothing in this name looks secret, so the registration alone must keep it out.
  vt::child_env::withhold("VT_CHILD_ENV_HYDRATED");
  const std::vector<std::string> asked{"VT_CHILD_ENV_LISTED", "VT_CHILD_ENV_TOKEN", "VT_CHILD_ENV_HYDRATED",
                                       "VT_CHILD_ENV_NOT_SET", "", "A=B"};
  const auto env = build({.program_names = {}, .host_names = asked});
  // LANG, LC_TIME and PATH arrive without being asked for.
  EXPECT_EQ(env.at("LANG"), "C.UTF-8");
  EXPECT_EQ(env.at("LC_TIME"), "C");
  EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
  EXPECT_EQ(env.at("VT_CHILD_ENV_LISTED"), "yes");
  // "A" is checked as well, so that "A=B" is not taken apart into a name and a value.
  for (const char* absent : {"VT_CHILD_ENV_UNLISTED", "VT_CHILD_ENV_TOKEN", "VT_CHILD_ENV_HYDRATED",
                             "VT_CHILD_ENV_NOT_SET", "", "A=B", "A"})
    EXPECT_FALSE(env.contains(absent)) << absent;
  // Refusals keep the order of the request. A name that is merely unset is not reported, since it
  // was not refused.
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

// A sanitizer build's children load its instrumented code: they get the
// runtimes this process runs with and their options. Nothing else of
// LD_PRELOAD ever reaches a child, and a build without sanitizers passes
// none of it.
TEST(ChildEnv, OnlyTheSanitizerRuntimesOfThisProcessArePreloaded) {
  const std::vector<std::string> runtimes = vt::child_env::sanitizer_runtimes();
  const char* had = std::getenv("LD_PRELOAD");
  // Copied at once, because the setenv below may invalidate the pointer from getenv.
  const std::string saved = had ? had : "";
  // A foreign library comes first and the runtimes after it, so build() has to pick entries out of
  // the list.
  std::string host = "/some/lib.so";
  for (const auto& r : runtimes) host += ":" + r;
  ::setenv("LD_PRELOAD", host.c_str(), 1);
  const bool had_ubsan = std::getenv("UBSAN_OPTIONS") != nullptr;
  if (!had_ubsan) ::setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  const auto env = build();
  const auto bare = build({.program_names = {}, .host_names = {}, .sanitizer_runtime = false});
  // Restored before the first assertion, as a failing ASSERT leaves the function and would keep
  // the altered LD_PRELOAD for later tests.
  if (had) ::setenv("LD_PRELOAD", saved.c_str(), 1);
  else ::unsetenv("LD_PRELOAD");
  const std::string ubsan = std::getenv("UBSAN_OPTIONS");
  if (!had_ubsan) ::unsetenv("UBSAN_OPTIONS");
#ifdef UNDER_ASAN
  // Must stop here when empty, since front() below needs an element.
  ASSERT_FALSE(runtimes.empty());
  // AddressSanitizer expects its runtime to be loaded ahead of other libraries, so its place in
  // the list matters.
  EXPECT_NE(runtimes.front().find("/libasan.so"), std::string::npos) << runtimes.front();
  std::string joined;
  for (const auto& r : runtimes) {
    EXPECT_EQ(r.front(), '/') << r;
    joined += (joined.empty() ? "" : ":") + r;
  }
  EXPECT_EQ(env.at("LD_PRELOAD"), joined);
  EXPECT_EQ(env.at("UBSAN_OPTIONS"), ubsan);
  if (const char* asan = std::getenv("ASAN_OPTIONS")) EXPECT_EQ(env.at("ASAN_OPTIONS"), asan);
#else
  EXPECT_TRUE(runtimes.empty());
  EXPECT_FALSE(env.contains("LD_PRELOAD"));
  EXPECT_FALSE(env.contains("UBSAN_OPTIONS"));
#endif
  for (const auto& e : {env, bare})
    if (e.contains("LD_PRELOAD")) EXPECT_EQ(e.at("LD_PRELOAD").find("/some/lib.so"), std::string::npos);
  // With sanitizer_runtime off, no build passes on the preload or the options.
  EXPECT_FALSE(bare.contains("LD_PRELOAD"));
  EXPECT_FALSE(bare.contains("UBSAN_OPTIONS"));
  EXPECT_FALSE(bare.contains("ASAN_OPTIONS"));
}

}  // namespace
