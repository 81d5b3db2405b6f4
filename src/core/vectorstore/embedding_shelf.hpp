// The provider-independent parts of the vector store facade: the endpoint
// of a network-backed store and its TCP probe, the connect error texts, and
// the Milvus expressions that resolve logical ids to primary keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vt/errors.hpp"

namespace vt::vectorstore {

using Endpoint = std::pair<std::string, std::int64_t>;  // (host, port)

// Host name and port of a URI as urlsplit(uri).hostname / .port give them,
// "//" prepended first when the URI has no "://". The host is lower-cased
// and loses an IPv6 address's brackets. A port that is no number or outside
// 0..65535 raises vt::ValueError, as .port does.
struct UriHostPort {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
};
UriHostPort uri_host_port(std::string_view uri);

// One TCP connection to the endpoint, closed at once. Every address of the
// host is tried, each for at most timeout_seconds. Throws ProbeError with
// the reason ("[Errno 111] Connection refused", "timed out", ...).
class VT_API ProbeError : public vt::RuntimeError {
 public:
  using vt::RuntimeError::RuntimeError;
  ~ProbeError() override;
};
void tcp_probe(const std::string& host, std::int64_t port, double timeout_seconds);

// Texts of the connect errors; seconds are shown without decimals.
std::string whole_seconds(double seconds);
std::string blocked_message(const Endpoint& target, double window_seconds);
std::string unreachable_message(const Endpoint& target, const std::string& reason);
std::string connect_failed_message(const std::string& reason);
std::string connect_timeout_text(double timeout_seconds);

// A text as a Milvus expression string literal. Milvus unquotes literals the
// way Go does, which takes \UXXXXXXXX for a code point past U+FFFF but refuses
// the surrogate pairs JSON writes; so the literal is ASCII, with \" \\ \n \r
// \t, \u00XX for other controls, \uXXXX and \UXXXXXXXX for the rest.
// vt::ValueError for a lone surrogate, which no Milvus string can hold.
std::string milvus_text_literal(std::string_view text);

// Texts as a Milvus list of string literals: ["a", "b"].
std::string milvus_text_list(const std::vector<std::string>& texts);

// metadata["__doc_id__"] in L or metadata["id"] in L (L = milvus_text_list)
std::string logical_id_filter(const std::vector<std::string>& ids);

// The slices of `count` items of at most `batch`: (start, length) pairs.
std::vector<std::pair<std::size_t, std::size_t>> slices(std::size_t count, std::size_t batch);

}  // namespace vt::vectorstore
