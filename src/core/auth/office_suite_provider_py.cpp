// core.auth.office_suite_provider: OfficeSuiteProvider, Microsoft 365
// sign-in (authorization code) with a token cache file and Graph calls for
// the signed-in user. The client, the cache and the Graph exchange are
// vt::auth; this file reads the host's settings and writes the log lines.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/auth/graph_query_py.hpp"
#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/pylog.hpp"
#include "core/ai/http_client.hpp"
#include "core/auth/graph_client.hpp"
#include "core/auth/identity_client.hpp"
#include "core/auth/ms_hosts.hpp"
#include "core/auth/token_cache_file.hpp"
#include "vt/model.hpp"
#include "vt/utf8.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace au = vt::auth;

namespace {

// The account a call names: a user name, a home account id, or an account
// dict from get_accounts().
using Account = vt::bind::As<"Optional[Union[str, dict[str, Any]]]">;
using OptDict = vt::bind::As<"Optional[dict[str, Any]]">;

constexpr const char* kLogger = "core.auth.office_suite_provider";
// Both arrays share one index order, and init depends on it: 0 to 4 are required, 5 is optional, 2
// is the secret and 4 holds the scopes. A new setting has to keep these positions or init's loops
// and switch must change with it.
constexpr const char* kNames[6] = {"TENANT_ID", "CLIENT_ID", "CLIENT_SECRET", "REDIRECT_URI", "SCOPES", "TOKEN_CACHE_FILE"};
constexpr const char* kFields[6] = {"tenant_id", "client_id", "client_secret", "redirect_uri", "scopes", "token_cache_file"};

// logging hands back the same object for the same name, so load_cache, which calls this, writes to
// the logger that init stored as self.logger, unless a host has replaced that attribute.
py::object module_logger() { return py::module_::import("logging").attr("getLogger")(kLogger); }

py::str text(const std::string& s) { return vt::bind::text_out(s); }
// Goes through Python's str(), so a value of another type is turned into text rather than refused;
// None becomes the text "None".
std::string str_of(py::handle v) { return vt::bind::text_in(py::str(v)); }

// Asks Python for the truth value, which may run the object's own __bool__ or __len__. A result of
// -1 means that code raised, and the pending Python error is passed on.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// None and empty strings, lists and tuples count as unset. Anything else counts as set, including
// 0, False and an empty dict, so a wrapper object around an empty secret passes here and needs the
// extra truthy check in init.
bool is_set(py::handle v) {
  if (v.is_none()) return false;
  if (PyUnicode_Check(v.ptr())) return PyUnicode_GetLength(v.ptr()) > 0;
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return py::len(v) > 0;
  return true;
}

// Gives Python None when the variable is absent, which is_set then reports as unset.
py::object environ_get(const char* name) {
  return py::module_::import("os").attr("environ").attr("get")(name);
}

// None gives an empty vector. Any other value is iterated, so the caller must pass a list of
// names: a plain string would come apart into single characters.
std::vector<std::string> str_list(py::handle v) {
  std::vector<std::string> out;
  if (v.is_none()) return out;
  for (py::handle s : py::iter(v)) out.push_back(str_of(s));
  return out;
}

py::list py_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(text(s));
  return out;
}

// The static scope parser: a list, a JSON array text, or names split at
// commas and blanks; the defaults for anything unset or unusable.
py::list parse_scopes(py::handle raw) {
  // Builds a new list on each call, so a provider that changes its scopes does not alter the
  // defaults of another.
  auto defaults = [] {
    py::list d;
    for (const char* s : {"openid", "profile", "offline_access", "User.Read"}) d.append(s);
    return d;
  };
  if (!is_set(raw)) return defaults();
  try {
    // Trims each item's text and drops the blanks: [" User.Read ", ""] gives ["User.Read"]. A list
    // with nothing but blanks comes out empty, and both callers then take the defaults.
    auto from_items = [&](py::handle items) {
      py::list out;
      for (py::handle item : py::iter(items)) {
        py::str s = py::str(item).attr("strip")();
        if (py::len(s) > 0) out.append(s);
      }
      return out;
    };
    if (PyList_Check(raw.ptr())) {
      py::list out = from_items(raw);
      return py::len(out) ? out : defaults();
    }
    // Neither a list nor a text (a tuple, a number, a dict): its str() is no scope list.
    if (!PyUnicode_Check(raw.ptr())) return defaults();
    py::str t = py::reinterpret_borrow<py::str>(raw).attr("strip")();
    // A leading bracket selects the JSON form. If the text is not valid JSON, loads raises and the
    // handler below returns the defaults; the text is not then tried as a blank-separated list.
    if (t.attr("startswith")("[").cast<bool>()) {
      py::object parsed = py::module_::import("json").attr("loads")(t);
      if (!PyList_Check(parsed.ptr())) return defaults();
      py::list out = from_items(parsed);
      return py::len(out) ? out : defaults();
    }
    // Python's split() without arguments swallows runs of blanks, so "User.Read, Mail.Read"
    // becomes "User.Read  Mail.Read" and then two names, with no empty one between them. A text
    // such as "," yields no names and gets the defaults.
    py::list out = t.attr("replace")(",", " ").attr("split")();
    return py::len(out) ? out : defaults();
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of being taken for a bad scope text. The other handlers in this code that test
    // PyExc_Exception do so for the same reason.
    if (!e.matches(PyExc_Exception)) throw;
    return defaults();
  }
}

// Needs self.cache_file to be set. A file that cannot be loaded costs a warning and the cache
// object is still returned, so sign-in can start without stored tokens. Creating the cache object
// lies outside the try block, so a failure there does reach the caller.
py::object load_cache(py::handle self) {
  py::object cache = py::module_::import("core.auth.identity_client").attr("SerializableTokenCache")();
  py::object log = module_logger();
  const std::string path = str_of(self.attr("cache_file"));
  try {
    au::CacheLoad loaded;
    auto& c = cache.cast<au::TokenCache&>();
    {
      // The inner block ends the release before any logging, since Python calls need the GIL. If
      // the load throws, unwinding takes the GIL back before a handler runs.
      vt::bind::GilRelease release;
      loaded = au::load_cache_file(path, c);
    }
    if (!loaded.present)
      log.attr("debug")("No token cache present at %s", text(path));
    else
      log.attr("debug")("Loaded token cache from %s (bytes=%d)", text(path), loaded.chars);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("warning")("Failed to load token cache: %s", e.value());
  } catch (const std::exception& e) {
    // An interrupt arrives here as a C++ exception; rethrowing it keeps it from being logged as a
    // mere cache problem.
    if (vt::is_interrupt(e)) throw;
    log.attr("warning")("Failed to load token cache: %s", text(e.what()));
  }
  return cache;
}

// Ordinary failures end in a warning and do not reach the caller, so exchange_code and logout
// carry on when the file cannot be written. The debug line appears only if something was written.
void save_cache(py::handle self) {
  py::object log = self.attr("logger");
  try {
    py::object cache = self.attr("cache");
    const std::string path = str_of(self.attr("cache_file"));
    std::optional<std::size_t> written;
    // The native cache goes straight to the C++ writer without the GIL; the local object keeps a
    // reference, so c stays alive meanwhile. An empty result leaves written unset, and nothing is
    // logged.
    if (py::isinstance<au::TokenCache>(cache)) {
      auto& c = cache.cast<au::TokenCache&>();
      vt::bind::GilRelease release;
      written = au::save_cache_file(path, c);
    } else {
      // A host's own cache object: its flag and its text.
      if (!truthy(cache.attr("has_state_changed"))) return;
      // serialize() is Python code, so its text is copied into a C++ string first and only the
      // file write runs without the GIL.
      const std::string serialized = vt::bind::text_in(cache.attr("serialize")());
      {
        vt::bind::GilRelease release;
        au::write_cache_text(path, serialized);
      }
      written = vt::text::count_code_points(serialized);
    }
    if (written) log.attr("debug")("Token cache saved to %s (bytes=%d)", text(path), *written);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("warning")("Failed to save token cache: %s", e.value());
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    log.attr("warning")("Failed to save token cache: %s", text(e.what()));
  }
}

// Picks one source of settings, checks the required ones, then sets the attributes the other
// methods read. The order matters: the logger comes first, cache_file must exist before
// _load_cache runs, and the client needs the loaded cache. An error on the way leaves the
// attributes set so far in place.
void init(py::handle self, py::object config) {
  py::object log = module_logger();
  py::setattr(self, "logger", log);
  if (config.is_none()) {
    // A nonzero return means the host's warning filter turned the warning into an exception, which
    // is already pending and has to be thrown on.
    if (PyErr_WarnEx(PyExc_DeprecationWarning, "OfficeSuiteProvider() without config is deprecated. Pass config explicitly.", 1) != 0)
      throw py::error_already_set();
  }
  py::object vt_config_cls = py::none();
  // VTConfig is optional: if core.config cannot be imported the class stays None, and mappings and
  // environment variables still work.
  try {
    vt_config_cls = py::module_::import("core.config").attr("VTConfig");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object values[6];
  const bool is_vt = !vt_config_cls.is_none() && py::isinstance(config, vt_config_cls);
  // The VTConfig test wins, so a config object that is also a Mapping is read through its
  // microsoft attributes. A config that is neither kind falls to the environment branch, as None
  // does.
  const bool is_mapping = !is_vt && !config.is_none() &&
                          py::isinstance(config, py::module_::import("collections.abc").attr("Mapping"));
  if (is_vt) {
    log.attr("info")("Loading supplied VTConfig");
    for (int i = 0; i < 6; ++i) {
      py::object v = config.attr("microsoft").attr(kFields[i]);
      // The secret may come in a wrapper that hides its value, so it is unwrapped through
      // get_secret_value when the object has one. is_set accepts any wrapper, hence the truthy
      // test as well; a falsy one becomes None and is reported as missing below.
      if (i == 2) {
        if (is_set(v) && truthy(v))
          v = py::hasattr(v, "get_secret_value") ? v.attr("get_secret_value")() : v;
        else
          v = py::none();
      }
      values[i] = v;
    }
  } else if (is_mapping) {
    log.attr("debug")("Loading supplied config mapping");
    // For CLIENT_ID the lookup goes from VT_MS_CLIENT_ID in the mapping to MS_CLIENT_ID in the
    // mapping to MS_CLIENT_ID in the environment. An empty text counts as unset, so it does not
    // block the next source.
    for (int i = 0; i < 6; ++i) {
      const std::string vt_key = std::string("VT_MS_") + kNames[i], ms_key = std::string("MS_") + kNames[i];
      py::object v = config.attr("get")(vt_key);
      if (!is_set(v)) v = config.attr("get")(ms_key);
      if (!is_set(v)) v = environ_get(ms_key.c_str());
      values[i] = v;
    }
  } else {
    log.attr("info")("Loading from environment variables");
    for (int i = 0; i < 6; ++i) values[i] = environ_get((std::string("MS_") + kNames[i]).c_str());
  }
  // Stops at 5 because the cache file has a default. The first missing setting raises and is named
  // by its MS_ variable, whichever source was used.
  for (int i = 0; i < 5; ++i) {
    if (!is_set(values[i])) {
      const std::string message = std::string("MS_") + kNames[i] + " environment variable not set";
      log.attr("warning")(text(message));
      throw vt::RuntimeError(message);
    }
    // The first four are used as text, so a tenant id given as a UUID object is converted. The
    // scopes at index 4 keep their type, because parse_scopes treats a list differently from a
    // string.
    if (i < 4 && !PyUnicode_Check(values[i].ptr())) values[i] = py::str(values[i]);
    switch (i) {
      case 0:
        py::setattr(self, "tenant_id", values[0]);
        log.attr("info")(text("tenant_id: ..." + au::last4(str_of(values[0]))));
        break;
      case 1:
        py::setattr(self, "client_id", values[1]);
        log.attr("info")(text("client_id: ..." + au::last4(str_of(values[1]))));
        break;
      case 2:
        py::setattr(self, "client_secret", values[2]);
        // Reports that the secret was loaded, without any part of its value; the two ids above are
        // logged through last4.
        log.attr("info")("client_secret loaded from configuration");
        break;
      case 3:
        py::setattr(self, "redirect_uri", values[3]);
        log.attr("info")(text("Redirect URI from OS Env: " + str_of(values[3])));
        log.attr("info")(text("redirect_uri: " + str_of(values[3])));
        break;
      case 4:
        log.attr("debug")(text("scopes: " + str_of(values[4])));
        break;
    }
  }
  // An unset value has already raised in the loop, so the defaults apply here to values that are
  // present but yield no names, such as a single blank or "[]".
  py::list scopes = parse_scopes(values[4]);
  py::setattr(self, "scopes", scopes);
  // The tenant is one path segment of the authority.
  const std::string authority = au::login_base() + vt::ai::url_escape(str_of(values[0]));
  py::setattr(self, "authority", text(authority));
  // Without a setting the name is relative, so the file lies in the process's working directory.
  // The expansion below lets a configured path start with the home directory mark.
  std::string cache_file = is_set(values[5]) ? str_of(values[5]) : std::string("token_cache.json");
  cache_file = vt::model::expand_user(cache_file);
  py::setattr(self, "cache_file", text(cache_file));
  log.attr("info")(text("Configured authority=" + authority + ", redirect_uri=" + str_of(values[3]) +
                        ", scopes=" + str_of(py::repr(scopes))));
  // Called through the instance so that a subclass can supply its own cache. That is why
  // save_cache also handles cache objects that are not the native type.
  py::object cache = self.attr("_load_cache")();
  py::setattr(self, "cache", cache);
  try {
    py::object app_cls = py::module_::import("core.auth.identity_client").attr("ConfidentialClientApplication");
    // The client receives the same cache object that self.cache holds. Tokens it stores there are
    // what _save_cache later writes to the file.
    py::setattr(self, "msal_app",
                app_cls(py::arg("client_id") = values[1], py::arg("client_credential") = values[2],
                        py::arg("authority") = text(authority), py::arg("token_cache") = cache));
    log.attr("info")("MSAL ConfidentialClientApplication initialized");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // logging accepts an exception instance as exc_info, which puts the traceback in the log
    // although no Python except block is active. The error is then rethrown, so construction
    // fails.
    log.attr("error")("Failed to initialize MSAL client: %s", e.value(), py::arg("exc_info") = e.value());
    throw;
  }
  py::setattr(self, "authorization_endpoint", text(authority + "/oauth2/v2.0/authorize"));
  py::setattr(self, "token_endpoint", text(authority + "/oauth2/v2.0/token"));
  py::setattr(self, "userinfo_endpoint", text(au::graph_base() + "/v1.0/me"));
}

// An empty redirect counts as not given. The authorization-code flow requires the same redirect
// URI in the sign-in request and in the code exchange, so a caller who overrides it in
// get_auth_url must pass the same one to exchange_code.
std::string redirect_of(py::handle self, py::handle redirect_uri) {
  if (is_set(redirect_uri)) return str_of(redirect_uri);
  return str_of(self.attr("redirect_uri"));
}

py::str get_auth_url(py::handle self, vt::bind::As<"str"> state, vt::bind::As<"Optional[str]"> redirect_uri) {
  py::object log = self.attr("logger");
  log.attr("info")("Building authorization URL (state=%s)", state);
  try {
    log.attr("info")(text("Scopes = " + str_of(py::repr(py::list(self.attr("scopes"))))));
    // Uses the same request_scopes step as exchange_code and get_access_token, so all three
    // requests ask for the same set as long as self.scopes is unchanged.
    auto scopes = au::request_scopes(str_list(self.attr("scopes")));
    const std::string redirect = redirect_of(self, redirect_uri);
    py::object url = self.attr("msal_app").attr("get_authorization_request_url")(
        py::arg("scopes") = py_list(scopes), py::arg("state") = state, py::arg("redirect_uri") = text(redirect));
    log.attr("debug")("Authorization URL generated: %s", url);
    return url;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("error")("Failed to build authorization URL: %s", e.value(), py::arg("exc_info") = e.value());
    throw;
  }
}

OptDict exchange_code(py::handle self, vt::bind::As<"str"> code, vt::bind::As<"Optional[str]"> redirect_uri) {
  py::object log = self.attr("logger");
  log.attr("info")("Exchanging authorization code for tokens");
  py::object result;
  try {
    auto scopes = au::request_scopes(str_list(self.attr("scopes")));
    const std::string redirect = redirect_of(self, redirect_uri);
    result = self.attr("msal_app").attr("acquire_token_by_authorization_code")(
        code, py::arg("scopes") = py_list(scopes), py::arg("redirect_uri") = text(redirect));
    // Runs before the reply is examined, so whatever the exchange put in the cache is written out
    // even when the reply turns out to be an error.
    self.attr("_save_cache")();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("error")("acquire_token_by_authorization_code failed: %s", e.value(), py::arg("exc_info") = e.value());
    throw;
  }
  // The client can report a refused code as a dict with an "error" key instead of raising. The
  // readable description is preferred, with the bare error code as fallback, and the caller gets a
  // Python Exception.
  if (result.contains("error")) {
    py::object detail = result.attr("get")("error_description");
    if (!is_set(detail)) detail = result["error"];
    log.attr("error")("MSAL error: %s", detail);
    // Sets a plain Python Exception as the pending error; error_already_set then picks it up and
    // carries it through the C++ frames.
    PyErr_SetObject(PyExc_Exception, py::str("MSAL error: " + str_of(detail)).ptr());
    throw py::error_already_set();
  }
  log.attr("debug")("Token response received (expires_in=%s)", result.attr("get")("expires_in"));
  return result;
}

// A text is compared exactly with both account ids, then without case with the user name. A dict
// is compared by home_account_id alone, so its user name plays no part.
bool account_matches(py::handle acc, py::handle wanted) {
  if (PyUnicode_Check(wanted.ptr())) {
    for (const char* key : {"home_account_id", "local_account_id"}) {
      py::object v = acc.attr("get")(key);
      if (!v.is_none() && v.equal(wanted)) return true;
    }
    // User names are matched as the identity library matches them: without
    // regard to case ("Alice@Contoso.test" is alice@contoso.test).
    py::object name = acc.attr("get")("username");
    // The type check covers accounts without a user name, where get() gives None and lower() would
    // raise.
    return PyUnicode_Check(name.ptr()) && name.attr("lower")().equal(wanted.attr("lower")());
  }
  // Must come after the string test: Python strings support subscripting, so PyMapping_Check
  // accepts them too.
  if (PyMapping_Check(wanted.ptr())) {
    py::object want = wanted.attr("get")("home_account_id");
    // A wanted dict without a home_account_id matches nothing. Without the None test it would
    // equal each account that also lacks the key.
    return !want.is_none() && acc.attr("get")("home_account_id").equal(want);
  }
  throw py::type_error("account must be a user name, a home account id or an account from get_accounts()");
}

// Returns None, with a log line, when there is no account, no match, no clear choice or no token.
// The choice is made before the client is asked, so an ambiguous request does not trigger a token
// call.
OptDict get_access_token(py::handle self, Account account) {
  py::object log = self.attr("logger");
  py::object app = self.attr("msal_app");
  py::object accounts = app.attr("get_accounts")();
  const auto count = accounts.is_none() ? 0 : py::len(accounts);
  log.attr("debug")("Accounts in cache: %d", count);
  if (count == 0) return py::none();
  py::object chosen = py::none();
  if (!account.is_none()) {
    std::size_t matched = 0;
    for (py::handle a : accounts)
      if (account_matches(a, account)) {
        if (matched++ == 0) chosen = py::reinterpret_borrow<py::object>(a);
      }
    if (chosen.is_none()) {
      log.attr("info")("No cached account matches the requested account");
      return py::none();
    }
    // A user name two identities share (a work and a personal account, two
    // tenants) does not say whose token it would be.
    if (matched > 1) {
      log.attr("error")("Several cached accounts match the requested account (%d): pass its home_account_id",
                        matched);
      return py::none();
    }
  } else if (count > 1) {
    // Whose token would it be? Never another user's.
    log.attr("error")("Several accounts in cache (%d): pass account= to choose one", count);
    return py::none();
  } else {
    chosen = accounts[py::int_(0)];
  }
  log.attr("info")("Attempting silent token acquisition");
  // The reserved OpenID scopes are the platform's own: asking for them silently fails.
  auto scopes = au::request_scopes(str_list(self.attr("scopes")));
  py::object result = app.attr("acquire_token_silent")(py_list(scopes), py::arg("account") = chosen);
  // The silent call may give None, an empty reply or an error dict. Only a reply with an
  // access_token is handed on; the rest end in the error log below.
  if (!result.is_none() && py::len(result) > 0 && result.contains("access_token")) {
    log.attr("info")("Token acquired silently");
    log.attr("debug")("Silent token acquired (expires_in=%s)", result.attr("get")("expires_in"));
    return result;
  }
  py::object desc = result.is_none() ? py::object(py::none()) : result.attr("get")("error_description");
  log.attr("error")(text("Token acquisition failed: " + str_of(desc)));
  return py::none();
}

// Returns True when nothing matched, since there was nothing to remove. Python errors inside the
// block are logged and turn the result into False.
bool logout(py::handle self, Account account) {
  py::object log = self.attr("logger");
  bool removed = false;
  bool ok = true;
  try {
    py::object app = self.attr("msal_app");
    // Collects the matching accounts first and removes them in a second loop, so the removals do
    // not disturb the sequence being iterated.
    py::list accounts;
    for (py::handle a : app.attr("get_accounts")())
      if (account.is_none() || account_matches(a, account)) accounts.append(a);
    log.attr("info")("Logging out; accounts=%d", py::len(accounts));
    for (py::handle a : accounts) {
      py::object name = a.attr("get")("username");
      log.attr("debug")("Removing account: %s", is_set(name) ? name : py::str("<unknown>"));
      app.attr("remove_account")(a);
      // Set after each removal, so a later failure does not lose the earlier ones: if the second
      // of two accounts raises, the result is False but the first removal is still saved.
      removed = true;
    }
    log.attr("info")("Successfully logged out");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("error")("Logout error: %s", e.value());
    ok = false;
  }
  // A sign-out that is not written down comes back with the next process.
  if (removed) self.attr("_save_cache")();
  return ok;
}

py::dict get_user_info(py::handle self, OptDict token_response) {
  py::object log = self.attr("logger");
  py::object token = token_response.is_none() ? py::object(py::none()) : token_response.attr("get")("access_token");
  if (!is_set(token)) {
    log.attr("error")("No access token in token response");
    return py::dict();
  }
  const std::string endpoint = str_of(self.attr("userinfo_endpoint"));
  log.attr("info")("Fetching user info from Graph: %s", text(endpoint));
  try {
    vt::ai::HttpResponse reply;
    std::optional<std::string> status_error;
    vt::json::Value profile;
    std::string decode_error;
    {
      au::GraphCall call;
      call.url = endpoint;
      // str_of needs the GIL, so the request is filled in before the release. The release is
      // declared last in the block and therefore ends first.
      call.bearer = str_of(token);
      vt::bind::GilRelease release;
      reply = au::graph_call(call);
    }
    log.attr("debug")("Graph /me status=%s", reply.status);
    if (auto err = au::status_error(reply)) {
      log.attr("error")("User info HTTP error: %s, Response: %s", text(*err),
                        py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(reply.body.data(), static_cast<Py_ssize_t>(reply.body.size()), "replace")));
      return py::dict();
    }
    py::object data = py::module_::import("json").attr("loads")(
        py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(reply.body.data(), static_cast<Py_ssize_t>(reply.body.size()), "replace")));
    if (!PyDict_Check(data.ptr())) throw py::type_error("the Graph profile is not a JSON object");
    py::dict out;
    out["id"] = data.attr("get")("id");
    py::object mail = data.attr("get")("mail");
    // Graph can return a null mail, for instance for a user without a mailbox; the sign-in name
    // then stands in for the address.
    out["email"] = is_set(mail) ? mail : data.attr("get")("userPrincipalName");
    out["displayName"] = data.attr("get")("displayName");
    log.attr("info")("Graph user: id=%s email=%s displayName=%s", out["id"], out["email"], out["displayName"]);
    return out;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    log.attr("error")("User info error: %s", e.value());
    return py::dict();
  } catch (const vt::Error& e) {
    log.attr("error")("User info error: %s", text(e.what()));
    return py::dict();
  }
}


// Bad JSON, a missing method or path, a missing token and a failed request come back as a dict
// with an "error" key instead of an exception. Success returns the parsed reply, which need not be
// a dict.
py::object make_entra_request(py::handle self, vt::bind::As<"str"> input_str, Account account) {
  py::object log = self.attr("logger");
  py::object data;
  try {
    data = py::module_::import("json").attr("loads")(input_str);
  } catch (py::error_already_set& e) {
    if (!e.matches(py::module_::import("json").attr("JSONDecodeError"))) throw;
    py::dict out;
    out["error"] = py::str(e.value());
    return out;
  }
  py::object method, path;
  try {
    method = data["method"];
    path = data["path"];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_KeyError)) throw;
    py::dict out;
    out["error"] = py::str(e.value());
    return out;
  }
  py::dict empty1, empty2;
  // The defaults apply when a key is absent. An explicit null stays None, which matters for the
  // body further down.
  py::object query = data.attr("get")("query_params", empty1);
  py::object body = data.attr("get")("body", empty2);
  method = method.attr("upper")();
  log.attr("info")("Entra API request: %s %s", method, path);
  // Goes through the instance, so an overriding get_access_token is honoured, and the account is
  // passed by keyword because the method takes it no other way.
  py::object token = self.attr("get_access_token")(py::arg("account") = account);
  if (token.is_none() || !truthy(token) || !token.contains("access_token")) {
    log.attr("error")("No valid access token available for Entra API call");
    py::dict out;
    out["error"] = "No valid access token";
    return out;
  }
  // The path is appended as given: "me/messages" becomes the Graph base plus "/beta/me/messages",
  // so it should come without a leading slash.
  const std::string url = au::graph_base() + "/beta/" + str_of(path);
  // Shared exit for failed requests. The response may hold bytes that are not valid UTF-8;
  // "replace" turns these into substitute characters instead of raising.
  auto fail = [&](const std::string& message, const std::string& response) {
    py::str resp = py::reinterpret_steal<py::str>(
        PyUnicode_DecodeUTF8(response.data(), static_cast<Py_ssize_t>(response.size()), "replace"));
    log.attr("error")("Entra request failed: %s | body=%s", text(message), resp);
    py::dict out;
    out["error"] = text(message);
    out["response"] = resp;
    return out;
  };
  try {
    // The log gets masked copies of the query and body, while the request below is built from the
    // originals.
    log.attr("debug")("HTTP %s %s params=%s body=%s", method, text(url),
                      vt::bind::to_py(au::masked_for_log(vt::bind::to_json(query, {.default_str = true}))),
                      vt::bind::to_py(au::masked_for_log(vt::bind::to_json(body, {.default_str = true}))));
    au::GraphCall call;
    call.method = str_of(method);
    call.url = url;
    call.bearer = str_of(token["access_token"]);
    call.query = vt::auth_py::query_pairs(query);
    call.content_type_header = true;
    // An omitted body became an empty dict above, so "{}" is set as the JSON body. An explicit
    // null leaves json_body unset.
    if (!body.is_none()) call.json_body = vt::bind::dumps(body);
    // Control characters or blanks in the path would change the request line.
    for (unsigned char c : url)
      if (c <= 0x20 || c == 0x7f) return fail("Invalid URL " + vt::py::repr_str(url) + ": control characters or blanks in the path", "");
    // Accepts letters alone, so a method like "GET /x" is refused before it can reach the request
    // line. The unsigned type keeps bytes above 127 within the range isalpha allows.
    for (unsigned char c : call.method)
      if (!std::isalpha(c)) return fail("Invalid method " + vt::py::repr_str(call.method), "");
    vt::ai::HttpResponse reply;
    {
      vt::bind::GilRelease release;
      reply = au::graph_call(call);
    }
    log.attr("info")("Entra response status=%s", reply.status);
    // Checked before parsing, so an error reply is returned with its raw text even if that is not
    // JSON.
    if (auto err = au::status_error(reply)) return fail(*err, reply.body);
    py::object payload;
    // A 204 reply has no body, and loads would fail on the empty text, so a small message dict
    // takes its place.
    if (reply.status == 204) {
      py::dict d;
      d["message"] = "No content";
      payload = d;
    } else {
      try {
        payload = py::module_::import("json").attr("loads")(py::reinterpret_steal<py::str>(
            PyUnicode_DecodeUTF8(reply.body.data(), static_cast<Py_ssize_t>(reply.body.size()), "replace")));
      } catch (py::error_already_set& e) {
        // JSONDecodeError is a ValueError, so a reply that is not JSON becomes an error dict here;
        // other Python errors go on to the caller.
        if (!e.matches(PyExc_ValueError)) throw;
        return fail(str_of(e.value()), "");
      }
    }
    // Logs the top-level keys and not the values. A payload of another kind, such as a list, is
    // logged by its type name.
    if (PyDict_Check(payload.ptr()))
      log.attr("debug")("Entra response payload keys=%s", py::list(payload));
    else
      log.attr("debug")("Entra response payload keys=%s", py::type::handle_of(payload).attr("__name__"));
    return payload;
  } catch (const vt::Error& e) {
    if (vt::is_interrupt(e)) throw;
    return fail(e.what(), "");
  }
}

}  // namespace

PYBIND11_MODULE(office_suite_provider, m) {
  vt::bind::install_common(m);
  m.doc() = "Microsoft 365 sign-in (authorization code) with a token cache file, and Graph calls for the user.";
  // load_cache and save_cache cast to the native TokenCache, which works only once its binding is
  // registered. Importing here also makes a missing module show up at import time.
  py::module_::import("core.auth.identity_client");
  py::object type = py::module_::import("builtins").attr("type");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Microsoft 365 sign-in provider: settings from a VTConfig, a mapping or MS_* variables.";
  // Creates an ordinary Python class instead of a pybind11 one, so instances have a __dict__ for
  // the attributes init sets and Python code can subclass it.
  py::object cls = type("OfficeSuiteProvider", py::make_tuple(), ns);
  auto method = [&](const char* name, py::cpp_function f) { py::setattr(cls, name, f); };
  // pybind11 treats a function named "__init__" as the constructor of one of its own bound types.
  // This class is not one, so the function carries the name "init" and is merely stored under
  // "__init__".
  method("__init__", py::cpp_function(&init, py::name("init"), py::is_method(cls), py::arg("config") = py::none()));
  method("_load_cache", py::cpp_function(&load_cache, py::name("_load_cache"), py::is_method(cls)));
  // parse_scopes takes no self, so it is wrapped as a static method. PyStaticMethod_New returns a
  // new reference, which reinterpret_steal takes over without counting it twice.
  py::setattr(cls, "_parse_scopes",
              py::reinterpret_steal<py::object>(PyStaticMethod_New(
                  py::cpp_function(&parse_scopes, py::name("_parse_scopes"), py::arg("raw")).ptr())));
  method("_save_cache", py::cpp_function(&save_cache, py::name("_save_cache"), py::is_method(cls)));
  method("get_auth_url", py::cpp_function(&get_auth_url, py::name("get_auth_url"), py::is_method(cls),
                                          py::arg("state"), py::arg("redirect_uri") = py::none(),
                                          "The sign-in page URL for the authorization-code flow, carrying state."));
  method("exchange_code", py::cpp_function(&exchange_code, py::name("exchange_code"), py::is_method(cls),
                                           py::arg("code"), py::arg("redirect_uri") = py::none(),
                                           "Redeems an authorization code for tokens (they enter the cache); None when the exchange failed."));
  method("get_user_info", py::cpp_function(&get_user_info, py::name("get_user_info"), py::is_method(cls),
                                           py::arg("token_response"),
                                           "The user of a token reply as Microsoft Graph knows them: id, email and displayName; {} when that fails."));
  method("get_access_token", py::cpp_function(&get_access_token, py::name("get_access_token"), py::is_method(cls),
                                              py::kw_only(), py::arg("account") = py::none(),
                                              "The token reply for the chosen cached account, from the cache or refreshed silently; None when there is none."));
  method("make_entra_request", py::cpp_function(&make_entra_request, py::name("make_entra_request"),
                                                py::is_method(cls), py::arg("input_str"), py::kw_only(),
                                                py::arg("account") = py::none(),
                                                "Runs one Microsoft Graph request described by a JSON text ({\"method\": ..., \"path\": ...}) and returns its reply."));
  method("logout", py::cpp_function(&logout, py::name("logout"), py::is_method(cls), py::kw_only(),
                                    py::arg("account") = py::none(),
                                    "Signs the chosen account (every cached account when none is named) out of the token cache; False when that failed."));
  m.attr("OfficeSuiteProvider") = cls;
}
