// Puts sealed values back in place of the placeholders of one
// anonymisation record.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "core/privacy/models.hpp"
#include "vt/json.hpp"

namespace vt::privacy {

inline constexpr const char* kDeanonymizerLogger = "core.privacy.deanonymizer";

// Opens one sealed map (a CipherPolicy's reverse, or the host's). It throws
// vt::crypto::NotReversibleError for a one-way value; any other std::exception
// counts as a failure of that placeholder. To end the whole call instead (a
// host's interrupt), throw Abort.
using Reverser = std::function<std::string(const vt::json::Value& sealed)>;

struct Abort {
  std::exception_ptr cause;
};

// For each placeholder of record.sealed, in its order, that occurs in the
// working text: every occurrence is replaced by its reversed value. A one-way
// value leaves its placeholder silently; any other failure leaves it too and
// logs ERROR "Failed to reverse placeholder %s" (the placeholder only, never
// a value). Placeholders absent from the text cost no reverse call.
// A record whose `sealed` is not a map: vt::TypeError.
std::string deanonymize(std::string_view text, const AnonymizationRecord& record, const Reverser& reverse);

}  // namespace vt::privacy
