// Casters of the embedding vocabularies for the modules that use them.
#pragma once

#include "bind/enums.hpp"
#include "core/embeddings/models.hpp"

VT_STR_ENUM_CASTER(vt::embeddings::Runtime, "core.embeddings.spec")
VT_STR_ENUM_CASTER(vt::embeddings::Quantization, "core.embeddings.spec")
