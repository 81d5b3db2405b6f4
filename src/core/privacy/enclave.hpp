// The decryption boundary: where sealed values become plain text again. Both
// back ends run the cipher policy's reverse in the calling process; the
// hardware one ("sgx") only adds the check that an SGX binding imports. So
// "sgx" states that the binding is present, not that decryption ran inside
// an enclave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vt::privacy::enclave {

inline constexpr std::string_view kAbstractName = "abstract";
inline constexpr std::string_view kSgxName = "sgx";
inline constexpr std::string_view kSoftwareName = "software";
inline constexpr const char* kSgxUnavailable = "SGX enclave is not available on this host";

// "<enclave:" + name + ">"
std::string boundary(std::string_view name);

enum class Backend { Sgx, Software };

// The hardware back end when preferred and its probe says it is available
// (the probe runs only then); the software one otherwise.
Backend choose(bool prefer_hardware, const std::function<bool()>& sgx_available);

}  // namespace vt::privacy::enclave
