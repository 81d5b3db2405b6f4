// Large documents through simdjson, with our exact reader behind it.
#include "vt/json_large.hpp"

#include <simdjson.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt::json {

namespace {

// simdjson's tree as our JSON value. Objects are filled without nlohmann's
// per-key search (quadratic for a wave of many tasks); a repeated key keeps
// its first place and its last value, as json.loads does.
Value from_simd(simdjson::dom::element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::ARRAY: {
      Value out = Value::array();
      for (auto x : simdjson::dom::array(v)) out.push_back(from_simd(x));
      return out;
    }
    case simdjson::dom::element_type::OBJECT: {
      Value out = Value::object();
      auto& members = out.get_ref<Value::object_t&>();
      simdjson::dom::object obj(v);
      members.reserve(obj.size());
      std::vector<std::string_view> keys;
      keys.reserve(obj.size());
      for (auto kv : obj) keys.push_back(kv.key);
      // Repeated keys are rare: find them once, by sorting the keys' hashes
      // (equal hashes are then compared as text).
      std::vector<std::pair<std::size_t, std::uint32_t>> hashed(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i)
        hashed[i] = {std::hash<std::string_view>{}(keys[i]), static_cast<std::uint32_t>(i)};
      std::sort(hashed.begin(), hashed.end());
      bool repeats = false;
      for (std::size_t i = 1; i < hashed.size() && !repeats; ++i)
        for (std::size_t j = i; j > 0 && hashed[j - 1].first == hashed[i].first; --j)
          if (keys[hashed[j - 1].second] == keys[hashed[i].second]) repeats = true;
      if (!repeats) {
        for (auto kv : obj) members.emplace_back(std::string(kv.key), from_simd(kv.value));
        return out;
      }
      std::unordered_map<std::string_view, std::size_t> seen;
      for (auto kv : obj) {
        auto [it, fresh] = seen.emplace(kv.key, members.size());
        if (fresh)
          members.emplace_back(std::string(kv.key), from_simd(kv.value));
        else
          (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = from_simd(kv.value);
      }
      return out;
    }
    case simdjson::dom::element_type::INT64: return std::int64_t(v);
    case simdjson::dom::element_type::UINT64: return std::uint64_t(v);
    case simdjson::dom::element_type::DOUBLE: return double(v);
    case simdjson::dom::element_type::STRING: return std::string(std::string_view(v));
    case simdjson::dom::element_type::BOOL: return bool(v);
    case simdjson::dom::element_type::NULL_VALUE: return nullptr;
    default: break;  // BIGINT: the exact reader below
  }
  throw std::runtime_error("unsupported");
}

// The document as json.loads reads it: the fast reader for what it takes,
// our exact reader (NaN, big integers, escaped lone surrogates, the precise
// error) for anything else.
}  // namespace

Value loads_large(const std::string& text) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (!text.empty() && static_cast<unsigned char>(text[0]) != 0xEF &&
      parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
    try {
      return from_simd(root);
    } catch (const std::runtime_error&) {
    }
  }
  return vt::json::loads(text);
}

}  // namespace vt::json
