// Values per second on one core: deterministic seal + open and tokenization
// here, beside Python's `cryptography` AESSIV and `hmac` on the same values,
// measured in the same run (Debian's /usr/bin/python3 as a child process,
// pinned to the same core). Also FF3-1, and `openssl speed` AES-256-CTR for
// context. Run by hand: build/bench/crypto_vs_python_bench [seconds-per-figure]
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/deterministic.hpp"
#include "core/crypto/key_locker.hpp"
#include "core/crypto/tokenization.hpp"
#include "vt/crypto/ff3_1.hpp"
#include "vt/digest.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vt::crypto::ClientKeyLocker;
using vt::crypto::DeterministicCipher;

// Same timing loop as the Python side: run over the values until `seconds`
// have passed, checking the clock every full pass.
double values_per_second(const std::vector<std::string>& values, double seconds,
                         const std::function<void(const std::string&)>& op) {
  for (const auto& v : values) op(v);  // warm-up
  std::size_t done = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (const auto& v : values) op(v);
    done += values.size();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

std::vector<std::string> sample_values(std::size_t length, char first = 'a') {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    std::string s(1, first);
    s.append(std::to_string(i * 7919 + 104729));
    while (s.size() < length) {
      s.push_back('-');
      s.append(std::to_string(i));
    }
    out.push_back(s.substr(0, length));
  }
  return out;
}

std::vector<std::string> digit_values(std::size_t length) {
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    std::string s;
    for (std::size_t j = 0; s.size() < length; ++j) s += std::to_string((i * 31 + j * 17) % 10);
    out.push_back(s);
  }
  return out;
}

// The Python baseline: the same timing loop over the same values.
constexpr const char* kPythonScript = R"PY(
import base64, hashlib, hmac, json, sys, time
from cryptography.hazmat.primitives.ciphers.aead import AESSIV
job = json.load(sys.stdin)
seconds = job["seconds"]
siv = AESSIV(bytes.fromhex(job["siv_key"]))
mac_key = bytes.fromhex(job["hmac_key"])
ad = [b"vt-pp"]

def rate(values, op):
    for v in values: op(v)
    done, start = 0, time.perf_counter()
    while True:
        for v in values: op(v)
        done += len(values)
        elapsed = time.perf_counter() - start
        if elapsed >= seconds: return done / elapsed

def seal_open(v):
    token = base64.urlsafe_b64encode(siv.encrypt(v.encode(), ad)).decode()
    siv.decrypt(base64.urlsafe_b64decode(token.encode("ascii")), ad).decode()

def token(v):
    return hmac.new(mac_key, v.encode(), hashlib.sha256).hexdigest()[:32]

out = {"check_token": base64.urlsafe_b64encode(siv.encrypt(job["sets"]["16"][0].encode(), ad)).decode(),
       "check_hmac": token(job["sets"]["16"][0])}
for size, values in job["sets"].items():
    out["seal_open_" + size] = rate(values, seal_open)
    out["tokenize_" + size] = rate(values, token)
print(json.dumps(out))
)PY";

std::string hex(std::string_view bytes) {
  return vt::digest::to_hex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

std::optional<nlohmann::json> crypto_baseline(const ClientKeyLocker& keys, const nlohmann::json& sets,
                                              double seconds) {
  const nlohmann::json job{{"seconds", seconds}, {"siv_key", hex(keys.siv_key())},
                           {"hmac_key", hex(keys.hmac_key())}, {"sets", sets}};
  const std::chrono::milliseconds timeout(static_cast<long>(seconds * 1000 * 8 + 30000));
  // The system interpreter: the AES-SIV reference needs its `cryptography` package.
  return vt::bench::python_baseline(kPythonScript, job, timeout, "/usr/bin/python3");
}

void row(const char* what, double ours, std::optional<double> python) {
  vt::bench::result(what, ours, python && *python > 0 ? python : std::nullopt);
  if (python && *python > 0)
    std::printf("%-34s %14.0f %14.0f %9.1fx\n", what, ours, *python, ours / *python);
  else
    std::printf("%-34s %14.0f %14s %10s\n", what, ours, "-", "-");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

  // One core for us and for the child that inherits the mask.
  if (const int cpu = sched_getcpu(); cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }

  const ClientKeyLocker keys = ClientKeyLocker::from_master("benchmark master secret, 32 B..");
  const DeterministicCipher det(keys.siv_key());
  const vt::crypto::Ff3Cipher ff3(keys.format_cipher_key(), keys.format_cipher_tweak());

  const std::vector<std::size_t> sizes = {16, 256};
  nlohmann::json sets = nlohmann::json::object();
  for (std::size_t n : sizes) sets[std::to_string(n)] = sample_values(n);

  const auto python = crypto_baseline(keys, sets, seconds);

  std::printf("values per second, one core (%.1f s per figure)\n", seconds);
  std::printf("%-34s %14s %14s %10s\n", "", "C++", "Python", "ratio");
  for (std::size_t n : sizes) {
    const auto values = sets[std::to_string(n)].get<std::vector<std::string>>();
    const std::string size = std::to_string(n);
    auto py = [&](const std::string& key) -> std::optional<double> {
      if (!python || !python->contains(key)) return std::nullopt;
      return (*python)[key].get<double>();
    };
    const double seal_open = values_per_second(values, seconds, [&](const std::string& v) {
      const std::string token = det.encrypt(v);
      if (det.decrypt(token).size() != v.size()) std::abort();
    });
    row(("deterministic seal+open, " + size + " B").c_str(), seal_open, py("seal_open_" + size));
    const double tokens = values_per_second(values, seconds, [&](const std::string& v) {
      if (vt::crypto::tokenization::tokenize(v, keys.hmac_key()).size() != 32) std::abort();
    });
    row(("tokenize, " + size + " B").c_str(), tokens, py("tokenize_" + size));
  }
  for (std::size_t n : {6, 16, 56}) {
    const auto values = digit_values(n);
    const double rate = values_per_second(values, seconds, [&](const std::string& v) {
      if (ff3.encrypt(v).size() != v.size()) std::abort();
    });
    row(("FF3-1 encrypt, " + std::to_string(n) + " digits").c_str(), rate, std::nullopt);
  }

  if (python) {
    const std::string first = sets["16"][0].get<std::string>();
    const bool agree = (*python)["check_token"] == det.encrypt(first) &&
                       (*python)["check_hmac"] == vt::crypto::tokenization::tokenize(first, keys.hmac_key());
    std::printf("outputs agree with Python's: %s\n", agree ? "yes" : "NO");
  }

  // For context: the raw cipher speed of this machine.
  try {
    vt::subprocess::Options opts;
    opts.timeout = std::chrono::milliseconds(20000);
    auto r = vt::subprocess::run({"openssl", "speed", "-seconds", "1", "-bytes", "64", "-evp", "aes-256-ctr"}, opts);
    const auto at = r.out.find("AES-256-CTR");
    if (r.exit_code == 0 && at != std::string::npos)
      std::printf("openssl speed, 64-byte blocks: %s", r.out.substr(at).c_str());
  } catch (const std::exception&) {
    // No openssl program: the context figure is optional.
  }
  return 0;
}
