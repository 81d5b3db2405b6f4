// core.integrations.connectors.project_erp_connector: the Unanet connector:
// login exchange with a JWT-dated token cache, guarded resource reads and
// allowlisted searches, each one retried once after a 401.
#include <pybind11/pybind11.h>

#include <chrono>

#include "bind/module.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/connector_guards.hpp"
#include "core/integrations/connectors/connector_support_py.hpp"

namespace py = pybind11;
namespace vc = vt::connectors;
using namespace pybind11::literals;

namespace {

// Signs in to a saved connection with its user name and password, keeps the bearer token in a
// module-wide cache and uses it for GET reads and POST searches. A read or search first passes a
// path guard, then broker authorization and the transport check, then a token lookup that signs in
// again when the cached token is near expiry. A 401 drops the token and repeats the request once
// with a new one. Connector objects hold no token themselves: the cache, error type and
// classifiers live in the one Module behind g, which module initialisation must fill before these
// functions run.
constexpr int kMargin = 60;
// Lifetime in seconds assumed for a token without a readable expiry. With the margin of 60 taken
// off, such a token is reused for about 240 seconds.
constexpr int kFallback = 300;

// Seconds on a clock that never steps back. The origin is arbitrary, so only differences between
// two readings mean anything.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Cached {
  std::string token;
  // A deadline on the monotonic() scale, not a wall-clock time; the default of 0 carries no real
  // deadline.
  double expires_monotonic = 0;
  double seconds_remaining() const { return expires_monotonic - monotonic(); }
  // The comparison is strict: with exactly 60 seconds left the token already counts as used up,
  // which leaves a request time to finish before expiry.
  bool is_usable() const { return seconds_remaining() > kMargin; }
};

// The broker and policy may each be None; authorization takes place only when both are present.
struct Erp {
  py::object connection, resolver, broker, policy;
  std::string base_url;
};

// State shared by every connector in the process. A token cached through one connector object can
// serve another that has the same connection id and credential fingerprint.
struct Module {
  py::object auth_error, logger, request_ids, login_classifier, unanet_classifier, cached_cls, guard_fn;
  vc::TokenCache cache;
  const vc::Shared* shared = nullptr;
};
// A plain pointer rather than a static object, so no destructor releases Python references after
// the interpreter has shut down. It is null until module initialisation assigns it.
Module* g = nullptr;

const Cached& cached_of(py::handle entry) { return vc::instance_of<Cached>(entry, g->cached_cls); }

// Builds the keyword arguments for a logging call, to be unpacked with **. The inner dict makes
// "system" and "operation" attributes of the log record.
py::object extra(const char* op) { return py::dict("extra"_a = py::dict("system"_a = "unanet", "operation"_a = op)); }

// Seconds until the token's "exp", or None. Remote input: anything unreadable
// (not base64, not JSON, not an object, an exp out of range) is None.
py::object jwt_lifetime(py::handle token) {
  try {
    std::string t = vt::bind::str_text(py::str(token));
    auto dot = t.find('.');
    if (dot == std::string::npos) return py::none();
    // A second dot is optional. Without one the payload runs to the end of the text, so "a.b" is
    // read the same way as "a.b.c".
    auto end = t.find('.', dot + 1);
    std::string payload = t.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    while (payload.size() % 4) payload += '=';
    py::object raw = vt::bind::imported("base64").attr("urlsafe_b64decode")(py::str(payload));
    py::object doc = vt::bind::imported("json").attr("loads")(raw.attr("decode")("utf-8"));
    if (!py::isinstance<py::dict>(doc)) return py::none();
    py::object exp = doc.attr("get")("exp");
    if (exp.is_none()) return py::none();
    double e = py::float_(exp).cast<double>();
    // The exp claim is wall-clock time, so it is compared with time.time() here; the caller turns
    // the difference into a monotonic deadline.
    double now = vt::bind::imported("time").attr("time")().cast<double>();
    double left = e - now;
    // Python's json module accepts NaN and Infinity, and either would give a deadline that breaks
    // the later comparisons or never arrives.
    if (!std::isfinite(left)) return py::none();
    return py::float_(left);
  } catch (py::error_already_set& e) {
    // Interrupts and interpreter exit are not Exception subclasses and must not be mistaken for an
    // unreadable token.
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// The broker's return value is ignored, so a refusal stops the request only by raising. Searches
// and the login are classified as READ too, although they are sent as POST.
void authorize(const Erp& self, const char* method, const std::string& url) {
  if (self.broker.is_none() || self.policy.is_none()) return;
  py::object spanlo = vt::bind::imported("core.integrations.spanlo");
  py::object req = spanlo.attr("SpanloRequest")(self.policy.attr("name"), spanlo.attr("CallClassification").attr("READ"),
                                                method, url);
  self.broker.attr("authorize")(req, self.policy);
}

// Used for data requests as well as the login, because the bearer token is a credential just like
// the password.
void credentials_over_tls(const std::string& url) {
  if (!vc::may_carry_credentials_cached(url))
    vc::raise(g->auth_error,
              "Refusing to send Unanet credentials over plain HTTP to a host that is not loopback; use an https base URL.");
}

// Does a full login without looking in the cache, stores the new record and returns it. Any
// failure raises before put_for, so a failed login never writes to the cache.
py::object acquire(const Erp& self) {
  py::object payload = self.resolver();
  std::string user = vc::secret_of(payload, "username"), password = vc::secret_of(payload, "password");
  if (user.empty() || password.empty()) vc::raise(g->auth_error, "Unanet connection has no stored credentials.");
  const std::string url = self.base_url + "/login";
  // Authorization and the transport check both precede the request that carries the password;
  // moving them below it would make them pointless.
  authorize(self, "POST", url);
  credentials_over_tls(url);
  py::dict json;
  json["username"] = user;
  json["password"] = password;
  // The login is sent with retry_idempotent off, and its own classifier counts any 4xx or 5xx as
  // an authentication failure.
  py::object call = vc::meter().attr("instrumented_request")(
      vc::label("UNANET"), "token_refresh", "POST", url, "json"_a = json, "classify_response"_a = g->login_classifier,
      "request_id_headers"_a = g->request_ids, "retry_idempotent"_a = false, "timeout"_a = 15);
  if (!py::bool_(call.attr("ok")))
    vc::raise(g->auth_error, "Unanet login failed with status " + std::string(py::str(vc::status_text(call))) + ": " +
                                 std::string(py::str(vc::redact_body("unanet", call))));
  py::object parsed = vt::bind::imported("json").attr("loads")(vc::body_text(call));
  // Falsy JSON such as null or [] becomes an empty dict, and any other non-dict yields None below,
  // so these shapes end in the same "contained no token" error.
  if (!py::bool_(parsed)) parsed = py::dict();
  py::object token = py::isinstance<py::dict>(parsed) ? parsed.attr("get")("token") : py::object(py::none());
  std::string t = (token.is_none() || !py::bool_(token)) ? "" : vt::bind::str_text(py::str(token));
  if (t.empty()) vc::raise(g->auth_error, "Unanet login response contained no token.");
  py::object life = jwt_lifetime(py::str(t));
  double lifetime;
  if (life.is_none()) {
    g->logger.attr("warning")("Unanet token carried no readable expiry; using the fallback TTL", **extra("token_refresh"));
    lifetime = kFallback;
  } else {
    lifetime = life.cast<double>();
  }
  // The lifetime is tied to the monotonic clock here, so a later change of the system time does
  // not move the deadline.
  py::object record = g->cached_cls(py::str(t), monotonic() + lifetime);
  // The lookup in token() uses the same connection id and fingerprint; both places must derive
  // them alike or the entry is not found.
  g->cache.put_for(self.connection.attr("connection_id"), record, vc::credential_fingerprint(self.connection));
  // An exp already 5 seconds past gives a lifetime of -5. The metric shows 0, while the record
  // keeps its past deadline and is not reused.
  vt::bind::imported("core.observability.metrics")
      .attr("set_credential_expiry_seconds")("system"_a = vc::label("UNANET"), "seconds"_a = std::max(lifetime, 0.0));
  g->logger.attr("info")("Unanet access token refreshed", **extra("token_refresh"));
  return record;
}

// Returns the cached entry when it has more than the margin left, otherwise signs in. With force
// set, the cached entry is ignored even if it is still fresh.
py::object token(const Erp& self, bool force) {
  py::object entry = g->cache.get_for(vc::attr_of(self.connection, vc::Names::of().connection_id),
                                      vc::credential_fingerprint(self.connection));
  if (!force && !entry.is_none()) {
    const Cached& c = cached_of(entry);
    // Read once and kept, so the value tested against the margin is also the one reported to the
    // expiry metric. With 45 seconds left the test fails and a new login follows.
    double left = c.seconds_remaining();
    if (left > kMargin) {
      g->shared->set_expiry(left);
      return entry;
    }
  }
  return acquire(self);
}

// The token text of a cache entry: read in C++ when it is ASCII (its str
// round trip is then the same text) and the entry is no subclass, whose own
// "token" attribute is honoured.
std::string token_text(py::handle entry) {
  if (entry.get_type().is(g->cached_cls)) {
    const std::string& t = cached_of(entry).token;
    bool ascii = true;
    for (char c : t) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return t;
  }
  return py::str(entry.attr("token"));
}

const char* const kUrlMessage =
    "A Unanet resource path must be a path, not a URL: an absolute or scheme-relative target would move the request "
    "off the connection's base URL.";

// Turns the argument into text and lets check_resource_path normalise or refuse it. Each refusal
// becomes a ValueError with its own message, and only the normalised text is returned.
std::string guard_resource(py::handle value) {
  // None and other falsy values become the empty string, so they are judged by the same check as
  // "".
  std::string in = (value.is_none() || !vt::bind::truthy(value)) ? "" : vt::bind::str_text(py::str(value));
  std::string out;
  switch (vc::check_resource_path(in, out)) {
    case vc::PathRefusal::none: return out;
    case vc::PathRefusal::empty: throw py::value_error("A Unanet resource path is required.");
    case vc::PathRefusal::url: throw py::value_error(kUrlMessage);
    case vc::PathRefusal::dot_segment: throw py::value_error("A Unanet resource path may not contain '..' segments.");
    case vc::PathRefusal::control:
      throw py::value_error("A Unanet resource path may not contain control characters.");
  }
  // Reached only for a value without a case above. A new PathRefusal value needs its own case,
  // since the switch does not raise by default.
  return out;
}

// Calls the guard and reads the allowlist through the class, so a subclass's own versions apply.
std::string guard_search(py::handle cls, py::handle value) {
  std::string path = py::str(cls.attr("guard_resource_path")(value));
  py::object allowed = cls.attr("SEARCH_ENDPOINTS");
  // Membership is tested on the normalised path and must match in full: "/projects/search" passes,
  // "/projects" does not.
  if (allowed.attr("__contains__")(py::str(path)).cast<bool>()) return path;
  // A frozenset has no fixed order; sorting keeps the error text the same from run to run.
  py::object sorted = vt::bind::imported("builtins").attr("sorted")(allowed);
  std::string joined = py::str(", ").attr("join")(sorted).cast<std::string>();
  throw py::value_error("'" + path + "' is not an allowlisted Unanet search endpoint. Only " + joined +
                        " may be called, because Unanet uses POST for creates and for purchase-order submission as "
                        "well as for search.");
}

// No classify_response: the meter's own taxonomy already reads a 401 as
// AUTH_FAILURE and the rest as classify_unanet_response leaves them, so the
// verdict is the same without a trip back into Python for every reply.
py::object once(const char* op, const char* method, const std::string& url, py::handle body, const std::string& tok) {
  py::dict headers;
  headers["Authorization"] = "Bearer " + tok;
  py::object req = g->shared->instrumented_request();
  const vc::Names& n = vc::Names::of();
  py::str o(op), m(method);
  py::object u = py::cast(url);
  py::int_ timeout(30);
  // Without a body the json argument is left out altogether. An empty dict is not None, so a
  // search with an empty filter still sends a JSON body.
  if (body.is_none())
    return vc::call_kw(req, {g->shared->system, o, m, u},
                       {{n.headers, headers}, {n.request_id_headers, g->request_ids}, {n.timeout, timeout}});
  return vc::call_kw(req, {g->shared->system, o, m, u},
                     {{n.json, body}, {n.headers, headers}, {n.request_id_headers, g->request_ids}, {n.timeout, timeout}});
}

// A call without a response, such as one that got no reply, is not a 401, so data_call hands it
// back without a new login.
bool is_401(py::handle call) {
  const vc::Names& n = vc::Names::of();
  py::object r = vc::attr_of(call, n.response);
  return !r.is_none() && py::int_(vc::attr_of(r, n.status_code)).cast<long>() == 401;
}

// Runs one request with at most one repeat. The path must already have been guarded by the caller,
// because it is appended to the base URL as it stands.
py::object data_call(const Erp& self, const char* op, const char* method, const std::string& path, py::handle body) {
  const std::string url = self.base_url + path;
  // Both checks come before the token lookup, so a refused request does not trigger a login.
  authorize(self, method, url);
  credentials_over_tls(url);
  std::string tok = token_text(token(self, false));
  py::object first = once(op, method, url, body, tok);
  if (!is_401(first)) return first;
  // Dropped before the new login, so if that login raises, the rejected token is no longer in the
  // cache for the next caller.
  g->cache.drop(self.connection.attr("connection_id"));
  tok = token_text(token(self, true));
  // The second result is returned whatever its status, even another 401, which keeps a permanently
  // rejected account from looping.
  return once(op, method, url, body, tok);
}

}  // namespace

PYBIND11_MODULE(project_erp_connector, m) {
  vt::bind::install_common(m);
  m.doc() = "Unanet (project ERP) connector: login token cache, guarded reads and allowlisted searches.";
  // Must come before everything below that stores into g or defines functions that read it.
  g = new Module();
  g->auth_error = vc::make_error(m, "UnanetAuthError", PyExc_RuntimeError,
                                 "A failed Unanet token exchange; its text is safe to show, log and store.");
  g->cache = vc::TokenCache::create(m);
  g->shared = new vc::Shared("UNANET");
  m.attr("_token_cache") = g->cache.entries;
  m.attr("_token_lock") = g->cache.lock;
  g->logger = vt::bind::imported("logging").attr("getLogger")(m.attr("__name__"));
  g->request_ids = py::make_tuple("x-request-id", "x-correlation-id");
  m.attr("REFRESH_MARGIN_SECONDS") = kMargin;
  m.attr("FALLBACK_TTL_SECONDS") = kFallback;
  m.attr("_REQUEST_ID_HEADERS") = g->request_ids;

  py::class_<Cached> cached(m, "_CachedToken", "One minted token and its monotonic deadline.");
  cached.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
               auto v = vc::token_args("_CachedToken", args, kwargs, {"token", "expires_monotonic"});
               // The values follow the order of the names passed to token_args, which must match
               // the field order of Cached.
               return Cached{vc::secret_text_arg(v[0], "token"), vc::float_arg(v[1])};
             }),
             py::doc("__init__(self, token, expires_monotonic)\n--\n\n"));
  vc::def_secret_text(cached, "token", &Cached::token);
  cached.def_readwrite("expires_monotonic", &Cached::expires_monotonic);
  cached.def("seconds_remaining", &Cached::seconds_remaining);
  cached.def("is_usable", &Cached::is_usable);
  // Leaves the token text out, so a record that ends up in a log line or traceback shows only its
  // deadline.
  cached.def("__repr__", [](const Cached& c) {
    return "_CachedToken(token=<redacted>, expires_monotonic=" + std::to_string(c.expires_monotonic) + ")";
  });
  // acquire() builds records by calling this class, and token_text() compares against it to spot
  // subclasses.
  g->cached_cls = cached;

  py::object auth_failure = vt::bind::imported("core.observability.metrics").attr("CallOutcome").attr("AUTH_FAILURE");
  m.def(
      "classify_unanet_response",
      [auth_failure](py::handle response) -> py::object {
        return py::int_(response.attr("status_code")).cast<long>() == 401 ? auth_failure : py::object(py::none());
      },
      py::arg("response"), "AUTH_FAILURE for a 401; no verdict otherwise.");
  g->unanet_classifier = m.attr("classify_unanet_response");
  // Wider than classify_unanet_response: a 403 or 503 at login also counts as AUTH_FAILURE, while
  // a 302 gets no verdict.
  g->login_classifier = py::cpp_function([auth_failure](py::handle response) -> py::object {
    long s = py::int_(response.attr("status_code")).cast<long>();
    return s >= 400 && s <= 599 ? auth_failure : py::object(py::none());
  });
  m.def("_jwt_lifetime_seconds", &jwt_lifetime, py::arg("token"),
        "Seconds until the token's exp claim (signature not checked), or None when unreadable.");

  py::class_<Erp> cls(m, "ProjectErpConnector", "One saved Unanet connection: login token, reads and searches.");
  cls.def(py::init([](vt::bind::As<"core.integrations.zell_connection_models.SavedConnection"> connection, py::object resolver, vt::bind::As<"core.integrations.spanlo.SpanloBroker | None"> broker, vt::bind::As<"core.integrations.spanlo.DestinationPolicy | None"> policy) {
            return Erp{connection, resolver, broker, policy, vc::base_url_of(connection)};
          }),
          py::arg("connection"), py::arg("credentials_resolver"), py::kw_only(), py::arg("spanlo_broker") = py::none(),
          py::arg("spanlo_policy") = py::none());
  // A class attribute, so guard_search sees a subclass's replacement. Entries must be in
  // normalised form, because they are compared with the guard's output.
  cls.attr("SEARCH_ENDPOINTS") = vt::bind::imported("builtins").attr("frozenset")(
      py::make_tuple("/projects/search", "/purchase-orders/search"));
  cls.def_property_readonly("_base_url", [](const Erp& e) { return e.base_url; });
  cls.def_property_readonly("_connection", [](const Erp& e) { return e.connection; });
  cls.def_property_readonly("_spanlo", [](const Erp& e) { return e.broker; });
  cls.def_property_readonly("_spanlo_policy", [](const Erp& e) { return e.policy; });
  cls.def_static("invalidate_cached_token", [](vt::bind::As<"str"> id) { g->cache.drop(id); }, py::arg("connection_id"), "Forgets the cached access token of the connection, so the next call signs in again.");
  cls.def(
      "_token", [](const Erp& self, bool force) { return token(self, force); }, py::kw_only(),
      py::arg("force_refresh") = false);
  cls.def("_acquire_token", [](const Erp& self) { return acquire(self); });
  // Discards the returned record; success is simply the absence of an exception.
  cls.def(
      "login_probe", [](const Erp& self) { token(self, true); }, "Force a fresh login exchange and cache the new token.");
  // The Python-level counterpart of authorize(), with the classification chosen by the caller
  // instead of fixed to READ.
  cls.def(
      "_spanlo_authorize",
      [](const Erp& self, py::object method, py::object url, py::object classification) {
        if (self.broker.is_none() || self.policy.is_none()) return;
        py::object spanlo = vt::bind::imported("core.integrations.spanlo");
        self.broker.attr("authorize")(
            spanlo.attr("SpanloRequest")(self.policy.attr("name"), classification, method, url), self.policy);
      },
      py::arg("method"), py::arg("url"), py::arg("classification"));
  cls.def_static("guard_resource_path", [](py::object p) { return guard_resource(p); }, py::arg("resource_path"), "The resource path normalised; ValueError for a URL, a '..' segment or control characters.");
  // Kept so that get() can tell by identity whether the guard has been replaced on the class.
  g->guard_fn = cls.attr("guard_resource_path");
  // Wrapped as a classmethod so that it receives the class it was called on; a static method could
  // not see a subclass's allowlist.
  cls.attr("guard_search_path") = vt::bind::imported("builtins").attr("classmethod")(py::cpp_function(
      [](py::object klass, py::object p) { return guard_search(klass, p); }, py::arg("cls"), py::arg("resource_path"),
      py::doc("The resource path normalised; ValueError unless it is one of SEARCH_ENDPOINTS.")));
  cls.def(
      "get",
      [](py::object self_obj, vt::bind::As<"str"> path) {
        const Erp& self = self_obj.cast<const Erp&>();
        // The class's own guard, unless a subclass or a host replaced it; an
        // ASCII path's result needs no round trip through str.
        py::object guard = vc::attr_of(py::type::of(self_obj), vc::Names::of().guard_resource_path);
        std::string p = guard.is(g->guard_fn) && PyUnicode_Check(path.ptr()) && PyUnicode_IS_ASCII(path.ptr())
                            ? guard_resource(path)
                            : std::string(py::str(guard(path)));
        return data_call(self, "read", "GET", p, py::none());
      },
      py::arg("resource_path"), "One authenticated GET of a resource path below the base URL.");
  cls.def(
      "search",
      [](py::object self_obj, vt::bind::As<"str"> path, vt::bind::As<"dict[str, Any]"> body) {
        const Erp& self = self_obj.cast<const Erp&>();
        // Looked up on the object's actual type, so an overriding guard_search_path takes effect
        // before anything is sent.
        std::string p = py::str(py::type::of(self_obj).attr("guard_search_path")(path));
        return data_call(self, "search", "POST", p, body);
      },
      py::arg("resource_path"), py::arg("body"), "POST a search filter to an allowlisted search endpoint.");
  // A single attempt with the URL and token as given; the repeat after a 401 belongs to data_call.
  cls.def("_get_once", [](const Erp&, std::string url, std::string tok) { return once("read", "GET", url, py::none(), tok); },
          py::arg("url"), py::arg("token"));
  cls.def(
      "_search_once",
      [](const Erp&, std::string url, py::object body, std::string tok) { return once("search", "POST", url, body, tok); },
      py::arg("url"), py::arg("body"), py::arg("token"));
}
