// The records of prompt privacy and the sealing vocabulary: what a detector
// found (DetectionHit, of a SensitiveKind), what one anonymisation produced
// (AnonymizationRecord), and which sealing technique each kind gets
// (EncryptionPolicy over Technique).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vt/enum_table.hpp"
#include "vt/json.hpp"

namespace vt::privacy {

enum class SensitiveKind { Pii, Identifier, Ssn, Pan, Credential, Marking, Other };

inline constexpr vt::EnumEntry<SensitiveKind> kSensitiveKindEntries[] = {
    {SensitiveKind::Pii, "PII", "pii"},
    {SensitiveKind::Identifier, "IDENTIFIER", "identifier"},
    {SensitiveKind::Ssn, "SSN", "ssn"},
    {SensitiveKind::Pan, "PAN", "pan"},
    {SensitiveKind::Credential, "CREDENTIAL", "credential"},
    {SensitiveKind::Marking, "MARKING", "marking"},
    {SensitiveKind::Other, "OTHER", "other"},
};
inline constexpr vt::EnumTable<SensitiveKind> kSensitiveKindTable{"SensitiveKind", kSensitiveKindEntries};
constexpr const vt::EnumTable<SensitiveKind>& enum_table(SensitiveKind) { return kSensitiveKindTable; }

// The member values name the techniques; the sealed maps carry tags of their
// own, so these texts never reach stored data.
enum class Technique { Deterministic, FormatCipher, Envelope, ShareSplitter, HmacTokenization, Homomorphic };

inline constexpr vt::EnumEntry<Technique> kTechniqueEntries[] = {
    {Technique::Deterministic, "DETERMINISTIC", "deterministic"},
    {Technique::FormatCipher, "FORMAT_CIPHER", "format_cipher"},
    {Technique::Envelope, "ENVELOPE", "envelope"},
    {Technique::ShareSplitter, "SHARE_SPLITTER", "share_splitter"},
    {Technique::HmacTokenization, "HMAC_TOKENIZATION", "hmac_tokenization"},
    {Technique::Homomorphic, "HOMOMORPHIC", "homomorphic"},
};
inline constexpr vt::EnumTable<Technique> kTechniqueTable{"Technique", kTechniqueEntries};
constexpr const vt::EnumTable<Technique>& enum_table(Technique) { return kTechniqueTable; }

// Which technique seals a value of each kind. The default keeps values that
// are joined or compared (names, identifiers, markings) deterministic, keeps
// numbers in their format, and seals credentials with a fresh nonce each time
// so two sealings of one secret cannot be linked. It gives no kind a one-way
// or key-free technique: every default sealing can be reversed, and only by
// the key holder.
class EncryptionPolicy {
 public:
  EncryptionPolicy();

  Technique technique_for(SensitiveKind kind) const;

  friend bool operator==(const EncryptionPolicy&, const EncryptionPolicy&) = default;

 private:
  std::array<Technique, std::size(kSensitiveKindEntries)> by_kind_;
};

// One detected span of a scanned text. Offsets count code points, end
// exclusive, so `value` is the text between start and end.
struct DetectionHit {
  std::string value;
  SensitiveKind kind = SensitiveKind::Other;
  std::string rule_id;  // "<lane prefix>.<rule name>"
  double confidence = 0.0;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string lane;  // "regex", "secrets", "rules" or "ner"

  // vt::ValueError unless 0 <= start <= end and 0 <= confidence <= 1.
  void validate() const;

  friend bool operator==(const DetectionHit&, const DetectionHit&) = default;
};

// Sealed values as one anonymisation makes them, before anyone reads them as
// a map: each placeholder with its technique's tag and entries, every text in
// one buffer. A value sealed otherwise keeps its map.
struct CompactSeals {
  struct Field {
    const char* key = nullptr;
    std::uint32_t off = 0, len = 0;  // text in the buffer...
    std::int64_t number = 0;         // ...or this integer
    bool is_number = false;
  };
  struct Entry {
    std::uint32_t key_off = 0, key_len = 0;  // placeholder in the buffer
    const char* tag = nullptr;               // null: the map is maps[map]
    std::uint32_t map = 0;
    std::uint8_t fields = 0;
    std::array<Field, 3> field{};
  };
  std::string buffer;
  std::vector<Entry> entries;
  std::vector<vt::json::Value> maps;

  std::string_view text(std::uint32_t off, std::uint32_t len) const { return std::string_view(buffer).substr(off, len); }
  std::string_view key(const Entry& e) const { return text(e.key_off, e.key_len); }
  // Appends `s` to the buffer; where it went.
  std::pair<std::uint32_t, std::uint32_t> put(std::string_view s) {
    const auto off = static_cast<std::uint32_t>(buffer.size());
    buffer.append(s);
    return {off, static_cast<std::uint32_t>(s.size())};
  }
  void text_field(Entry& e, const char* key, std::string_view s) {
    auto [off, len] = put(s);
    e.field[e.fields++] = Field{key, off, len, 0, false};
  }
  void number_field(Entry& e, const char* key, std::int64_t n) { e.field[e.fields++] = Field{key, 0, 0, n, true}; }
};

// The sealed map of a record: placeholder -> sealed value, in the order
// entered. Held either as the map itself or as compact seals whose map is
// built at the first read (once, safe from several threads); copies share
// what they read and changes go to a copy's own map.
class SealedMap {
 public:
  SealedMap() = default;
  SealedMap(vt::json::Value map);  // NOLINT: a map is a sealed map
  explicit SealedMap(CompactSeals seals);
  SealedMap& operator=(vt::json::Value map);

  const vt::json::Value& view() const;
  operator const vt::json::Value&() const { return view(); }  // NOLINT
  // This copy's own map, to change.
  vt::json::Value& edit();

  bool is_object() const { return view().is_object(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  vt::json::Value::const_iterator begin() const { return view().begin(); }
  vt::json::Value::const_iterator end() const { return view().end(); }
  vt::json::Value& operator[](const std::string& key) { return edit()[key]; }

  // f(placeholder) for each entry in order, without building the map. A map
  // that is not an object has no entries.
  template <class F>
  void each_key(F&& f) const {
    if (!state_) return;
    if (state_->compact) {
      for (const auto& e : state_->seals.entries) f(state_->seals.key(e));
      return;
    }
    const vt::json::Value& map = state_->view;
    if (!map.is_object()) return;
    for (auto it = map.begin(); it != map.end(); ++it) f(std::string_view(it.key()));
  }

 private:
  struct State {
    bool compact = false;
    CompactSeals seals;
    mutable std::once_flag built;
    mutable vt::json::Value view = vt::json::Value::object();
  };
  std::shared_ptr<State> state_;
};

// The outcome of one anonymisation: the text with placeholders, and for each
// placeholder (in the order entered) the sealed map of the value it stands for.
struct AnonymizationRecord {
  std::string anonymized_text;
  SealedMap sealed{};
  std::int64_t hit_count = 0;
  // Operator rules left out of the detection because they hit the regex
  // match limit on this text: their spans may have gone out unsealed.
  std::vector<std::string> skipped_rules{};

  // vt::TypeError unless `sealed` is a map.
  void validate() const;
};

}  // namespace vt::privacy
