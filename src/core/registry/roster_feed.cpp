/*
 * Builds the roster payload and then extends it in place, one component map at a time. Each
 * componentId is resolved to its canonical identifier, and the kind of that identifier decides
 * what is added: agents get an identity block taken from the lineage status, engines get the
 * capabilities of their facade spec. The layer filter is applied by registry_payload beforehand,
 * so only the components it kept are enriched.
 */
#include "core/registry/roster_feed.hpp"

#include "core/registry/agent_lineage.hpp"
#include "core/registry/engine_fronts.hpp"
#include "core/registry/roster_catalog.hpp"
#include "vt/log.hpp"

namespace vt::registry {

namespace {
// The fallback is used only when the key is absent. A key that is present with a null value
// returns that null.
vt::json::Value field_or(const vt::json::Value& m, const char* key, vt::json::Value fallback) {
  auto it = m.find(key);
  return it == m.end() ? std::move(fallback) : *it;
}
}  // namespace

vt::json::Value enriched_registry_payload(const std::optional<std::string>& layer) {
  vt::json::Value payload = registry_payload(layer);
  payload["identifierSchemaVersion"] = std::string(kIdentifierSchemaVersion);
  const vt::json::Value status = agent_identity_status();
  for (auto& entry : payload["components"]) {
    const std::string id = entry["componentId"].get<std::string>();
    // Strict resolution throws instead of returning nullopt, so the dereference always has a
    // value. A single unmapped id therefore ends the whole call with UnknownIdentifier.
    const ComponentId canonical = *resolve_component(id, /*strict=*/true);
    entry["canonicalId"] = std::string(value_of(canonical));
    if (const auto* agent = std::get_if<AgentId>(&canonical)) {
      entry["kind"] = "agent";
      auto it = status.find(std::string(value_of(ComponentId(*agent))));
      // An agent without a status entry is read as an empty object, so it still gets all four
      // identity keys: false, [], null and [].
      const vt::json::Value s = it == status.end() ? vt::json::Value::object() : *it;
      vt::json::Value identity = vt::json::Value::object();
      identity["executable"] = field_or(s, "executable", false);
      identity["roles"] = field_or(s, "roles", vt::json::Value::array());
      identity["governingEngine"] = field_or(s, "governing_engine", nullptr);
      identity["allowedTools"] = field_or(s, "allowed_tools", vt::json::Value::array());
      entry["identity"] = std::move(identity);
    } else {
      entry["kind"] = "engine";
      vt::json::Value caps = vt::json::Value::array();
      // An engine without a facade spec keeps the empty array, so the key is present on every
      // engine.
      if (const auto* spec = facade_spec(std::get<EngineId>(canonical)))
        for (auto c : spec->capabilities) caps.push_back(std::string(c));
      entry["capabilities"] = std::move(caps);
    }
  }
  static const vt::log::Logger log("core.registry.roster_feed");
  log.debug("Enriched roster payload assembled: layer=%s count=%d", layer ? *layer : std::string("None"),
            static_cast<long long>(payload["components"].size()));
  return payload;
}

}  // namespace vt::registry
