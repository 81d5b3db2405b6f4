// The external-call boundary and the observability core without Python:
// URL splitting and authorization order, request ids and rounding, the
// metrics text format, git log parsing and manifest names.
#include <gtest/gtest.h>

#include "core/integrations/pipeline_tool.hpp"
#include "core/integrations/repo_history_service.hpp"
#include "core/integrations/spanlo.hpp"
#include "core/observability/bottlenecks.hpp"
#include "core/observability/metrics.hpp"
#include "core/observability/outbound_call_meter.hpp"

namespace sp = vt::spanlo;
namespace obs = vt::obs;

TEST(Spanlo, SplitsUrlsAsUrlsplitDoes) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
  };
  for (const Case& c : {Case{"HTTPS://user:pw@Api.Example.com:8443/x?q#f", "https", "api.example.com"},
                        Case{"https://[::1]:443/", "https", "::1"}, Case{"api.example.com/x", "", ""},
                        Case{"https:///path", "https", ""}, Case{"  \thttp://h\n.example/", "http", "h.example"},
                        Case{"1http://x/", "", ""}}) {
    auto parts = sp::split_url(c.url);
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
  }
}

TEST(Spanlo, AuthorizeTestsInOrder) {
  sp::PolicyView policy{"crm", {"api.example.com"}};
  sp::RequestView request;
  request.url = "https://api.example.com/";
  request.classification = sp::CallClassification::Write;
  // The key alone triggers the refusal, as it has no value. No approval or idempotency key has
  // been set yet either, so getting this message shows that the metadata test comes first.
  request.metadata = {{"max_tokens", std::nullopt}};
  try {
    sp::authorize(request, policy);
    FAIL();
  } catch (const sp::SpanloGovernanceViolation& e) {
    EXPECT_STREQ(e.what(),
                 "request metadata contains secret-shaped material; credentials must be passed by "
                 "credential_ref, never in the payload");
  }
  // With the metadata cleared and approval present, the missing idempotency key is the one thing
  // left to refuse; setting it lets the write through.
  request.metadata.clear();
  request.has_approval_ids = true;
  EXPECT_THROW(sp::authorize(request, policy), sp::SpanloGovernanceViolation);  // no idempotency key
  request.idempotency_key = "k";
  EXPECT_NO_THROW(sp::authorize(request, policy));
  // Hyphenated, mixed-case and plural forms match, but "api key" with a space does not, nor does
  // "max_rows".
  EXPECT_TRUE(sp::has_secret_shape("X-Api-Key"));
  EXPECT_TRUE(sp::has_secret_shape("apikeys"));
  EXPECT_FALSE(sp::has_secret_shape("api key, max_rows"));
}

TEST(Meter, ClassifiesAndHarvests) {
  EXPECT_EQ(obs::classify_status(429), obs::CallOutcome::Throttled);
  EXPECT_EQ(obs::classify_status(403), obs::CallOutcome::AuthFailure);
  EXPECT_EQ(obs::classify_status(404), obs::CallOutcome::Error);
  EXPECT_EQ(obs::classify_status(304), obs::CallOutcome::Success);
  vt::ai::HttpResponse r;
  // The blank X-Request-Id is passed over in favour of the next known header, whose 300 characters
  // are cut to 128.
  r.header_list = {{"X-Request-Id", ""}, {"X-Amz-Request-Id", std::string(300, 'a')}};
  EXPECT_EQ(obs::harvest_request_id(r, obs::default_request_id_headers()), std::string(128, 'a'));
  // Seconds become milliseconds with one decimal: 1.25 is a tie and goes to the even digit, 1.2,
  // while 12.3456 becomes 12.3.
  EXPECT_DOUBLE_EQ(obs::duration_ms(0.00125), 1.2);
  EXPECT_DOUBLE_EQ(obs::duration_ms(0.0123456), 12.3);
  EXPECT_TRUE(obs::is_retryable(vt::ai::HttpTimeoutError("t", true)));
  EXPECT_FALSE(obs::is_retryable(vt::ai::HttpRedirectRefused("r")));
  EXPECT_EQ(obs::classify_exception(vt::ai::HttpTimeoutError("t", false)), obs::CallOutcome::Timeout);
}

TEST(Metrics, WritesTheExpositionFormat) {
  obs::Registry reg;
  auto c = reg.add(obs::MetricType::Counter, "calls_total", "Calls.", {"system"});
  auto h = reg.add(obs::MetricType::Histogram, "lat", "Latency.", {}, {0.5});
  // Label values are given by position, in the order the names were declared in add().
  c->inc({"crm"}, 2);
  h->observe({}, 0.25);
  // Buckets are cumulative: 0.25 falls under 0.5, while 3 counts only under +Inf, giving 1 and 2.
  // The sum is 3.25.
  h->observe({}, 3);
  EXPECT_EQ(reg.exposition(),
            "# HELP calls_total Calls.\n# TYPE calls_total counter\ncalls_total{system=\"crm\"} 2.0\n"
            "# HELP lat Latency.\n# TYPE lat histogram\nlat_bucket{le=\"0.5\"} 1.0\nlat_bucket{le=\"+Inf\"} 2.0\n"
            "lat_count 2.0\nlat_sum 3.25\n");
  EXPECT_EQ(reg.get_sample_value("calls_total", {{"system", "crm"}}), 2.0);
  // A label value that was never recorded has no sample at all, which differs from a sample of
  // zero.
  EXPECT_FALSE(reg.get_sample_value("calls_total", {{"system", "erp"}}).has_value());
  // The number of values must equal the number of declared labels, here one.
  EXPECT_THROW(c->inc({}), vt::ValueError);
  EXPECT_EQ(obs::redact_external_error("x", "token=abc rest"), "[REDACTED] rest");
}

TEST(RepoHistory, ParsesGroupsOfFive) {
  using namespace std::string_literals;
  // Fields are separated by NUL and taken five at a time, with the hash first and the subject and
  // body last. The s suffix keeps the embedded NULs; a plain literal would end at the first. The
  // h2 group yields no commit, so h3 comes second.
  auto commits =
      vt::devtools::parse_log("h1\0d1\0a1\0 feat: x \0 body \0h2\0d2\0a2\0docs: y\0\0h3\0d3\0a3\0Add FEATURE\0"s);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "feat: x");
  EXPECT_FALSE(commits[0].is_feature);  // the untrimmed subject starts with a space
  EXPECT_EQ(commits[0].body, "body");
  EXPECT_EQ(commits[1].hash, "h3");
  EXPECT_TRUE(commits[1].is_feature);
  EXPECT_EQ(commits[1].body, "");
  EXPECT_TRUE(vt::devtools::parse_log("").empty());
  // Four fields do not make a group, so nothing is returned.
  EXPECT_TRUE(vt::devtools::parse_log("h\0d\0a\0s"s).empty());
}

TEST(Pipeline, ManifestNamesAreDns1123) {
  EXPECT_TRUE(vt::devtools::is_dns1123_label("svc-1"));
  EXPECT_FALSE(vt::devtools::is_dns1123_label("svc-"));
  // All-digit labels are allowed, but the empty label between two dots is not.
  EXPECT_TRUE(vt::devtools::is_dns1123_subdomain("1.2.3"));
  EXPECT_FALSE(vt::devtools::is_dns1123_subdomain("1..2"));
  // A newline in the name could add a line of its own to the manifest, so it is refused. For
  // "helm" the result is an empty string, and the same name raises nothing.
  EXPECT_THROW(vt::devtools::generate_deployment_manifest("svc\nx: 1", "1", "kubernetes"), vt::ValueError);
  EXPECT_EQ(vt::devtools::generate_deployment_manifest("svc\nx: 1", "1", "helm"), "");
  EXPECT_EQ(vt::devtools::generate_deployment_manifest("a", "1", "docker-compose").size(), 84u + 2 + 1);
}

TEST(Bottlenecks, P95IndexRoundsHalfToEven) {
  std::vector<double> v;
  for (int i = 0; i < 31; ++i) v.push_back(i);
  // The index is 0.95 * (n - 1). For 31 values that is 28.5, which rounds to the even 28.
  EXPECT_EQ(obs::p95(v), 28.0);
  // Keeps 0 to 10: 0.95 * 10 is 9.5, which rounds up to the even 10. An empty input gives 0
  // instead of an index out of range.
  v.resize(11);
  EXPECT_EQ(obs::p95(v), 10.0);
  EXPECT_EQ(obs::p95({}), 0.0);
}
