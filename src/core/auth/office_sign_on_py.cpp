// core.auth.office_sign_on: OfficeSignOn, device-code sign-in of one user to
// the identity platform (a public client) with a token cache file, and Graph
// calls for the signed-in user. The client, the cache file and the Graph
// exchange are vt::auth; this file reads the configuration, talks to the
// host's stdout and logging, and turns failures into results.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cctype>

#include "core/auth/graph_query_py.hpp"
#include "bind/exceptions.hpp"
#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/ai/http_client.hpp"
#include "core/auth/graph_client.hpp"
#include "core/auth/identity_client.hpp"
#include "core/auth/ms_hosts.hpp"
#include "core/auth/token_cache_file.hpp"
#include "vt/model.hpp"
#include "vt/utf8.hpp"

namespace py = pybind11;
namespace au = vt::auth;

namespace {

// The account a call names: a user name, a home account id, or an account
// dict from get_accounts().
using Account = vt::bind::As<"Optional[Union[str, dict[str, Any]]]">;
using OptDict = vt::bind::As<"Optional[dict[str, Any]]">;

constexpr const char* kLogger = "core.auth.office_sign_on";
constexpr double kGraphTimeoutS = 30.0;

// Set once by the module's init function and null until then. A raw pointer has no destructor, so
// nothing touches Python reference counts when the process tears down its globals.
PyObject* g_sign_on_error = nullptr;

py::str text(const std::string& s) { return vt::bind::text_out(s); }
// Applies str() first, so a number from the configuration works too; None would become the text
// "None", which is why callers rule it out where it can occur.
std::string str_of(py::handle v) { return vt::bind::text_in(py::str(v)); }

// PyObject_IsTrue gives -1 with a Python error set when the object's own truth test raises; that
// error is passed on instead of being read as true.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Bytes that are not UTF-8 become U+FFFD, so a damaged reply body can still be logged or parsed
// instead of raising here.
py::str decode(const std::string& body) {
  PyObject* s = PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace");
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(s);
}

// sys.stdout is looked up on each call, so a redirected stream is honoured. The flush matters for
// the device code, which must be visible before the wait for the user begins.
void print_out(const py::str& line) {
  py::print(line, py::arg("file") = py::module_::import("sys").attr("stdout"), py::arg("flush") = true);
}

// Builds a new list each time, so changing one instance's scopes does not affect another's.
py::list default_scopes() {
  py::list d;
  d.append("User.Read");
  return d;
}

// Items are turned into text and stripped, and blank ones dropped: [" User.Read ", ""] gives
// ["User.Read"]. A list with nothing left gives the default.
py::list from_items(py::handle items) {
  py::list out;
  for (py::handle item : py::iter(items)) {
    py::str s = py::str(item).attr("strip")();
    if (py::len(s) > 0) out.append(s);
  }
  return py::len(out) ? out : default_scopes();
}

// A list, a JSON array text, or names split at commas and blanks; the
// default for anything else. Nothing is dropped because of its name.
py::list parse_scopes(py::handle raw) {
  if (PyList_Check(raw.ptr())) return from_items(raw);
  if (!PyUnicode_Check(raw.ptr())) return default_scopes();
  py::str t = py::reinterpret_borrow<py::str>(raw).attr("strip")();
  if (py::len(t) == 0) return default_scopes();
  // Text such as '["User.Read", "Mail.Read"]' is decoded as JSON. If it does not decode, control
  // falls through to the splitting below; errors other than JSONDecodeError are passed on.
  if (t.attr("startswith")("[").cast<bool>()) {
    py::object json = py::module_::import("json");
    try {
      py::object parsed = json.attr("loads")(t);
      if (PyList_Check(parsed.ptr())) return from_items(parsed);
    } catch (py::error_already_set& e) {
      if (!e.matches(json.attr("JSONDecodeError"))) throw;
    }
  }
  py::list out;
  // Commas become blanks and split() without an argument swallows runs of them, so "User.Read,
  // Mail.Read" gives two names and no empty one between.
  for (py::handle piece : t.attr("replace")(",", " ").attr("split")()) {
    py::str s = py::str(piece).attr("strip")();
    if (py::len(s) > 0) out.append(s);
  }
  return py::len(out) ? out : default_scopes();
}

// The scopes a request names: the platform adds openid, profile and
// offline_access itself and refuses them by name.
py::list request_scopes(py::handle self) {
  // Reads self.scopes at each request, so a later change of the attribute takes effect. The
  // filtering applies to the returned copy only; the attribute keeps the configured list.
  std::vector<std::string> names;
  for (py::handle s : py::iter(self.attr("scopes"))) names.push_back(str_of(s));
  py::list out;
  for (const auto& s : au::request_scopes(names)) out.append(text(s));
  return out;
}

// The cache is created through its Python class, so Python owns it and c is only a reference into
// it. The path is read before the GIL is released. release is declared after cache, so the GIL is
// held again before any Python reference can be dropped.
py::object load_cache(py::handle self) {
  py::object cache = py::module_::import("core.auth.identity_client").attr("SerializableTokenCache")();
  const std::string path = str_of(self.attr("cache_file"));
  auto& c = cache.cast<au::TokenCache&>();
  vt::bind::GilRelease release;
  au::load_cache_file(path, c);  // an unreadable file fails construction
  return cache;
}

// Writes the cache when it changed: 0600, a temporary file and a rename.
void save_cache(py::handle self) {
  py::object cache = self.attr("cache");
  const std::string path = str_of(self.attr("cache_file"));
  // self.cache is an ordinary attribute and may hold some other object. The native cache is handed
  // to save_cache_file whole; anything else is used through has_state_changed, read as a property,
  // and serialize(), and its text is then written as it stands.
  if (py::isinstance<au::TokenCache>(cache)) {
    auto& c = cache.cast<au::TokenCache&>();
    vt::bind::GilRelease release;
    au::save_cache_file(path, c);
    return;
  }
  if (!truthy(cache.attr("has_state_changed"))) return;
  const std::string serialized = vt::bind::text_in(cache.attr("serialize")());
  vt::bind::GilRelease release;
  au::write_cache_text(path, serialized);
}

// Sets the instance's attributes in the order they depend on each other: _load_cache reads
// cache_file, and the client needs both the authority and the cache. A missing client or tenant id
// stops construction before the cache file is read.
void init(py::handle self, py::object config) {
  py::object log = py::module_::import("logging").attr("getLogger")(kLogger);
  py::setattr(self, "logger", log);
  if (config.is_none()) config = py::module_::import("core.config").attr("get_module_config_or_load")();
  py::setattr(self, "config", config);
  py::object section = config.attr("microsoft");
  py::object client_id = section.attr("client_id"), tenant_id = section.attr("tenant_id");
  py::setattr(self, "client_id", client_id);
  py::setattr(self, "tenant_id", tenant_id);
  py::setattr(self, "scopes", parse_scopes(section.attr("scopes")));
  py::object cache_file = section.attr("token_cache_file");
  // The default is a relative path, so it lies in the process's working directory; expanduser only
  // changes a path that starts with "~".
  if (cache_file.is_none()) cache_file = py::str("token_cache.json");
  py::setattr(self, "cache_file", py::module_::import("os.path").attr("expanduser")(cache_file));
  // An empty string counts as not configured, just as None does.
  if (client_id.is_none() || !truthy(client_id)) throw vt::RuntimeError("MICROSOFT.CLIENT_ID is not configured");
  if (tenant_id.is_none() || !truthy(tenant_id)) throw vt::RuntimeError("MICROSOFT.TENANT_ID is not configured");
  // The tenant is one path segment of the authority.
  py::setattr(self, "authority", text(au::login_base() + vt::ai::url_escape(str_of(tenant_id))));
  // Called through the attribute so that a subclass's own _load_cache is used.
  py::object cache = self.attr("_load_cache")();
  py::setattr(self, "cache", cache);
  py::object app_cls = py::module_::import("core.auth.identity_client").attr("PublicClientApplication");
  // The client shares this cache object with self.cache; that is how tokens the client obtains
  // reach the file when _save_cache writes it.
  py::setattr(self, "app", app_cls(py::arg("client_id") = py::str(client_id), py::arg("authority") = self.attr("authority"),
                                   py::arg("token_cache") = cache));
}

// Tells whether a cached account is the one the caller asked for. Text is compared exactly with
// the two ids and then, ignoring case, with the user name; a dict is compared by home_account_id
// alone.
bool account_matches(py::handle acc, py::handle wanted) {
  // Text must be tested before mappings, because PyMapping_Check is also true for a str.
  if (PyUnicode_Check(wanted.ptr())) {
    for (const char* key : {"home_account_id", "local_account_id"}) {
      py::object v = acc.attr("get")(key);
      if (!v.is_none() && v.equal(wanted)) return true;
    }
    // User names are matched as the identity library matches them: without
    // regard to case ("Alice@Contoso.test" is alice@contoso.test).
    py::object name = acc.attr("get")("username");
    // An account without a user name gives None here and does not match.
    return PyUnicode_Check(name.ptr()) && name.attr("lower")().equal(wanted.attr("lower")());
  }
  if (PyMapping_Check(wanted.ptr())) {
    py::object want = wanted.attr("get")("home_account_id");
    // A dict that lacks home_account_id matches nothing, even if its user name would.
    return !want.is_none() && acc.attr("get")("home_account_id").equal(want);
  }
  throw py::type_error("account must be a user name, a home account id or an account from get_accounts()");
}

// Does what "raise SignOnError(...) from e" does in Python, after logging the original with its
// traceback. Both PyException_Set calls take over a reference, hence one inc_ref for each. The
// last throw picks up the error that PyErr_SetObject has just set.
[[noreturn]] void raise_sign_on_error(py::object log, py::error_already_set& e) {
  log.attr("error")("Error acquiring token: %s", e.value(), py::arg("exc_info") = e.value());
  py::object err = py::reinterpret_borrow<py::object>(g_sign_on_error)(py::str("Error acquiring token: ") + py::str(e.value()));
  PyException_SetCause(err.ptr(), e.value().inc_ref().ptr());
  PyException_SetContext(err.ptr(), e.value().inc_ref().ptr());
  PyErr_SetObject(g_sign_on_error, err.ptr());
  throw py::error_already_set();
}

// Chooses at most one cached account, tries it silently, and starts a device sign-in only when the
// caller named no account. It returns a reply holding "access_token", or None for an outcome it
// has logged; exceptions on the way become SignOnError.
OptDict get_access_token(py::handle self, Account account) {
  py::object log = self.attr("logger");
  try {
    py::object app = self.attr("app");
    py::list accounts = py::list(app.attr("get_accounts")());
    py::object chosen = py::none();
    const bool named = !account.is_none();
    if (named) {
      std::size_t matched = 0;
      // Keeps the first match but counts them all: with two matches chosen is the first and
      // matched is 2, which is refused below. The counter moves only on a match because && stops
      // before it otherwise.
      for (py::handle a : accounts)
        if (account_matches(a, account) && matched++ == 0) chosen = py::reinterpret_borrow<py::object>(a);
      if (chosen.is_none()) {
        log.attr("error")("No cached account matches the requested account");
        return py::none();
      }
      // A user name two identities share (two tenants, a work and a personal
      // account) does not say whose token it would be.
      if (matched > 1) {
        log.attr("error")("Several cached accounts match the requested account (%d): pass its home_account_id",
                          matched);
        return py::none();
      }
    } else if (py::len(accounts) > 1) {
      // Whose token would the first one be? Never another user's.
      log.attr("error")("Several accounts in cache (%d): pass account= to choose one", py::len(accounts));
      return py::none();
    } else if (py::len(accounts) == 1) {
      chosen = accounts[0];
    }
    // With an empty cache and no account named, nothing was chosen and control goes straight to
    // the device sign-in.
    if (!chosen.is_none()) {
      log.attr("info")("Attempting silent token acquisition");
      py::object result = app.attr("acquire_token_silent")(request_scopes(self), py::arg("account") = chosen);
      // An error reply is a non-empty dict too, so only the presence of "access_token" counts as
      // success.
      if (!result.is_none() && truthy(result) && truthy(result.attr("__contains__")("access_token"))) {
        log.attr("info")("Token acquired silently");
        return result;
      }
      // A device sign-in returns whoever completes it: never for a call that
      // named its account.
      if (named) {
        // For the log, the home account id stands in when the user name is missing or empty.
        py::object who = chosen.attr("get")("username");
        if (who.is_none() || !truthy(who)) who = chosen.attr("get")("home_account_id");
        py::object desc = result.is_none() ? py::object(py::none()) : result.attr("get")("error_description");
        log.attr("error")("Token acquisition failed for account %s: %s", who, desc);
        return py::none();
      }
      log.attr("info")("Silent acquisition failed, falling back to device code");
    }
    log.attr("info")("Starting device code flow");
    py::object flow = app.attr("initiate_device_flow")(py::arg("scopes") = request_scopes(self));
    // An error reply to the start of the flow has no "verification_uri"; the lookup then raises
    // KeyError, which the handler below turns into SignOnError.
    py::str uri = py::str(flow["verification_uri"]);
    py::str user_code = py::str(flow["user_code"]);
    print_out(py::str("Please visit ") + uri + py::str(" and enter code: ") + user_code);
    // Blocks until the user has signed in, the flow fails or the code expires.
    py::object result = app.attr("acquire_token_by_device_flow")(flow);
    if (truthy(result.attr("__contains__")("access_token"))) {
      log.attr("info")("Token acquired via device code flow");
      // Written at once, so the next instance finds the account and can skip the device sign-in.
      self.attr("_save_cache")();
      return result;
    }
    log.attr("error")("Token acquisition failed: %s", result.attr("get")("error_description"));
    return py::none();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so Ctrl-C during the wait
    // leaves unchanged and is not wrapped as a sign-on error.
    if (!e.matches(PyExc_Exception)) throw;
    raise_sign_on_error(log, e);
  }
}

// Unlike get_access_token, a user name shared by several accounts is not refused: each match is
// removed. True means that nothing failed, so it is also the answer when no account matched.
bool logout(py::handle self, Account account) {
  py::object log = self.attr("logger");
  try {
    py::object app = self.attr("app");
    bool removed = false;
    for (py::handle a : py::list(app.attr("get_accounts")())) {
      if (!account.is_none() && !account_matches(a, account)) continue;
      app.attr("remove_account")(a);
      removed = true;
    }
    // A sign-out that is not written down comes back with the next instance.
    if (removed) self.attr("_save_cache")();
    log.attr("info")("Successfully logged out");
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // When the save fails, the accounts are already gone from the cache in memory although the
    // result is False.
    log.attr("error")("Error during logout: %s", e.value());
    return false;
  }
}

// The token of get_access_token, or None when it is not usable.
std::optional<std::string> bearer(py::handle self, py::object account) {
  // The keyword is passed only when an account was named, so a subclass whose get_access_token
  // takes no arguments still works for calls without one. Going through the attribute also lets
  // such an override supply the token.
  py::object token = account.is_none() ? self.attr("get_access_token")()
                                       : self.attr("get_access_token")(py::arg("account") = account);
  if (token.is_none() || !truthy(token) || !truthy(token.attr("__contains__")("access_token"))) return std::nullopt;
  return str_of(token["access_token"]);
}

// When failure is set, response is left at its default and must not be read. An HTTP error status
// is not a failure in this sense: the reply arrived, and callers ask status_error about it.
struct Reply {
  vt::ai::HttpResponse response;
  std::optional<std::string> failure;  // transport failure text
};

// Takes the call by value, so the header flag and timeout set here do not reach the caller's copy.
// The GIL stays released through the catch block, which therefore handles C++ strings only. An
// interrupt is rethrown so that it ends the operation instead of becoming a failure text.
Reply send(au::GraphCall call) {
  call.content_type_header = true;
  call.timeout_s = kGraphTimeoutS;
  Reply out;
  vt::bind::GilRelease release;
  try {
    out.response = au::graph_call(call);
  } catch (const vt::Error& e) {
    if (vt::is_interrupt(e)) throw;
    out.failure = e.what();
  }
  return out;
}

// GET of a /v1.0 path for the two reading operations: the decoded JSON, or
// None after logging the failure.
py::object read_graph(py::handle self, const char* path, py::object account) {
  py::object log = self.attr("logger");
  auto token = bearer(self, account);
  if (!token) {
    log.attr("error")("No valid access token available");
    return py::none();
  }
  au::GraphCall call;
  call.bearer = *token;
  Reply r;
  try {
    // graph_base() checks its setting and can raise, so it sits inside the try: a bad setting is
    // logged and gives None, like a failed transfer.
    call.url = au::graph_base() + path;
    r = send(call);
  } catch (const vt::Error& e) {
    if (vt::is_interrupt(e)) throw;
    r.failure = e.what();
  }
  if (r.failure) {
    log.attr("error")("Graph API request failed: %s", text(*r.failure));
    return py::none();
  }
  // The status is judged before the body is parsed; the body of a refused request goes to the log,
  // since it usually says why.
  if (auto err = au::status_error(r.response)) {
    log.attr("error")("Graph API request failed: %s", text(*err));
    log.attr("error")("Response details: %s", decode(r.response.body));
    return py::none();
  }
  py::object json = py::module_::import("json");
  try {
    return json.attr("loads")(decode(r.response.body));
  } catch (py::error_already_set& e) {
    // Only a body that is not JSON is turned into None; any other Python error is passed on.
    if (!e.matches(json.attr("JSONDecodeError"))) throw;
    log.attr("error")("Graph API request failed: %s", e.value());
    return py::none();
  }
}

OptDict get_user_info(py::handle self, Account account) {
  py::object data = read_graph(self, "/v1.0/me", account);
  if (data.is_none()) return data;
  py::object id = data.attr("get")("id");
  py::object mail = data.attr("get")("mail");
  // "mail" can be null or empty for an account without a mailbox; the sign-in name then serves as
  // the email. Both id and email must be non-empty, or the result is None.
  if (mail.is_none() || !truthy(mail)) mail = data.attr("get")("userPrincipalName");
  if (!id.is_none() && truthy(id) && !mail.is_none() && truthy(mail)) {
    py::dict out;
    out["id"] = id;
    out["email"] = mail;
    return out;
  }
  self.attr("logger").attr("error")("User ID or email not found in response");
  return py::none();
}

// One request is made and its "value" list returned as received, so the result holds no more users
// than that single reply. An empty list is logged as an error and gives None.
vt::bind::As<"Optional[list[dict[str, Any]]]"> get_users(py::handle self, Account account) {
  py::object data = read_graph(self, "/v1.0/users", account);
  if (data.is_none()) return data;
  py::object value = data.attr("get")("value");
  if (!value.is_none() && truthy(value)) {
    self.attr("logger").attr("info")("Successfully retrieved %d users", py::len(value));
    return value;
  }
  self.attr("logger").attr("error")("No users found in response");
  return py::none();
}

py::dict error_result(const py::str& message) {
  py::dict out;
  out["error"] = message;
  return out;
}

// The echo of a request description with secret values masked: members named
// like secrets, and the secret patterns of the redactor in any text.
std::string masked_echo(const std::string& input) {
  // Two passes: if the input is JSON and masking changed it, the masked value is printed in
  // re-encoded form. If it is not JSON, or nothing was changed, the original text is masked as one
  // string, which keeps the caller's own formatting.
  try {
    vt::json::Value parsed = vt::json::loads(input);
    vt::json::Value masked = au::masked_for_log(parsed);
    if (masked != parsed) return vt::json::dumps(masked, {.ensure_ascii = false});
  } catch (const vt::Error&) {
  }
  return au::masked_for_log(vt::json::Value(input)).get<std::string>();
}

// str(v) as UTF-8; a lone surrogate raises UnicodeEncodeError, as encoding
// a URL does in Python.
std::string strict_text(py::handle v) { return std::string(vt::bind::utf8_of(py::str(v))); }


// Checks the description step by step and sends nothing until JSON, required fields, method and
// path have all passed. The failures it expects come back as a dict with "error", so the caller
// can use the result without a try block.
py::object make_entra_request(py::handle self, vt::bind::As<"str"> input_str, Account account) {
  print_out(py::str("\n\n CALLING WITH INPUT: ") + text(masked_echo(vt::bind::text_in(py::str(input_str)))) +
            py::str("\n\n"));
  py::object json = py::module_::import("json");
  py::object data;
  try {
    data = json.attr("loads")(input_str);
  } catch (py::error_already_set& e) {
    if (!e.matches(json.attr("JSONDecodeError"))) throw;
    return error_result(py::str("Invalid JSON input. Expected a string like {\"method\": \"GET\", \"path\": \"me\"}"));
  }
  // Valid JSON need not be an object: "[1]" decodes but has no fields, so it gets the same answer
  // as text that does not decode.
  if (!PyDict_Check(data.ptr()))
    return error_result(py::str("Invalid JSON input. Expected a string like {\"method\": \"GET\", \"path\": \"me\"}"));
  // "method" is looked for first, so it is the one reported when both are missing.
  for (const char* field : {"method", "path"})
    if (!truthy(data.attr("__contains__")(field)))
      return error_result(py::str(std::string("Missing required field: '") + field + "'"));
  py::object method = data["method"], path = data["path"];
  py::object query = truthy(data.attr("__contains__")("query_params")) ? py::object(data["query_params"]) : py::dict();
  const bool has_body = truthy(data.attr("__contains__")("body"));
  // A missing "body" becomes an empty dict and so sets json_body below; only an explicit null
  // leaves json_body unset.
  py::object body = has_body ? py::object(data["body"]) : py::dict();
  // Tested before upper() is called, since a JSON number or list has no such method. Lower-case
  // verbs are accepted: "get" becomes "GET".
  if (!PyUnicode_Check(method.ptr())) return error_result(py::str("Unsupported HTTP method"));
  const std::string verb = str_of(method.attr("upper")());
  if (verb != "GET" && verb != "POST" && verb != "PUT" && verb != "DELETE" && verb != "PATCH")
    return error_result(py::str("Unsupported HTTP method"));
  const std::string rest = strict_text(path);
  // Control characters or blanks would change the request line.
  for (unsigned char c : rest)
    if (c <= 0x20 || c == 0x7f)
      return error_result(py::str("Invalid path: control characters or blanks are not allowed"));
  // The token comes after all the checks on purpose of order: getting it may start a device
  // sign-in, which a malformed request must not trigger.
  auto token = bearer(self, account);
  if (!token) return error_result(py::str("No valid access token available"));
  au::GraphCall call;
  call.method = verb;
  call.bearer = *token;
  try {
    call.url = au::graph_base() + "/beta/" + rest;
  } catch (const vt::Error& e) {
    if (vt::is_interrupt(e)) throw;
    return error_result(text(e.what()));
  }
  call.query = vt::auth_py::query_pairs(query);
  if (!body.is_none()) call.json_body = vt::bind::dumps(body);
  Reply r = send(call);
  if (r.failure) return error_result(text(*r.failure));
  // A refused request keeps its status code and the undecoded body text beside the message, so the
  // caller can tell a 403 from a 404.
  if (auto err = au::status_error(r.response)) {
    py::dict out;
    out["error"] = text(*err);
    out["status_code"] = py::int_(r.response.status);
    out["response"] = decode(r.response.body);
    return out;
  }
  // A 204 reply has no body, and parsing empty text as JSON would raise.
  if (r.response.status == 204) {
    py::dict out;
    out["message"] = "Operation successful, no content returned";
    return out;
  }
  try {
    return json.attr("loads")(decode(r.response.body));
  } catch (py::error_already_set& e) {
    if (!e.matches(json.attr("JSONDecodeError"))) throw;
    // A successful status with a body that is not JSON is reported as an error that carries the
    // parser's message.
    return error_result(py::str(e.value()));
  }
}

}  // namespace

PYBIND11_MODULE(office_sign_on, m) {
  vt::bind::install_common(m);
  m.doc() = "Device-code sign-in to Microsoft Entra ID with a token cache file, and Graph calls for the user.";
  // Importing this module registers TokenCache with pybind11; the casts in load_cache and
  // save_cache fail without that.
  py::module_::import("core.auth.identity_client");
  py::module_::import("core.config");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kLogger);
  // Created before the class exists, because raise_sign_on_error uses the global without checking
  // it. The module attribute takes a reference of its own.
  g_sign_on_error = vt::bind::new_error("core.auth.office_sign_on.SignOnError",
                                        "Token acquisition failed for a reason other than the sign-in itself.",
                                        PyExc_RuntimeError);
  m.add_object("SignOnError", py::reinterpret_borrow<py::object>(g_sign_on_error));

  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "One user's sign-in (device code) with the Microsoft settings of the configuration.";
  // Calling type() makes an ordinary Python class: instances have a __dict__ for the attributes
  // init sets, and subclasses can override methods, which the code here calls through self.
  // "__module__" is given explicitly because no Python frame of this module exists to supply it.
  py::object cls = py::module_::import("builtins").attr("type")("OfficeSignOn", py::make_tuple(), ns);
  auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  // is_method is what makes self arrive: a plain built-in function stored on a class is not bound
  // to the instance when called.
  method("__init__", py::cpp_function(&init, py::name("init"), py::is_method(cls), py::arg("config") = py::none()));
  // Wrapped as a staticmethod so that it takes only raw, whether it is called on the class or on
  // an instance. PyStaticMethod_New returns a new reference, hence the steal.
  py::setattr(cls, "_parse_scopes",
              py::reinterpret_steal<py::object>(PyStaticMethod_New(
                  py::cpp_function(&parse_scopes, py::name("_parse_scopes"), py::arg("raw")).ptr())));
  method("_load_cache", py::cpp_function(&load_cache, py::name("_load_cache"), py::is_method(cls)));
  method("_save_cache", py::cpp_function(&save_cache, py::name("_save_cache"), py::is_method(cls)));
  // kw_only makes account a keyword argument, so a positional value raises TypeError; the other
  // methods that take an account follow the same rule.
  method("get_access_token", py::cpp_function(&get_access_token, py::name("get_access_token"), py::is_method(cls),
                                              py::kw_only(), py::arg("account") = py::none(),
                                              "The token reply for the chosen cached account (silently, else by sign-in); None when none can be had."));
  method("logout", py::cpp_function(&logout, py::name("logout"), py::is_method(cls), py::kw_only(),
                                    py::arg("account") = py::none(),
                                    "Signs the chosen account (every cached account when none is named) out of the token cache; False when that failed."));
  method("get_user_info", py::cpp_function(&get_user_info, py::name("get_user_info"), py::is_method(cls),
                                           py::kw_only(), py::arg("account") = py::none(),
                                           "The signed-in user's id and email from Microsoft Graph, or None."));
  method("get_users", py::cpp_function(&get_users, py::name("get_users"), py::is_method(cls), py::kw_only(),
                                       py::arg("account") = py::none(),
                                       "The directory's users from Microsoft Graph, or None."));
  method("make_entra_request", py::cpp_function(&make_entra_request, py::name("make_entra_request"),
                                                py::is_method(cls), py::arg("input_str"), py::kw_only(),
                                                py::arg("account") = py::none(),
                                                "Runs one Microsoft Graph request described by a JSON text ({\"method\": ..., \"path\": ...}) and returns its reply."));
  m.attr("OfficeSignOn") = cls;

  // The demonstration; an extension cannot run under `python -m`.
  m.def(
      "main",
      [cls]() {
        // Uses the loaded configuration. The first Graph call may prompt for a device sign-in; the
        // later ones ask for a token again and can find the account in the same instance's cache.
        py::object auth = cls();
        py::object info = auth.attr("get_user_info")();
        if (!info.is_none()) {
          print_out(py::str("Authenticated User ID: ") + py::str(info["id"]));
          print_out(py::str("Authenticated User Email: ") + py::str(info["email"]));
        } else {
          print_out(py::str("Failed to authenticate or get user info"));
        }
        print_out(py::str("\n\nUser list: ") + py::str(auth.attr("get_users")()));
        print_out(py::str("\n\nEntitlements: ") +
                  py::str(auth.attr("make_entra_request")(py::str("{\"method\": \"GET\", \"path\": \"users/delta\"}"))));
      },
      "The demonstration: signs in, then prints the user, the user list and a /beta request's result.");
}
