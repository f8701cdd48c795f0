#pragma once
// How the distribution tree names content and records:
//   full digest   SHA-256 of the bytes, 64 lowercase hex characters (layout-v1 shard names,
//                 "sha256" values, the boot pack digest);
//   short digest  the first 16 bytes of that SHA-256 (layout-v2 catalogs and shard names),
//                 32 lowercase hex characters; its first two characters are the shard prefix;
//   shard key     "<namespace>:0x<file id as 8 uppercase hex digits>", e.g.
//                 eor/portal:0x0E000002. The namespace part may contain colons.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarvel/manifest/error.hpp"

namespace quarvel::manifest {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kShortDigestSize = 16;

using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using ShortDigest = std::array<std::uint8_t, kShortDigestSize>;

/// SHA-256 of `bytes` (any length, empty included).
[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// The full digest text: 64 lowercase hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] inline std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

/// The short digest: the leading 16 bytes of the SHA-256, nothing else mixed in.
[[nodiscard]] ShortDigest short_digest(std::span<const std::uint8_t> bytes);

/// Lowercase hexadecimal text of any bytes, high nibble first (32 characters for a
/// short digest, 64 for a full one).
[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> bytes);

/// "{}:0x{:08X}" of the namespace text, unchanged, and the file id.
[[nodiscard]] std::string format_shard_key(std::string_view namespace_label, std::uint32_t file_id);

/// Splits a shard key at its last colon and reads the file id after "0x" or "0X": one
/// leading "+" is allowed, then hexadecimal digits of either case (leading zeros allowed)
/// whose value fits 32 bits. Anything else is InvalidShardKey carrying the whole input.
[[nodiscard]] std::expected<std::pair<std::string, std::uint32_t>, ManifestError> parse_shard_key(
    std::string_view key);

}  // namespace quarvel::manifest
