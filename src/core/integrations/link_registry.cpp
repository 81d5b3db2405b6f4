#include "core/integrations/link_registry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <simdjson.h>

#include <unordered_map>

#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pytext.hpp"
#include "vt/utf8.hpp"

namespace fs = std::filesystem;

namespace vt::connections {

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.integrations.link_registry_service");
  return log;
}

constexpr mode_t kPrivate = 0600;

OptText opt(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::string text_or_empty(const Json& obj, const char* key) { return opt(obj, key).value_or(""); }
bool non_empty(const OptText& s) { return s && !s->empty(); }
Json opt_json(const OptText& s) { return s ? Json(*s) : Json(nullptr); }

// None when absent, or blank after trimming; else the trimmed text.
Json trimmed_or_null(const Json& obj, const char* key) {
  OptText v = opt(obj, key);
  if (!v) return nullptr;
  std::string t = vt::text::strip(*v);
  return t.empty() ? Json(nullptr) : Json(t);
}

Json copy_map(const Json& obj, const char* key) {
  if (obj.contains(key) && obj[key].is_object()) return obj[key];
  return Json::object();
}
Json copy_list(const Json& obj, const char* key) {
  if (obj.contains(key) && obj[key].is_array()) return obj[key];
  return Json::array();
}

void make_parent(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw vt::OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + parent.string() + "'");
}

bool org_mismatch(const Json& record, const OptText& caller_org) {
  if (!non_empty(caller_org)) return false;
  if (!record.contains("org_id") || record["org_id"].is_null()) return false;
  return opt(record, "org_id") != caller_org;
}

bool is_org_shared(const Json& record) { return opt(record, "sharing_scope") == std::string("org_shared"); }

// The visibility rule of connections and recipes. A caller without an
// organisation is no member of any, so org-shared records are not shared
// with it: it sees only its own and unowned ones.
bool visible(const Json& record, const OptText& org_id, const OptText& owner_user_id) {
  if (org_mismatch(record, org_id)) return false;
  if (is_org_shared(record) && non_empty(org_id)) return true;
  const bool unowned = !record.contains("owner_user_id") || record["owner_user_id"].is_null();
  if (!owner_user_id) return unowned;
  return unowned || opt(record, "owner_user_id") == owner_user_id;
}

bool manage_rows(const Json& record, const OptText& owner_user_id, const std::vector<std::string>& publishers) {
  OptText requester = normalize_user_id(owner_user_id);
  OptText owner = normalize_user_id(opt(record, "owner_user_id"));
  if (requester && requester == owner) return true;
  if (is_org_shared(record) && LinkRegistry::is_shared_publisher(owner_user_id, publishers)) return true;
  if (!owner && LinkRegistry::is_shared_publisher(owner_user_id, publishers)) return true;
  return false;
}

std::string lower_key(const Json& obj, const char* key) { return vt::text::lower(text_or_empty(obj, key)); }

void stable_sort_by(Json& arr, const char* first, const char* second) {
  std::vector<Json> items(arr.begin(), arr.end());
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.push_back({{lower_key(items[i], first), text_or_empty(items[i], second)}, i});
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& k : keys) out.push_back(std::move(items[k.second]));
  arr = std::move(out);
}

// The JSON lines of a log that parse as objects; blank and broken lines
// are skipped (a line still being appended never parses).
std::vector<Json> read_log(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::string data;
  try {
    data = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return {};
  }
  if (!vt::text::is_valid_utf8(data)) throw vt::ValueError("'utf-8' codec can't decode the file " + path);
  std::vector<Json> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    std::string line = vt::text::strip(std::string_view(data).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    try {
      Json v = vt::json::loads(line);
      if (v.is_object()) out.push_back(std::move(v));
    } catch (const vt::ValueError&) {
    } catch (const vt::RuntimeError&) {
    }
  }
  return out;
}

// ---- fast registry reads ----
//
// Lookups and listings read the whole registry on every call. Records the
// caller will not see need only be checked, not built: a simdjson pass
// type-checks each record strictly in place and only the records asked for
// (and any record the strict check cannot pass) go through the full model
// validation. Text the Python-compatible reader treats differently (NaN,
// big integers, lone surrogates, duplicate keys) falls back to that reader.

struct FastRecord {
  simdjson::dom::object obj;
  OptText text(std::string_view key) const {
    auto v = obj[key];
    if (v.error()) return std::nullopt;
    std::string_view sv;
    if (v.get(sv)) return std::nullopt;
    return std::string(sv);
  }
  bool is_null(std::string_view key) const {
    auto v = obj[key];
    return v.error() || v.is_null();
  }
};

// True when `v` is a value the schema field takes exactly as it is.
bool strict_ok(const vt::model::Field& f, simdjson::dom::element v) {
  using vt::model::Kind;
  if (v.is_null()) return f.nullable;
  switch (f.kind) {
    case Kind::Str: case Kind::Path: return v.is_string();
    case Kind::Enum: {
      std::string_view sv;
      if (v.get(sv)) return false;
      for (const auto& c : f.choices) if (c == sv) return true;
      return false;
    }
    case Kind::Bool: return v.is_bool();
    case Kind::Int: return v.is_int64();
    case Kind::Float: return v.is_number();
    case Kind::Dict: {
      simdjson::dom::object o;
      if (v.get(o)) return false;
      for (auto kv : o) if (!kv.value.is_string()) return false;  // header and parameter maps of text
      return true;
    }
    case Kind::List: {
      simdjson::dom::array a;
      if (v.get(a)) return false;
      if (f.item == Kind::Str) {
        for (auto x : a) if (!x.is_string()) return false;
        return true;
      }
      return a.size() == 0;  // nested records: the full validation decides
    }
    default: return false;
  }
}

// The element as a JSON value, in document order (what json.loads builds
// for text the fast reader accepted: no NaN, no big integers, no repeats).
Json element_json(simdjson::dom::element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Json out = Json::array();
      for (auto x : simdjson::dom::array(v)) out.push_back(element_json(x));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      Json out = Json::object();
      for (auto kv : simdjson::dom::object(v)) out[std::string(kv.key)] = element_json(kv.value);
      return out;
    }
    case simdjson::dom::element_type::INT64: return int64_t(v);
    case simdjson::dom::element_type::UINT64: return uint64_t(v);
    case simdjson::dom::element_type::DOUBLE: return double(v);
    case simdjson::dom::element_type::STRING: return std::string(std::string_view(v));
    case simdjson::dom::element_type::BOOL: return bool(v);
    default: return nullptr;
  }
}

// nullopt: the fast reader cannot decide; use the Python-compatible one.
std::optional<Json> fast_select(const std::string& text, const vt::model::Schema& schema,
                                const std::function<bool(const FastRecord&)>& want, bool first_only) {
  thread_local simdjson::dom::parser parser;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF) return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text).get(root)) return std::nullopt;
  Json out = Json::array();
  simdjson::dom::array arr;
  if (root.get(arr)) return out;  // a document that is not an array holds no connections
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) index.emplace(schema.fields[i].name, i);
  std::vector<unsigned char> seen(schema.fields.size());
  bool found = false;
  for (simdjson::dom::element el : arr) {
    simdjson::dom::object obj;
    bool strict = !el.get(obj);
    if (strict) {
      std::fill(seen.begin(), seen.end(), 0);
      std::size_t keys = 0;
      for (auto kv : obj) {
        ++keys;
        auto it = index.find(kv.key);
        if (it == index.end()) continue;
        if (seen[it->second]++) return std::nullopt;  // a repeated key: the last one wins in Python
        if (!strict_ok(schema.fields[it->second], kv.value)) strict = false;
      }
      for (std::size_t i = 0; strict && i < seen.size(); ++i)
        if (!seen[i] && schema.fields[i].required) strict = false;
      (void)keys;
    }
    if (!strict) {
      Json full = vt::model::validate(schema, element_json(el));  // raises for a bad record
      // Decide on the validated record with the same predicate.
      const std::string mini = vt::json::dumps(full);
      simdjson::dom::parser p2;
      simdjson::dom::element e2;
      if (p2.parse(mini).get(e2)) return std::nullopt;
      simdjson::dom::object o2;
      if (e2.get(o2)) return std::nullopt;
      if ((!first_only || !found) && want(FastRecord{o2})) {
        out.push_back(std::move(full));
        found = true;
      }
      continue;
    }
    if ((!first_only || !found) && want(FastRecord{obj})) {
      out.push_back(vt::model::validate(schema, element_json(el)));
      found = true;
    }
  }
  return out;
}

bool fast_visible(const FastRecord& r, const OptText& org_id, const OptText& owner_user_id) {
  if (non_empty(org_id) && !r.is_null("org_id") && r.text("org_id") != org_id) return false;
  if (r.text("sharing_scope") == std::string("org_shared") && non_empty(org_id)) return true;
  const bool unowned = r.is_null("owner_user_id");
  if (!owner_user_id) return unowned;
  return unowned || r.text("owner_user_id") == owner_user_id;
}

std::string registry_text(const std::string& path, bool* present) {
  *present = false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::string data;
  try {
    data = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return {};
  }
  if (!vt::text::is_valid_utf8(data)) throw vt::ValueError("'utf-8' codec can't decode the file " + path);
  *present = true;
  return data;
}


// The filtered tail of a JSON-lines log, newest first. Lines are filtered on
// a simdjson view and only the lines returned are built; a line simdjson
// cannot take (NaN, big integers, lone surrogates, repeated keys) is read by
// the Python-compatible reader instead.
Json list_log(const std::string& path, const OptText& connection_id, const OptText& org_id,
              const OptText& owner, const char* owner_key, long long limit) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return Json::array();
  std::string data;
  try {
    data = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return Json::array();
  }
  if (!vt::text::is_valid_utf8(data)) throw vt::ValueError("'utf-8' codec can't decode the file " + path);
  thread_local simdjson::dom::parser parser;
  struct Kept {
    std::string_view line;
    std::optional<Json> value;  // already built by the slow reader
  };
  std::vector<Kept> kept;
  auto passes_text = [&](auto get_text, auto is_null) {
    if (non_empty(connection_id) && get_text("connection_id") != connection_id) return false;
    if (non_empty(org_id) && !is_null("org_id") && get_text("org_id") != org_id) return false;
    if (owner && !is_null(owner_key) && get_text(owner_key) != owner) return false;
    return true;
  };
  std::vector<std::string_view> names;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    std::string_view raw(data.data() + pos, nl - pos);
    pos = nl + 1;
    std::string line = vt::text::strip(raw);
    if (line.empty()) continue;
    simdjson::dom::element el;
    simdjson::dom::object obj;
    bool fast = !parser.parse(line).get(el);
    if (fast && el.get(obj)) continue;  // valid JSON that is not an object
    if (fast) {
      names.clear();
      for (auto kv : obj) names.push_back(kv.key);
      std::sort(names.begin(), names.end());
      if (std::adjacent_find(names.begin(), names.end()) != names.end()) fast = false;
    }
    if (fast) {
      auto get_text = [&](std::string_view k) -> OptText {
        std::string_view sv;
        if (obj[k].get(sv)) return std::nullopt;
        return std::string(sv);
      };
      auto is_null = [&](std::string_view k) {
        auto v = obj[k];
        return v.error() || v.is_null();
      };
      if (passes_text(get_text, is_null)) kept.push_back({raw, std::nullopt});
      continue;
    }
    Json v;
    try {
      v = vt::json::loads(line);
    } catch (const vt::ValueError&) {
      continue;
    } catch (const vt::RuntimeError&) {
      continue;
    }
    if (!v.is_object()) continue;
    auto get_text = [&](const char* k) { return opt(v, k); };
    auto is_null = [&](const char* k) { return !v.contains(k) || v[k].is_null(); };
    if (passes_text(get_text, is_null)) kept.push_back({raw, std::move(v)});
  }
  const long long n = static_cast<long long>(kept.size());
  long long start = 0;
  if (limit > 0) start = std::max(0LL, n - limit);
  else if (limit < 0) start = std::min(n, -limit);
  Json out = Json::array();
  for (long long i = n - 1; i >= start; --i) {
    auto& k = kept[static_cast<std::size_t>(i)];
    out.push_back(k.value ? std::move(*k.value) : vt::json::loads(vt::text::strip(k.line)));
  }
  return out;
}

}  // namespace

// ---- files ----

std::string dump_file(const Json& v) {
  vt::json::DumpOptions o;
  o.indent = 2;
  o.sort_keys = true;
  return vt::json::dumps(v, o);
}

std::string dump_line(const Json& v) {
  vt::json::DumpOptions o;
  o.sort_keys = true;
  return vt::json::dumps(v, o);
}

std::optional<Json> read_json_file(const std::string& path, const char* what, bool* invalid) {
  if (invalid) *invalid = false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;  // a file where a folder should be counts as missing
  std::string data;
  try {
    data = vt::fileio::read_file(path);
  } catch (const vt::FileNotFoundError&) {
    return std::nullopt;
  }
  if (!vt::text::is_valid_utf8(data)) throw vt::ValueError("'utf-8' codec can't decode the file " + path);
  try {
    return vt::json::loads(data);
  } catch (const vt::ValueError&) {
  } catch (const vt::RuntimeError&) {
  }
  logger().warning(std::string("Connection ") + what + " is invalid JSON; treating as empty: %s", path);
  if (invalid) *invalid = true;
  return std::nullopt;
}

// What a store file holds at its top: a list of records or one object.
enum class FileShape { list, object };

void write_json_file(const std::string& path, const std::string& text, const char* what, FileShape shape) {
  // A file read as empty (unparsable, or JSON of the wrong shape: an object
  // where a list belongs, null) is about to be replaced: keep what it held,
  // so a torn or hand-edited file loses nothing.
  std::string old;
  bool have_old = false;
  try {
    old = vt::fileio::read_file(path);
    have_old = true;
  } catch (const vt::Error&) {
  }
  if (have_old) {
    bool parses = vt::text::is_valid_utf8(old);
    if (parses) {
      try {
        const Json held = vt::json::loads(old);
        parses = shape == FileShape::list ? held.is_array() : held.is_object();
      } catch (const vt::Error&) {
        parses = false;
      }
    }
    if (!parses) {
      const std::string backup = path + ".corrupt-" + vt::digest::uuid4().substr(0, 8);
      vt::fileio::atomic_write(backup, old, kPrivate);
      logger().warning(std::string("Connection ") + what + " could not be read as stored; its content was kept in %s", backup);
    }
  }
  vt::fileio::atomic_write(path, text, kPrivate);
}

// Whether a store file is there to change: writers that only change or drop
// existing entries return early without it, leaving no lock file behind.
namespace {
bool file_present(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}
}  // namespace

// ---- local credential store ----

Json LocalSecretStore::load() const {
  auto v = read_json_file(path_, "secret store");
  if (!v) return Json::object();
  return *v;
}

void LocalSecretStore::write(const Json& payload) const {
  make_parent(path_);
  const std::string text = dump_file(payload);
  write_json_file(path_, text, "secret store", FileShape::object);
  if (::chmod(path_.c_str(), kPrivate) != 0) logger().debug("Unable to chmod local secret store: %s", path_);
}

std::string LocalSecretStore::put_secret(const std::string& connection_id, const Json& payload) {
  StoreLock lock(path_);
  Json data = load();
  if (!data.is_object()) data = Json::object();
  data[connection_id] = payload;
  write(data);
  return "local:" + connection_id;
}

Json LocalSecretStore::get_secret(const OptText& ref) {
  if (!non_empty(ref)) return Json::object();
  if (ref->rfind("local:", 0) != 0) throw vt::ValueError("Unsupported credential_ref backend: " + *ref);
  const std::string key = ref->substr(ref->find(':') + 1);
  Json data = load();
  if (!data.is_object()) return Json::object();
  auto it = data.find(key);
  if (it == data.end() || it->is_null() || !it->is_object() || it->empty()) return Json::object();
  return *it;
}

void LocalSecretStore::delete_secret(const OptText& ref) {
  if (!non_empty(ref) || ref->rfind("local:", 0) != 0) return;
  const std::string key = ref->substr(ref->find(':') + 1);
  if (!file_present(path_)) return;
  StoreLock lock(path_);
  Json data = load();
  if (!data.is_object() || !data.contains(key)) return;
  data.erase(key);
  write(data);
}

// ---- helpers ----

OptText normalized_resource_path(const OptText& resource_path) {
  std::string path = vt::text::strip(resource_path.value_or(""));
  if (path.empty()) return std::nullopt;
  if (path != "/") {
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/";
  }
  if (path.front() == '/') return path;
  return "/" + path;
}

OptText normalize_user_id(const OptText& user_id) {
  if (!non_empty(user_id)) return std::nullopt;
  std::string t = vt::text::lower(vt::text::strip(*user_id));
  if (t.empty()) return std::nullopt;
  return t;
}

std::vector<std::string> normalize_publishers(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string t = vt::text::strip(id);
    if (!t.empty()) out.push_back(vt::text::lower(t));
  }
  return out;
}

Json tail_newest_first(std::vector<Json> items, long long limit) {
  const long long n = static_cast<long long>(items.size());
  long long start = 0;
  if (limit > 0) start = std::max(0LL, n - limit);
  else if (limit < 0) start = std::min(n, -limit);
  Json out = Json::array();
  for (long long i = n - 1; i >= start; --i) out.push_back(std::move(items[static_cast<std::size_t>(i)]));
  return out;
}

// URI form: postgresql://user:password@host/db; keyword form: password=... .
std::pair<std::string, OptText> split_dsn_password(const std::string& dsn) {
  const bool uri = dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0;
  if (uri) {
    const std::size_t scheme_end = dsn.find("://") + 3;
    std::size_t auth_end = dsn.find_first_of("/?#", scheme_end);
    if (auth_end == std::string::npos) auth_end = dsn.size();
    const std::size_t at = dsn.rfind('@', auth_end);
    if (at == std::string::npos || at < scheme_end) return {dsn, std::nullopt};
    const std::size_t colon = dsn.find(':', scheme_end);
    if (colon == std::string::npos || colon > at) return {dsn, std::nullopt};
    std::string pw_enc = dsn.substr(colon + 1, at - colon - 1);
    std::string pw;
    for (std::size_t i = 0; i < pw_enc.size(); ++i) {
      if (pw_enc[i] == '%' && i + 2 < pw_enc.size() + 0 && i + 2 <= pw_enc.size() - 1 + 0) {
        pw.push_back(static_cast<char>(std::stoi(pw_enc.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        pw.push_back(pw_enc[i]);
      }
    }
    return {dsn.substr(0, colon) + dsn.substr(at), pw};
  }
  // Keyword form: key = value pairs, values optionally single-quoted.
  std::string out;
  OptText password;
  std::size_t i = 0;
  const std::size_t n = dsn.size();
  while (i < n) {
    std::size_t ws = i;
    while (i < n && std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    std::string lead = dsn.substr(ws, i - ws);
    if (i >= n) { out += lead; break; }
    std::size_t key_start = i;
    while (i < n && dsn[i] != '=' && !std::isspace(static_cast<unsigned char>(dsn[i]))) ++i;
    std::string key = dsn.substr(key_start, i - key_start);
    std::size_t j = i;
    while (j < n && std::isspace(static_cast<unsigned char>(dsn[j]))) ++j;
    if (j >= n || dsn[j] != '=') { out += lead + dsn.substr(key_start); break; }
    ++j;
    while (j < n && std::isspace(static_cast<unsigned char>(dsn[j]))) ++j;
    std::string value;
    std::size_t val_start = j;
    if (j < n && dsn[j] == '\'') {
      ++j;
      while (j < n && dsn[j] != '\'') {
        if (dsn[j] == '\\' && j + 1 < n) ++j;
        value.push_back(dsn[j]);
        ++j;
      }
      if (j < n) ++j;
    } else {
      while (j < n && !std::isspace(static_cast<unsigned char>(dsn[j]))) {
        if (dsn[j] == '\\' && j + 1 < n) ++j;
        value.push_back(dsn[j]);
        ++j;
      }
    }
    if (key == "password") {
      password = value;
    } else {
      out += (out.empty() ? std::string() : lead.empty() ? std::string(" ") : lead) + dsn.substr(key_start, j - key_start);
    }
    (void)val_start;
    i = j;
  }
  if (!password) return {dsn, std::nullopt};
  return {vt::text::strip(out), password};
}

std::string mask_dsn_password(const std::string& dsn) {
  auto [rest, password] = split_dsn_password(dsn);
  if (!password) return dsn;
  const bool uri = dsn.rfind("postgresql://", 0) == 0 || dsn.rfind("postgres://", 0) == 0;
  if (uri) {
    const std::size_t at = rest.find('@');
    return rest.substr(0, at) + ":****" + rest.substr(at);
  }
  return rest.empty() ? "password=****" : rest + " password=****";
}

// ---- draft lock ----

FileLock::FileLock(const std::string& path) {
  make_parent(path);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivate);
  if (fd_ < 0) throw vt::OSError("[Errno " + std::to_string(errno) + "] cannot open lock file: '" + path + "'");
  // Another process may hold it for long: wait in short slices so Ctrl-C
  // still ends the wait.
  try {
    for (int pause_ms = 1; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; pause_ms = std::min(pause_ms * 2, 20)) {
      if (errno != EWOULDBLOCK && errno != EINTR)
        throw vt::OSError("[Errno " + std::to_string(errno) + "] cannot lock: '" + path + "'");
      vt::poll_interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

namespace {

// Every writer of a store file holds its lock, so a temporary file of that
// store found while the lock is held is a writer's that died before its
// rename (it may hold secrets): removed. Only our own names are touched:
// "." + the file's name + ".tmp-" + 16 hex digits (see vt::fileio).
void remove_stale_temporaries(const std::string& path) {
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string prefix = "." + target.filename().string().substr(0, 200) + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    std::error_code gone;
    if (!fs::remove(it->path(), gone) || gone)
      logger().debug("Could not remove a stale temporary file: %s", it->path().string());
    else
      logger().warning("Removed a stale temporary file left by an interrupted write: %s", it->path().string());
  }
}

std::mutex& path_mutex(const std::string& path) {
  static std::mutex guard;
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> by_path;  // few paths; kept for the process
  std::lock_guard<std::mutex> lock(guard);
  auto& m = by_path[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}
}  // namespace

// The thread lock first: a second flock from this process would only queue
// behind it anyway, and the mutex is cheaper.
StoreLock::StoreLock(const std::string& path) : held_(path_mutex(path)), file_(path + ".lock") {
  remove_stale_temporaries(path);
}

// ---- service ----

LinkRegistry::LinkRegistry(ServiceConfig config, std::shared_ptr<SecretStore> secrets)
    : config_(std::move(config)), secrets_(std::move(secrets)) {
  backend_ = vt::text::lower(vt::text::strip(config_.secret_backend));
}

void LinkRegistry::ensure_parent() const { make_parent(config_.registry_path); }

namespace {

// A registry file's records, each validated against its schema; a missing or
// non-array file holds none.
template <class Schema>
Json load_validated(const std::string& path, const char* what, const Schema& schema) {
  auto v = read_json_file(path, what);
  Json out = Json::array();
  if (v && !v->is_array())
    logger().warning(std::string("Connection ") + what + " does not hold a list; treating as empty: %s", path);
  if (!v || !v->is_array()) return out;
  for (const auto& el : *v) out.push_back(vt::model::validate(schema, el));
  return out;
}

template <class Schema>
void write_validated(const std::string& path, const char* what, const Schema& schema, const Json& records) {
  Json arr = Json::array();
  for (const auto& r : records) arr.push_back(vt::model::validate(schema, r));
  const std::string text = dump_file(arr);
  make_parent(path);
  write_json_file(path, text, what, FileShape::list);
}

}  // namespace

Json LinkRegistry::load_registry() const {
  return load_validated(config_.registry_path, "registry", connection_schema());
}

void LinkRegistry::write_registry(const Json& records) const {
  write_validated(config_.registry_path, "registry", connection_schema(), records);
}

std::optional<Json> LinkRegistry::get_connection(const std::string& connection_id) const {
  bool present = false;
  const std::string text = registry_text(config_.registry_path, &present);
  if (!present) return std::nullopt;
  if (auto hit = fast_select(text, connection_schema(),
                             [&](const FastRecord& r) { return r.text("connection_id") == connection_id; }, true)) {
    if (hit->empty()) return std::nullopt;
    return (*hit)[0];
  }
  Json all = load_registry();
  for (auto& c : all)
    if (opt(c, "connection_id") == connection_id) return c;
  return std::nullopt;
}

bool LinkRegistry::can_access(const Json& record, const OptText& org_id, const OptText& owner_user_id) {
  return visible(record, org_id, owner_user_id);
}

bool LinkRegistry::is_shared_publisher(const OptText& user_id, const std::vector<std::string>& publishers) {
  OptText id = normalize_user_id(user_id);
  if (!id) return false;
  for (const auto& p : publishers)
    if (p == *id) return true;
  return false;
}

bool LinkRegistry::can_manage_connection(const Json& c, const OptText& org_id, const OptText& owner_user_id,
                                         const std::vector<std::string>& publishers) {
  if (!can_access(c, org_id, owner_user_id)) return false;
  return manage_rows(c, owner_user_id, publishers);
}

bool LinkRegistry::can_manage_recipe(const Json& r, const OptText& org_id, const OptText& owner_user_id,
                                     const std::vector<std::string>& publishers) {
  if (org_mismatch(r, org_id)) return false;
  return manage_rows(r, owner_user_id, publishers);
}

Json LinkRegistry::list_connections(const OptText& org_id, const OptText& owner_user_id) const {
  Json kept = Json::array();
  bool present = false;
  const std::string text = registry_text(config_.registry_path, &present);
  if (!present) return kept;
  if (auto hit = fast_select(text, connection_schema(),
                             [&](const FastRecord& r) { return fast_visible(r, org_id, owner_user_id); }, false)) {
    kept = std::move(*hit);
  } else {
    for (auto& c : load_registry())
      if (can_access(c, org_id, owner_user_id)) kept.push_back(std::move(c));
  }
  stable_sort_by(kept, "name", "created_at");
  return kept;
}

Json LinkRegistry::validate_plain_metadata_map(const Json& mapping, const std::string& field_name) {
  Json out = Json::object();
  if (!mapping.is_object()) return out;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    std::string key = vt::text::strip(it.key());
    std::string value;
    if (it->is_string()) value = it->get<std::string>();
    else if (it->is_null()) value = "None";
    else if (it->is_boolean()) value = it->get<bool>() ? "True" : "False";
    else value = vt::json::dumps(*it);
    value = vt::text::strip(value);
    if (key.empty()) throw vt::ValueError(field_name + " keys must be non-empty strings.");
    if (key.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      throw vt::ValueError(field_name + " values must not contain newline characters.");
    if (field_name == "default_headers") {
      const std::string low = vt::text::lower(key);
      if (low == "authorization" || low == "proxy-authorization" || low == "cookie" || low == "set-cookie")
        throw vt::ValueError(field_name + " may not include secret-bearing header '" + key +
                             "'. Use auth fields instead.");
    }
    out[key] = value;
  }
  return out;
}

Json LinkRegistry::credential_payload_from_draft(const Json& draft) {
  Json out = Json::object();
  for (const char* k : {"username", "password", "token", "api_key", "api_key_name"}) {
    OptText v = opt(draft, k);
    if (non_empty(v)) out[k] = *v;
  }
  return out;
}

Json LinkRegistry::save_connection(const Json& draft_in, const OptText& connection_id) {
  // Held from reading the existing record to the write: an update that read
  // before another writer's save would put back what that save replaced.
  std::optional<StoreLock> lock(std::in_place, config_.registry_path);
  std::optional<Json> existing;
  if (non_empty(connection_id)) existing = get_connection(*connection_id);
  validate_for_save(draft_in, existing ? &*existing : nullptr);
  const std::string now = utc_now_iso();
  Json records = load_registry();
  Json draft = draft_in;
  const Json headers = validate_plain_metadata_map(copy_map(draft, "default_headers"), "default_headers");
  const Json params = validate_plain_metadata_map(copy_map(draft, "default_query_params"), "default_query_params");
  const std::string id = non_empty(connection_id) ? *connection_id : vt::digest::uuid4();

  Json payload = credential_payload_from_draft(draft);
  // A password written into a PostgreSQL DSN belongs in the credential
  // store: the registry keeps the DSN without it.
  if (opt(draft, "system_type") == std::string("postgres")) {
    for (const char* field : {"resource_path", "base_url"}) {
      OptText dsn = opt(draft, field);
      if (!dsn) continue;
      auto [rest, password] = split_dsn_password(vt::text::strip(*dsn));
      if (!password) continue;
      draft[field] = rest;
      if (!payload.contains("password") && !password->empty()) payload["password"] = *password;
    }
    if (!payload.empty()) {
      Json ordered = Json::object();
      for (const char* k : {"username", "password", "token", "api_key", "api_key_name"})
        if (payload.contains(k)) ordered[k] = payload[k];
      payload = std::move(ordered);
    }
  }
  OptText ref = existing ? opt(*existing, "credential_ref") : std::nullopt;
  const bool carries_secret = payload.contains("password") || payload.contains("token") || payload.contains("api_key");
  if (!payload.empty() && !carries_secret && non_empty(ref)) {
    Json merged = secrets_->get_secret(ref);
    if (!merged.is_object()) merged = Json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) merged[it.key()] = *it;
    payload = std::move(merged);
  }
  if (!payload.empty()) {
    ref = secrets_->put_secret(id, payload);
  } else if (opt(draft, "auth_type") == std::string("none")) {
    if (existing && non_empty(opt(*existing, "credential_ref"))) secrets_->delete_secret(opt(*existing, "credential_ref"));
    ref.reset();
  }

  Json saved = Json::object();
  saved["connection_id"] = id;
  saved["name"] = vt::text::strip(text_or_empty(draft, "name"));
  saved["system_type"] = draft["system_type"];
  for (const char* k : {"description", "base_url", "resource_path", "default_index", "default_database",
                        "default_schema", "openapi_spec_url"})
    saved[k] = trimmed_or_null(draft, k);
  saved["auth_type"] = draft.contains("auth_type") ? draft["auth_type"] : Json("none");
  saved["credential_ref"] = opt_json(ref);
  saved["default_headers"] = headers;
  saved["default_query_params"] = params;
  saved["owner_user_id"] = draft.value("owner_user_id", Json(nullptr));
  saved["org_id"] = draft.value("org_id", Json(nullptr));
  std::string scope = vt::text::strip(text_or_empty(draft, "sharing_scope"));
  saved["sharing_scope"] = scope.empty() ? "private" : scope;
  saved["environment"] = trimmed_or_null(draft, "environment");
  saved["tags"] = copy_list(draft, "tags");
  for (const char* k : {"last_test_status", "last_test_message", "last_test_at", "last_verify_status",
                        "last_verify_message", "last_verify_at"})
    saved[k] = existing ? existing->value(k, Json(nullptr)) : Json(nullptr);
  saved["created_at"] = existing ? (*existing)["created_at"] : Json(now);
  saved["updated_at"] = now;
  saved["admin_contacts"] = copy_list(draft, "admin_contacts");
  saved["internal_owner"] = trimmed_or_null(draft, "internal_owner");
  saved["sla"] = draft.value("sla", Json(nullptr));
  saved["maintenance_windows"] = copy_list(draft, "maintenance_windows");
  saved["escalation_notes"] = trimmed_or_null(draft, "escalation_notes");
  saved["canary_enabled"] = draft.value("canary_enabled", Json(false)).is_boolean() && draft["canary_enabled"].get<bool>();
  saved = vt::model::validate(connection_schema(), saved);

  Json updated = Json::array();
  bool replaced = false;
  for (auto& r : records) {
    if (opt(r, "connection_id") == id) {
      updated.push_back(saved);
      replaced = true;
    } else {
      updated.push_back(std::move(r));
    }
  }
  if (!replaced) updated.push_back(saved);
  write_registry(updated);
  lock.reset();
  audit("save", id, opt(saved, "org_id"), opt(saved, "owner_user_id"), "ok",
        Json{{"secret_backend", backend_}, {"system_type", saved["system_type"]}});
  return saved;
}

std::optional<Json> LinkRegistry::replace_connection_credentials(const std::string& connection_id,
                                                                 const std::string& auth_type, const Json& material) {
  auto record = get_connection(connection_id);
  if (!record) return std::nullopt;
  Json draft = Json::object();
  for (const char* k : {"name", "system_type", "description", "base_url", "resource_path", "default_index",
                        "default_database", "default_schema", "openapi_spec_url"})
    draft[k] = (*record)[k];
  draft["auth_type"] = auth_type;
  for (const char* k : {"username", "password", "token", "api_key", "api_key_name"})
    draft[k] = material.value(k, Json(nullptr));
  draft["default_headers"] = copy_map(*record, "default_headers");
  draft["default_query_params"] = copy_map(*record, "default_query_params");
  for (const char* k : {"sharing_scope", "environment"}) draft[k] = (*record)[k];
  draft["tags"] = copy_list(*record, "tags");
  for (const char* k : {"owner_user_id", "org_id"}) draft[k] = (*record)[k];
  draft["admin_contacts"] = copy_list(*record, "admin_contacts");
  for (const char* k : {"internal_owner", "sla"}) draft[k] = (*record)[k];
  draft["maintenance_windows"] = copy_list(*record, "maintenance_windows");
  for (const char* k : {"escalation_notes", "canary_enabled"}) draft[k] = (*record)[k];
  draft = vt::model::validate(draft_schema(), draft);
  const Json payload = credential_payload_from_draft(draft);
  if (auth_type != "none" && payload.empty())
    throw vt::ValueError("Credential material is required for the selected auth type.");
  // The draft is checked before the old secret goes, so a refused replace
  // leaves the connection with the credentials it had.
  validate_for_save(draft, &*record);
  OptText old_ref = opt(*record, "credential_ref");
  if (non_empty(old_ref)) {
    // A payload that brings a secret of its own replaces the stored one in
    // place; only a secretless one needs the old secret gone first, so the
    // save's merge finds nothing to merge.
    const bool carries = payload.contains("password") || payload.contains("token") || payload.contains("api_key");
    if (!carries || old_ref->rfind("local:", 0) != 0) secrets_->delete_secret(old_ref);
  }
  Json saved = save_connection(draft, connection_id);
  audit("replace_credentials", text_or_empty(saved, "connection_id"), opt(saved, "org_id"),
        opt(saved, "owner_user_id"), "ok", Json{{"auth_type", saved["auth_type"]}});
  return saved;
}

std::optional<Json> LinkRegistry::clear_connection_credentials(const std::string& connection_id) {
  auto record = get_connection(connection_id);
  if (!record) return std::nullopt;
  OptText ref = opt(*record, "credential_ref");
  if (non_empty(ref)) secrets_->delete_secret(ref);
  std::optional<StoreLock> lock(std::in_place, config_.registry_path);
  Json records = load_registry();
  std::optional<Json> last;
  for (auto& r : records) {
    if (opt(r, "connection_id") == connection_id) {
      r["credential_ref"] = nullptr;
      r["auth_type"] = "none";
      r["updated_at"] = utc_now_iso();
      last = r;
    }
  }
  if (!last) return std::nullopt;
  write_registry(records);
  lock.reset();
  audit("clear_credentials", text_or_empty(*last, "connection_id"), opt(*last, "org_id"), opt(*last, "owner_user_id"),
        "ok", Json::object());
  return last;
}

std::optional<Json> LinkRegistry::clone_connection(const std::string& connection_id, const OptText& new_owner_user_id,
                                                   const OptText& new_org_id, const OptText& new_name,
                                                   bool include_credentials,
                                                   const std::function<bool(const Json&)>& may_manage) {
  auto source = get_connection(connection_id);
  if (!source) return std::nullopt;
  const std::string new_id = vt::digest::uuid4();
  const std::string now = utc_now_iso();
  std::string name = non_empty(new_name) ? *new_name : text_or_empty(*source, "name") + " Copy";
  name = vt::text::strip(name);
  OptText ref;
  const OptText source_ref = opt(*source, "credential_ref");
  if (include_credentials && non_empty(source_ref)) {
    if (!may_manage(*source))
      throw vt::PermissionError("Copying a connection's credentials requires the right to manage it.");
    Json payload = secrets_->get_secret(source_ref);
    if (payload.is_object() && !payload.empty()) ref = secrets_->put_secret(new_id, payload);
  }
  Json copy = Json::object();
  copy["connection_id"] = new_id;
  copy["name"] = name;
  for (const char* k : {"system_type", "description", "base_url", "resource_path", "default_index",
                        "default_database", "default_schema", "openapi_spec_url"})
    copy[k] = (*source)[k];
  copy["auth_type"] = ref ? (*source)["auth_type"] : Json("none");
  copy["credential_ref"] = opt_json(ref);
  copy["default_headers"] = copy_map(*source, "default_headers");
  copy["default_query_params"] = copy_map(*source, "default_query_params");
  copy["owner_user_id"] = opt_json(new_owner_user_id);
  copy["org_id"] = non_empty(new_org_id) ? Json(*new_org_id) : (*source)["org_id"];
  copy["sharing_scope"] = "private";
  copy["environment"] = (*source)["environment"];
  copy["tags"] = copy_list(*source, "tags");
  copy["last_test_status"] = nullptr;
  copy["last_test_message"] = nullptr;
  copy["last_test_at"] = nullptr;
  copy["created_at"] = now;
  copy["updated_at"] = now;
  copy["admin_contacts"] = copy_list(*source, "admin_contacts");
  copy["internal_owner"] = (*source)["internal_owner"];
  copy["sla"] = (*source)["sla"];
  copy["maintenance_windows"] = copy_list(*source, "maintenance_windows");
  copy["escalation_notes"] = (*source)["escalation_notes"];
  copy["canary_enabled"] = false;
  copy = vt::model::validate(connection_schema(), copy);
  {
    StoreLock lock(config_.registry_path);
    Json records = load_registry();
    records.push_back(copy);
    write_registry(records);
  }
  audit("clone", new_id, opt(copy, "org_id"), opt(copy, "owner_user_id"), "ok",
        Json{{"source_connection_id", connection_id}, {"included_credentials", ref.has_value()}});
  return copy;
}

bool LinkRegistry::delete_connection(const std::string& connection_id) {
  if (!file_present(config_.registry_path)) return false;
  std::optional<StoreLock> lock(std::in_place, config_.registry_path);
  Json records = load_registry();
  Json kept = Json::array();
  for (auto& r : records)
    if (opt(r, "connection_id") != connection_id) kept.push_back(r);
  if (kept.size() == records.size()) return false;
  auto conn = get_connection(connection_id);
  if (conn) secrets_->delete_secret(opt(*conn, "credential_ref"));
  write_registry(kept);
  lock.reset();
  const Json& c = conn ? *conn : records[0];
  audit("delete", connection_id, conn ? opt(c, "org_id") : std::nullopt, conn ? opt(c, "owner_user_id") : std::nullopt,
        "ok", Json{{"system_type", conn ? c["system_type"] : Json(nullptr)}});
  return true;
}

Json LinkRegistry::resolve_credentials(const Json& connection) {
  return secrets_->get_secret(opt(connection, "credential_ref"));
}

Json LinkRegistry::auth_kwargs(const Json& connection) {
  Json payload = secrets_->get_secret(opt(connection, "credential_ref"));
  if (!payload.is_object()) payload = Json::object();
  Json headers = copy_map(connection, "default_headers");
  Json params = copy_map(connection, "default_query_params");
  const std::string auth = text_or_empty(connection, "auth_type");
  auto present = [&](const char* k) {
    return payload.contains(k) && !payload[k].is_null() && !(payload[k].is_string() && payload[k].get<std::string>().empty());
  };
  auto text_of = [&](const char* k) -> Json { return present(k) ? payload[k] : Json(""); };
  Json result = Json::object();
  if (auth == "basic") {
    result["headers"] = std::move(headers);
    result["params"] = std::move(params);
    result["auth"] = Json::array({text_of("username"), text_of("password")});
    return result;
  }
  if (auth == "bearer_token" && present("token")) {
    const Json& t = payload["token"];
    headers["Authorization"] = "Bearer " + (t.is_string() ? t.get<std::string>() : vt::json::dumps(t));
  } else if (auth == "api_key_header" && present("api_key")) {
    std::string name = present("api_key_name") && payload["api_key_name"].is_string()
                           ? payload["api_key_name"].get<std::string>() : "Authorization";
    headers[name] = payload["api_key"];
  } else if (auth == "api_key_query" && present("api_key")) {
    std::string name = present("api_key_name") && payload["api_key_name"].is_string()
                           ? payload["api_key_name"].get<std::string>() : "api_key";
    params[name] = payload["api_key"];
  }
  result["headers"] = std::move(headers);
  result["params"] = std::move(params);
  return result;
}

std::string LinkRegistry::postgres_dsn(const Json& connection) {
  OptText rp = opt(connection, "resource_path");
  if (non_empty(rp)) return vt::text::strip(*rp);
  OptText bu = opt(connection, "base_url");
  if (non_empty(bu)) return vt::text::strip(*bu);
  return "";
}

// ---- audit log ----

void LinkRegistry::audit(const std::string& action, const std::string& connection_id, const OptText& org_id,
                         const OptText& owner_user_id, const std::string& status, const Json& detail) const {
  Json event = Json::object();
  event["action"] = action;
  event["connection_id"] = connection_id;
  event["org_id"] = opt_json(org_id);
  event["owner_user_id"] = opt_json(owner_user_id);
  event["status"] = status;
  event["detail"] = detail.is_object() ? detail : Json::object();
  event["created_at"] = utc_now_iso();
  append_audit_event(event);
}

void LinkRegistry::append_audit_event(const Json& event) const {
  const std::string line = dump_line(event);
  make_parent(config_.audit_log_path);
  vt::fileio::append_line(config_.audit_log_path, line, false, kPrivate);
}

Json LinkRegistry::list_audit_events(const OptText& org_id, const OptText& owner_user_id, const OptText& connection_id,
                                     long long limit) const {
  // An owner filter shows that owner's events (and those of unowned
  // connections) only, whatever their status.
  return list_log(config_.audit_log_path, connection_id, org_id, owner_user_id, "owner_user_id", limit);
}

// ---- recipes ----

Json LinkRegistry::load_recipe_registry() const {
  return load_validated(config_.recipe_registry_path, "recipe registry", recipe_schema());
}

void LinkRegistry::write_recipe_registry(const Json& records) const {
  write_validated(config_.recipe_registry_path, "recipe registry", recipe_schema(), records);
}

Json LinkRegistry::save_recipe(const Json& connection, const std::string& title, const std::string& question,
                               const OptText& description, const OptText& owner_user_id, const OptText& org_id,
                               const OptText& sharing_scope) {
  const std::string t = vt::text::strip(title);
  if (t.empty()) throw vt::ValueError("Recipe title is required.");
  const std::string q = vt::text::strip(question);
  if (q.empty()) throw vt::ValueError("Recipe question is required.");
  const std::string now = utc_now_iso();
  Json r = Json::object();
  r["recipe_id"] = vt::digest::uuid4();
  r["connection_id"] = text_or_empty(connection, "connection_id");
  r["title"] = t;
  r["question"] = q;
  std::string d = description ? vt::text::strip(*description) : "";
  r["description"] = d.empty() ? Json(nullptr) : Json(d);
  r["owner_user_id"] = opt_json(owner_user_id);
  r["org_id"] = non_empty(org_id) ? Json(*org_id) : connection.value("org_id", Json(nullptr));
  r["sharing_scope"] = non_empty(sharing_scope) ? *sharing_scope : "private";
  r["created_at"] = now;
  r["updated_at"] = now;
  r = vt::model::validate(recipe_schema(), r);
  {
    StoreLock lock(config_.recipe_registry_path);
    Json records = load_recipe_registry();
    records.push_back(r);
    write_recipe_registry(records);
  }
  audit("save_recipe", text_or_empty(connection, "connection_id"), opt(connection, "org_id"),
        opt(connection, "owner_user_id"), "ok", Json{{"recipe_id", r["recipe_id"]}, {"sharing_scope", r["sharing_scope"]}});
  return r;
}

Json LinkRegistry::list_recipes(const OptText& connection_id, const OptText& org_id,
                                const OptText& owner_user_id) const {
  Json kept = Json::array();
  for (auto& r : load_recipe_registry()) {
    if (non_empty(connection_id) && opt(r, "connection_id") != connection_id) continue;
    if (!visible(r, org_id, owner_user_id)) continue;
    kept.push_back(std::move(r));
  }
  stable_sort_by(kept, "title", "created_at");
  return kept;
}

std::optional<Json> LinkRegistry::update_recipe_sharing_scope(const std::string& recipe_id,
                                                              const OptText& sharing_scope) {
  std::string scope = vt::text::strip(non_empty(sharing_scope) ? *sharing_scope : "private");
  if (scope.empty()) scope = "private";
  if (!file_present(config_.recipe_registry_path)) return std::nullopt;
  StoreLock lock(config_.recipe_registry_path);
  Json records = load_recipe_registry();
  std::optional<Json> last;
  for (auto& r : records) {
    if (opt(r, "recipe_id") == recipe_id) {
      r["sharing_scope"] = scope;
      r["updated_at"] = utc_now_iso();
      last = r;
    }
  }
  if (!last) return std::nullopt;
  write_recipe_registry(records);
  return last;
}

bool LinkRegistry::delete_recipe(const std::string& recipe_id) {
  if (!file_present(config_.recipe_registry_path)) return false;
  StoreLock lock(config_.recipe_registry_path);
  Json records = load_recipe_registry();
  Json kept = Json::array();
  for (auto& r : records)
    if (opt(r, "recipe_id") != recipe_id) kept.push_back(r);
  if (kept.size() == records.size()) return false;
  write_recipe_registry(kept);
  return true;
}

// ---- query history ----

void LinkRegistry::append_query_history_entry(const Json& entry) const {
  const std::string line = dump_line(entry);
  make_parent(config_.query_history_path);
  vt::fileio::append_line(config_.query_history_path, line, false, kPrivate);
}

Json LinkRegistry::list_query_history(const OptText& connection_id, const OptText& org_id,
                                      const OptText& owner_user_id, long long limit) const {
  return list_log(config_.query_history_path, connection_id, org_id, owner_user_id, "user_id", limit);
}

// ---- verdicts and views ----

std::optional<Json> LinkRegistry::update_result(const std::string& connection_id, bool ok, const std::string& message,
                                                bool verify) {
  if (!file_present(config_.registry_path)) return std::nullopt;
  StoreLock lock(config_.registry_path);
  Json records = load_registry();
  std::optional<Json> last;
  const char* prefix = verify ? "last_verify_" : "last_test_";
  for (auto& r : records) {
    if (opt(r, "connection_id") != connection_id) continue;
    r[std::string(prefix) + "status"] = ok ? "ok" : "failed";
    r[std::string(prefix) + "message"] = message;
    r[std::string(prefix) + "at"] = utc_now_iso();
    r["updated_at"] = utc_now_iso();
    last = r;
  }
  if (!last) return std::nullopt;
  write_registry(records);
  return last;
}

Json LinkRegistry::health_summary(const Json& c) {
  OptText st = opt(c, "last_test_status");
  const std::string status = non_empty(st) ? *st : "unknown";
  const bool retry = status == "failed" || status == "unknown" || !non_empty(opt(c, "last_test_at"));
  Json out = Json::object();
  out["status"] = status;
  out["message"] = c.value("last_test_message", Json(nullptr));
  out["last_test_at"] = c.value("last_test_at", Json(nullptr));
  out["retry_recommended"] = retry;
  out["has_credentials"] = non_empty(opt(c, "credential_ref"));
  return out;
}

std::optional<Json> LinkRegistry::escalation_context(const std::string& connection_id) const {
  auto c = get_connection(connection_id);
  if (!c) return std::nullopt;
  Json out = Json::object();
  out["connection_id"] = (*c)["connection_id"];
  out["name"] = (*c)["name"];
  out["system_type"] = (*c)["system_type"];
  out["environment"] = (*c)["environment"];
  out["admin_contacts"] = copy_list(*c, "admin_contacts");
  const Json& sla = (*c)["sla"];
  bool sla_set = sla.is_object();
  if (sla_set) {
    sla_set = false;
    for (auto& v : sla) if (!v.is_null()) sla_set = true;
  }
  out["sla"] = sla_set ? sla : Json(nullptr);
  out["maintenance_windows"] = copy_list(*c, "maintenance_windows");
  out["internal_owner"] = (*c)["internal_owner"];
  out["escalation_notes"] = (*c)["escalation_notes"];
  // Keys in the documented order.
  Json ordered = Json::object();
  for (const char* k : {"connection_id", "name", "system_type", "environment", "admin_contacts", "internal_owner", "sla",
                        "maintenance_windows", "escalation_notes"})
    ordered[k] = out[k];
  return ordered;
}

Json LinkRegistry::usage_summary(const OptText& org_id, const OptText& owner_user_id) const {
  struct Stats {
    long long recipes = 0, queries = 0, failed = 0, events = 0;
    Json last_query = nullptr, last_audit = nullptr;
  };
  const Json conns = list_connections(org_id, owner_user_id);
  std::map<std::string, Stats> stats;
  for (const auto& c : conns) stats[text_or_empty(c, "connection_id")];
  for (const auto& r : list_recipes(std::nullopt, org_id, owner_user_id)) {
    auto it = stats.find(text_or_empty(r, "connection_id"));
    if (it != stats.end()) ++it->second.recipes;
  }
  auto later = [](Json& slot, const Json& e, const char* key) {
    OptText t = opt(e, key);
    if (!non_empty(t)) return;
    if (slot.is_null() || *t > slot.get<std::string>()) slot = *t;
  };
  for (const auto& e : read_log(config_.query_history_path)) {
    OptText id = opt(e, "connection_id");
    auto it = id ? stats.find(*id) : stats.end();
    if (it == stats.end()) continue;
    ++it->second.queries;
    if (opt(e, "status") != std::string("ok")) ++it->second.failed;
    later(it->second.last_query, e, "completed_at");
  }
  for (const auto& e : read_log(config_.audit_log_path)) {
    OptText id = opt(e, "connection_id");
    auto it = id ? stats.find(*id) : stats.end();
    if (it == stats.end()) continue;
    ++it->second.events;
    later(it->second.last_audit, e, "created_at");
  }
  long long priv = 0, shared = 0, recipes = 0, queries = 0, failed = 0, unhealthy = 0;
  std::vector<std::pair<std::pair<std::string, std::string>, Json>> rows;
  for (const auto& c : conns) {
    const std::string id = text_or_empty(c, "connection_id");
    const Stats& s = stats[id];
    if (is_org_shared(c)) ++shared; else ++priv;
    OptText st = opt(c, "last_test_status");
    const std::string status = non_empty(st) ? *st : "unknown";
    if (status != "ok") ++unhealthy;
    recipes += s.recipes;
    queries += s.queries;
    failed += s.failed;
    Json row = Json::object();
    row["connection_id"] = id;
    row["name"] = c["name"];
    row["system_type"] = c["system_type"];
    row["sharing_scope"] = c["sharing_scope"];
    row["owner_user_id"] = c["owner_user_id"];
    row["last_test_status"] = status;
    row["query_count"] = s.queries;
    row["failed_query_count"] = s.failed;
    row["recipe_count"] = s.recipes;
    row["audit_event_count"] = s.events;
    row["last_query_at"] = s.last_query;
    row["last_audit_at"] = s.last_audit;
    rows.push_back({{vt::text::lower(text_or_empty(c, "name")), id}, std::move(row)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json items = Json::array();
  for (auto& r : rows) items.push_back(std::move(r.second));
  Json out = Json::object();
  out["total_connections"] = static_cast<long long>(conns.size());
  out["private_connections"] = priv;
  out["org_shared_connections"] = shared;
  out["saved_recipes"] = recipes;
  out["total_queries"] = queries;
  out["failed_queries"] = failed;
  out["unhealthy_connections"] = unhealthy;
  out["items"] = std::move(items);
  return out;
}

}  // namespace vt::connections
