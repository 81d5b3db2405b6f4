/*
 * Formats back end labels and picks a back end; an empty probe throws std::bad_function_call, but
 * only when hardware is preferred.
 */
#include "core/privacy/enclave.hpp"

namespace vt::privacy::enclave {

std::string boundary(std::string_view name) {
  std::string out("<enclave:");
  out.append(name);
  out.push_back('>');
  return out;
}

Backend choose(bool prefer_hardware, const std::function<bool()>& sgx_available) {
  return prefer_hardware && sgx_available() ? Backend::Sgx : Backend::Software;
}

}  // namespace vt::privacy::enclave
