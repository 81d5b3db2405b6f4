#include "core/auth/token_cache_file.hpp"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "core/security/redaction.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/utf8.hpp"

namespace vt::auth {

CacheLoad load_cache_file(const std::string& path, TokenCache& cache) {
  CacheLoad out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  out.present = true;
  // A pipe or device there would block the read (and the host) for good.
  if (!S_ISREG(st.st_mode)) throw vt::OSError("the token cache is not a regular file: " + path);
  const std::string text = vt::fileio::read_file(path);
  if (!vt::text::is_valid_utf8(text)) throw vt::ValueError("'utf-8' codec can't decode the token cache file " + path);
  cache.deserialize(text);
  out.chars = vt::text::count_code_points(text);
  return out;
}

void write_cache_text(const std::string& path, const std::string& text) {
  vt::fileio::atomic_write(path, text, static_cast<mode_t>(0600));
}

std::optional<std::size_t> save_cache_file(const std::string& path, TokenCache& cache) {
  std::lock_guard lock(cache.save_mutex());
  if (!cache.has_state_changed()) return std::nullopt;
  const std::string text = cache.serialize();
  try {
    write_cache_text(path, text);
  } catch (...) {
    // Still unsaved: the next save tries again.
    cache.mark_changed();
    throw;
  }
  return vt::text::count_code_points(text);
}

std::vector<std::string> request_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> out;
  for (const auto& s : scopes)
    if (!is_reserved_scope(s)) out.push_back(s);
  if (out.empty()) out.emplace_back("User.Read");
  return out;
}

std::string last4(const std::string& text) {
  const std::size_t n = vt::text::count_code_points(text);
  if (n <= 4) return text;
  return text.substr(vt::text::skip_code_points(text, 0, n - 4));
}

namespace {

bool secret_key(const std::string& key) {
  std::string k;
  for (char c : key) k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"password", "secret", "token", "apikey", "api_key", "api-key", "authorization",
                           "credential", "passwd"})
    if (k.find(word) != std::string::npos) return true;
  return false;
}

std::string mask_text(std::string text) {
  for (const auto& pattern : vt::security::secret_patterns()) {
    const auto matches = pattern.finditer(text);
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
      const std::size_t b = it->byte_start(2), e = it->byte_end(2);
      text.replace(b, e - b, "***");
    }
  }
  return text;
}

}  // namespace

Json masked_for_log(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = (secret_key(it.key()) && !it.value().is_null()) ? Json("***") : masked_for_log(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(masked_for_log(v));
    return out;
  }
  if (value.is_string()) return mask_text(value.get<std::string>());
  return value;
}

}  // namespace vt::auth
