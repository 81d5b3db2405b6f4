#include "core/config/toml.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <toml++/toml.h>

#include "vt/log.hpp"
#include "vt/model.hpp"
#include "vt/pyrepr.hpp"

namespace vt::config {
namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger log("core.config.toml");
  return log;
}

std::string two(int n) {
  std::string out = std::to_string(n);
  return out.size() < 2 ? "0" + out : out;
}

TomlValue convert(const toml::node& node);

// Keys in the order the document wrote them: the parser keeps its tables
// sorted by key, so sort by where each key first appeared.
TomlTable convert_table(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  TomlTable out;
  out.reserve(entries.size());
  for (const auto& [key, node] : entries) out.emplace_back(std::string(key->str()), convert(*node));
  return out;
}

TomlDate convert_date(const toml::date& d) { return {d.year, d.month, d.day}; }

TomlTime convert_time(const toml::time& t) {
  return {t.hour, t.minute, t.second, static_cast<int>(t.nanosecond / 1000)};
}

TomlValue convert(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return {convert_table(*node.as_table())};
    case toml::node_type::array: {
      TomlArray out;
      for (const auto& item : *node.as_array()) out.push_back(convert(item));
      return {std::move(out)};
    }
    case toml::node_type::string: return {std::string(node.as_string()->get())};
    case toml::node_type::integer: return {static_cast<std::int64_t>(node.as_integer()->get())};
    case toml::node_type::floating_point: return {node.as_floating_point()->get()};
    case toml::node_type::boolean: return {node.as_boolean()->get()};
    case toml::node_type::date: return {convert_date(node.as_date()->get())};
    case toml::node_type::time: return {convert_time(node.as_time()->get())};
    case toml::node_type::date_time: {
      const auto& dt = node.as_date_time()->get();
      TomlDateTime out{convert_date(dt.date), convert_time(dt.time), std::nullopt};
      if (dt.offset) out.offset_minutes = dt.offset->minutes;
      return {out};
    }
    default: throw vt::TypeError("unexpected TOML node");
  }
}

vt::json::Value value_json(const TomlValue& value) {
  return std::visit(
      [](const auto& v) -> vt::json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TomlDate> || std::is_same_v<T, TomlTime> ||
                      std::is_same_v<T, TomlDateTime>) {
          return iso_text(v);
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          vt::json::Value out = vt::json::Value::array();
          for (const auto& item : v) out.push_back(value_json(item));
          return out;
        } else if constexpr (std::is_same_v<T, TomlTable>) {
          return to_json(v);
        } else {
          return v;
        }
      },
      value.v);
}

bool missing_errno(int e) { return e == ENOENT || e == ENOTDIR || e == ELOOP || e == EBADF; }

std::string join(const std::string& base, const std::string& name) {
  if (!name.empty() && name[0] == '/') return path_text(name);
  return path_text(base + "/" + name);
}

std::string cwd() {
  std::string buf(4096, '\0');
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) throw FileReadError(errno, "");
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.c_str());
}

std::string user_config_dir() {
  std::string home = vt::model::expand_user("~");
  if (home.empty() || home[0] == '~') throw vt::RuntimeError("Could not determine home directory.");
  return join(home, ".config");
}

std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileReadError(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw FileReadError(errno, path);
  if (S_ISDIR(st.st_mode)) throw FileReadError(EISDIR, path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileReadError(errno, path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

ConfigurationError::~ConfigurationError() = default;

FileReadError::FileReadError(int error_number, std::string path)
    : vt::OSError("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) +
                  (path.empty() ? "" : ": " + vt::py::repr_str(path))),
      errno_(error_number),
      path_(std::move(path)) {}

FileReadError::~FileReadError() = default;

std::string iso_text(const TomlDate& d) {
  std::string year = std::to_string(d.year);
  return std::string(4 - std::min<size_t>(4, year.size()), '0') + year + "-" + two(d.month) + "-" + two(d.day);
}

std::string iso_text(const TomlTime& t) {
  std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
  if (t.microsecond) {
    std::string us = std::to_string(t.microsecond);
    out += "." + std::string(6 - std::min<size_t>(6, us.size()), '0') + us;
  }
  return out;
}

std::string iso_text(const TomlDateTime& dt) {
  std::string out = iso_text(dt.date) + "T" + iso_text(dt.time);
  if (dt.offset_minutes) {
    int m = *dt.offset_minutes;
    out += m < 0 ? "-" : "+";
    m = m < 0 ? -m : m;
    out += two(m / 60) + ":" + two(m % 60);
  }
  return out;
}

vt::json::Value to_json(const TomlTable& table) {
  vt::json::Value out = vt::json::Value::object();
  for (const auto& [key, value] : table) out[key] = value_json(value);
  return out;
}

std::string path_text(const std::string& path) {
  if (path.empty()) return ".";
  std::string lead = "";
  size_t i = 0;
  if (path[0] == '/') {
    // POSIX keeps exactly two leading slashes; one or three and more become one.
    size_t n = path.find_first_not_of('/');
    if (n == std::string::npos) n = path.size();
    lead = n == 2 ? "//" : "/";
    i = n;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string_view part = rest.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  std::string out = lead;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool is_hit(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> resolve_toml_path(const ResolveOptions& o) {
  if (o.path) {
    std::string expanded = path_text(vt::model::expand_user(*o.path));
    if (is_hit(expanded)) return expanded;
    throw ConfigurationError("Config TOML not found: " + expanded);
  }

  const std::string here = cwd();
  const std::string user_config = user_config_dir();
  for (const auto& candidate : {join(here, o.filename), join(join(user_config, "corvel"), o.filename),
                                join(join(user_config, "veltrane"), o.filename)})
    if (is_hit(candidate)) return candidate;

  if (o.legacy_filename && *o.legacy_filename != o.filename) {
    const std::string& legacy = *o.legacy_filename;
    for (const auto& candidate : {join(here, legacy), join(join(user_config, "veltrane"), legacy)}) {
      if (!is_hit(candidate)) continue;
      if (o.warn)
        o.warn("Loading config from " + candidate + ", whose name predates the Corvel split. Rename it to " +
               vt::py::repr_str(o.filename) + " (or move it to ~/.config/corvel/" + o.filename +
               "); the fallback is removed in the next release.");
      logger().warning("Config resolved via the deprecated %r name at %s; rename it to %r.", legacy, candidate,
                       o.filename);
      return candidate;
    }
  }

  const std::string packaged = path_text(o.packaged ? *o.packaged : o.packaged_default);
  if (!(o.packaged ? *o.packaged : o.packaged_default).empty() && is_hit(packaged)) return packaged;
  return std::nullopt;
}

TomlTable load_toml(const std::string& path) {
  const std::string expanded = path_text(vt::model::expand_user(path));
  struct stat st {};
  if (::stat(expanded.c_str(), &st) != 0) {
    if (missing_errno(errno)) throw ConfigurationError("TOML file not found: " + expanded);
    throw FileReadError(errno, expanded);
  }
  const std::string content = read_all(expanded);
  TomlTable table;
  try {
    table = convert_table(toml::parse(content, expanded));
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::string detail = std::string(e.description()) + " (at line " + std::to_string(at.line) + ", column " +
                         std::to_string(at.column) + ")";
    throw ConfigurationError("Invalid TOML in " + expanded + ": " + detail, detail);
  }
  if (logger().enabled(vt::log::Level::Debug)) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : table) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    logger().debug("Loaded TOML %s with top-level keys: %s", expanded, vt::json::Value(keys));
  }
  return table;
}

}  // namespace vt::config
