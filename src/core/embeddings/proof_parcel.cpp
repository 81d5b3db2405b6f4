/*
 * Seals two stored files under a checksum manifest and checks them again later. Sealing and
 * checking build the manifest with the same function from the bytes on disk, so both files must be
 * in place before seal runs, and verification comes down to comparing two texts. The optional
 * signature covers the manifest text, and through its hashes the two files.
 */
#include "core/embeddings/proof_parcel.hpp"

#include <system_error>

#include "taskloom/crypto/factory.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/pyrepr.hpp"

namespace vt::embeddings::parcel {

const std::string kBoundary =
    "The attestation, the capture-log parser, the evidence bundle, and the vt-embed-attest CLI run offline and are "
    "tested. Two halves remain gated on infrastructure this deployment does not provide here: the live packet/DNS "
    "capture must be produced by a real ingestion/query run on a network-controlled host (this bundle consumes and "
    "adjudicates that capture, it does not generate it), and the artifact verifiers (signature/SBOM/license/binding) "
    "stay unwired until the real signing/SBOM build pipeline exists \xE2\x80\x94 so a ZIZ attestation honestly reports "
    "those as blocked and attestable=false, with no partial green.";

namespace {

// The function-local static is initialised once, even when several threads arrive together, and is
// reused by seal and verify.
const vt::taskloom::crypto::PQCProvider& signer() {
  static const auto provider = vt::taskloom::crypto::get_provider("kyber");
  return *provider;
}

// Turns a failed read into an empty optional, which verify reports as false and not as an
// exception.
std::optional<std::string> read_if_present(const std::filesystem::path& path) {
  try {
    return vt::fileio::read_file(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void ensure_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  // A directory that already exists is no error here, so sealing into the same place again works.
  std::filesystem::create_directories(dir, ec);
  if (ec) throw OSError("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": " + vt::py::repr_str(dir.string()));
}

void write_file(const std::filesystem::path& path, std::string_view text) { vt::fileio::atomic_write(path, text); }

std::string manifest_of(const std::filesystem::path& dir) {
  std::string out;
  for (auto name : {kJsonName, kMarkdownName}) {
    // Each line is 64 hex digits, two spaces, the name and a newline, JSON first. verify compares
    // the whole text, so changing the order or spacing would invalidate manifests already stored.
    const std::string data = vt::fileio::read_file(dir / name);
    out += vt::digest::sha256_hex(data) + "  " + std::string(name) + "\n";
  }
  return out;
}

void seal(const std::filesystem::path& dir, const std::optional<std::string>& signing_key) {
  // Checked before anything is written, so a key of the wrong size leaves the stored files as they
  // were.
  if (signing_key && signing_key->size() != vt::taskloom::crypto::KyberProvider::kSigningKeyBytes)
    throw ValueError("signing_key must be a 32-byte raw Ed25519 private key");
  const std::string manifest = manifest_of(dir);
  std::error_code ec;
  if (signing_key) {
    const std::string signature = signer().sign(manifest, *signing_key);
    // The signature first: a manifest never stands beside a stale signature
    // that would still verify.
    vt::fileio::atomic_write(dir / kSignatureName, signature);
  } else {
    // An unsigned seal drops the signature of an earlier signed one. Having nothing to remove is
    // not an error.
    std::filesystem::remove(dir / kSignatureName, ec);
  }
  vt::fileio::atomic_write(dir / kManifestName, manifest);
}

bool verify(const std::filesystem::path& dir, const std::optional<std::string>& public_key) {
  if (public_key && public_key->size() != vt::taskloom::crypto::KyberProvider::kSigningKeyBytes)
    throw ValueError("public_key must be a 32-byte raw Ed25519 public key");
  const auto manifest = read_if_present(dir / kManifestName);
  if (!manifest) return false;
  std::string expected;
  try {
    expected = manifest_of(dir);
  } catch (const std::exception&) {
    return false;
  }
  if (!vt::digest::constant_time_equal(*manifest, expected)) return false;
  // Without a public key the matching hashes decide alone, and a signature file is not looked at.
  if (!public_key) return true;
  const auto signature = read_if_present(dir / kSignatureName);
  if (!signature) return false;
  try {
    return signer().verify(*manifest, *signature, *public_key);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vt::embeddings::parcel
