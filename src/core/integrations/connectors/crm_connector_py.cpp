// core.integrations.connectors.crm_connector: the Salesforce connector:
// client-credentials token with a soft lifetime, the unauthenticated version
// list, guarded SOQL queries with one re-authentication, the daily API quota
// and the process step each query performed.
#include <pybind11/pybind11.h>

#include <chrono>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"
#include "vt/pytext.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {
// Turns a saved Salesforce connection into guarded, metered SOQL reads for Python. A query is
// normalised and checked first, then paired with a cached or freshly acquired token, passed to the
// broker when one governs the connection, and sent to the instance URL held with that token. One
// reply reporting an expired session drops the token and repeats the call once; quota and process
// step are recorded before a failed status is raised. Everything shared between connectors hangs
// off the pointer g, which module initialisation must fill before any function here runs.
constexpr int kSoftTtl = 1200;
// A default, not a cap: a statement that already ends in its own LIMIT keeps that number.
constexpr int kDefaultLimit = 200;

// Steady clock seconds, so changes to the wall clock cannot age or revive a token. The values mean
// something only when compared with others from the same clock.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Age is derived on each call, not stored. A token acquired at 5000.0 and examined at 5300.0 is
// 300 seconds old, which leaves 900 of the 1200 second soft lifetime.
struct Cached {
  std::string access_token, instance_url;
  double acquired_monotonic = 0;
  double age_seconds() const { return monotonic() - acquired_monotonic; }
};

// One connector's settings. The resolver is called at each token exchange, so credentials are not
// held here; broker and policy may be None, and base_url is where sign-in and the version list go,
// while queries use the token's instance URL.
struct Crm {
  py::object connection, resolver, broker, policy;
  std::string base_url, api_version;
};

// Python objects and the token cache shared by all connectors in the module.
struct Module {
  py::object auth_error, logger, request_ids, token_classifier, sf_classifier, sf_classifier_fast, cached_cls, limit_re,
      quota_re;
  vc::TokenCache cache;
  const vc::Shared* shared = nullptr;
};
// A raw pointer allocated once in module initialisation and not deleted here, so no static
// destructor releases Python references after the interpreter has shut down.
Module* g = nullptr;

const Cached& cached_of(py::handle entry) { return vc::instance_of<Cached>(entry, g->cached_cls); }

py::object metrics() { return vt::bind::imported("core.observability.metrics"); }
py::object extra(const char* op) { return py::dict("extra"_a = py::dict("system"_a = "salesforce", "operation"_a = op)); }
py::object spanlo() { return vt::bind::imported("core.integrations.spanlo"); }

// Both halves are needed: a broker without a policy, or the reverse, counts as ungoverned.
bool governed(const Crm& self) { return !self.broker.is_none() && !self.policy.is_none(); }

// Returns quietly when ungoverned. Otherwise the broker's verdict arrives as an exception or not
// at all, since its return value is ignored; callers must therefore run this before the request it
// covers.
void authorize(const Crm& self, py::object method, py::object url, py::object classification) {
  if (!governed(self)) return;
  self.broker.attr("authorize")(spanlo().attr("SpanloRequest")("destination"_a = self.policy.attr("name"),
                                                               "classification"_a = classification,
                                                               "method"_a = method, "url"_a = url),
                                self.policy);
}

// Performs the token exchange unconditionally, without looking in the cache; token() decides when
// that is needed. Each check raises before the step that depends on it, so the cache is written
// only after the reply has yielded a token and an acceptable instance URL.
py::object acquire(const Crm& self) {
  py::object payload = self.resolver();
  // The stored username and password fields serve as the OAuth client id and client secret.
  std::string id = vc::secret_of(payload, "username"), secret = vc::secret_of(payload, "password");
  if (id.empty() || secret.empty()) vc::raise(g->auth_error, "Salesforce connection has no stored client credentials.");
  const std::string url = self.base_url + "/services/oauth2/token";
  // Must precede building and sending the form, because the client secret travels in the request
  // body.
  if (!vc::may_carry_credentials(url))
    vc::raise(g->auth_error,
              "Refusing to send Salesforce client credentials over plain HTTP to a host that is not loopback; use an "
              "https base URL.");
  py::list form;
  form.append(py::make_tuple("grant_type", "client_credentials"));
  form.append(py::make_tuple("client_id", id));
  form.append(py::make_tuple("client_secret", secret));
  py::dict headers;
  headers["Content-Type"] = "application/x-www-form-urlencoded";
  // urlencode escapes reserved characters, so a secret containing & or = still arrives as one form
  // value.
  py::object body = vt::bind::imported("urllib.parse").attr("urlencode")(form);
  py::object call = vc::meter().attr("instrumented_request")(
      vc::label("SALESFORCE"), "token_refresh", "POST", url, "data"_a = body, "headers"_a = headers,
      "classify_response"_a = g->token_classifier, "request_id_headers"_a = g->request_ids, "timeout"_a = 15);
  // The reply body goes into the message only through redact_body, since this error's text is
  // meant to be shown and logged.
  if (!py::bool_(call.attr("ok")))
    vc::raise(g->auth_error, "Salesforce token request failed with status " +
                                 std::string(py::str(vc::status_text(call))) + ": " +
                                 std::string(py::str(vc::redact_body("salesforce", call))));
  py::object parsed = vt::bind::imported("json").attr("loads")(vc::body_text(call));
  py::object token = parsed.attr("get")("access_token");
  // A missing, null or empty access_token all become "", which the check below turns into an error
  // instead of caching a record with no token.
  std::string t = vt::bind::truthy(token) ? vt::bind::str_text(py::str(token)) : "";
  py::object inst = parsed.attr("get")("instance_url");
  std::string instance = vt::bind::truthy(inst) ? vt::bind::str_text(py::str(inst)) : self.base_url;
  while (!instance.empty() && instance.back() == '/') instance.pop_back();
  if (t.empty()) vc::raise(g->auth_error, "Salesforce token response contained no access token.");
  // The token is sent to this URL: it must be as safe as the token endpoint.
  if (!vc::may_carry_credentials(instance))
    vc::raise(g->auth_error, "Salesforce token response named an instance URL that is not https.");
  // The clock is read after the reply has been checked, so the time spent on the exchange does not
  // count towards the token's age.
  py::object record = g->cached_cls(t, instance, monotonic());
  // Stored with a fingerprint of the connection's credentials, which token() computes afresh for
  // its lookup; both places must derive it in the same way.
  g->cache.put_for(self.connection.attr("connection_id"), record, vc::credential_fingerprint(self.connection));
  metrics().attr("set_credential_expiry_seconds")("system"_a = vc::label("SALESFORCE"), "seconds"_a = kSoftTtl);
  g->logger.attr("info")("Salesforce access token refreshed", **extra("token_refresh"));
  return record;
}

// Gives back the cached record while it is younger than the soft lifetime, otherwise signs in.
// With force set, the cached entry is ignored whatever its age, which the retry after a rejected
// session relies on.
py::object token(const Crm& self, bool force) {
  py::object entry = g->cache.get_for(vc::attr_of(self.connection, vc::Names::of().connection_id),
                                      vc::credential_fingerprint(self.connection));
  if (!force && !entry.is_none() && cached_of(entry).age_seconds() < kSoftTtl) {
    // Publishes the remaining life, not the full one: a token 300 seconds old reports 900. A fresh
    // sign-in reports the full 1200 in acquire().
    g->shared->set_expiry(kSoftTtl - cached_of(entry).age_seconds());
    return entry;
  }
  return acquire(self);
}

// Besides space and tab through carriage return, Python's \s for str patterns accepts the
// separators 0x1c to 0x1f; leaving them out would make this path disagree with the compiled
// pattern.
bool is_space_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }
bool is_word_ascii(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// _SOQL_LIMIT_RE.search(text) is not None, for ASCII text: in ASCII, \s, \d
// and \w of a str pattern are these classes and "limit" matches only its
// own letters in either case.
bool ends_in_limit_ascii(std::string_view t) {
  // Scans backwards from the end. For "SELECT Id FROM Account LIMIT 10", 31 characters long, the
  // digits take i from 31 to 29, the space to 28, the word "limit" is matched at 23 to 27, and the
  // space at 22 is the required word boundary.
  std::size_t i = t.size();
  while (i > 0 && is_space_ascii(t[i - 1])) --i;
  const std::size_t digits_end = i;
  while (i > 0 && t[i - 1] >= '0' && t[i - 1] <= '9') --i;
  // No digits were passed, so the text does not end in a number.
  if (i == digits_end) return false;
  const std::size_t space_end = i;
  while (i > 0 && is_space_ascii(t[i - 1])) --i;
  // At least one space must separate word and number, so "LIMIT10" fails. The length test keeps
  // the unsigned i - 5 from wrapping around.
  if (i == space_end || i < 5) return false;
  static constexpr std::string_view kLimit = "limit";
  for (std::size_t k = 0; k < 5; ++k) {
    char c = t[i - 5 + k];
    if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != kLimit[k]) return false;
  }
  i -= 5;
  // The \b of the pattern: "XLIMIT 10" is refused because X is a word character, while a LIMIT at
  // the very start passes.
  return i == 0 || !is_word_ascii(t[i - 1]);
}

// Selects between the hand-written scanners and the compiled patterns, whose \s, \d and \w also
// match characters beyond ASCII.
bool is_ascii(std::string_view t) {
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Produces the exact text that is sent. "  select Id\n FROM Account; " becomes "select Id FROM
// Account LIMIT 200": outer space goes first so that the semicolon is last and can be removed,
// then runs of whitespace collapse to single spaces. None or an empty value ends as "" and is
// rejected as not a SELECT.
std::string guard_soql(py::handle soql) {
  std::string text = (soql.is_none() || !vt::bind::truthy(soql)) ? "" : vt::bind::str_text(py::str(soql));
  // str.strip(), .rstrip(";") and " ".join(.split()), on the UTF-8 text.
  std::string out;
  for (const std::string& word : vt::text::split(vt::text::rstrip(vt::text::strip(text), ";"))) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  // Words are now split by single spaces, and no character outside ASCII
  // lower-cases into one of "select": the ASCII prefix decides.
  static constexpr std::string_view kSelect = "select ";
  // The trailing space in kSelect makes the keyword a whole word: "SELECTED x" fails, and so does
  // a bare "SELECT", which is shorter than the seven characters needed.
  bool select = out.size() >= kSelect.size();
  for (std::size_t i = 0; select && i < kSelect.size(); ++i)
    select = (out[i] >= 'A' && out[i] <= 'Z' ? out[i] + 32 : out[i]) == kSelect[i];
  if (!select) throw py::value_error("Only read-only SOQL SELECT statements are allowed.");
  // Tested on the normalised text, after the semicolon is gone; a trailing ";" would hide an
  // existing LIMIT and a second one would be appended.
  const bool limited = is_ascii(out) ? ends_in_limit_ascii(out) : !g->limit_re.attr("search")(vt::bind::text_out(out)).is_none();
  if (!limited) out += " LIMIT " + std::to_string(kDefaultLimit);
  return out;
}

// Sends one GET with the given token and returns the meter's call object without judging its
// status; retrying and raising belong to soql_query.
py::object query_once(const Crm& self, const std::string& soql, py::handle tok) {
  // A reference into the Python record, so the caller must keep tok alive for the whole call.
  const Cached& t = cached_of(tok);
  py::dict headers, params;
  headers["Authorization"] = "Bearer " + t.access_token;
  params["q"] = soql;
  const vc::Names& n = vc::Names::of();
  // Uses the fast classifier, which spares the Python verdict function for replies whose status is
  // plainly not 403.
  return vc::call_kw(g->shared->instrumented_request(),
                     {g->shared->system, py::str("soql_query"), py::str("GET"),
                      py::cast(t.instance_url + "/services/data/" + self.api_version + "/query")},
                     {{n.params, params},
                      {n.headers, headers},
                      {n.classify_response, g->sf_classifier_fast},
                      {n.request_id_headers, g->request_ids},
                      {n.timeout, py::int_(30)}});
}

// The digits of the first "api-usage=<used>/<limit>" in ASCII text, as
// _SFORCE_LIMIT_RE.search finds them; false when there is none.
bool find_usage_ascii(std::string_view t, std::string_view& used, std::string_view& limit) {
  static constexpr std::string_view kKey = "api-usage=";
  // Length of the digit run starting at a position; 0 when there is none or the position is the
  // end of the text.
  auto digits = [&](std::size_t at) {
    std::size_t e = at;
    while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
    return e - at;
  };
  // In "api-usage=18/5000" the key ends at 10, two digits reach the slash at 12, and four digits
  // start at 13, giving "18" and "5000". A malformed occurrence does not end the search: it
  // resumes one character later, as a pattern search would.
  for (std::size_t at = t.find(kKey); at != std::string_view::npos; at = t.find(kKey, at + 1)) {
    const std::size_t a = at + kKey.size(), na = digits(a);
    // The bound is tested before the slash is read, since the digits may run to the end of the
    // text.
    if (na == 0 || a + na >= t.size() || t[a + na] != '/') continue;
    const std::size_t b = a + na + 1, nb = digits(b);
    if (nb == 0) continue;
    // Both results are views into t and stay valid only as long as the caller's text does.
    used = t.substr(a, na);
    limit = t.substr(b, nb);
    return true;
  }
  return false;
}

// Copies the view because PyLong_FromString needs a terminated string. A Python int has no fixed
// width, so a large quota figure cannot overflow; a failed conversion is thrown as the Python
// error.
py::object int_of_digits(std::string_view d) {
  const std::string text(d);
  PyObject* v = PyLong_FromString(text.c_str(), nullptr, 10);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// The reply's Sforce-Limit-Info read in C++, its lines joined as
// response.headers.get joins them: Ascii with the text, Empty when absent or
// empty (the pattern never matches ""), Other when a byte is not ASCII.
enum class LimitInfo { Empty, Ascii, Other };
// Appends to out, which the caller must pass in empty, because both the separator logic and the
// Empty verdict depend on what it holds.
LimitInfo limit_info(const vt::ai::HttpResponse& r, std::string& out) {
  static constexpr std::string_view kName = "sforce-limit-info";
  bool found = false;
  for (const auto& [name, value] : r.header_list) {
    if (name.size() != kName.size()) continue;
    bool same = true;
    // kName is lower case, so lowering just the received name gives a comparison that ignores
    // case.
    for (std::size_t i = 0; same && i < kName.size(); ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == kName[i];
    if (!same) continue;
    // Tracks whether a line was seen, not whether out has text: an empty first line followed by
    // "api-usage=1/2" still yields ", api-usage=1/2", as a join would.
    if (found) out += ", ";
    out += value;
    found = true;
  }
  if (out.empty()) return LimitInfo::Empty;
  return is_ascii(out) ? LimitInfo::Ascii : LimitInfo::Other;
}

// Tries the cheapest reading first: the native reply's headers, then the header through Python,
// then the compiled pattern for text that is not ASCII. Text without a usage figure leaves the
// gauge untouched.
void record_quota(py::handle response) {
  if (response.is_none()) return;
  const vc::Names& n = vc::Names::of();
  try {
    std::string joined;
    // A view into joined or header, both declared in the same scope so that they outlive its use.
    std::string_view text;
    py::object header;
    const vt::ai::HttpResponse* r = vc::meter_response(response);
    const LimitInfo read = r ? limit_info(*r, joined) : LimitInfo::Other;
    if (read == LimitInfo::Empty) return;
    if (read == LimitInfo::Ascii) {
      text = joined;
    } else {
      header = vc::attr_of(vc::attr_of(response, n.headers), n.get)("Sforce-Limit-Info");
      // An absent or empty header leaves "", which the pattern never matches.
      if (!vt::bind::truthy(header)) return;
      // Borrows the string's own buffer without a copy, which is valid because an ASCII str stores
      // one byte per character.
      if (PyUnicode_CheckExact(header.ptr()) && PyUnicode_IS_ASCII(header.ptr()))
        text = std::string_view(static_cast<const char*>(PyUnicode_DATA(header.ptr())),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(header.ptr())));
    }
    py::object used, limit;
    // Empty text here means the header exists but could not be viewed as ASCII, since empty
    // headers have already returned.
    if (!text.empty()) {
      std::string_view u, l;
      if (!find_usage_ascii(text, u, l)) return;
      used = int_of_digits(u);
      limit = int_of_digits(l);
    } else {
      py::object m = g->quota_re.attr("search")(header);
      if (m.is_none()) return;
      // Python's int also converts the non-ASCII digits that \d may have matched, which the ASCII
      // helper does not handle.
      py::object as_int = vt::bind::imported("builtins").attr("int");
      used = as_int(m.attr("group")(1));
      limit = as_int(m.attr("group")(2));
    }
    g->shared->set_quota("daily_api", used, limit);
  } catch (py::error_already_set& e) {
    // Ordinary Python errors are logged and swallowed so that a gauge problem cannot fail a query.
    // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on.
    if (!e.matches(PyExc_Exception)) throw;
    g->logger.attr("debug")("Salesforce quota gauge update failed", "exc_info"_a = e.value());
  }
}

// `url` is where the call actually went: the token's instance URL.
void report_step(const Crm& self, py::handle call, py::handle process, py::object method, const std::string& base) {
  // A step is recorded only for a governed connector that was handed a process.
  if (process.is_none() || self.broker.is_none() || self.policy.is_none()) return;
  py::object response = vt::bind::attr_or_none(call, "response");
  py::object outcome = vt::bind::attr_or_none(call, "outcome");
  const bool ok = vt::bind::truthy(vt::bind::attr_or_none(call, "ok"));
  py::object value = outcome.is_none() ? py::object(py::none()) : vt::bind::attr_or_none(outcome, "value");
  // The call's own outcome value wins; without a truthy one, the ok flag chooses between "success"
  // and "failed".
  py::object text = vt::bind::truthy(value) ? value : py::object(py::str(ok ? "success" : "failed"));
  // Carries the service root as its URL, so the SOQL text does not enter the step record.
  py::object req = spanlo().attr("SpanloRequest")(
      "destination"_a = self.policy.attr("name"), "classification"_a = spanlo().attr("CallClassification").attr("READ"),
      "method"_a = method, "url"_a = base + "/services/data", "process"_a = process);
  // A call that got no response, for instance after a transport failure, is recorded with status
  // None.
  self.broker.attr("record_step")(req, "ok"_a = ok,
                                  "status_code"_a = response.is_none() ? py::object(py::none()) : response.attr("status_code"),
                                  "outcome"_a = text,
                                  "invoker"_a = "salesforce:" + std::string(py::str(self.connection.attr("connection_id"))));
}

// Whether the reply (the call's response) has `status` and `code` in its text.
bool has(py::handle r, long status, const char* code) {
  if (r.is_none() || vc::status_code_of(r) != status) return false;
  return py::str(r.attr("text")).attr("__contains__")(code).cast<bool>();
}

// At most two sends per call: the second reply is not tested for an expired session, so a session
// that keeps being refused ends in the ValueError below instead of a loop.
py::dict soql_query(const Crm& self, py::handle soql, py::handle process) {
  // Runs before the token is fetched, so a refused statement costs no sign-in and no request.
  const std::string q = guard_soql(soql);
  py::object tok = token(self, false);
  // Governed: the instance URL the token reply named must pass the allowlist too.
  if (governed(self))
    authorize(self, py::str("GET"), py::str(cached_of(tok).instance_url + "/services/data"),
              spanlo().attr("CallClassification").attr("READ"));
  const vc::Names& n = vc::Names::of();
  py::object call = query_once(self, q, tok);
  // The call's response, read once: every use below is of the same reply.
  py::object response = vc::attr_of(call, n.response);
  if (has(response, 401, "INVALID_SESSION_ID")) {
    // Dropped before signing in again, so that if the exchange fails the rejected token is not
    // left for the next query to pick up.
    g->cache.drop(self.connection.attr("connection_id"));
    tok = token(self, true);
    // The new token may name a different instance URL, so the earlier authorisation does not cover
    // it.
    authorize(self, py::str("GET"), py::str(cached_of(tok).instance_url + "/services/data"),
              spanlo().attr("CallClassification").attr("READ"));
    call = query_once(self, q, tok);
    response = vc::attr_of(call, n.response);
  }
  // Quota and step come before the status check, so failed queries are recorded as well. After a
  // retry, both describe the second reply.
  record_quota(response);
  if (!process.is_none()) report_step(self, call, process, py::str("GET"), cached_of(tok).instance_url);
  // The message carries the status alone and leaves out the reply body.
  if (!vt::bind::truthy(vc::attr_of(call, n.ok)))
    throw py::value_error("Salesforce query failed with status " + std::string(py::str(vc::status_text(call))) + ".");
  py::dict out;
  out["call"] = call;
  out["payload"] = vc::json_of(response);
  return out;
}

// What the meter calls on every reply: classify_salesforce_response's
// verdict, with the status read once in C++; only a 403 (or a status that is
// not a plain int) goes through the public function.
PyObject* classify_fast(PyObject*, PyObject* response) {
  try {
    if (const auto* r = vc::meter_response(py::handle(response))) {
      if (r->status != 403) return Py_NewRef(Py_None);
    } else {
      py::object status = vc::attr_of(response, vc::Names::of().status_code);
      if (PyLong_CheckExact(status.ptr())) {
        int overflow = 0;
        const long s = PyLong_AsLongAndOverflow(status.ptr(), &overflow);
        // A status too large for a long sets overflow and falls through to the full classifier,
        // like one that is not an exact int.
        if (!overflow && s != 403) return Py_NewRef(Py_None);
      }
    }
    // release() hands the reference to the caller; without it the result would be freed on return.
    return g->sf_classifier(py::handle(response)).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

}  // namespace

PYBIND11_MODULE(crm_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Salesforce (CRM) connector: token cache, version list, guarded SOQL, quota and process steps.";
  // Comes before everything that stores into g; functions bound further down read it at call time.
  g = new Module();
  g->auth_error = vc::make_error(m, "SalesforceAuthError", PyExc_RuntimeError,
                                 "A failed Salesforce token exchange; its message is safe to show and log.");
  g->cache = vc::TokenCache::create(m);
  g->shared = new vc::Shared("SALESFORCE");
  // Python sees the same entries and lock objects that the C++ cache uses, not copies.
  m.attr("_token_cache") = g->cache.entries;
  m.attr("_token_lock") = g->cache.lock;
  g->logger = vt::bind::imported("logging").attr("getLogger")(m.attr("__name__"));
  g->request_ids = py::make_tuple("x-sfdc-request-id", "x-request-id", "x-correlation-id");
  py::object re = vt::bind::imported("re");
  // Must stay equivalent to ends_in_limit_ascii: guard_soql uses one or the other depending on the
  // text, and a change to just one would make results differ between ASCII and other statements.
  g->limit_re = re.attr("compile")(R"(\blimit\s+\d+\s*$)", re.attr("IGNORECASE"));
  // Paired in the same way with find_usage_ascii, which handles the ASCII case.
  g->quota_re = re.attr("compile")(R"(api-usage=(\d+)/(\d+))");
  m.attr("TOKEN_SOFT_TTL_SECONDS") = kSoftTtl;
  m.attr("DEFAULT_API_VERSION") = "v61.0";
  m.attr("DEFAULT_SOQL_LIMIT") = kDefaultLimit;
  m.attr("_REQUEST_ID_HEADERS") = g->request_ids;
  m.attr("_SOQL_LIMIT_RE") = g->limit_re;
  m.attr("_SFORCE_LIMIT_RE") = g->quota_re;

  py::class_<Cached> cached(m, "_CachedToken", "One client-credentials token, its instance URL and when it came.");
  cached.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
               auto v = vc::token_args("_CachedToken", args, kwargs, {"access_token", "instance_url", "acquired_monotonic"});
               return Cached{vc::secret_text_arg(v[0], "access_token"), vc::text_arg(v[1], "instance_url"),
                             vc::float_arg(v[2])};
             }),
             py::doc("__init__(self, access_token, instance_url, acquired_monotonic)\n--\n\n"));
  vc::def_secret_text(cached, "access_token", &Cached::access_token);
  cached.def_readwrite("instance_url", &Cached::instance_url);
  cached.def_readwrite("acquired_monotonic", &Cached::acquired_monotonic);
  cached.def("age_seconds", &Cached::age_seconds);
  // Keeps the token out of logs and tracebacks that print the record.
  cached.def("__repr__", [](const Cached& c) {
    return "_CachedToken(access_token=<redacted>, instance_url=" + c.instance_url + ")";
  });
  // Set once the class is registered, because acquire() builds records through it and cached_of()
  // checks against it.
  g->cached_cls = cached;

  py::object outcomes = metrics().attr("CallOutcome");
  py::object auth_failure = outcomes.attr("AUTH_FAILURE"), throttled = outcomes.attr("THROTTLED");
  // Any status from 400 to 599 counts as an authentication failure here, so a 503 from the token
  // endpoint does too; other statuses give no verdict.
  g->token_classifier = py::cpp_function([auth_failure](py::handle response) -> py::object {
    long s = py::int_(response.attr("status_code")).cast<long>();
    return s >= 400 && s <= 599 ? auth_failure : py::object(py::none());
  });
  m.def(
      "classify_salesforce_response",
      [throttled](py::handle response) -> py::object {
        // Both conditions are needed: a 403 for another reason, such as missing permissions, is
        // not throttling.
        if (py::int_(response.attr("status_code")).cast<long>() == 403 &&
            py::str(response.attr("text")).attr("__contains__")("REQUEST_LIMIT_EXCEEDED").cast<bool>())
          return throttled;
        return py::none();
      },
      py::arg("response"), "THROTTLED for a 403 carrying REQUEST_LIMIT_EXCEEDED; no verdict otherwise.");
  // Taken from the module once, so replacing the module attribute later does not alter the
  // verdicts used by queries.
  g->sf_classifier = m.attr("classify_salesforce_response");
  // Static because PyCFunction_New keeps a pointer to the definition, which must outlive the
  // function object.
  static PyMethodDef fast_def{"classify_salesforce_response", &classify_fast, METH_O, nullptr};
  g->sf_classifier_fast = py::reinterpret_steal<py::object>(PyCFunction_New(&fast_def, nullptr));
  if (!g->sf_classifier_fast) throw py::error_already_set();

  py::class_<Crm> cls(m, "CrmConnector", "Read-only REST access to one saved Salesforce connection.");
  cls.def(py::init([](vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> connection, py::object resolver, vt::bind::As<"str | None"> api_version, vt::bind::As<"core.integrations.spanlo.SpanloBroker | None"> broker,
                      vt::bind::As<"core.integrations.spanlo.DestinationPolicy | None"> policy) {
            // An explicit api_version wins, then the connection's sf_api_version parameter, then
            // "v61.0". An empty string argument counts as not given.
            std::string v = vt::bind::truthy(api_version) ? vt::bind::str_text(py::str(api_version))
                                                          : vc::param_of(connection, "sf_api_version");
            return Crm{connection, resolver, broker, policy, vc::base_url_of(connection), v.empty() ? "v61.0" : v};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(), py::arg("api_version") = py::none(),
          py::arg("spanlo_broker") = py::none(), py::arg("spanlo_policy") = py::none());
  cls.def_property_readonly("_base_url", [](const Crm& c) { return c.base_url; });
  cls.def_property_readonly("_api_version", [](const Crm& c) { return c.api_version; });
  cls.def_property_readonly("_connection", [](const Crm& c) { return c.connection; });
  cls.def_property_readonly("_spanlo", [](const Crm& c) { return c.broker; });
  cls.def_property_readonly("_spanlo_policy", [](const Crm& c) { return c.policy; });
  // Touches the cache only; the next token() call finds no entry and signs in.
  cls.def_static("invalidate_cached_token", [](vt::bind::As<"str"> id) { g->cache.drop(id); }, py::arg("connection_id"), "Forgets the cached access token of the connection, so the next call signs in again.");
  cls.def(
      "_token", [](const Crm& self, bool force) { return token(self, force); }, py::kw_only(),
      py::arg("force_refresh") = false);
  cls.def("_acquire_token", [](const Crm& self) { return acquire(self); });
  cls.def("_spanlo_authorize", &authorize, py::arg("method"), py::arg("url"), py::arg("classification"));
  cls.def(
      "list_versions",
      [](const Crm& self) {
        // Built from the base URL, not a token's instance URL, since no token is fetched. The call
        // object is returned as it came, so the caller must check its status.
        const std::string url = self.base_url + "/services/data";
        authorize(self, py::str("GET"), py::str(url), spanlo().attr("CallClassification").attr("READ"));
        return vc::meter().attr("instrumented_request")(vc::label("SALESFORCE"), "version_list", "GET", url,
                                                        "classify_response"_a = g->sf_classifier,
                                                        "request_id_headers"_a = g->request_ids, "timeout"_a = 15);
      },
      "One unauthenticated GET of the API version list.");
  cls.def_static("guard_soql", [](vt::bind::As<"str"> soql) { return guard_soql(soql); }, py::arg("soql"), "The statement normalised, with a LIMIT added when it has none; ValueError unless it is a SELECT.");
  cls.def(
      "soql_query", [](const Crm& self, vt::bind::As<"str"> soql, vt::bind::As<"core.integrations.spanlo.ProcessContext | None"> process) { return soql_query(self, soql, process); },
      py::arg("soql"), py::kw_only(), py::arg("process") = py::none(), "Runs a read-only SOQL SELECT (guarded as guard_soql does) and returns the reply; an expired session signs in once more.");
  cls.def(
      "_query_once", [](const Crm& self, std::string soql, py::object tok) { return query_once(self, soql, tok); },
      py::arg("soql"), py::arg("token"));
  cls.def("_record_quota", [](const Crm&, py::object call) { record_quota(vc::attr_of(call, vc::Names::of().response)); }, py::arg("call"));
  cls.def(
      "_report_step",
      [](const Crm& self, py::object call, py::object process, py::object method) {
        // Takes the URL from the connection, whereas soql_query reports the instance URL of the
        // token it used.
        py::object inst = vt::bind::attr_or_none(self.connection, "instance_url");
        report_step(self, call, process, method, inst.is_none() ? "None" : std::string(py::str(inst)));
      },
      py::arg("call"), py::arg("process"), py::kw_only(), py::arg("method"));
}
