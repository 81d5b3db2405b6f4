// The records of prompt privacy and the sealing vocabulary: what a detector
// found (DetectionHit, of a SensitiveKind), what one anonymisation produced
// (AnonymizationRecord), and which sealing technique each kind gets
// (EncryptionPolicy over Technique).
#pragma once

#include <array>
#include <cstdint>
#include <string>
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

// The outcome of one anonymisation: the text with placeholders, and for each
// placeholder (in the order entered) the sealed map of the value it stands for.
struct AnonymizationRecord {
  std::string anonymized_text;
  vt::json::Value sealed = vt::json::Value::object();
  std::int64_t hit_count = 0;
  // Operator rules left out of the detection because they hit the regex
  // match limit on this text: their spans may have gone out unsealed.
  std::vector<std::string> skipped_rules{};

  // vt::TypeError unless `sealed` is a map.
  void validate() const;
};

}  // namespace vt::privacy
