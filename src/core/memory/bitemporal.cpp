#include "core/memory/bitemporal.hpp"

namespace vt::memory::bitemporal {

Instant utcnow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// JSON values are the C++ callers' value type; instantiating here keeps the
// templates compiled with the library.
template class InMemoryBitemporalStore<vt::json::Value>;
template class BitemporalVersioner<vt::json::Value>;

}  // namespace vt::memory::bitemporal
