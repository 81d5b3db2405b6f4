/*
 * Lists, probes and deletes one organisation's JSON document records, and turns their loosely
 * typed values into typed summaries by Python's conversion rules. DocumentShelf fixes its
 * directory once, after check_org_id has passed, and list, health_check and remove work below it
 * with no other shared state. list takes each file through read_whole, a UTF-8 check, JSON parsing
 * and summarise_record, which relies on truthy, int_of and mapping_of. remove builds a file name
 * only from the digits that parse_doc_key returns. The functions for path text, content types and
 * tenant tags do not depend on the shelf.
 */
#include "core/memory/paper_recall_service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "vt/env.hpp"
#include "vt/fileio.hpp"
#include "vt/log.hpp"
#include "vt/pyrepr.hpp"
#include "vt/pytext.hpp"

namespace vt::memory::paper_recall {

namespace {

const vt::log::Logger& log() {
  static const vt::log::Logger logger("core.memory.paper_recall_service");
  return logger;
}

constexpr std::string_view kKeyPrefix = "doc:sha256:";

// Python's type names for the JSON value model.
std::string type_name(const vt::json::Value& v) {
  if (v.is_null()) return "NoneType";
  if (v.is_boolean()) return "bool";
  if (v.is_number_float()) return "float";
  if (v.is_number() || vt::json::is_bigint(v)) return "int";
  if (v.is_string()) return "str";
  if (v.is_array()) return "list";
  return "dict";
}

// bool(v)
bool truthy(const vt::json::Value& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;  // NaN is true
  if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
  if (vt::json::is_bigint(v)) return true;  // bigints are beyond 64 bits, never 0
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// int(v or 0)
std::int64_t int_of(const vt::json::Value& v) {
  // Null, false, zero, "" and empty containers give 0 here, so only a non-empty list or object
  // reaches the TypeError at the end.
  if (!truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      throw vt::OverflowError("page_count is too large");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (vt::json::is_bigint(v)) throw vt::OverflowError("page_count is too large");
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN passes the truthy test above, so it gets this far; it and infinity must be stopped
    // before the cast, whose result would be undefined.
    if (std::isnan(d)) throw vt::ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw vt::OverflowError("cannot convert float infinity to integer");
    // Rounds toward zero: 3.9 gives 3 and -3.9 gives -3.
    double t = std::trunc(d);
    // The constant is 2^63 as a double. -2^63 fits in int64 and 2^63 does not, hence < on one side
    // and >= on the other.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) throw vt::OverflowError("page_count is too large");
    return static_cast<std::int64_t>(t);
  }
  if (v.is_string()) return vt::text::parse_int(v.get_ref<const std::string&>());
  throw vt::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                      type_name(v) + "'");
}

// The key and value of one element of dict(sequence), as Python unpacks it.
void add_pair(vt::json::Value& out, const vt::json::Value& element, std::size_t index) {
  const std::string where = "dictionary update sequence element #" + std::to_string(index);
  std::vector<vt::json::Value> items;
  if (element.is_array()) {
    items.assign(element.begin(), element.end());
  } else if (element.is_object()) {
    // Iterating a Python dict yields its keys, so the element {"a": 1, "b": 2} supplies the pair
    // a, b and its values are ignored.
    for (const auto& [k, _] : element.items()) items.emplace_back(k);
  } else if (element.is_string()) {
    // Split by code point, not byte: "ab" becomes the pair a, b, and a two-character non-ASCII
    // string also counts as two.
    for (char32_t c : vt::text::to_u32(element.get_ref<const std::string&>()))
      items.emplace_back(vt::text::from_u32(std::u32string(1, c)));
  } else {
    throw vt::TypeError("cannot convert " + where + " to a sequence");
  }
  if (items.size() != 2)
    throw vt::ValueError(where + " has length " + std::to_string(items.size()) + "; 2 is required");
  const auto& key = items[0];
  if (key.is_array() || key.is_object()) throw vt::TypeError("unhashable type: '" + type_name(key) + "'");
  if (!key.is_string()) throw vt::TypeError("metadata keys must be strings");
  // A repeated key takes the last value: [["a", 1], ["a", 2]] ends as {"a": 2}.
  out[key.get<std::string>()] = items[1];
}

// dict(v or {})
vt::json::Value mapping_of(const vt::json::Value& v) {
  if (!truthy(v)) return vt::json::Value::object();
  if (v.is_object()) return v;
  // The first element of a non-empty string is one character, which can never be a pair, so the
  // outcome is known without a loop.
  if (v.is_string())
    throw vt::ValueError("dictionary update sequence element #0 has length 1; 2 is required");
  if (!v.is_array()) throw vt::TypeError("'" + type_name(v) + "' object is not iterable");
  vt::json::Value out = vt::json::Value::object();
  std::size_t i = 0;
  for (const auto& element : v) add_pair(out, element, i++);
  return out;
}

std::string text_of(const vt::json::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return "";
  return vt::py::str(*it);
}

// The whole file, or nullopt (with errno set) when the OS refuses it.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() can change errno, so the read error is kept and put back for the caller.
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Takes the error as an argument because errno may have changed by the time the message is built.
// ENOENT and the two permission errors get their own types; the rest, such as EIO, become OSError.
[[noreturn]] void raise_os(const std::string& what, const std::filesystem::path& path, int err) {
  if (err == ENOENT) throw vt::FileNotFoundError(what + " " + path.string() + ": " + std::strerror(err));
  if (err == EACCES || err == EPERM) throw vt::PermissionError(what + " " + path.string() + ": " + std::strerror(err));
  throw vt::OSError(what + " " + path.string() + ": " + std::strerror(err));
}

// The home directory for "~" or "~name", as os.path.expanduser finds it.
std::optional<std::string> home_of(std::string_view tilde_part) {
  std::string user(tilde_part.substr(1));
  std::string home;
  if (user.empty()) {
    if (auto env = vt::env::get("HOME")) {
      home = *env;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      // A zero return with found still null means there is no such entry. pw_dir points into buf,
      // so it is copied to home before buf goes out of scope.
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
      home = found->pw_dir;
    }
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
    home = found->pw_dir;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // A home of "/" loses its only slash in the loop above and is restored here; "/home/u/" becomes
  // "/home/u".
  return home.empty() ? std::string("/") : home;
}

struct ParsedPath {
  std::string root;  // "", "/" or "//"
  std::vector<std::string> parts;
};

// PurePosixPath's parsing: exactly two leading slashes are kept as the root.
ParsedPath parse_posix(std::string_view s) {
  ParsedPath out;
  std::size_t lead = 0;
  while (lead < s.size() && s[lead] == '/') ++lead;
  if (lead == 2) out.root = "//";
  else if (lead > 0) out.root = "/";
  std::size_t i = lead;
  while (i <= s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view part = s.substr(i, j - i);
    // Empty and "." parts are dropped, so "a//./b/" gives a and b; ".." is kept because removing
    // it could change the target when a symbolic link is involved.
    if (!part.empty() && part != ".") out.parts.emplace_back(part);
    i = j + 1;
  }
  return out;
}

}  // namespace

void check_org_id(std::string_view org_id) {
  if (org_id.empty()) throw vt::ValueError(std::string(kEmptyOrgMessage));
  if (org_id == "." || org_id == ".." || org_id.find('/') != std::string_view::npos ||
      org_id.find('\\') != std::string_view::npos || org_id.find('\0') != std::string_view::npos)
    throw vt::ValueError(std::string(kUnsafeOrgMessage));
}

std::string resolve_path_text(std::string_view path) {
  ParsedPath p = parse_posix(path);
  // Only a relative path whose first component starts with ~ is expanded; "/~" and "a/~" stay as
  // they are.
  if (p.root.empty() && !p.parts.empty() && p.parts.front().starts_with('~')) {
    auto home = home_of(p.parts.front());
    if (!home) throw vt::RuntimeError("Could not determine home directory.");
    ParsedPath h = parse_posix(*home);
    // The first component gives way to the home's own: "~/x" with home "/home/u" becomes
    // "/home/u/x", and the result takes the home's root.
    h.parts.insert(h.parts.end(), p.parts.begin() + 1, p.parts.end());
    p = std::move(h);
  }
  std::string out = p.root;
  for (std::size_t i = 0; i < p.parts.size(); ++i) {
    if (i) out += '/';
    out += p.parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> normalise_content_type(std::string_view content_type) {
  std::string t = vt::text::lower(vt::text::strip(content_type));
  for (auto valid : kValidContentTypes)
    if (t == valid) return t;
  return std::nullopt;
}

std::string unsupported_content_type_message(std::string_view repr_of_argument) {
  std::string list = "[";
  for (std::size_t i = 0; i < std::size(kValidContentTypes); ++i) {
    if (i) list += ", ";
    list += vt::py::repr_str(kValidContentTypes[i]);
  }
  return "Unsupported content_type " + std::string(repr_of_argument) + "; expected one of " + list + "]";
}

std::optional<std::string> parse_doc_key(std::string_view doc_key) {
  // The prefix has 11 characters, so only a text of exactly 75 can pass, which rules out a
  // trailing newline before the digits are looked at.
  if (doc_key.size() != kKeyPrefix.size() + 64 || !doc_key.starts_with(kKeyPrefix)) return std::nullopt;
  std::string_view digits = doc_key.substr(kKeyPrefix.size());
  for (char c : digits)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(digits);
}

std::string short_key(std::string_view doc_key) { return vt::text::cp_slice(doc_key, 0, 24); }

vt::json::Value stamp_tenant(const vt::json::Value& metadata, const std::string& org_id) {
  if (!metadata.is_null() && !metadata.is_object()) throw vt::TypeError("metadata must be a mapping");
  vt::json::Value out = metadata.is_object() ? metadata : vt::json::Value::object();
  // Only an absent tag is filled in. One that is present must be a string equal to org_id; null or
  // a number is refused too.
  auto it = out.find(kOrgIdKey);
  if (it == out.end()) {
    out[std::string(kOrgIdKey)] = org_id;
  } else if (!it->is_string() || it->get_ref<const std::string&>() != org_id) {
    throw vt::ValueError(std::string(kForeignTagMessage));
  }
  return out;
}

vt::json::Value DocumentSummary::to_dict() const {
  vt::json::Value out = vt::json::Value::object();
  out["doc_key"] = doc_key;
  out["extractor_name"] = extractor_name;
  out["extractor_version"] = extractor_version;
  out["page_count"] = page_count;
  out["cacheable"] = cacheable;
  out["metadata"] = metadata;
  out["canonical_text_chars"] = canonical_text_chars;
  return out;
}

DocumentSummary summarise_record(const vt::json::Value& record) {
  if (!record.is_object()) throw vt::AttributeError("'" + type_name(record) + "' object has no attribute 'get'");
  DocumentSummary s;
  s.doc_key = text_of(record, "doc_key");
  s.extractor_name = text_of(record, "extractor_name");
  s.extractor_version = text_of(record, "extractor_version");
  if (auto it = record.find("page_count"); it != record.end()) s.page_count = int_of(*it);
  if (auto it = record.find("cacheable"); it != record.end()) s.cacheable = truthy(*it);
  if (auto it = record.find("metadata"); it != record.end()) s.metadata = mapping_of(*it);
  // Counted in code points, so "é" is 1 although it takes two bytes; a value that is not a string
  // is measured by its text form.
  if (auto it = record.find("canonical_text"); it != record.end())
    s.canonical_text_chars = static_cast<std::int64_t>(
        vt::text::cp_len(it->is_string() ? it->get_ref<const std::string&>() : vt::py::str(*it)));
  return s;
}

RecordDecodeError::RecordDecodeError(std::string path, std::string bytes)
    : vt::ValueError("document record " + path + " is not valid UTF-8"), bytes_(std::move(bytes)) {}

DocumentShelf::DocumentShelf(std::filesystem::path data_dir, std::string org_id)
    : org_id_(std::move(org_id)), data_dir_(std::move(data_dir)) {
  check_org_id(org_id_);
  org_root_ = data_dir_ / kDocumentsDirName / vt::fileio::fitted_name(org_id_, org_id_);
}

std::vector<DocumentSummary> DocumentShelf::list() const {
  std::vector<DocumentSummary> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(org_root_, ec);
  if (ec) return out;  // no root (or not a directory): nothing stored
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() >= 5 && name.ends_with(".json")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());  // UTF-8 byte order is code-point order
  for (const auto& name : names) {
    if (name.starts_with('_')) continue;
    const auto path = org_root_ / name;
    auto data = read_whole(path);
    if (!data) {
      log().warning("PaperRecallService: skipping unreadable %s", path.string());
      continue;
    }
    // Ends the whole listing, unlike the skips around it. It stands outside the try because
    // RecordDecodeError is itself a ValueError and would be caught and skipped there;
    // summarise_record stays outside for the same reason.
    if (!vt::text::is_valid_utf8(*data)) throw RecordDecodeError(path.string(), std::move(*data));
    vt::json::Value record;
    try {
      record = vt::json::loads(*data);
    } catch (const vt::ValueError&) {
      log().warning("PaperRecallService: skipping unreadable %s", path.string());
      continue;
    }
    out.push_back(summarise_record(record));
  }
  return out;
}

bool DocumentShelf::health_check() const {
  // raise_os throws the three types caught below, which become false; other exceptions leave the
  // function. The system calls report through ec or errno so that their errors take this route.
  try {
    std::error_code ec;
    std::filesystem::create_directories(org_root_, ec);
    if (ec) raise_os("Cannot create", org_root_, ec.value());
    const auto probe = org_root_ / kHealthProbeName;
    // O_TRUNC lets a probe left by an earlier run be reused. Its name does not end in .json, so
    // list ignores it.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) raise_os("Cannot write", probe, errno);
    ssize_t n = ::write(fd, "ok", 2);
    int err = errno;
    ::close(fd);
    // A short write sets no errno, so EIO stands in for it.
    if (n != 2) raise_os("Cannot write", probe, n < 0 ? err : EIO);
    // ENOENT is accepted because the probe is already gone, for example when a second check
    // running at the same time removed it.
    if (::unlink(probe.c_str()) != 0 && errno != ENOENT) raise_os("Cannot remove", probe, errno);
    return true;
  } catch (const vt::OSError&) {
    log().exception("PaperRecallService health check failed");
  } catch (const vt::FileNotFoundError&) {
    log().exception("PaperRecallService health check failed");
  } catch (const vt::PermissionError&) {
    log().exception("PaperRecallService health check failed");
  }
  return false;
}

bool DocumentShelf::remove(std::string_view doc_key) const {
  auto digits = parse_doc_key(doc_key);
  if (!digits) throw vt::ValueError(std::string(kBadKeyMessage));
  const auto path = org_root_ / (*digits + ".json");
  if (::unlink(path.c_str()) != 0) {
    // Also the result when the organisation root does not exist.
    if (errno == ENOENT) return false;
    raise_os("Cannot remove", path, errno);
  }
  log().info("PaperRecallService.delete org_id=%s doc_key=%s", org_id_, short_key(doc_key));
  return true;
}

}  // namespace vt::memory::paper_recall
