// Storing an evidence bundle so that tampering shows: the JSON and the
// Markdown each written atomically, then a sha256sum-format manifest of
// both, and optionally a raw Ed25519 signature over the manifest.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::embeddings::parcel {

inline constexpr std::string_view kBundleVersion = "2026-08-29.1";
inline constexpr std::string_view kJsonName = "sealed-network-check-attestation.json";
inline constexpr std::string_view kMarkdownName = "sealed-network-check-attestation.md";
inline constexpr std::string_view kManifestName = "sealed-network-check-attestation.sha256";
inline constexpr std::string_view kSignatureName = "sealed-network-check-attestation.sha256.sig";
extern const std::string kBoundary;

// mkdir -p; vt::OSError on failure.
void ensure_directory(const std::filesystem::path& dir);

void write_file(const std::filesystem::path& path, std::string_view text);

// The manifest text of the two files as they are on disk now.
std::string manifest_of(const std::filesystem::path& dir);

// Writes the manifest (and, with a 32-byte raw Ed25519 private key, its
// signature) atomically, last. vt::ValueError for a key of another size;
// the key never appears in a message.
void seal(const std::filesystem::path& dir, const std::optional<std::string>& signing_key);

// True only when both files match the manifest and, given a 32-byte raw
// public key, the signature over the manifest holds. Never throws for
// missing or damaged files; vt::ValueError for a public key of another size.
bool verify(const std::filesystem::path& dir, const std::optional<std::string>& public_key);

}  // namespace vt::embeddings::parcel
