/*
 * Sends HTTP requests through libcurl and follows redirects itself, so that each hop can be
 * checked against the origin of the one before. A hop builds a Reply that the libcurl callbacks
 * fill while run_transfer drives the transfer and asks for interrupts; the outcome then becomes a
 * response, a further hop or an exception. With a session, handles, connections, DNS entries and
 * TLS sessions are reused between calls under the session's locks. A process-wide set of open
 * sockets lets the idle check find the socket of a transfer. Small helpers encode text for URLs
 * and form bodies.
 */
#include "core/ai/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_received
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>
#include <optional>

#include "vt/env.hpp"
#include "vt/errors.hpp"
#include "vt/http.hpp"

namespace vt::ai {

namespace {

// Hops count from 0, so 30 redirects are followed with up to 31 requests, and a redirect in the
// 31st reply throws.
constexpr int kMaxRedirects = 30;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One transfer's handle: a session's reused one (reset when given back,
// before its header list is freed), else a fresh one for this call only.
struct Easy {
  explicit Easy(HttpSession* owner) : session(owner) {
    if (session) {
      pooled = session->take_handle();
      handle = static_cast<CURL*>(pooled.easy);
    } else {
      handle = curl_easy_init();
    }
  }
  ~Easy() {
    if (session) {
      session->give_back(pooled);
    } else if (handle) {
      curl_easy_cleanup(handle);
    }
    curl_slist_free_all(headers);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  HttpSession* session;
  HttpSession::Handle pooled;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
};

struct Reply {
  explicit Reply(std::size_t max_bytes) : limit(max_bytes) {}
  using Clock = std::chrono::steady_clock;
  HttpResponse response;
  vt::http::ReplyLimit limit;
  CURL* easy = nullptr;  // for the reply's declared length
  std::exception_ptr interrupted;
  // Set once the connection is ready (opened or reused) and the request is
  // about to go: a time-out before that is a connect time-out.
  bool connected = false;
  // The longest allowed gap between two bytes either way once connected
  // (zero: none), and when the last one came.
  Clock::duration idle_limit{};
  Clock::time_point last_byte{};
  curl_off_t down = 0, up = 0;
  // Every byte the socket took in (header, chunk framing, TLS records),
  // where the kernel tells it; the body counter misses what libcurl holds
  // back until a line or chunk is whole.
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::uint64_t socket_in = 0;
  bool idle_expired = false;
  void saw_bytes() { last_byte = Clock::now(); }
};

// The sockets this client's transfers opened and have not closed. libcurl
// does not say which socket a transfer runs on while it runs; the one whose
// ends match what the request is about to use is it.
struct OpenSockets {
  std::mutex mu;
  std::unordered_set<curl_socket_t> fds;
};
OpenSockets& open_sockets() {
  static auto* s = new OpenSockets;  // never destroyed: a connection may close at exit
  return *s;
}

curl_socket_t on_open_socket(void*, curlsocktype, struct curl_sockaddr* addr) {
  // SOCK_CLOEXEC keeps the connection out of programs the process starts. A failed call gives -1,
  // which is CURL_SOCKET_BAD, and is passed on without an entry.
  const curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) {
    std::lock_guard guard(open_sockets().mu);
    open_sockets().fds.insert(fd);
  }
  return fd;
}

int on_close_socket(void*, curl_socket_t fd) {
  {
    // Erased before the close: once closed, the number can go to a socket another thread opens,
    // and erasing afterwards would drop that new entry.
    std::lock_guard guard(open_sockets().mu);
    open_sockets().fds.erase(fd);
  }
  return ::close(fd);
}

// "ip" and port of a socket address, as libcurl prints them.
bool same_end(const sockaddr_storage& a, const char* ip, int port) {
  char text[INET6_ADDRSTRLEN] = "";
  int p = -1;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    p = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    p = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  return p == port && ip && std::string_view(text) == ip;
}

curl_socket_t socket_of(const char* peer_ip, const char* local_ip, int peer_port, int local_port) {
  std::lock_guard guard(open_sockets().mu);
  // The lock is held over the whole scan, and on_close_socket erases before it closes, so the
  // listed descriptors stay open meanwhile. Sockets still connecting fail getpeername and are
  // passed over. Both ends are compared, since two connections to one server may differ only in
  // the local port.
  for (curl_socket_t fd : open_sockets().fds) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (same_end(local, local_ip, local_port) && same_end(peer, peer_ip, peer_port)) return fd;
  }
  return CURL_SOCKET_BAD;
}

// Runs after connecting and the TLS handshake, just before the request goes out, and starts the
// idle clock. The socket is looked up only when an idle limit is set, as on_progress alone reads
// it; if none matches, the check rests on libcurl's own counters.
int on_prereq(void* p, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* reply = static_cast<Reply*>(p);
  if (reply->idle_limit.count() > 0) reply->fd = socket_of(peer_ip, local_ip, peer_port, local_port);
  reply->connected = true;
  reply->saw_bytes();
  return CURL_PREREQFUNC_OK;
}

// Called on every turn of the transfer loop (at least every 100 ms) and as
// data flows: a counter that moved is a byte seen; a gap past the limit
// stops the transfer.
int on_progress(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* reply = static_cast<Reply*>(p);
  bool moved = false;
  if (reply->fd != CURL_SOCKET_BAD) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    // A kernel may fill a shorter tcp_info, so the returned length must cover tcpi_bytes_received
    // before the field is read. The total only has to differ from the last one seen.
    if (getsockopt(reply->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        len >= offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received &&
        info.tcpi_bytes_received != reply->socket_in) {
      reply->socket_in = info.tcpi_bytes_received;
      moved = true;
    }
  }
  if (dlnow != reply->down || ulnow != reply->up) {
    reply->down = dlnow;
    reply->up = ulnow;
    moved = true;
  }
  if (moved) {
    reply->saw_bytes();
    return 0;
  }
  // Until on_prereq has run, last_byte is the clock's epoch and would look like a huge gap; the
  // connected test keeps the connect phase out of the idle limit.
  if (reply->connected && Reply::Clock::now() - reply->last_byte > reply->idle_limit) {
    reply->idle_expired = true;
    return 1;  // stops the transfer
  }
  return 0;
}

size_t on_body(char* ptr, size_t size, size_t n, void* out) {
  auto* reply = static_cast<Reply*>(out);
  reply->saw_bytes();
  // Taking fewer bytes than offered makes libcurl end the transfer with a write error, which
  // send() recognises through the limit before the general error mapping.
  if (!reply->limit.take(size * n)) return 0;
  curl_off_t declared = -1;
  if (reply->response.body.empty() && reply->easy)
    curl_easy_getinfo(reply->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  vt::http::append_reply_piece(reply->response.body, std::string_view(ptr, size * n), reply->limit.max_bytes(),
                               declared);
  return size * n;
}

size_t on_header(char* ptr, size_t size, size_t n, void* out) {
  auto* reply = static_cast<Reply*>(out);
  reply->saw_bytes();
  std::string_view line(ptr, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {  // a new status line: a 1xx or redirect hop's headers go
    reply->response.headers.clear();
    reply->response.header_list.clear();
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    reply->response.reason = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // header_list gets the name as sent, before it is lowered for the map. Two Set-Cookie lines
    // thus stay as two entries in the list, while the map holds the last value.
    reply->response.header_list.emplace_back(name, std::string(value));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    reply->response.headers[name] = std::string(value);
  }
  return size * n;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Origin {
  std::string scheme, host;
  long port = 0;
};

// CURLU_DEFAULT_PORT fills in the scheme's port, so an https URL without one gives 443 and equals
// the same URL with :443. A URL that does not parse leaves the host empty, and same_origin_hop
// then refuses it.
Origin origin_of(const std::string& url) {
  Origin o;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) o.scheme = lower(part), curl_free(part);
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) o.host = lower(part), curl_free(part);
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) o.port = std::atol(part), curl_free(part);
  }
  curl_url_cleanup(u);
  return o;
}

// requests' rule for keeping credentials on a redirect, which here decides
// whether the redirect is followed at all: same host, and the same scheme
// and port, or the plain upgrade from http on 80 to https on 443.
bool same_origin_hop(const std::string& from, const std::string& to) {
  Origin a = origin_of(from), b = origin_of(to);
  if (a.host.empty() || a.host != b.host) return false;
  if (a.scheme == b.scheme && a.port == b.port) return true;
  return a.scheme == "http" && a.port == 80 && b.scheme == "https" && b.port == 443;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  std::string out;
  // Setting a second URL on the same handle resolves it against the first: base path /a/b with
  // location c gives /a/c. If either fails to parse, the result stays empty, which send() treats
  // as a refused redirect.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = full, curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string ca_bundle_setting() {
  for (const char* name : {"REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    auto v = vt::env::get(name);
    // A variable that is set but empty is passed over. With neither usable the result is empty,
    // and send() then sets no CA file of its own.
    if (v && !v->empty()) return *v;
  }
  return {};
}

namespace {

[[noreturn]] void raise_transport(CURLcode rc, bool connected) {
  std::string what = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpTimeoutError(connected ? "HTTP request timed out" : "HTTP connection timed out", !connected);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Once connected, this is the server's reply that is not HTTP, not the URL.
      if (connected) throw HttpConnectionError("HTTP connection failed: " + what);
      [[fallthrough]];
    case CURLE_URL_MALFORMAT:
      throw HttpInvalidUrl("invalid URL for an HTTP request: " + what);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      throw HttpConnectionError("HTTP connection failed: " + what);
    default:
      throw vt::OSError("HTTP request failed: " + what);
  }
}

double seconds(curl_off_t us) { return static_cast<double>(us) / 1e6; }

// Runs the transfer on `multi`, waking at least every 100 ms to ask the
// caller's interrupt check (from 100 ms on) or else the host's. What either
// throws stops the transfer and is kept in the reply.
CURLcode run_transfer(CURL* c, CURLM* multi, Reply& reply, const std::function<void()>& check_interrupt) {
  if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
  // Detaches the easy handle on every way out, since a session reuses both handles. It runs at
  // return, after the result was read; libcurl discards a handle's finished message once it is
  // removed.
  struct Done {
    CURLM* multi;
    CURL* easy;
    ~Done() { curl_multi_remove_handle(multi, easy); }
  } done{multi, c};
  // The caller has just looked (it holds no pending stop as it starts): its
  // first look falls due once the wait has lasted a while.
  auto next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (!running) break;
    try {
      if (!check_interrupt) {
        vt::poll_interrupt();
      } else if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
        next_check = now + std::chrono::milliseconds(100);
        check_interrupt();
      }
    } catch (...) {
      // Kept instead of thrown on, so that send() can still record the timings of an opened
      // connection before it rethrows.
      reply.interrupted = std::current_exception();
      return CURLE_ABORTED_BY_CALLBACK;
    }
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
  return result;
}

struct Multi {
  CURLM* handle = curl_multi_init();
  ~Multi() {
    if (handle) curl_multi_cleanup(handle);
  }
};

}  // namespace

// One mutex for each kind of data libcurl can share, and idle_mu for the pool of handles. The
// struct sits behind a unique_ptr, so the address given to libcurl stays put.
struct HttpSession::Locks {
  std::mutex mu[CURL_LOCK_DATA_LAST];
  std::mutex idle_mu;
  std::vector<Handle> idle;
};

namespace {
// A cap on handles kept, not on calls at once: when 20 calls end with the pool empty, 16 handles
// are kept and 4 freed.
constexpr std::size_t kMaxIdleHandles = 16;

void free_handle(const HttpSession::Handle& h) {
  if (h.multi) curl_multi_cleanup(static_cast<CURLM*>(h.multi));
  if (h.easy) curl_easy_cleanup(static_cast<CURL*>(h.easy));
}
}  // namespace

// Hands out the pair last given back, else a new one, and the pair belongs to that caller until
// give_back(). If either half cannot be made, both are freed and an empty Handle results, which
// give_back() ignores.
HttpSession::Handle HttpSession::take_handle() {
  {
    std::lock_guard guard(locks_->idle_mu);
    if (!locks_->idle.empty()) {
      Handle h = locks_->idle.back();
      locks_->idle.pop_back();
      return h;
    }
  }
  Handle h{curl_easy_init(), curl_multi_init()};
  if (!h.easy || !h.multi) {
    free_handle(h);
    return {};
  }
  return h;
}

void HttpSession::give_back(Handle h) {
  if (!h.easy) return;
  // Every option goes back to its default: the next call sets its own.
  curl_easy_reset(static_cast<CURL*>(h.easy));
  {
    std::lock_guard guard(locks_->idle_mu);
    if (locks_->idle.size() < kMaxIdleHandles) {
      locks_->idle.push_back(h);
      return;
    }
  }
  free_handle(h);
}

HttpSession::HttpSession() : locks_(std::make_unique<Locks>()) {
  global_init();
  CURLSH* sh = curl_share_init();
  if (!sh) throw vt::RuntimeError("could not create an HTTP session");
  // The plus turns the captureless lambda into a plain function pointer, which the variadic
  // curl_share_setopt needs. The access kind is ignored: a request for shared access locks the
  // mutex exclusively too.
  curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Locks*>(p)->mu[d].lock();
  });
  curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Locks*>(p)->mu[d].unlock();
  });
  curl_share_setopt(sh, CURLSHOPT_USERDATA, locks_.get());
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

HttpSession::~HttpSession() {
  // The pooled handles go first: curl_easy_reset leaves them attached to the share, and
  // curl_share_cleanup refuses while one is in use. locks_ is a member and outlives both, as the
  // lock callbacks need.
  for (const auto& h : locks_->idle) free_handle(h);
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

HttpResponse send(const HttpRequest& request) {
  HttpTimings timings;
  return send(request, timings);
}

HttpResponse send(const HttpRequest& request, HttpTimings& timings) {
  for (const auto& h : request.headers) vt::http::check_header_value(h, "an HTTP header");
  if (request.basic_auth) {
    vt::http::check_header_value(request.basic_auth->first, "a user name");
    vt::http::check_header_value(request.basic_auth->second, "a password");
  }
  global_init();
  const std::string cafile = request.ca_bundle ? *request.ca_bundle : ca_bundle_setting();
  const std::size_t max_reply = request.max_reply_bytes ? *request.max_reply_bytes : vt::http::max_reply_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  std::string url = request.url;
  std::string method = request.method;
  bool with_body = true;
  for (int hop = 0;; ++hop) {
    // A fresh Reply for each hop: size limit, idle clock and connected flag start anew, and a
    // redirect's body does not mix with the final one. It is declared before Easy, so it outlives
    // the use of the handle that points at it.
    Reply reply(max_reply);
    Easy easy(request.session.get());
    if (!easy.handle) throw vt::RuntimeError("could not start an HTTP request");
    for (const auto& h : request.headers) easy.headers = curl_slist_append(easy.headers, h.c_str());
    CURL* c = easy.handle;
    reply.easy = c;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy.headers);
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" && with_body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
      // ends. The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (method != "GET" || (with_body && !request.body.empty())) {
      // A GET that carries a body (as requests sends one) goes out with it.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (with_body && !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }
    vt::http::limit_transfer(c, request.timeout_s, reply.limit);
    vt::http::route_transfer(c, url);
    // At least 1 ms: 0.0004 s is 0.4 ms and would be cut to 0, which libcurl reads as its default
    // connect time-out.
    if (request.connect_timeout_s > 0.0)
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max(1.0, vt::http::checked_timeout(request.connect_timeout_s) * 1000.0)));
    if (request.read_inactivity_s > 0.0) {
      const double idle = vt::http::checked_timeout(request.read_inactivity_s, "read_inactivity_s");
      reply.idle_limit = std::chrono::duration_cast<Reply::Clock::duration>(std::chrono::duration<double>(idle));
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &reply);
    }
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &reply);
    if (request.session) curl_easy_setopt(c, CURLOPT_SHARE, static_cast<CURLSH*>(request.session->share()));
    if (!cafile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, cafile.c_str());
    // Set again on each hop, so the credentials go to the redirect target too; same_origin_hop
    // below limits which targets are possible.
    if (request.basic_auth) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, request.basic_auth->first.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    const double hop_start =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::optional<Multi> own_multi;
    CURLM* multi = static_cast<CURLM*>(easy.pooled.multi);
    if (!multi) multi = own_multi.emplace().handle;
    if (!multi) throw vt::RuntimeError("could not start an HTTP request");
    CURLcode rc = run_transfer(c, multi, reply, request.check_interrupt);

    long connects = 0;
    curl_off_t connect_us = 0, app_us = 0, first_us = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_us);
    curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &app_us);
    curl_easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first_us);
    // A connection counts once it was opened completely (TCP, and TLS for https).
    const bool https = lower(url.substr(0, 6)) == "https:";
    // A reused connection leaves connects at 0. For https, app_us stays 0 until the handshake is
    // complete.
    const bool opened = connects > 0 && connect_us > 0 && (!https || app_us > 0);
    if (opened) {
      timings.opened_connection = true;
      timings.connect = seconds(connect_us);
      // libcurl counts both times from the start of the transfer: with connect_us 30000 and app_us
      // 80000, connect is 0.03 s and tls 0.05 s.
      timings.tls = https ? std::optional<double>(std::max(0.0, seconds(app_us - connect_us))) : std::nullopt;
    }
    // The order matters: an interrupt, the size limit and an idle gap all stop the transfer from
    // the inside and would otherwise show up as general libcurl errors.
    if (reply.interrupted) std::rethrow_exception(reply.interrupted);
    if (vt::http::stopped_by_limit(rc, reply.limit)) throw HttpReplyTooLarge(reply.limit.message());
    if (reply.idle_expired) throw HttpTimeoutError("HTTP request timed out", false);
    if (rc != CURLE_OK) raise_transport(rc, reply.connected);
    // Counted from the first hop: a second hop that starts at 0.2 s and gets its first byte after
    // 0.05 s gives 0.25 s.
    timings.ttfb = hop_start + seconds(first_us);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.response.status);
    reply.response.url = url;
    const long st = reply.response.status;
    auto loc = reply.response.headers.find("location");
    if (!request.follow_same_host_redirects || loc == reply.response.headers.end() ||
        !(st == 301 || st == 302 || st == 303 || st == 307 || st == 308))
      return std::move(reply.response);
    if (hop >= kMaxRedirects) throw HttpTooManyRedirects("Exceeded 30 redirects.");
    std::string next = resolve_location(url, loc->second);
    // Compared with the hop just made, not the first URL: after an upgrade to https, a step back
    // to http is refused.
    if (next.empty() || !same_origin_hop(url, next))
      throw HttpRedirectRefused("redirect to another host refused; the request was not followed");
    // A 303 turns every method but HEAD into a GET without a body; 301 and 302 do so for POST
    // only, so a PUT stays a PUT with its body. 307 and 308 keep both method and body.
    if ((st == 303 && method != "HEAD") || ((st == 301 || st == 302) && method == "POST")) {
      method = "GET";
      with_body = false;
    }
    url = std::move(next);
  }
}

std::string url_escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep ch >> 4 within 0 to 15. A space (0x20) becomes %20, and a UTF-8 character
  // is escaped byte by byte, so é gives %C3%A9.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each pair adds at least an equals sign, so out is empty only before the first. The fields a
    // = "1 2" and b = "" give a=1%202&b=, with order and repeated names kept.
    if (!out.empty()) out += '&';
    out += url_escape(name) + "=" + url_escape(value);
  }
  return out;
}

}  // namespace vt::ai
