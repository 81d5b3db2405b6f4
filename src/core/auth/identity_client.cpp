/*
 * Keeps OAuth tokens in a JSON cache and fetches new ones from a token endpoint. The silent and
 * client-credentials calls look in the shared TokenCache before they post; the grants all go
 * through token_request, which stores a successful reply with add or add_refreshed. Entries sit
 * under keys made from their own fields, so code that changes such a field must also move the
 * entry. The cache's mutex guards data_, the live state, and base_, the state last known to be on
 * disk. serialize_merged joins both with the file's present text, and saved must follow once its
 * result is written.
 */
#include "core/auth/identity_client.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "core/ai/azure_identity.hpp"
#include "core/ai/http_client.hpp"
#include "core/auth/ms_hosts.hpp"
#include "core/observability/redaction.hpp"
#include "vt/base64.hpp"
#include "vt/clock.hpp"
#include "vt/errors.hpp"
#include "vt/pytext.hpp"

namespace vt::auth {

namespace {

// Seconds of life a cached access token must have left to be handed out: one with expires_on 1000
// is served while the clock is below 700.
constexpr double kMargin = 300.0;
// Taken out of the callers' lists before a cache lookup and put back by with_reserved when a
// request is made.
const char* const kReserved[] = {"openid", "profile", "offline_access"};

// Works byte by byte. The cast to unsigned char matters because std::tolower is undefined for
// negative values, which bytes above 0x7F can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Reads a member as text whatever its JSON kind, so callers can treat "" as absent. The integer
// 3600 gives "3600" and 3599.9 is cut to "3599"; null, booleans, arrays and objects give "".
std::string text_of(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "";
  const Json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return std::to_string(static_cast<long long>(v.get<double>()));
  return "";
}

// Accepts numbers written as strings too, because the cache stores its times as text through
// stamp. std::stod reads "nan" as NaN, so callers that compare the result have to allow for that.
double number_of(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      return std::stod(v.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::set<std::string> scope_set(std::string_view text) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    // Trailing blanks leave i and j both at the end, and the test keeps an empty name out of the
    // set.
    if (j > i) out.insert(lower(text.substr(i, j - i)));
    i = j;
  }
  return out;
}

// The unified layout's keys, each made from the entry's own fields exactly
// as the identity library makes them, so an entry either side writes is
// found (and removed) by the other.
std::string key_of(std::initializer_list<std::string> parts) {
  std::string out;
  bool first = true;
  for (const auto& p : parts) {
    // A flag is used instead of out.empty() so that an empty first part still gets its dash. A
    // token with no home account then has a key starting "-host-accesstoken-".
    if (!first) out += '-';
    first = false;
    out += p;
  }
  return vt::text::lower(out);
}

// A key field: its text, "" when missing or null; nullopt for any other
// kind of value, which no key can be made of.
std::optional<std::string> key_field(const Json& entry, const char* name) {
  if (!entry.contains(name) || entry[name].is_null()) return std::string();
  if (entry[name].is_string()) return entry[name].get<std::string>();
  return std::nullopt;
}

// Gives nullopt for a value that is not an object, an unknown section, or a key field holding
// something other than text or null. All five fields are tested first, even those the section's
// key leaves out. rekey keeps such an entry under its old key, and put does not store it.
std::optional<std::string> entry_key(const std::string& section, const Json& e) {
  if (!e.is_object()) return std::nullopt;
  const auto home = key_field(e, "home_account_id"), env = key_field(e, "environment"),
             client = key_field(e, "client_id"), realm = key_field(e, "realm"), target = key_field(e, "target");
  if (!home || !env || !client || !realm || !target) return std::nullopt;
  // The realm's place stays empty, so refresh tokens that differ in realm alone share one key.
  if (section == "RefreshToken") return key_of({*home, *env, "RefreshToken", *client, "", *target});
  if (section == "AccessToken") return key_of({*home, *env, "AccessToken", *client, *realm, *target});
  if (section == "IdToken") return key_of({*home, *env, "IdToken", *client, *realm, ""});
  if (section == "Account") return key_of({*home, *env, *realm});
  if (section == "AppMetadata") return "appmetadata-" + *env + "-" + *client;  // not lower-cased
  return std::nullopt;
}

// The sections whose keys entry_key can derive. rekey and rename_environment walk this list and
// leave other members of the cache as they are.
constexpr const char* kSections[] = {"AccessToken", "RefreshToken", "IdToken", "Account", "AppMetadata"};

// The scope names of a reply joined by single blanks, in their order.
std::string target_of(const Json& reply, const std::vector<std::string>& asked) {
  // A token endpoint may omit the scope when it grants just what was asked, so the asked list
  // stands in for it.
  if (!reply.contains("scope") || !reply["scope"].is_string()) return join_scopes(asked);
  return join_scopes(vt::text::split(reply["scope"].get<std::string>()));
}

// Creates the section when it is missing. A value of another kind under that name is replaced by
// an empty object, so what it held is lost.
Json& section(Json& data, const char* name) {
  if (!data.contains(name) || !data[name].is_object()) data[name] = Json::object();
  return data[name];
}

// Whole seconds as an integer. A peer's lifetime beyond the integer range
// (1e300, inf) lasts as long as the range does; NaN counts as long expired.
long long whole_seconds(double t) {
  if (std::isnan(t)) return 0;
  // The bound lies a little under 2^63, about 9.223e18, because converting a double outside the
  // integer's range is undefined.
  if (t >= 9.2e18) return 9200000000000000000LL;
  if (t <= -9.2e18) return -9200000000000000000LL;
  return static_cast<long long>(t);
}

// Times go into the cache as decimal text, which number_of reads back.
std::string stamp(double t) { return std::to_string(whole_seconds(t)); }

}  // namespace

// The comparison is exact, so "OpenID" does not count as reserved.
bool is_reserved_scope(std::string_view scope) {
  for (const char* r : kReserved)
    if (scope == r) return true;
  return false;
}

// Decodes the middle part of a dotted token to its claims; the signature part is not examined.
// Fewer than two dots, bad base64, bad JSON or a payload that is not an object all give an empty
// object, so callers need no error path.
Json jwt_claims(const std::string& token) {
  const auto a = token.find('.');
  const auto b = a == std::string::npos ? std::string::npos : token.find('.', a + 1);
  if (b == std::string::npos) return Json::object();
  try {
    // Tokens carry base64url without its padding, so "=" is added up to a multiple of four: a part
    // of 10 characters gets two.
    std::string part = token.substr(a + 1, b - a - 1);
    while (part.size() % 4) part += '=';
    Json claims = vt::json::loads(vt::base64::decode_strict(part, vt::base64::Alphabet::url_safe,
                                                            vt::base64::SpareBits::ignored));
    return claims.is_object() ? claims : Json::object();
  } catch (const std::exception&) {
    return Json::object();
  }
}

TokenCache::TokenCache() : data_(Json::object()) {}

namespace {

// Entries whose key is not the one their fields make (files an earlier
// version wrote) are moved to it, so the identity library finds them too.
// Of two entries that meet on one key, the one changed last stays.
bool rekey(Json& data) {
  bool moved = false;
  const auto stamp_of = [](const Json& e) {
    const double t = number_of(e, "last_modification_time", number_of(e, "cached_at", 0.0));
    // Comparisons with NaN are false, so an unreadable time left as it is would let the entry met
    // first win whatever the ages.
    return std::isnan(t) ? 0.0 : t;
  };
  for (const char* name : kSections) {
    if (!data.contains(name) || !data[name].is_object()) continue;
    Json& sec = data[name];
    bool any = false;
    // A first pass just looks for a misplaced key. A section already in order is not rebuilt, and
    // a well-formed file is then not reported as moved.
    for (auto it = sec.begin(); it != sec.end() && !any; ++it) {
      const auto key = entry_key(name, it.value());
      any = key && *key != it.key();
    }
    if (!any) continue;
    // Built afresh, in the same order: a move never lands on an entry that
    // has yet to move itself.
    Json out = Json::object();
    for (auto it = sec.begin(); it != sec.end(); ++it) {
      // An entry that no key can be made of stays under the one it has.
      const std::string key = entry_key(name, it.value()).value_or(it.key());
      // On equal times the entry met later wins. Entries with no time count as 0, so two that both
      // lack one are settled by their order alone.
      if (!out.contains(key) || stamp_of(it.value()) >= stamp_of(out[key])) out[key] = it.value();
    }
    sec = std::move(out);
    moved = true;
  }
  return moved;
}

}  // namespace

// Parsing and rekeying come before the lock and before any member is set, so text that fails to
// load throws and leaves the cache as it was. Empty text loads as an empty cache.
void TokenCache::deserialize(std::string_view text) {
  Json parsed = text.empty() ? Json::object() : vt::json::loads(text);
  if (!parsed.is_object()) throw vt::ValueError("a token cache is a JSON object");
  const bool moved = rekey(parsed);
  std::lock_guard lock(mu_);
  // The base is the rekeyed form, not the raw text. serialize_merged rekeys the file's text as
  // well, so the two sides are compared under the same keys.
  base_ = parsed;
  data_ = std::move(parsed);
  // A load that moved entries counts as a change, since the file still has the old keys.
  changed_ = moved;
}

std::string TokenCache::serialize() {
  std::lock_guard lock(mu_);
  vt::json::DumpOptions opts;
  opts.indent = 4;
  std::string out = vt::json::dumps(data_, opts);
  // The returned text is taken as the file's content at once, with no call to saved.
  // serialize_merged waits for that call instead.
  base_ = data_;
  changed_ = false;
  return out;
}

namespace {

// The pointer leads into obj and holds just as long as obj is unchanged. nullptr means absent,
// which the merge keeps apart from a member whose value is null.
const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object() || !obj.contains(key)) return nullptr;
  return &obj[key];
}

// Three-way merge of one object's members: `base` what this side last saw
// on disk, `disk` the file now, `mine` this side's state.
Json merge_members(const Json& base, const Json& disk, const Json& mine) {
  Json out = Json::object();
  std::vector<std::string> keys;
  auto collect = [&](const Json& obj) {
    if (!obj.is_object()) return;
    for (auto it = obj.begin(); it != obj.end(); ++it)
      if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) keys.push_back(it.key());
  };
  // This side's order comes first, then keys found in the file alone. Keys known to base alone
  // need no visit, because both sides have dropped them.
  collect(mine);
  collect(disk);
  for (const auto& k : keys) {
    const Json *b = member(base, k), *d = member(disk, k), *m = member(mine, k);
    if (b) {
      if (!d || !m) continue;     // removed on either side since: stays removed
      // With base 1, file 2 and mine 1 the result is 2; with base 1, file 2 and mine 3 it is 3.
      out[k] = (*m != *b) ? *m : *d;  // this side's change wins, else the file's
    } else if (m) {
      // Also taken when the file gained the same key in the meantime: this side's entry wins.
      out[k] = *m;                // added here
    } else if (d) {
      out[k] = *d;                // added by another program
    }
  }
  return out;
}

// Names an account across sections, whose keys differ. A value that is not an object gives two
// empty strings.
std::pair<std::string, std::string> owner_of(const Json& e) {
  return {text_of(e, "home_account_id"), text_of(e, "environment")};
}

}  // namespace

// Merges the file's present text into data_ and returns what to write. nullopt stands for a file
// that is gone and "" for an empty cache. Text that does not load as a JSON object leaves disk
// unset, so the merge is skipped and data_ is written as it stands. The caller writes the result
// and then calls saved.
std::string TokenCache::serialize_merged(const std::optional<std::string>& disk_text) {
  std::optional<Json> disk;
  if (disk_text) {
    try {
      Json parsed = disk_text->empty() ? Json::object() : vt::json::loads(*disk_text);
      if (parsed.is_object()) {
        // Without this, an entry the file holds under another key would look removed under the
        // right key and added under the wrong one.
        rekey(parsed);
        disk = std::move(parsed);
      }
    } catch (const std::exception&) {
      // An unreadable file holds nothing to keep: it is replaced.
    }
  }
  {
    std::lock_guard lock(mu_);
    // Against an empty file the merge drops whatever base_ held. What this side added since stays,
    // except entries of accounts that count as signed out below.
    if (!disk_text) disk = Json::object();  // removed: every entry it had is gone
    if (disk) {
      // base_ can be null, and the merge then starts from an empty base: entries on either side
      // count as additions, and none as removed.
      const Json base = base_.is_object() ? base_ : Json::object();
      Json merged = Json::object();
      // Accounts another program signed out: none of their tokens come back.
      std::set<std::pair<std::string, std::string>> gone;
      if (const Json* accs = member(base, "Account"); accs && accs->is_object())
        for (auto it = accs->begin(); it != accs->end(); ++it) {
          const Json* now = member(*disk, "Account");
          if (!now || !now->is_object() || !now->contains(it.key())) gone.insert(owner_of(it.value()));
        }
      std::vector<std::string> names;
      for (const Json* obj : {&data_, &*disk})
        for (auto it = obj->begin(); it != obj->end(); ++it)
          if (std::find(names.begin(), names.end(), it.key()) == names.end()) names.push_back(it.key());
      for (const auto& name : names) {
        const Json *b = member(base, name), *d = member(*disk, name), *m = member(data_, name);
        // The entry-by-entry merge needs an object on each side that has the member. If one side
        // holds something else, the whole value is merged as a single item.
        const bool sections = (!b || b->is_object()) && (!d || d->is_object()) && (!m || m->is_object());
        if (!sections) {
          // A member that is not a section: as merge_members does for an entry.
          if (b) {
            if (d && m) merged[name] = (*m != *b) ? *m : *d;
          } else if (m) {
            merged[name] = *m;
          } else if (d) {
            merged[name] = *d;
          }
          continue;
        }
        static const Json empty = Json::object();
        Json sec = merge_members(b ? *b : empty, d ? *d : empty, m ? *m : empty);
        // AppMetadata is spared because its entries belong to a client and environment, not to an
        // account, and add writes them without a home_account_id.
        if (!gone.empty() && name != "AppMetadata") {
          const Json* on_disk = d;
          for (auto it = sec.begin(); it != sec.end();) {
            // What the file still holds stays, even for an account that is gone. Dropped are
            // entries this side alone would bring back, such as an access token obtained here
            // after another program removed the account: it is new to the merge and would
            // otherwise pass as an addition.
            const bool kept_on_disk = on_disk && on_disk->contains(it.key());
            if (it.value().is_object() && !kept_on_disk && gone.count(owner_of(it.value())))
              it = sec.erase(it);
            else
              ++it;
          }
        }
        merged[name] = std::move(sec);
      }
      // The live cache takes the result too, so tokens other programs stored can be found here
      // from now on.
      data_ = std::move(merged);
    }
  }
  // The mutex was released after the merge, so another thread may have changed data_ by now.
  // Dumping and copying under one lock makes pending_base_ match the returned text, such changes
  // included.
  std::lock_guard lock(mu_);
  vt::json::DumpOptions opts;
  opts.indent = 4;
  std::string out = vt::json::dumps(data_, opts);
  pending_base_ = data_;  // the file's once written, not before
  // Cleared before the text has reached the disk. A caller whose write fails can set it again with
  // mark_changed.
  changed_ = false;
  return out;
}

// Call once after the text of serialize_merged has been written. Until then base_ describes the
// older file, so a failed write does not make later merges mistake unsaved entries for ones
// removed on disk. pending_base_ is left null, so a second call with no serialize_merged between
// would empty the base. changed_ is not touched, which keeps a change made during the write
// marked.
void TokenCache::saved() {
  std::lock_guard lock(mu_);
  base_ = std::move(pending_base_);
  pending_base_ = Json();
}

bool TokenCache::has_state_changed() const {
  std::lock_guard lock(mu_);
  return changed_;
}

void TokenCache::mark_changed() {
  std::lock_guard lock(mu_);
  changed_ = true;
}

namespace {

// Who a reply is for: the home account id (client_info's uid.utid, else the
// ID token's oid.tid), its ID token claims, and the realm it names.
struct ReplyAccount {
  // Empty when neither client_info nor the claims give an id. add then stores an access token but
  // no refresh token, ID token or account.
  std::string home_account_id;
  std::string id_token;
  Json claims = Json::object();
  std::string realm;
};

// Works out whose reply this is from the reply alone, without touching the cache, so callers run
// it before they take the lock.
ReplyAccount account_of(const Json& reply, const std::string& realm_in) {
  ReplyAccount out;
  out.id_token = text_of(reply, "id_token");
  if (!out.id_token.empty()) out.claims = jwt_claims(out.id_token);
  out.realm = realm_in;
  const std::string client_info = text_of(reply, "client_info");
  if (!client_info.empty()) {
    std::string padded = client_info;
    while (padded.size() % 4) padded += '=';
    try {
      Json info = vt::json::loads(
          vt::base64::decode_strict(padded, vt::base64::Alphabet::url_safe, vt::base64::SpareBits::ignored));
      // A uid "u1" with a utid "t1" gives "u1.t1". When client_info cannot be decoded or has no
      // uid, the id stays empty and the ID token's claims are tried next.
      if (!text_of(info, "uid").empty()) out.home_account_id = text_of(info, "uid") + "." + text_of(info, "utid");
    } catch (const std::exception&) {
    }
  }
  const Json& claims = out.claims;
  if (out.home_account_id.empty() && !claims.empty()) {
    const std::string oid = !text_of(claims, "oid").empty() ? text_of(claims, "oid") : text_of(claims, "sub");
    if (!oid.empty()) out.home_account_id = oid + "." + text_of(claims, "tid");
  }
  // These three names are sign-in aliases, not tenants. Filing the entries under the tenant in the
  // token lets a later lookup by the account's realm find them.
  if (!text_of(claims, "tid").empty() &&
      (out.realm == "common" || out.realm == "organizations" || out.realm == "consumers"))
    out.realm = text_of(claims, "tid");
  return out;
}

// The key is worked out before the entry is moved from. An entry without a key is dropped
// silently.
void put(Json& data, const char* name, Json entry) {
  if (const auto key = entry_key(name, entry)) section(data, name)[*key] = std::move(entry);
}

void put_access_token(Json& data, const Json& reply, const ReplyAccount& who, const std::string& client_id,
                      const std::string& environment, const std::string& target, double now) {
  const std::string access = text_of(reply, "access_token");
  if (access.empty()) return;
  // A reply that gives no lifetime counts as valid for an hour, and the extended lifetime falls
  // back to the plain one.
  const double expires_in = number_of(reply, "expires_in", 3600.0);
  const double ext = number_of(reply, "ext_expires_in", expires_in);
  Json& at = section(data, "AccessToken");
  // One token per account and scope set: an older one with the same scopes goes.
  for (auto it = at.begin(); it != at.end();) {
    // The key contains the scope text as written, so "a b" and "b a" have different keys and
    // storing the new token would not overwrite the old one. Comparing the sets finds both.
    const Json& e = it.value();
    if (text_of(e, "home_account_id") == who.home_account_id && text_of(e, "environment") == environment &&
        text_of(e, "client_id") == client_id && text_of(e, "realm") == who.realm &&
        scope_set(text_of(e, "target")) == scope_set(target))
      it = at.erase(it);
    else
      ++it;
  }
  put(data, "AccessToken",
      Json{{"credential_type", "AccessToken"}, {"secret", access}, {"home_account_id", who.home_account_id},
           {"environment", environment}, {"client_id", client_id}, {"target", target}, {"realm", who.realm},
           {"token_type", reply.contains("token_type") ? text_of(reply, "token_type") : "Bearer"},
           {"cached_at", stamp(now)}, {"expires_on", stamp(now + expires_in)},
           {"extended_expires_on", stamp(now + ext)}});
}

// Of the account's refresh tokens for the scope set of `target`, keeps the
// first and removes the others; the key of the one kept, if any.
std::optional<std::string> keep_one_refresh_token(Json& rts, const std::string& home, const std::string& environment,
                                                  const std::string& client_id, const std::string& target,
                                                  const std::optional<std::string>& prefer = std::nullopt) {
  // A preferred key counts if the section has it; otherwise the first match in the section's order
  // is kept.
  std::optional<std::string> kept = prefer && rts.contains(*prefer) ? prefer : std::nullopt;
  const auto wanted = scope_set(target);
  for (auto it = rts.begin(); it != rts.end();) {
    const Json& e = it.value();
    // Entries that no key can be made of do not match, so they are neither kept as the one token
    // nor removed.
    if (e.is_object() && text_of(e, "home_account_id") == home && text_of(e, "environment") == environment &&
        text_of(e, "client_id") == client_id && entry_key("RefreshToken", e) &&
        scope_set(text_of(e, "target")) == wanted) {
      if (!kept) {
        kept = it.key();
        ++it;
      } else if (it.key() == *kept) {
        // Reached when the preferred entry comes after another match: with two matches and the
        // second preferred, the first is erased and the second passes here.
        ++it;
      } else {
        it = rts.erase(it);
      }
    } else {
      ++it;
    }
  }
  return kept;
}

// A reply without an ID token leaves the stored one in place.
void put_id_token(Json& data, const ReplyAccount& who, const std::string& client_id, const std::string& environment) {
  if (who.id_token.empty() || who.home_account_id.empty()) return;
  put(data, "IdToken",
      Json{{"credential_type", "IdToken"}, {"secret", who.id_token}, {"home_account_id", who.home_account_id},
           {"environment", environment}, {"realm", who.realm}, {"client_id", client_id}});
}

}  // namespace

// Files the tokens of a new sign-in or an app-only grant. The reply is read before the lock is
// taken, and the sections are then changed under one lock, so other threads do not see half a
// sign-in. A reply that is not an object changes nothing.
void TokenCache::add(const Json& reply, const std::string& client_id, const std::string& environment,
                     const std::string& realm_in, const std::vector<std::string>& scopes, double now) {
  if (!reply.is_object()) return;
  const ReplyAccount who = account_of(reply, realm_in);
  const std::string target = target_of(reply, scopes);
  std::lock_guard lock(mu_);
  put_access_token(data_, reply, who, client_id, environment, target, now);
  const std::string refresh = text_of(reply, "refresh_token");
  if (!refresh.empty() && !who.home_account_id.empty()) {
    Json rt{{"credential_type", "RefreshToken"}, {"secret", refresh}, {"home_account_id", who.home_account_id},
            {"environment", environment}, {"client_id", client_id}, {"target", target},
            {"last_modification_time", stamp(now)}};
    if (reply.contains("foci")) rt["family_id"] = reply["foci"];
    // One refresh token per account and scope set: the identity library
    // keys it by the scopes in the order the reply gave them, so a second
    // sign-in whose reply orders them otherwise would leave two. The entry
    // already there takes the new token under its own key.
    Json& rts = section(data_, "RefreshToken");
    if (const auto same = keep_one_refresh_token(rts, who.home_account_id, environment, client_id, target)) {
      // The old scope text must be copied before the erase. With "a b" stored and "b a" in the
      // reply, the new token keeps "a b" and so lands on the old key.
      rt["target"] = rts[*same]["target"];
      rts.erase(*same);
    }
    put(data_, "RefreshToken", std::move(rt));
  }
  if (!who.id_token.empty() && !who.home_account_id.empty()) {
    put_id_token(data_, who, client_id, environment);
    const Json& claims = who.claims;
    // The first claim with text wins; if all three are missing, the account is stored with an
    // empty username.
    std::string username = text_of(claims, "preferred_username");
    if (username.empty()) username = text_of(claims, "upn");
    if (username.empty()) username = text_of(claims, "email");
    const std::string local = !text_of(claims, "oid").empty() ? text_of(claims, "oid") : text_of(claims, "sub");
    put(data_, "Account",
        Json{{"home_account_id", who.home_account_id}, {"environment", environment}, {"realm", who.realm},
             {"local_account_id", local}, {"username", username},
             {"authority_type", who.realm == "adfs" ? "ADFS" : "MSSTS"}});
  }
  Json meta{{"client_id", client_id}, {"environment", environment}};
  if (reply.contains("foci")) meta["family_id"] = reply["foci"];
  // The key can be taken without a test because both of its fields are strings here and family_id
  // plays no part in it.
  const std::string meta_key = *entry_key("AppMetadata", meta);
  Json& metas = section(data_, "AppMetadata");
  // An entry already there is replaced when the reply carries foci. A reply without it must not
  // wipe a family_id learned earlier.
  if (!metas.contains(meta_key) || reply.contains("foci")) metas[meta_key] = std::move(meta);
  changed_ = true;
}

// Files the reply to a refresh. Unlike add, it updates the refresh token in place and writes
// neither an account nor app metadata, so it cannot recreate an account. refresh_entry must hold
// the fields the stored token is keyed by, as the copies from refresh_tokens do.
void TokenCache::add_refreshed(const Json& refresh_entry, const Json& reply, const std::string& client_id,
                               const std::string& environment, const std::string& realm_in,
                               const std::vector<std::string>& scopes, double now) {
  if (!reply.is_object()) return;
  const auto key = entry_key("RefreshToken", refresh_entry);
  if (!key) return;
  ReplyAccount who = account_of(reply, realm_in);
  // The tokens are the refreshed account's, whatever the reply says of itself.
  who.home_account_id = text_of(refresh_entry, "home_account_id");
  const std::string target = target_of(reply, scopes);
  // The presence check and the writes share one lock, so remove_account cannot slip in between
  // them.
  std::lock_guard lock(mu_);
  if (!data_.contains("RefreshToken") || !data_["RefreshToken"].is_object() || !data_["RefreshToken"].contains(*key))
    return;  // signed out while the refresh ran: nothing of the account may come back
  Json& rt = data_["RefreshToken"][*key];
  const std::string refresh = text_of(reply, "refresh_token");
  // When the reply brings no new refresh token, the present one stays in use. The two fields
  // changed here are not part of the key, so the entry need not move.
  if (!refresh.empty()) {
    rt["secret"] = refresh;
    rt["last_modification_time"] = stamp(now);
    // Older tokens of the same scopes (another writer's order of them) are
    // superseded by this one.
    keep_one_refresh_token(data_["RefreshToken"], who.home_account_id, environment, client_id,
                           text_of(refresh_entry, "target"), *key);
  }
  put_access_token(data_, reply, who, client_id, environment, target, now);
  put_id_token(data_, who, client_id, environment);
  changed_ = true;
}

// Returns copies, so the caller may use them after the lock is released.
std::vector<Json> TokenCache::accounts(const std::string& environment) const {
  std::lock_guard lock(mu_);
  std::vector<Json> out;
  if (!data_.contains("Account") || !data_["Account"].is_object()) return out;
  for (const auto& [key, acc] : data_["Account"].items())
    if (acc.is_object() && text_of(acc, "environment") == environment) out.push_back(acc);
  return out;
}

// Returns the first entry that fits, shaped like a token endpoint's reply, so callers can treat
// cached and fetched tokens alike.
std::optional<Json> TokenCache::find_access_token(const std::string& home_account_id, const std::string& environment,
                                                  const std::string& client_id, const std::string& realm,
                                                  const std::vector<std::string>& scopes, double now) const {
  std::lock_guard lock(mu_);
  if (!data_.contains("AccessToken") || !data_["AccessToken"].is_object()) return std::nullopt;
  std::set<std::string> wanted;
  for (const auto& s : scopes) wanted.insert(lower(s));
  for (const auto& [key, e] : data_["AccessToken"].items()) {
    if (!e.is_object() || text_of(e, "home_account_id") != home_account_id ||
        text_of(e, "environment") != environment || text_of(e, "client_id") != client_id)
      continue;
    // An empty realm matches tokens of any realm.
    if (!realm.empty() && text_of(e, "realm") != realm) continue;
    const auto have = scope_set(text_of(e, "target"));
    // A token may cover more than was asked: one for "mail.read user.read" serves "user.read".
    // With no scopes wanted, any token of the account passes this test.
    if (!std::includes(have.begin(), have.end(), wanted.begin(), wanted.end())) continue;
    // A missing expiry reads as 0 and so counts as expired.
    const double expires_on = number_of(e, "expires_on", 0.0);
    if (!(expires_on - kMargin > now)) continue;  // an unreadable expiry (NaN) counts as expired
    return Json{{"access_token", text_of(e, "secret")},
                {"token_type", text_of(e, "token_type").empty() ? "Bearer" : text_of(e, "token_type")},
                {"expires_in", whole_seconds(expires_on - now)},
                {"token_source", "cache"}};
  }
  return std::nullopt;
}

// Copies the account's usable refresh tokens, newest first. Sorting works on the copies, so the
// lock is not held for it.
std::vector<Json> TokenCache::refresh_tokens(const std::string& home_account_id, const std::string& environment,
                                             const std::string& client_id) const {
  std::vector<Json> out;
  {
    std::lock_guard lock(mu_);
    if (!data_.contains("RefreshToken") || !data_["RefreshToken"].is_object()) return out;
    for (const auto& [key, e] : data_["RefreshToken"].items())
      if (e.is_object() && text_of(e, "home_account_id") == home_account_id &&
          text_of(e, "environment") == environment && text_of(e, "client_id") == client_id &&
          !text_of(e, "secret").empty() && entry_key("RefreshToken", e))
        out.push_back(e);
  }
  // A token left over from an earlier sign-in is tried after the newer ones.
  const auto changed_at = [](const Json& e) {
    const double t = number_of(e, "last_modification_time", 0.0);
    // NaN would break the strict ordering std::stable_sort requires, so an unreadable time sorts
    // as the oldest.
    return std::isnan(t) ? 0.0 : t;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const Json& a, const Json& b) { return changed_at(a) > changed_at(b); });
  return out;
}

// Moves entries from one environment name to another and tells whether there were any. The names
// are compared exactly.
bool TokenCache::rename_environment(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  bool moved = false;
  for (const char* name : kSections) {
    if (!data_.contains(name) || !data_[name].is_object()) continue;
    for (auto it = data_[name].begin(); it != data_[name].end(); ++it)
      if (it.value().is_object() && it.value().contains("environment") && it.value()["environment"] == from) {
        it.value()["environment"] = to;
        moved = true;
      }
  }
  if (moved) {
    // The environment is part of the keys, so the entries now sit under stale ones. This runs
    // after the loops because it rebuilds sections they iterate over. If "host:8443" becomes
    // "host" and an entry for "host" exists already, the one changed last stays.
    rekey(data_);
    changed_ = true;
  }
  return moved;
}

// Signs the account out for all client ids, since client_id is not compared. AppMetadata stays
// because it belongs to the client. When the file is next merged, the removed entries are in base_
// but not in data_, so they go from the file too.
bool TokenCache::remove_account(const std::string& home_account_id, const std::string& environment) {
  std::lock_guard lock(mu_);
  bool removed = false;
  for (const char* name : {"AccessToken", "RefreshToken", "IdToken", "Account"}) {
    if (!data_.contains(name) || !data_[name].is_object()) continue;
    Json& sec = data_[name];
    for (auto it = sec.begin(); it != sec.end();) {
      if (it.value().is_object() && text_of(it.value(), "home_account_id") == home_account_id &&
          text_of(it.value(), "environment") == environment) {
        it = sec.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  if (removed) changed_ = true;
  return removed;
}

ConfidentialClient::ConfidentialClient(ClientOptions options) : opts_(std::move(options)) {
  authority_ = opts_.authority;
  while (!authority_.empty() && authority_.back() == '/') authority_.pop_back();
  check_secure_url(authority_, "authority");
  environment_ = url_hostname(authority_);
  // Clients given the same cache share their tokens; one given none keeps its own in memory.
  if (!opts_.cache) opts_.cache = std::make_shared<TokenCache>();
  // Files an earlier version wrote name the environment with its port.
  if (const std::string with_port = url_host(authority_); with_port != environment_)
    opts_.cache->rename_environment(with_port, environment_);
  const auto slash = authority_.rfind('/');
  const auto scheme_end = authority_.find("://");
  realm_ = (slash != std::string::npos && scheme_end != std::string::npos && slash > scheme_end + 2)
               ? authority_.substr(slash + 1)
               : std::string();
}

// Sends one grant and stores what it yields. A refusal comes back as an object with "error" and
// leaves the cache alone, while a body that is not a JSON object throws. refresh_entry is the
// cached token being refreshed, or null for other grants. scopes is the fallback for a reply that
// names none; it is not sent, so a grant that needs it must put it in fields.
Json ConfidentialClient::token_request(std::vector<std::pair<std::string, std::string>> fields,
                                       const std::vector<std::string>& scopes, const Json* refresh_entry) {
  fields.emplace_back("client_id", opts_.client_id);
  if (!opts_.public_client) fields.emplace_back("client_secret", opts_.client_credential);
  // Asks the endpoint to include client_info, from which account_of takes the home account id.
  fields.emplace_back("client_info", "1");
  const vt::ai::HttpResponse reply = vt::ai::post_token_form(token_endpoint(), fields, opts_.timeout_s);
  Json body;
  try {
    body = vt::json::loads(reply.body);
  } catch (const vt::Error&) {
    body = Json();
  }
  if (!body.is_object())
    throw vt::RuntimeError("Token endpoint " + token_endpoint() + " answered HTTP " + std::to_string(reply.status) +
                           " without a JSON object");
  if (body.contains("error") || reply.status >= 400) {
    // The endpoint may quote what it was sent ("Invalid client secret
    // provided: '...'"): no secret of the request comes back in its reply.
    std::vector<std::string> sent;
    // The test goes by field name, so a grant that sends a secret under a new name needs that name
    // added here.
    for (const auto& [name, value] : fields)
      if (name == "client_secret" || name == "refresh_token" || name == "code" || name == "device_code" ||
          name == "client_assertion")
        sent.push_back(value);
    for (auto it = body.begin(); it != body.end(); ++it)
      if (it.value().is_string()) it.value() = vt::obs::remove_sent_values(it.value().get<std::string>(), sent);
    // Callers test for "error" alone. A 500 whose body is {"message": "x"} therefore gets "error":
    // "http_500".
    if (!body.contains("error")) body["error"] = "http_" + std::to_string(reply.status);
    return body;
  }
  // A refresh has to find its entry still in the cache, so that a sign-out during the request
  // holds; a new sign-in has no such condition.
  if (refresh_entry)
    opts_.cache->add_refreshed(*refresh_entry, body, opts_.client_id, environment_, realm_, scopes,
                               vt::clock::now_epoch());
  else
    opts_.cache->add(body, opts_.client_id, environment_, realm_, scopes, vt::clock::now_epoch());
  const std::string id_token = text_of(body, "id_token");
  if (!id_token.empty()) body["id_token_claims"] = jwt_claims(id_token);
  // Tells a fetched token from one out of find_access_token, which says "cache".
  body["token_source"] = "identity_provider";
  return body;
}

// App-only tokens belong to no user and are stored with an empty home_account_id, so the lookup
// asks for the empty id.
Json ConfidentialClient::acquire_token_for_client(const std::vector<std::string>& scopes) {
  if (auto cached = opts_.cache->find_access_token("", environment_, opts_.client_id, realm_, scopes,
                                                   vt::clock::now_epoch()))
    return *cached;
  return token_request({{"grant_type", "client_credentials"}, {"scope", join_scopes(scopes)}}, scopes);
}

namespace {
std::string with_reserved(const std::vector<std::string>& scopes) {
  std::vector<std::string> all;
  for (const auto& s : scopes)
    if (!is_reserved_scope(s)) all.push_back(s);
  for (const char* r : kReserved) all.emplace_back(r);
  return join_scopes(all);
}
}  // namespace

// Only builds the URL. state is not kept here, so the caller must remember it and compare it when
// the browser returns.
std::string ConfidentialClient::authorization_request_url(const std::vector<std::string>& scopes,
                                                          const std::string& state,
                                                          const std::string& redirect_uri) const {
  std::vector<std::pair<std::string, std::string>> q{{"client_id", opts_.client_id},
                                                     {"response_type", "code"},
                                                     {"redirect_uri", redirect_uri},
                                                     {"scope", with_reserved(scopes)},
                                                     {"state", state}};
  return authorize_endpoint() + "?" + vt::ai::form_body(q);
}

// redirect_uri must equal the one given to authorization_request_url, because OAuth ties the code
// to it.
Json ConfidentialClient::acquire_token_by_authorization_code(const std::string& code,
                                                             const std::vector<std::string>& scopes,
                                                             const std::string& redirect_uri) {
  return token_request({{"grant_type", "authorization_code"},
                        {"code", code},
                        {"redirect_uri", redirect_uri},
                        {"scope", with_reserved(scopes)}},
                       scopes);
}

std::vector<Json> ConfidentialClient::accounts() const { return opts_.cache->accounts(environment_); }

// Gets a token without the user, from the cache or by refresh. nullopt means there was nothing to
// try: no home account id, or neither a fitting access token nor a refresh token. An object with
// "error" is the last refusal.
std::optional<Json> ConfidentialClient::acquire_token_silent(const std::vector<std::string>& scopes,
                                                             const Json& account) {
  const std::string home = text_of(account, "home_account_id");
  if (home.empty()) return std::nullopt;
  // The account's own realm comes first: its tokens may be filed under a tenant while this
  // client's realm is "common".
  std::string realm = text_of(account, "realm");
  if (realm.empty()) realm = realm_;
  // The granted scopes may not list the reserved names, and the cache lookup would then miss a
  // token that fits.
  std::vector<std::string> wanted;
  for (const auto& s : scopes)
    if (!is_reserved_scope(s)) wanted.push_back(s);
  if (auto cached = opts_.cache->find_access_token(home, environment_, opts_.client_id, realm, wanted,
                                                   vt::clock::now_epoch()))
    return cached;
  // The newest refresh token first; an older one only when it is refused.
  std::optional<Json> last;
  for (const Json& entry : opts_.cache->refresh_tokens(home, environment_, opts_.client_id)) {
    // A refusal moves on to the next token, while an exception ends the loop. The loop runs over
    // copies, so changes token_request makes to the cache do not disturb it.
    Json reply = token_request({{"grant_type", "refresh_token"},
                                {"refresh_token", text_of(entry, "secret")},
                                {"scope", with_reserved(wanted)}},
                               wanted, &entry);
    if (!reply.contains("error")) return reply;
    last = std::move(reply);
  }
  return last;
}

// An account object without an environment is taken to be from this client's own.
bool ConfidentialClient::remove_account(const Json& account) {
  return opts_.cache->remove_account(text_of(account, "home_account_id"),
                                     account.contains("environment") ? text_of(account, "environment") : environment_);
}

namespace {
// Runs before the base constructor receives the options, so the credential is not stored and
// token_request sends no client_secret.
ClientOptions as_public(ClientOptions o) {
  o.public_client = true;
  o.client_credential.clear();
  return o;
}
}  // namespace

PublicClient::PublicClient(ClientOptions options) : ConfidentialClient(as_public(std::move(options))) {}

// Starts a device sign-in and returns the endpoint's reply with expires_at and _scopes added; the
// caller passes that object to acquire_token_by_device_flow. On an error the reply comes back
// without these two.
Json PublicClient::initiate_device_flow(const std::vector<std::string>& scopes) {
  std::vector<std::string> wanted;
  for (const auto& s : scopes)
    if (!is_reserved_scope(s)) wanted.push_back(s);
  // Read before the request, so time spent on the network shortens the computed lifetime and does
  // not extend it.
  const double now = vt::clock::now_epoch();
  const vt::ai::HttpResponse reply = vt::ai::post_token_form(
      device_code_endpoint(), {{"client_id", opts_.client_id}, {"scope", with_reserved(wanted)}}, opts_.timeout_s);
  Json body;
  try {
    body = vt::json::loads(reply.body);
  } catch (const vt::Error&) {
    body = Json();
  }
  if (!body.is_object())
    throw vt::RuntimeError("Device code endpoint " + device_code_endpoint() + " answered HTTP " +
                           std::to_string(reply.status) + " without a JSON object");
  if (body.contains("error")) return body;
  if (reply.status >= 400) {
    body["error"] = "http_" + std::to_string(reply.status);
    return body;
  }
  // An absolute time, so waiting between the two calls counts against the code: started at 1000
  // with 900 seconds, it ends at 1900.
  body["expires_at"] = now + number_of(body, "expires_in", 900.0);
  Json list = Json::array();
  for (const auto& s : wanted) list.push_back(s);
  body["_scopes"] = list;
  return body;
}

// Polls until the user signs in, the endpoint refuses, or the code expires, and blocks the caller
// meanwhile. A success has already been stored in the cache by token_request.
Json PublicClient::acquire_token_by_device_flow(const Json& flow) {
  const std::string device_code = text_of(flow, "device_code");
  if (device_code.empty()) throw vt::ValueError("the device flow has no device_code");
  std::vector<std::string> scopes;
  if (flow.contains("_scopes") && flow["_scopes"].is_array())
    for (const auto& s : flow["_scopes"])
      if (s.is_string()) scopes.push_back(s.get<std::string>());
  // A negative interval is raised to 0, and a missing one counts as 5 seconds.
  double interval = std::max(0.0, number_of(flow, "interval", 5.0));
  const double expires_at = number_of(flow, "expires_at", vt::clock::now_epoch() + number_of(flow, "expires_in", 900.0));
  for (;;) {
    Json reply = token_request(
        {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", device_code}}, scopes);
    const std::string error = text_of(reply, "error");
    if (error.empty()) return reply;
    if (error == "slow_down") {
      // The longer wait holds for all later polls: after two such replies an interval of 5 has
      // become 15.
      interval += 5.0;
    } else if (error != "authorization_pending") {
      return reply;
    }
    const double remaining = expires_at - vt::clock::now_epoch();
    if (remaining <= 0)
      return Json{{"error", "expired_token"}, {"error_description", "The device code expired before the user signed in."}};
    vt::poll_interrupt();
    // The sleep is cut to the time left. With an interval of 5 and 2 seconds remaining it sleeps 2
    // and polls once more before the flow is reported as expired.
    vt::sleep_interruptibly(std::min(interval, remaining));
  }
}

}  // namespace vt::auth
