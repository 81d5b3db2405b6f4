// core.integrations.link_intent_service: reads a free-text connection setup
// request into an unsaved draft: fixed patterns first, the host's language
// model second; drafts can wait for confirmation under a random id.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/link_intent.hpp"

namespace py = pybind11;
namespace li = vt::link_intent;
using namespace pybind11::literals;

namespace {

// build_warnings picks these by position, so a new text goes at the end or the indexes there
// change too.
const char* const kWarnings[] = {
    "Connection name was derived automatically. Review it before saving.",
    "No base URL was detected.",
    "No SQLite file path was detected.",
    "No credentials were detected. The connection will be saved without auth.",
    "The request did not explicitly say to remember the connection. Saving still requires confirmation.",
};

// llm_interpret appends the masked request right after the last line and reads the reply by the
// schema's key names, so a key renamed here must be renamed there.
const char* const kPrompt =
    "Parse the following natural-language connection setup request into strict JSON.\n"
    "Return only JSON.\n"
    "Supported system_type values: elastic_rest, elastic_esql, sqlite, generic_rest.\n"
    "Supported auth_type values: none, basic, bearer_token, api_key_header.\n"
    "Schema: {\"name\":\"\",\"system_type\":\"\",\"description\":\"\",\"base_url\":\"\",\"resource_path\":\"\","
    "\"default_index\":\"\",\"auth_type\":\"\",\"username\":\"\",\"password\":\"\",\"token\":\"\",\"api_key\":\"\","
    "\"api_key_name\":\"\",\"sharing_scope\":\"private\",\"environment\":\"\",\"tags\":[],\"warnings\":[],"
    "\"interpreted_intent\":\"\"}\n"
    "Request: ";

double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A stored draft with the clock reading taken when it was stored; purge subtracts that reading
// from the current one to get the age.
struct Pending {
  py::object pending_draft_id, draft, created_at_monotonic;
};

// The common result of heuristic and llm_interpret. source_text holds the request as it came,
// secrets included; as_dict is where they are masked.
struct Interpretation {
  py::object draft, interpreted_intent, warnings, credential_summary, source_text;
};

// pending is a Python dict from id to Pending entry. lock is a threading.Lock, which is not
// reentrant: code holding it must not call purge or locked. ttl is in seconds and is converted to
// a float at each purge.
struct Service {
  py::object llm, ttl, pending, lock;
};

// Python objects looked up once, when the module is imported, and used by the functions below.
struct Module {
  py::object models, system_type, auth_type, draft_cls, logger, pending_cls, interp_cls, clock;
};
// Set during module initialisation and not deleted, so no static destructor drops Python
// references after the interpreter has gone.
Module* g = nullptr;

py::object opt(const std::optional<std::string>& v) { return v ? py::object(py::str(*v)) : py::object(py::none()); }

// The plain text of a draft's secret field ("" when unset).
std::string secret_text(py::handle v) {
  if (v.is_none()) return "";
  // Secret wrappers are opened through get_secret_value; a value without that method is taken as
  // it is. Whatever is not a string in the end counts as "".
  py::object plain = py::hasattr(v, "get_secret_value") ? v.attr("get_secret_value")() : py::reinterpret_borrow<py::object>(v);
  return py::isinstance<py::str>(plain) ? vt::bind::str_text(plain) : "";
}
bool nonempty_text(py::handle v) { return !secret_text(v).empty(); }

// Raises through Python's error state, so the handler in llm_interpret catches it like an error
// from Python code.
[[noreturn]] void type_fail(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  throw py::error_already_set();
}

// Tells for each secret only whether it is set. The username and the name of the API key header
// are passed on as they are.
py::dict credential_summary(py::handle draft) {
  py::dict d;
  d["auth_type"] = draft.attr("auth_type").attr("value");
  d["username"] = draft.attr("username");
  d["has_password"] = nonempty_text(draft.attr("password"));
  d["has_token"] = nonempty_text(draft.attr("token"));
  d["has_api_key"] = nonempty_text(draft.attr("api_key"));
  d["api_key_name"] = draft.attr("api_key_name");
  return d;
}

py::list build_warnings(py::handle draft, const std::string& request, bool explicit_name) {
  py::list w;
  std::string kind = py::str(draft.attr("system_type").attr("value"));
  // None and falsy values such as "" both count as missing.
  auto empty = [](py::handle v) { return v.is_none() || !vt::bind::truthy(v); };
  if (!explicit_name) w.append(kWarnings[0]);
  if ((kind == "elastic_rest" || kind == "elastic_esql" || kind == "generic_rest") && empty(draft.attr("base_url")))
    w.append(kWarnings[1]);
  if (kind == "sqlite" && empty(draft.attr("resource_path"))) w.append(kWarnings[2]);
  if (std::string(py::str(draft.attr("auth_type").attr("value"))) == "none") w.append(kWarnings[3]);
  std::string lowered = request;
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Looks for the word in any case and anywhere, so "Remember this" suppresses the warning.
  if (lowered.find("remember") == std::string::npos) w.append(kWarnings[4]);
  return w;
}

// A file path decides the name by itself; otherwise it is put together from the URL's host and,
// for the Elastic kinds, the index or else the URL path. With neither path nor URL it is
// "connection".
std::string derive_name(const std::string& kind, py::handle base_url, py::handle resource_path, py::handle index) {
  auto text = [](py::handle v) { return v.is_none() ? std::string() : vt::bind::str_text(py::str(v)); };
  std::string path = text(resource_path), url = text(base_url), idx = text(index);
  if (!path.empty()) return li::sqlite_stem_name(path);
  if (url.empty()) return "connection";
  py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
  py::object hostname = parts.attr("hostname");
  // urlsplit's hostname leaves out port and user information, so neither gets into the name.
  std::string host = hostname.is_none() || !vt::bind::truthy(hostname) ? "connection" : std::string(py::str(hostname));
  std::string p = py::str(parts.attr("path"));
  // urlsplit keeps ";params"; urlparse drops them from the last segment.
  auto slash = p.rfind('/');
  // The search starts at the last slash, so only the last segment loses its parameters: "/a;b/c;d"
  // becomes "/a;b/c".
  auto semi = p.find(';', slash == std::string::npos ? 0 : slash);
  if (semi != std::string::npos) p.resize(semi);
  std::size_t b = 0, e = p.size();
  while (b < e && p[b] == '/') ++b;
  while (e > b && p[e - 1] == '/') --e;
  // Outer slashes go first, so that the replacement below leaves no dash at either end:
  // "/v1/data/" becomes "v1-data".
  p = p.substr(b, e - b);
  std::replace(p.begin(), p.end(), '/', '-');
  if (kind == "elastic_rest" || kind == "elastic_esql") {
    std::string suffix = kind == "elastic_esql" ? "elastic-esql" : "elastic";
    if (!idx.empty()) {
      std::string all;
      // A star becomes the word "all": host "es" with index "logs-*" and kind elastic_rest gives
      // "es-logs-all-elastic".
      for (char c : idx) all += c == '*' ? std::string("all") : std::string(1, c);
      return host + "-" + all + "-" + suffix;
    }
    // The URL path counts only when there is no index: host "es" with path "/v1" gives
    // "es-v1-elastic".
    return p.empty() ? host + "-" + suffix : host + "-" + p + "-" + suffix;
  }
  return p.empty() ? host : host + "-" + p;
}

// Builds an interpretation from the patterns alone. None means that no complete kind was
// recognised, which lets interpret_connection_setup go on to the model.
py::object heuristic(const std::string& text, py::object owner, py::object org) {
  li::Extracted e;
  std::string kind, auth;
  {
    // Other Python threads can run during the pattern searches. The block must touch C++ values
    // only, which is why e, kind and auth are plain C++ objects declared outside it.
    vt::bind::GilRelease nogil;
    e = li::extract(text);
    kind = li::kind_of(e);
    auth = li::auth_of(e);
  }
  if (kind.empty()) return py::none();
  // A name given in the request is used unchanged; derive_name runs only without one, and
  // build_warnings is told below which case it was.
  std::string name = e.explicit_name ? *e.explicit_name
                                     : derive_name(kind, opt(e.base_url), opt(e.resource_path), opt(e.default_index));
  // The kind and auth texts are turned into the registry's types by calling those. An exception
  // from here reaches the caller, whereas llm_interpret logs one and returns None.
  py::object draft = g->draft_cls(
      "name"_a = name, "system_type"_a = g->system_type(kind),
      "description"_a = "Interpreted from natural-language setup request for " + name + ".",
      "base_url"_a = opt(e.base_url), "resource_path"_a = opt(e.resource_path),
      "default_index"_a = opt(e.default_index), "auth_type"_a = g->auth_type(auth), "username"_a = opt(e.username),
      "password"_a = opt(e.password), "token"_a = opt(e.token), "api_key"_a = opt(e.api_key),
      "api_key_name"_a = opt(e.api_key_name), "default_headers"_a = py::dict(), "default_query_params"_a = py::dict(),
      "sharing_scope"_a = e.shared ? "org_shared" : "private", "environment"_a = opt(e.environment),
      "tags"_a = py::cast(e.tags), "owner_user_id"_a = owner, "org_id"_a = org);
  py::list warnings = build_warnings(draft, text, e.explicit_name.has_value());
  return g->interp_cls(draft, "Create a " + kind + " connection named '" + name + "'.", warnings,
                       credential_summary(draft), text);
}

// Treats null, "", 0, false and empty containers in the reply alike, as a field that was not
// given.
bool json_empty(py::handle v) { return v.is_none() || !vt::bind::truthy(v); }
// Values that are not strings go through Python's str, so a number 5 in the reply becomes "5".
std::string value_text(py::handle v) {
  return py::isinstance<py::str>(v) ? vt::bind::str_text(v) : vt::bind::str_text(py::str(v));
}
// Uses Python's own strip, so Unicode blanks are removed as well.
std::string trimmed(py::handle v) { return py::str(py::str(value_text(v)).attr("strip")()); }
// A missing key, an empty value and a text of blanks all become None, so the draft does not get an
// empty string for them.
py::object text_or_none(py::handle obj, const char* key) {
  py::object v = obj.attr("get")(key);
  if (json_empty(v)) return py::none();
  std::string t = trimmed(v);
  return t.empty() ? py::object(py::none()) : py::object(py::str(t));
}
py::list sequence_texts(py::handle v) {
  py::list out;
  if (json_empty(v)) return out;
  // The type is checked before iterating, so a bare number or true raises TypeError here.
  // Iteration follows Python: a dict gives its keys and a string its characters.
  if (!(py::isinstance<py::list>(v) || py::isinstance<py::str>(v) || py::isinstance<py::dict>(v)))
    type_fail("tags and warnings must be a list, a string or an object");
  for (py::handle item : v) {
    std::string t = trimmed(item);
    if (!t.empty()) out.append(t);
  }
  return out;
}

// Asks the model and builds the draft from its JSON reply. Python exceptions raised in the try
// block are logged and give None, as does a reply without braces or without a name, so the caller
// has one failure case to handle.
py::object llm_interpret(const Service& self, const std::string& text, py::object owner, py::object org) {
  // The model sees the request with the secret values masked.
  std::string prompt = std::string(kPrompt) + li::mask_secrets(text);
  try {
    py::object reply = self.llm.attr("invoke")(prompt);
    // Accepts a plain string, a message object with a content attribute, or anything else through
    // str.
    py::object content = py::isinstance<py::str>(reply)        ? reply
                         : py::hasattr(reply, "content") ? reply.attr("content")
                                                                : py::object(py::str(reply));
    std::string raw = json_empty(content) ? "" : trimmed(content);
    // Takes the span from the first opening to the last closing brace, so prose or code fences
    // around the JSON do no harm. A reply where the last "}" comes before the first "{" is refused
    // below.
    auto start = raw.find('{'), end = raw.rfind('}');
    if (start == std::string::npos || end == std::string::npos || end <= start) return py::none();
    py::object obj = py::module_::import("json").attr("loads")(raw.substr(start, end - start + 1));
    if (!py::isinstance<py::dict>(obj)) type_fail("the reply is not a JSON object");
    auto get = [&](const char* k) { return obj.attr("get")(k); };
    std::string name = json_empty(get("name")) ? "" : trimmed(get("name"));
    // Unlike auth_type, which falls back to "none", a missing system_type gets no default and is
    // passed on as "".
    py::object system_type = g->system_type(json_empty(get("system_type")) ? "" : trimmed(get("system_type")));
    std::string auth = json_empty(get("auth_type")) ? "" : trimmed(get("auth_type"));
    py::object auth_type = g->auth_type(auth.empty() ? "none" : auth);
    std::string scope = json_empty(get("sharing_scope")) ? "" : trimmed(get("sharing_scope"));
    py::object draft = g->draft_cls(
        "name"_a = name, "system_type"_a = system_type, "description"_a = text_or_none(obj, "description"),
        "base_url"_a = text_or_none(obj, "base_url"), "resource_path"_a = text_or_none(obj, "resource_path"),
        "default_index"_a = text_or_none(obj, "default_index"), "auth_type"_a = auth_type,
        "username"_a = text_or_none(obj, "username"), "password"_a = text_or_none(obj, "password"),
        "token"_a = text_or_none(obj, "token"), "api_key"_a = text_or_none(obj, "api_key"),
        "api_key_name"_a = text_or_none(obj, "api_key_name"), "sharing_scope"_a = scope.empty() ? "private" : scope,
        "environment"_a = text_or_none(obj, "environment"), "tags"_a = sequence_texts(get("tags")),
        "owner_user_id"_a = owner, "org_id"_a = org);
    // Checked after the draft is built, so a nameless reply whose other values are rejected still
    // ends in the log.
    if (name.empty()) return py::none();
    // These are the model's own warnings; build_warnings is not run on this path.
    py::list warnings = sequence_texts(get("warnings"));
    py::object intent = get("interpreted_intent");
    std::string sentence = json_empty(intent) ? "Create a connection named '" + name + "'." : value_text(intent);
    sentence = py::str(py::str(sentence).attr("strip")());
    // The unmasked request is kept as the source text; only the prompt had the secrets replaced.
    return g->interp_cls(draft, sentence, warnings, credential_summary(draft), text);
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through and can
    // still stop the program.
    if (!e.matches(PyExc_Exception)) throw;
    // Passing the exception object as exc_info makes logging write its traceback.
    g->logger.attr("error")("LLM connection interpretation failed", "exc_info"_a = e.value());
    return py::none();
  }
}

// Removes entries older than the time limit. It takes the lock itself, so it must be called before
// locked, not inside it.
void purge(const Service& self) {
  // Clock and limit are read before the lock is taken, so an error in either leaves nothing to
  // release.
  double now = g->clock.attr("_monotonic")().cast<double>();
  double ttl = py::float_(self.ttl).cast<double>();
  py::list expired;
  self.lock.attr("__enter__")();
  try {
    // Ids are gathered first and popped afterwards, because a dict must not change size while it
    // is iterated. The comparison is strict: with a limit of 1800 an entry aged exactly 1800
    // seconds stays. The values must be Pending entries, or the cast throws.
    for (auto item : py::dict(self.pending))
      if (now - item.second.cast<const Pending&>().created_at_monotonic.cast<double>() > ttl) expired.append(item.first);
    for (py::handle id : expired) self.pending.attr("pop")(id, py::none());
  } catch (...) {
    // Without this release an exception would leave the lock held, and the next call that takes it
    // would block.
    self.lock.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  self.lock.attr("__exit__")(py::none(), py::none(), py::none());
}

// Runs fn with the lock held and releases it on return and on exception alike. fn must not take
// the lock again, or the thread would wait for itself.
py::object locked(const Service& self, const std::function<py::object()>& fn) {
  self.lock.attr("__enter__")();
  py::object out;
  try {
    out = fn();
  } catch (...) {
    self.lock.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  self.lock.attr("__exit__")(py::none(), py::none(), py::none());
  return out;
}

// New containers: py::list(x) and py::dict(x) alias x when it already is one.
py::object list_copy(py::handle v) {
  // Returns a new reference, which steal takes over without adding another; on null the Python
  // error is already set.
  PyObject* copy = PySequence_List(v.ptr());
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}
py::object dict_copy(py::handle v) { return py::module_::import("builtins").attr("dict")(v); }

// Lists and maps are copied, so a caller changing the result does not change the interpretation or
// its draft.
py::dict as_dict(const Interpretation& r, py::object pending_id) {
  py::dict out;
  out["interpreted_intent"] = r.interpreted_intent;
  out["warnings"] = list_copy(r.warnings);
  out["credential_summary"] = dict_copy(r.credential_summary);
  py::object d = r.draft;
  py::object source = r.source_text;
  for (const char* k : {"password", "token", "api_key"}) {
    std::string v = secret_text(d.attr(k));
    // Empty secrets are skipped because Python's replace with "" would put the mask between all
    // characters.
    if (!v.empty()) source = source.attr("replace")(py::str(v), "***");
  }
  out["source_text"] = source;
  py::dict draft;
  // The secret fields are left out of this list on purpose: a field added here is output in the
  // clear. Each name must be an attribute of the draft, or the lookup raises AttributeError.
  for (const char* k : {"name", "system_type", "description", "base_url", "resource_path", "default_index",
                        "default_database", "default_schema", "auth_type", "default_headers", "default_query_params",
                        "sharing_scope", "environment", "tags", "owner_user_id", "org_id"}) {
    py::object v = d.attr(k);
    std::string key = k;
    if (key == "system_type" || key == "auth_type")
      v = v.is_none() ? v : v.attr("value");
    else if (key == "default_headers" || key == "default_query_params")
      v = v.is_none() ? py::dict() : dict_copy(v);
    else if (key == "tags")
      v = v.is_none() ? py::object(py::list()) : list_copy(v);
    draft[k] = v;
  }
  out["draft"] = draft;
  // The key is absent, not None, when no id was given.
  if (!pending_id.is_none() && vt::bind::truthy(pending_id)) out["pending_draft_id"] = pending_id;
  return out;
}

}  // namespace

PYBIND11_MODULE(link_intent_service, m) {
  vt::bind::install_common(m);
  m.doc() = "Connection intent: a free-text setup request read into an unsaved connection draft.";
  // Filled in before the functions are bound, since they all rely on g being set by the time they
  // are called.
  g = new Module();
  g->models = py::module_::import("core.integrations.link_registry_service");
  g->system_type = g->models.attr("ConnectionSystemType");
  g->auth_type = g->models.attr("ConnectionAuthType");
  g->draft_cls = g->models.attr("SavedConnectionDraft");
  g->logger = py::module_::import("logging").attr("getLogger")(m.attr("__name__"));
  // purge and store_pending_draft look this attribute up on the module at every call, so replacing
  // it from Python changes the clock for both.
  m.attr("_monotonic") = py::module_::import("time").attr("monotonic");
  g->clock = m;
  m.attr("SavedConnectionDraft") = g->draft_cls;
  m.attr("ConnectionSystemType") = g->system_type;
  m.attr("ConnectionAuthType") = g->auth_type;

  py::class_<Pending> pending(m, "PendingConnectionDraft", "A draft waiting for the user's confirmation.");
  pending.def(py::init([](py::object id, py::object draft, py::object at) { return Pending{id, draft, at}; }),
              py::arg("pending_draft_id"), py::arg("draft"), py::arg("created_at_monotonic"));
  vt::bind::def_record(pending, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("pending_draft_id", &Pending::pending_draft_id),
                       vt::bind::field("draft", &Pending::draft),
                       vt::bind::field("created_at_monotonic", &Pending::created_at_monotonic));
  // store_pending_draft makes its entries by calling this class, so they are ordinary Python
  // objects that fit in the dict.
  g->pending_cls = pending;

  py::class_<Interpretation> interp(m, "ConnectionIntentInterpretation",
                                    "An unsaved draft read from a request, with its intent, warnings and summary.");
  // The order matters twice: it follows the fields of Interpretation, and heuristic and
  // llm_interpret call the class with positional arguments.
  interp.def(py::init([](py::object d, py::object i, py::object w, py::object c, py::object s) {
               return Interpretation{d, i, w, c, s};
             }),
             py::arg("draft"), py::arg("interpreted_intent"), py::arg("warnings"), py::arg("credential_summary"),
             py::arg("source_text"));
  vt::bind::def_record(interp, {.frozen = false, .dict_methods = {}},
                       vt::bind::field("draft", &Interpretation::draft),
                       vt::bind::field("interpreted_intent", &Interpretation::interpreted_intent),
                       vt::bind::field("warnings", &Interpretation::warnings),
                       vt::bind::field("credential_summary", &Interpretation::credential_summary),
                       vt::bind::field("source_text", &Interpretation::source_text));
  interp.def("as_dict", &as_dict, py::kw_only(), py::arg("pending_draft_id") = py::none(),
             "A JSON-ready map without any credential value.");
  g->interp_cls = interp;

  py::class_<Service> cls(m, "LinkIntentService", "Reads connection setup requests into drafts.");
  // Each service has its own dict and lock, so drafts stored in one are not found through another.
  cls.def(py::init([](py::object llm, py::object ttl) {
            return Service{llm, ttl, py::dict(), py::module_::import("threading").attr("Lock")()};
          }),
          py::arg("llm") = py::none(), py::kw_only(), py::arg("ttl_seconds") = 1800);
  cls.def_property_readonly("_llm", [](const Service& s) { return s.llm; });
  cls.def_property_readonly("_ttl_seconds", [](const Service& s) { return s.ttl; });
  // Hands out the live dict, not a copy; access through it bypasses the lock.
  cls.def_property_readonly("_pending", [](const Service& s) { return s.pending; });
  cls.def(
      "interpret_connection_setup",
      [](const Service& self, vt::bind::As<"str"> text, vt::bind::As<"str | None"> owner, vt::bind::As<"str | None"> org) {
        // None is treated like a blank request, and both end in the ValueError below.
        std::string cleaned = text.is_none() ? "" : vt::bind::str_text(py::str(text).attr("strip")());
        if (cleaned.empty()) throw py::value_error("A natural-language connection request is required.");
        // The model is asked only when the patterns give None and a model was supplied. An
        // exception from the patterns' path goes to the caller without the model being tried.
        py::object r = heuristic(cleaned, owner, org);
        if (!r.is_none()) return r;
        if (!self.llm.is_none()) {
          r = llm_interpret(self, cleaned, owner, org);
          if (!r.is_none()) return r;
        }
        throw py::value_error("Could not interpret a connection draft from the request.");
      },
      py::arg("text"), py::kw_only(), py::arg("owner_user_id"), py::arg("org_id"), "A connection draft read from a plain-language request, by rules first and then the model; ValueError when neither can.");
  cls.def(
      "_heuristic_interpret",
      [](const Service&, vt::bind::As<"str"> text, py::object owner, py::object org) {
        // The text is used as given: the stripping and the check for a blank request belong to
        // interpret_connection_setup.
        return heuristic(vt::bind::str_text(text), owner, org);
      },
      py::arg("text"), py::kw_only(), py::arg("owner_user_id"), py::arg("org_id"));
  cls.def(
      "_llm_interpret",
      [](const Service& self, vt::bind::As<"str"> text, py::object owner, py::object org) {
        // With no model set, looking up invoke on None raises AttributeError, which llm_interpret
        // logs and turns into None.
        return llm_interpret(self, vt::bind::str_text(text), owner, org);
      },
      py::arg("text"), py::kw_only(), py::arg("owner_user_id"), py::arg("org_id"));
  cls.def_static(
      "_match_group",
      [](py::object match, std::string name) -> py::object {
        if (match.is_none()) return py::none();
        // The name "group0" stands for the whole match; any other name is looked up as a named
        // group.
        py::object v = name == "group0" ? match.attr("group")(0) : match.attr("group")(name);
        if (v.is_none() || !vt::bind::truthy(v)) return py::none();
        return v.attr("strip")();
      },
      py::arg("match"), py::arg("group_name"));
  cls.def(
      "_parse_tags", [](const Service&, vt::bind::As<"str"> text) { return li::parse_tags(vt::bind::str_text(text)); }, py::arg("text"));
  cls.def(
      "_derive_name",
      [](const Service&, py::object kind, py::object base_url, py::object resource_path, py::object index) {
        // Takes the enum member and passes its value text on, the form derive_name compares with.
        return derive_name(py::str(kind.attr("value")), base_url, resource_path, index);
      },
      py::kw_only(), py::arg("system_type"), py::arg("base_url"), py::arg("resource_path"), py::arg("default_index"));
  cls.def(
      "_build_warnings",
      [](const Service&, py::object draft, vt::bind::As<"str"> request, bool explicit_name) {
        return build_warnings(draft, vt::bind::str_text(request), explicit_name);
      },
      py::arg("draft"), py::kw_only(), py::arg("request_text"), py::arg("explicit_name"));
  cls.def(
      "_credential_summary", [](const Service&, py::object draft) { return credential_summary(draft); },
      py::arg("draft"));
  // Storing and fetching purge by themselves; clearing a draft does not.
  cls.def("_purge_expired", [](const Service& self) { purge(self); });
  cls.def(
      "store_pending_draft",
      [](const Service& self, vt::bind::As<"core.integrations.zell_connection_models.SavedConnectionDraft"> draft) {
        // Runs before the lock is taken below, as purge needs it too. Expired drafts therefore go
        // whenever a new one is stored, without any timer.
        purge(self);
        py::object id = py::str(py::module_::import("uuid").attr("uuid4")());
        // The id and the entry are made outside the lock, which is then held just for the
        // insertion.
        py::object entry = g->pending_cls(id, draft, g->clock.attr("_monotonic")());
        locked(self, [&] {
          self.pending[id] = entry;
          return py::object(py::none());
        });
        return id;
      },
      py::arg("draft"), "Keeps a draft for later confirmation; returns its pending id.");
  cls.def(
      "get_pending_draft",
      [](const Service& self, vt::bind::As<"str | None"> id) -> py::object {
        // Purging first means that an entry past its limit is already gone when the lookup runs.
        purge(self);
        if (id.is_none() || !vt::bind::truthy(id)) return py::none();
        // The lookup does not remove the entry, so the same id works again until it expires or is
        // cleared.
        py::object entry = locked(self, [&] { return self.pending.attr("get")(py::str(id)); });
        return entry.is_none() ? entry : entry.attr("draft");
      },
      py::arg("pending_draft_id"), "The pending draft with this id, or None once it expired or was cleared.");
  cls.def(
      "clear_pending_draft",
      [](const Service& self, vt::bind::As<"str | None"> id) {
        if (id.is_none() || !vt::bind::truthy(id)) return;
        // The default given to pop makes an unknown or already cleared id a no-op instead of a
        // KeyError.
        locked(self, [&] { return self.pending.attr("pop")(py::str(id), py::none()); });
      },
      py::arg("pending_draft_id"), "Forgets the pending draft with this id.");
}
