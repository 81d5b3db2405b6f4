/*
 * Turns a free-text request into the keywords it mentions and the key/value pairs it spells out.
 * Each keyword table is compiled once, on first use, into patterns that run over a lower-cased
 * copy, while the entity pattern runs over the original text, so keys and values keep their case.
 */
#include "core/tool_generation/aspects.hpp"

#include <unordered_map>

#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::toolgen {

namespace {
struct Keyword {
  std::string word;
  vt::re::Pattern pattern;
};
std::vector<Keyword> compile_all(const std::vector<std::string>& words) {
  std::vector<Keyword> out;
  // The word boundaries keep "counts" from matching "count", and "elasticsearch" from also
  // reporting "elastic".
  for (const auto& w : words) out.push_back({w, vt::re::Pattern("\\b" + w + "\\b")});  // plain [a-z0-9]
  return out;
}
const std::vector<Keyword>& ops() {
  static const auto v = compile_all(operation_keywords());
  return v;
}
const std::vector<Keyword>& sources() {
  static const auto v = compile_all(source_keywords());
  return v;
}
std::vector<std::string> found(const std::vector<Keyword>& kws, const std::string& low) {
  std::vector<std::string> out;
  for (const auto& k : kws)  // tables are sorted, so the result is too
    if (k.pattern.search(low)) out.push_back(k.word);
  return out;
}
}  // namespace

const std::vector<std::string>& operation_keywords() {
  static const std::vector<std::string> v{"aggregate", "aggregation", "count",  "create", "dashboard",
                                          "delete",    "get",         "index",  "list",   "query",
                                          "report",    "search",      "update", "visualize"};
  return v;
}

const std::vector<std::string>& source_keywords() {
  static const std::vector<std::string> v{"elastic", "elasticsearch", "kibana",     "mongo", "mongodb",   "mysql",
                                          "postgres", "postgresql",   "redis",      "s3",    "snowflake", "sql"};
  return v;
}

Aspects extract_aspects(std::string_view request) {
  static const vt::re::Pattern entity{kEntityPattern};
  Aspects a;
  std::string low = vt::text::lower(request);
  a.data_sources = found(sources(), low);
  a.operations = found(ops(), low);
  // Maps a key to its position in a.entities, so a repeat overwrites in place: "a=1 b=2 a=3" gives
  // (a, 3), (b, 2).
  std::unordered_map<std::string, std::size_t> at;
  for (const auto& m : entity.finditer(request)) {
    std::string k = *m.group(1), v = *m.group(2);
    auto it = at.find(k);
    if (it == at.end()) {
      // The index is taken before the append makes the vector longer, and k is copied into the map
      // before the next line moves it.
      at.emplace(k, a.entities.size());
      a.entities.emplace_back(std::move(k), std::move(v));
    } else {
      a.entities[it->second].second = std::move(v);
    }
  }
  return a;
}

}  // namespace vt::toolgen
