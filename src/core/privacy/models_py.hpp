// For binding files that take or return the privacy vocabularies directly:
// SensitiveKind and Technique convert to and from the StrEnum classes that
// core.privacy.models owns.
#pragma once

#include "bind/enums.hpp"
#include "core/privacy/models.hpp"

VT_STR_ENUM_CASTER(vt::privacy::SensitiveKind, "core.privacy.models")
VT_STR_ENUM_CASTER(vt::privacy::Technique, "core.privacy.models")
