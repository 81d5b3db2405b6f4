// The credential lane ("secrets"): tokens after Bearer, Authorization header
// values, values assigned to password-like keys, and long opaque tokens of
// high character entropy. Every hit is a CREDENTIAL.
//
// Two more passes report the password of a URL's user information
// ("postgres://app:<password>@db/x") and of a connection string's
// quoted or braced "password=" or "pwd=" value, the password alone.
// A token made only of lower-case letters joined by single underscores or
// hyphens ("formatting_requirements", "knowledge-graph-query") is an
// identifier, never a high-entropy secret.
//
// Hits come pass by pass (bearer, authorization, assignment, high entropy,
// URL password, connection-string password), each pass in text order; one
// span may be reported by several passes.
#pragma once

#include <string_view>
#include <vector>

#include "core/privacy/detection/one_pass.hpp"
#include "core/privacy/models.hpp"

namespace vt::privacy::detection::credential_spotter {

// Least entropy, in bits per character, of an opaque token that is reported.
inline constexpr double kMinOpaqueEntropy = 3.5;

std::vector<DetectionHit> detect(std::string_view text);
// The same, scanning only where the one-pass scan of `text` found candidates.
std::vector<DetectionHit> detect(std::string_view text, const one_pass::Candidates& candidates);

// Compiles the patterns now rather than on the first detect.
void warm();

}  // namespace vt::privacy::detection::credential_spotter
