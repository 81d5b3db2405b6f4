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

Technique EncryptionPolicy::technique_for(SensitiveKind kind) const {
  const std::size_t i = slot(kind);
  if (i >= by_kind_.size()) throw vt::ValueError(std::to_string(i) + " is not a valid SensitiveKind");
  return by_kind_[i];
}

void DetectionHit::validate() const {
  if (start < 0) throw vt::ValueError("start must be at least 0");
  if (end < start) throw vt::ValueError("end must not be before start");
  if (!(confidence >= 0.0 && confidence <= 1.0)) throw vt::ValueError("confidence must be between 0 and 1");
}

void AnonymizationRecord::validate() const {
  if (!sealed.is_object()) throw vt::TypeError("sealed must be a mapping");
}

}  // namespace vt::privacy
