#include "vt/crypto/aes_siv.hpp"
#include "vt/crypto/thread_slots.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <cstring>
#include <memory>
#include <mutex>

namespace vt::crypto {

InvalidTag::~InvalidTag() = default;

namespace aes_siv {
namespace {

// CMAC (RFC 4493) and CTR are written here over AES contexts that are keyed
// once and never given an IV: ECB for single blocks and the CTR keystream,
// CBC for long runs of CMAC blocks. So a call sets nothing up and makes one
// OpenSSL call per block or per stretch of blocks. (Through OpenSSL 3.0's own
// CMAC and CTR, restarting a MAC or setting a counter goes through parameter
// look-ups that cost more than the AES itself on short values.)

using Block = std::array<unsigned char, kTagBytes>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

enum class Mode { ecb, cbc };

const EVP_CIPHER* aes(Mode mode, std::size_t key_bytes) {
  struct Free {
    void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); }
  };
  using Fetched = std::unique_ptr<EVP_CIPHER, Free>;
  static const Fetched ecb[] = {Fetched(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr)),
                                Fetched(EVP_CIPHER_fetch(nullptr, "AES-192-ECB", nullptr)),
                                Fetched(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr))};
  static const Fetched cbc[] = {Fetched(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr)),
                                Fetched(EVP_CIPHER_fetch(nullptr, "AES-192-CBC", nullptr)),
                                Fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr))};
  const std::size_t i = key_bytes == 16 ? 0 : key_bytes == 24 ? 1 : 2;
  const EVP_CIPHER* c = (mode == Mode::ecb ? ecb : cbc)[i].get();
  if (!c) throw vt::RuntimeError("AES is not available in this OpenSSL");
  return c;
}

std::size_t half_key(std::string_view key) {
  if (key.size() != 32 && key.size() != 48 && key.size() != 64)
    throw vt::ValueError("AES-SIV key must be 32, 48, or 64 bytes");
  return key.size() / 2;
}

// A CBC context starts from the all-zero IV.
CipherCtx keyed(Mode mode, std::string_view key) {
  const Block zero_iv{};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes(mode, key.size()), bytes(key), zero_iv.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw vt::RuntimeError("AES initialisation failed");
  return ctx;
}

CipherCtx copy_of(const EVP_CIPHER_CTX* keyed) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), keyed) != 1) throw vt::RuntimeError("AES context copy failed");
  return ctx;
}

// Encrypts whole blocks, in place allowed.
void encrypt_blocks(EVP_CIPHER_CTX* ecb, unsigned char* out, const unsigned char* in, std::size_t n) {
  if (EVP_Cipher(ecb, out, in, static_cast<unsigned int>(n)) <= 0) throw vt::RuntimeError("AES encryption failed");
}

// Doubling in GF(2^128) with the polynomial x^128 + x^7 + x^2 + x + 1.
Block dbl(const Block& in) {
  Block out{};
  const unsigned char carry = in[0] >> 7;
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<unsigned char>(in[i] << 1);
    if (i + 1 < in.size()) out[i] |= in[i + 1] >> 7;
  }
  out[15] ^= static_cast<unsigned char>(0x87 * carry);
  return out;
}

void xor_into(Block& acc, const Block& b) {
  for (std::size_t i = 0; i < acc.size(); ++i) acc[i] ^= b[i];
}

void check_ad(std::span<const std::string_view> ad) {
  if (ad.size() > kMaxAssociatedData)
    throw vt::ValueError("AES-SIV accepts at most 126 associated data items");
}

// CMAC subkeys: L = AES(0), K1 = dbl(L), K2 = dbl(K1).
struct Subkeys {
  Block k1{}, k2{};
  ~Subkeys() {
    OPENSSL_cleanse(k1.data(), k1.size());
    OPENSSL_cleanse(k2.data(), k2.size());
  }
};

// One call's copies of the keyed contexts. A CBC context keeps its last
// output block as its next IV; `cbc_iv` follows it, so the context never
// needs to be given an IV.
struct Work {
  CipherCtx mac_ecb, mac_cbc, ctr_ecb;
  Block cbc_iv{};
  ~Work() { OPENSSL_cleanse(cbc_iv.data(), cbc_iv.size()); }
};

// One CMAC computation, fed in pieces. The last block is held back until
// finish(), which alone knows whether it is complete (K1) or padded (K2).
class CmacRun {
 public:
  CmacRun(Work& work, const Subkeys& subkeys) : work_(work), subkeys_(subkeys) {}
  ~CmacRun() {
    OPENSSL_cleanse(x_.data(), x_.size());
    OPENSSL_cleanse(pending_.data(), pending_.size());
  }
  CmacRun(const CmacRun&) = delete;
  CmacRun& operator=(const CmacRun&) = delete;

  void update(const unsigned char* p, std::size_t n) {
    while (n > 0) {
      if (have_ == kTagBytes) {  // more follows, so this block is not the last
        absorb();
        have_ = 0;
      }
      if (have_ == 0 && n > kRunBlocks * kTagBytes) {
        // All but the last 1..16 bytes, in long runs.
        const std::size_t blocks = (n - 1) / kTagBytes;
        absorb_run(p, blocks);
        p += blocks * kTagBytes;
        n -= blocks * kTagBytes;
      }
      const std::size_t take = std::min(kTagBytes - have_, n);
      std::memcpy(pending_.data() + have_, p, take);
      have_ += take;
      p += take;
      n -= take;
    }
  }

  Block finish() {
    if (have_ == kTagBytes) {
      xor_into(pending_, subkeys_.k1);
    } else {
      pending_[have_] = 0x80;
      std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(have_) + 1, pending_.end(), 0);
      xor_into(pending_, subkeys_.k2);
    }
    absorb();
    return x_;
  }

 private:
  // From this many whole blocks on, CBC in a few calls beats ECB block by block.
  static constexpr std::size_t kRunBlocks = 4;

  void absorb() {
    xor_into(x_, pending_);
    encrypt_blocks(work_.mac_ecb.get(), x_.data(), x_.data(), kTagBytes);
  }

  // The chain over `blocks` whole blocks at p. The CBC context chains from
  // its own IV, so the first block goes in as m ^ x ^ iv: it then encrypts
  // m ^ x, the next CMAC step.
  void absorb_run(const unsigned char* p, std::size_t blocks) {
    std::array<unsigned char, 32 * kTagBytes> out;
    std::memcpy(out.data(), p, kTagBytes);
    for (std::size_t i = 0; i < kTagBytes; ++i) out[i] ^= x_[i] ^ work_.cbc_iv[i];
    encrypt_blocks(work_.mac_cbc.get(), out.data(), out.data(), kTagBytes);
    std::size_t last = 0;  // offset of the newest output block in `out`
    for (std::size_t done = 1; done < blocks;) {
      const std::size_t n = std::min(out.size() / kTagBytes, blocks - done);
      encrypt_blocks(work_.mac_cbc.get(), out.data(), p + done * kTagBytes, n * kTagBytes);
      last = (n - 1) * kTagBytes;
      done += n;
    }
    std::memcpy(x_.data(), out.data() + last, kTagBytes);
    work_.cbc_iv = x_;
    OPENSSL_cleanse(out.data(), out.size());
  }

  Work& work_;
  const Subkeys& subkeys_;
  Block x_{};
  Block pending_{};
  std::size_t have_ = 0;
};

// 128-bit big-endian increment, as OpenSSL's CTR mode counts.
void increment(Block& counter) {
  for (std::size_t i = counter.size(); i-- > 0;)
    if (++counter[i] != 0) break;
}

// Each thread's Works for the last few keys it used.
using ThreadWorks = vt::crypto::ThreadSlots<std::unique_ptr<Work>>;

ThreadWorks& thread_works() {
  thread_local ThreadWorks works;
  return works;
}

}  // namespace

// Set up once and only read afterwards; the working copies are each thread's
// own, so any number of threads may use it at once.
struct Cipher::Keyed {
  std::uint64_t id = vt::crypto::next_slot_id();
  CipherCtx mac_ecb;  // keyed with the S2V half
  CipherCtx mac_cbc;  // the same, all-zero IV
  CipherCtx ctr_ecb;  // keyed with the CTR half
  Subkeys subkeys;
  Block d0{};  // CMAC of the zero block: where S2V starts, fixed by the key

  explicit Keyed(std::string_view key) {
    const std::size_t half = half_key(key);
    mac_ecb = keyed(Mode::ecb, key.substr(0, half));
    mac_cbc = keyed(Mode::cbc, key.substr(0, half));
    ctr_ecb = keyed(Mode::ecb, key.substr(half));
    Block l{};
    encrypt_blocks(mac_ecb.get(), l.data(), l.data(), l.size());
    subkeys.k1 = dbl(l);
    subkeys.k2 = dbl(subkeys.k1);
    OPENSSL_cleanse(l.data(), l.size());
    const Block zero{};
    d0 = mac(Lease(*this), zero.data(), zero.size());
  }
  ~Keyed() { OPENSSL_cleanse(d0.data(), d0.size()); }

  // A Work for the caller alone: the thread's own for this key when it has
  // one, else copied afresh; kept by the thread when the lease ends, as
  // nothing of one call's data stays in it to matter to the next.
  // A call that fails part-way leaves the CBC chain unknown: its Work is freed.
  class Lease {
   public:
    explicit Lease(const Keyed& k) : k_(k), exceptions_(std::uncaught_exceptions()) {
      w_ = thread_works().take(k_.id);
      if (!w_)
        w_.reset(new Work{copy_of(k_.mac_ecb.get()), copy_of(k_.mac_cbc.get()), copy_of(k_.ctr_ecb.get())});
    }
    ~Lease() {
      if (std::uncaught_exceptions() > exceptions_) return;  // w_ is freed
      thread_works().give_back(k_.id, std::move(w_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Work& work() const { return *w_; }

   private:
    const Keyed& k_;
    int exceptions_;
    std::unique_ptr<Work> w_;
  };

  Block mac(const Lease& work, const unsigned char* data, std::size_t n) const {
    CmacRun run(work.work(), subkeys);
    run.update(data, n);
    return run.finish();
  }

  Block s2v(const Lease& work, std::span<const std::string_view> ad, std::string_view last) const {
    Block d = d0;
    for (std::string_view s : ad) {
      d = dbl(d);
      xor_into(d, mac(work, bytes(s), s.size()));
    }
    if (last.size() >= kTagBytes) {
      // T = Sn xorend D, streamed so the plaintext is never copied.
      const std::size_t head = last.size() - kTagBytes;
      Block tail{};
      std::memcpy(tail.data(), last.data() + head, kTagBytes);
      xor_into(tail, d);
      CmacRun run(work.work(), subkeys);
      run.update(bytes(last), head);
      run.update(tail.data(), tail.size());
      OPENSSL_cleanse(tail.data(), tail.size());
      return run.finish();
    }
    Block t = dbl(d);
    Block padded{};
    std::memcpy(padded.data(), last.data(), last.size());
    padded[last.size()] = 0x80;
    xor_into(t, padded);
    Block v = mac(work, t.data(), t.size());
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(t.data(), t.size());
    return v;
  }

  // AES-CTR with counter = V, bits 63 and 31 cleared: the counter blocks are
  // encrypted a stretch at a time and the keystream XORed in.
  static void ctr_xor(const Lease& work, const Block& v, const unsigned char* in, std::size_t n,
                      unsigned char* out) {
    Block q = v;
    q[8] &= 0x7f;
    q[12] &= 0x7f;
    std::array<unsigned char, 32 * kTagBytes> stream;
    std::size_t used = 0;
    for (std::size_t off = 0; off < n; off += stream.size()) {
      const std::size_t len = std::min(stream.size(), n - off);
      const std::size_t blocks = (len + kTagBytes - 1) / kTagBytes;
      for (std::size_t b = 0; b < blocks; ++b) {
        std::memcpy(stream.data() + b * kTagBytes, q.data(), kTagBytes);
        increment(q);
      }
      encrypt_blocks(work.work().ctr_ecb.get(), stream.data(), stream.data(), blocks * kTagBytes);
      for (std::size_t i = 0; i < len; ++i) out[off + i] = static_cast<unsigned char>(in[off + i] ^ stream[i]);
      used = std::max(used, blocks * kTagBytes);
    }
    OPENSSL_cleanse(stream.data(), used);
  }
};

Cipher::Cipher(std::string_view key) : keyed_(std::make_unique<const Keyed>(key)) {}

Cipher::~Cipher() = default;
Cipher::Cipher(Cipher&&) noexcept = default;
Cipher& Cipher::operator=(Cipher&&) noexcept = default;

std::string Cipher::encrypt(std::string_view plaintext, std::span<const std::string_view> associated_data) const {
  check_ad(associated_data);
  const Keyed::Lease work(*keyed_);
  const Block v = keyed_->s2v(work, associated_data, plaintext);
  std::string out(kTagBytes + plaintext.size(), '\0');
  std::memcpy(out.data(), v.data(), kTagBytes);
  Keyed::ctr_xor(work, v, bytes(plaintext), plaintext.size(), reinterpret_cast<unsigned char*>(out.data()) + kTagBytes);
  return out;
}

std::string Cipher::decrypt(std::string_view sealed, std::span<const std::string_view> associated_data) const {
  check_ad(associated_data);
  if (sealed.size() < kTagBytes) throw InvalidTag("AES-SIV authentication failed");

  const Keyed::Lease work(*keyed_);
  Block v{};
  std::memcpy(v.data(), sealed.data(), kTagBytes);
  std::string plaintext(sealed.size() - kTagBytes, '\0');
  Keyed::ctr_xor(work, v, bytes(sealed) + kTagBytes, plaintext.size(),
                 reinterpret_cast<unsigned char*>(plaintext.data()));

  const Block t = keyed_->s2v(work, associated_data, plaintext);
  if (CRYPTO_memcmp(t.data(), v.data(), kTagBytes) != 0) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    throw InvalidTag("AES-SIV authentication failed");
  }
  return plaintext;
}

std::string encrypt(std::string_view key, std::string_view plaintext,
                    const std::vector<std::string>& associated_data) {
  const Cipher cipher(key);
  const std::vector<std::string_view> ad(associated_data.begin(), associated_data.end());
  return cipher.encrypt(plaintext, ad);
}

std::string decrypt(std::string_view key, std::string_view sealed,
                    const std::vector<std::string>& associated_data) {
  const Cipher cipher(key);
  const std::vector<std::string_view> ad(associated_data.begin(), associated_data.end());
  return cipher.decrypt(sealed, ad);
}

}  // namespace aes_siv
}  // namespace vt::crypto
