#include "vt/digest.hpp"

// The plain SHA-256 state functions, deprecated in OpenSSL 3 but kept: HMAC
// on short values needs a state copied by value.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "vt/errors.hpp"

namespace vt::digest {
namespace {

[[noreturn]] void fail(const char* what) {
  throw vt::RuntimeError(std::string("OpenSSL ") + what + " failed");
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

constexpr std::size_t kBlock = 64;  // SHA-256 block size

// Fetched once: an implicit fetch on every call (EVP_sha256()) costs more
// than hashing a short value.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) fail("SHA-256 fetch");
  return md;
}

MdCtx new_ctx() {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fail("digest context allocation");
  return ctx;
}

// Each thread's working context, reused call after call.
EVP_MD_CTX* thread_ctx() {
  thread_local const MdCtx ctx = new_ctx();
  return ctx.get();
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t n, const char* what) {
  if (EVP_DigestUpdate(ctx, data, n) != 1) fail(what);
}

void finish(EVP_MD_CTX* ctx, unsigned char* out, const char* what) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != 32) fail(what);
}

// The last key this thread passed to hmac_sha256, with its keyed HMAC.
class LastKey {
 public:
  LastKey() = default;
  LastKey(const LastKey&) = delete;
  LastKey& operator=(const LastKey&) = delete;
  ~LastKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

  const HmacSha256& for_key(std::string_view key) {
    // Only a key equal in full, compared in constant time, reuses the state.
    const bool same = mac_ && key.size() == key_.size() &&
                      (key.empty() || CRYPTO_memcmp(key.data(), key_.data(), key.size()) == 0);
    if (!same) {
      mac_.reset();
      OPENSSL_cleanse(key_.data(), key_.size());
      key_.assign(key);
      mac_.emplace(key);
    }
    return *mac_;
  }

 private:
  std::string key_;
  std::optional<HmacSha256> mac_;
};

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  EVP_MD_CTX* ctx = thread_ctx();
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fail("SHA-256");
  update(ctx, data.data(), data.size(), "SHA-256");
  finish(ctx, out.data(), "SHA-256");
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

// The two keyed states are plain SHA-256 states: a MAC copies them by value
// and finishes each with two compression calls, where copying an EVP digest
// context allocates and goes through the provider on every value.
struct HmacSha256::Keyed {
  SHA256_CTX inner{};  // after the key ^ ipad block
  SHA256_CTX outer{};  // after the key ^ opad block
  ~Keyed() {
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
};

HmacSha256::HmacSha256(std::string_view key) {
  auto keyed = std::make_unique<Keyed>();
  std::array<unsigned char, kBlock> k{};  // the key, zero-padded to a block; a longer key is hashed first
  if (key.size() > kBlock) {
    const auto h = sha256(key);
    std::copy(h.begin(), h.end(), k.begin());
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<unsigned char, kBlock> pad{};
  for (auto [ctx, byte] : {std::pair{&keyed->inner, 0x36}, std::pair{&keyed->outer, 0x5c}}) {
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<unsigned char>(k[i] ^ byte);
    if (SHA256_Init(ctx) != 1 || SHA256_Update(ctx, pad.data(), pad.size()) != 1) fail("HMAC-SHA256");
  }
  OPENSSL_cleanse(k.data(), k.size());
  OPENSSL_cleanse(pad.data(), pad.size());
  keyed_ = std::move(keyed);
}

HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

std::array<unsigned char, 32> HmacSha256::mac(std::string_view data) const {
  std::array<unsigned char, 32> inner{}, out{};
  SHA256_CTX ctx = keyed_->inner;
  bool ok = SHA256_Update(&ctx, data.data(), data.size()) == 1 && SHA256_Final(inner.data(), &ctx) == 1;
  ctx = keyed_->outer;
  ok = ok && SHA256_Update(&ctx, inner.data(), inner.size()) == 1 && SHA256_Final(out.data(), &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  OPENSSL_cleanse(inner.data(), inner.size());
  if (!ok) fail("HMAC-SHA256");
  return out;
}

std::array<unsigned char, 32> hmac_sha256(std::string_view key, std::string_view data) {
  thread_local LastKey last;
  return last.for_key(key).mac(data);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256(key, data));
}

std::string to_hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char b : bytes) {
    *o++ = kDigits[b >> 4];
    *o++ = kDigits[b & 0x0f];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // RAND_bytes takes an int count; fill large requests in pieces.
  while (n > 0) {
    const int chunk = n > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) fail("RAND_bytes");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return out;
}

namespace {

// Bumped in a forked child, so no pool filled before the fork is drawn from
// after it: parent and child would hand out the same ids.
std::atomic<std::uint64_t> fork_generation_count{0};

void count_fork() { fork_generation_count.fetch_add(1, std::memory_order_relaxed); }

// False until the fork handler is in place, and when it could not be.
std::atomic<bool> fork_counted{false};

}  // namespace

// At library load, before any other OpenSSL use here and before any thread
// of the host can fork through this code:
// - the fork handler, so fork_generation() is a plain load;
// - OpenSSL's exit-time cleanup turned off (only the first initialisation
//   decides): it frees its locks and random generators while a host's daemon
//   threads may still be sealing with the GIL released during interpreter
//   exit, and a random draw then crashes the process on its way out. The
//   state is left for the process end to reclaim.
__attribute__((constructor(101))) static void at_library_load() {
  fork_counted.store(pthread_atfork(nullptr, nullptr, count_fork) == 0, std::memory_order_release);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

std::uint64_t fork_generation() {
  // Without the handler every call differs, so no pool is ever reused.
  if (!fork_counted.load(std::memory_order_acquire))
    return fork_generation_count.fetch_add(1, std::memory_order_relaxed) + 1;
  return fork_generation_count.load(std::memory_order_relaxed);
}

namespace {

// Random bytes for ids, drawn from the CSPRNG a few kilobytes at a time
// instead of one call per id; each thread its own, refilled after a fork.
class IdBytes {
 public:
  ~IdBytes() { OPENSSL_cleanse(buf_.data(), buf_.size()); }

  const unsigned char* next16() {
    const std::uint64_t gen = fork_generation();
    if (used_ + 16 > buf_.size() || gen != generation_) {
      if (RAND_bytes(buf_.data(), static_cast<int>(buf_.size())) != 1) fail("RAND_bytes");
      used_ = 0;
      generation_ = gen;
    }
    const unsigned char* out = buf_.data() + used_;
    used_ += 16;
    return out;
  }

 private:
  std::array<unsigned char, 16 * 128> buf_{};
  std::size_t used_ = sizeof(buf_);
  std::uint64_t generation_ = 0;
};

}  // namespace

std::string uuid4() {
  thread_local IdBytes pool;
  std::array<unsigned char, 16> raw{};
  std::memcpy(raw.data(), pool.next16(), raw.size());
  unsigned char* b = raw.data();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(36, '-');
  char* o = out.data();
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the dashes
    *o++ = kDigits[b[i] >> 4];
    *o++ = kDigits[b[i] & 0x0f];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vt::digest
