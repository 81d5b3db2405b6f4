/*
 * Supplies the default technique for each kind of sensitive value, range checks for hits, and a
 * map of sealed values with two storage forms. SealedMap holds either a JSON value or compact
 * seals behind a shared state. Reading compact seals as JSON builds the view once and keeps it,
 * while edit first moves to a private plain state if it has to.
 */
#include "core/privacy/models.hpp"

#include <string>

#include "vt/errors.hpp"

namespace vt::privacy {
namespace {

std::size_t slot(SensitiveKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

EncryptionPolicy::EncryptionPolicy() {
  by_kind_[slot(SensitiveKind::Pii)] = Technique::Deterministic;
  by_kind_[slot(SensitiveKind::Identifier)] = Technique::Deterministic;
  by_kind_[slot(SensitiveKind::Ssn)] = Technique::FormatCipher;
  by_kind_[slot(SensitiveKind::Pan)] = Technique::FormatCipher;
  by_kind_[slot(SensitiveKind::Credential)] = Technique::Envelope;
  by_kind_[slot(SensitiveKind::Marking)] = Technique::Deterministic;
  by_kind_[slot(SensitiveKind::Other)] = Technique::Deterministic;
}

// An enum value made by a cast can lie outside the table. A negative one wraps to a huge index, so
// the single upper bound catches both cases.
Technique EncryptionPolicy::technique_for(SensitiveKind kind) const {
  const std::size_t i = slot(kind);
  if (i >= by_kind_.size()) throw vt::ValueError(std::to_string(i) + " is not a valid SensitiveKind");
  return by_kind_[i];
}

void DetectionHit::validate() const {
  if (start < 0) throw vt::ValueError("start must be at least 0");
  if (end < start) throw vt::ValueError("end must not be before start");
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (!(confidence >= 0.0 && confidence <= 1.0)) throw vt::ValueError("confidence must be between 0 and 1");
}

SealedMap::SealedMap(vt::json::Value map) : state_(std::make_shared<State>()) { state_->view = std::move(map); }

SealedMap::SealedMap(CompactSeals seals) : state_(std::make_shared<State>()) {
  state_->compact = true;
  state_->seals = std::move(seals);
}

SealedMap& SealedMap::operator=(vt::json::Value map) {
  // A new state, rather than a write into the old one, leaves other holders of the old state
  // unchanged.
  state_ = std::make_shared<State>();
  state_->view = std::move(map);
  return *this;
}

const vt::json::Value& SealedMap::view() const {
  static const vt::json::Value empty = vt::json::Value::object();
  if (!state_) return empty;
  if (!state_->compact) return state_->view;
  const State& st = *state_;
  // Concurrent first readers wait for one build and then share it. If the build throws, the flag
  // stays unset and the next call tries again; view is assigned last, so no partial map is ever
  // seen.
  std::call_once(st.built, [&st] {
    const CompactSeals& seals = st.seals;
    vt::json::Value map = vt::json::Value::object();
    auto& entries = map.get_ref<vt::json::Value::object_t&>();
    entries.reserve(seals.entries.size());
    for (const CompactSeals::Entry& e : seals.entries) {
      // An entry without a tag has its value stored whole in maps; a tagged one is rebuilt below
      // as an object with "t" first, then its fields in order.
      if (!e.tag) {
        entries.emplace_back(std::string(seals.key(e)), seals.maps[e.map]);
        continue;
      }
      vt::json::Value value = vt::json::Value::object();
      auto& fields = value.get_ref<vt::json::Value::object_t&>();
      fields.reserve(1 + e.fields);
      fields.emplace_back("t", e.tag);
      for (std::uint8_t i = 0; i < e.fields; ++i) {
        const CompactSeals::Field& f = e.field[i];
        if (f.is_number)
          fields.emplace_back(f.key, f.number);
        else
          fields.emplace_back(f.key, std::string(seals.text(f.off, f.len)));
      }
      entries.emplace_back(std::string(seals.key(e)), std::move(value));
    }
    st.view = std::move(map);
  });
  return st.view;
}

vt::json::Value& SealedMap::edit() {
  // Compact state is replaced even when unshared, because size() would go on counting the seals
  // and miss edits to the view. The copy is taken through view() before state_ changes. References
  // from earlier view() calls may dangle once the old state is released.
  if (!state_ || state_->compact || state_.use_count() > 1) {
    auto own = std::make_shared<State>();
    own->view = view();
    state_ = std::move(own);
  }
  return state_->view;
}

std::size_t SealedMap::size() const {
  if (!state_) return 0;
  // Counts the entries directly, so asking for the size does not trigger the JSON build.
  if (state_->compact) return state_->seals.entries.size();
  return state_->view.size();
}

void AnonymizationRecord::validate() const {
  if (!sealed.is_object()) throw vt::TypeError("sealed must be a mapping");
}

}  // namespace vt::privacy
