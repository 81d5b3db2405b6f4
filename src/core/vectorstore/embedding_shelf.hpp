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

// Logical ids as a JSON array, the way json.dumps writes it: ensure_ascii,
// ", " between items. In a Milvus string literal the JSON escapes (\" \\ \uXXXX)
// are the same escapes, so an id cannot end the literal early.
std::string json_text_array(const std::vector<std::string>& ids);

// metadata["__doc_id__"] in J or metadata["id"] in J
std::string logical_id_filter(const std::vector<std::string>& ids);

// The slices of `count` items of at most `batch`: (start, length) pairs.
std::vector<std::pair<std::size_t, std::size_t>> slices(std::size_t count, std::size_t batch);

}  // namespace vt::vectorstore
