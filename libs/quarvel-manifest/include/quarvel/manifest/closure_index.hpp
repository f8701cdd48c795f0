#pragma once
// The closure index: for every landblock of a tree, the sorted keys a client needs to
// draw it (the landblock walk: its terrain and info records, and the closure of every
// model its info places). It is split so that a client fetches what one landblock needs
// in two small requests:
//
//   directory   closure/index-<32 hex>.bin, named by the manifest's "closure_index"
//               member with its size and SHA-256. It lists one part per region of
//               landblocks (a square of 2^shift by 2^shift grid cells), each by its size
//               and SHA-256.
//   part        closure/<32 hex>.bin beside the directory, named by its short digest.
//               Self-contained: the keys that several of its landblocks share (the
//               closure of one model) are stored once as a group, and each landblock
//               lists the groups it takes and its own remaining keys.
//
// Every landblock's closure also holds its terrain and info ids in eor/cell
// (landblock << 16 | 0xFFFF, | 0xFFFE); they are implied, never stored.
//
// Directory (all integers little-endian; ULEB128 as in the catalogs):
//   0   4   magic "QVCD"
//   4   1   version (1)
//   5   1   region shift (0 to 8)
//   6   2   reserved, 0
//   8   ..  ULEB128 landblock count (all parts together)
//           ULEB128 part count, then per part, regions strictly ascending:
//             u16 region, ULEB128 landblock count, ULEB128 size, 32 bytes SHA-256
//   end-4 4 trailing magic "DCVQ"
//
// Part:
//   0   4   magic "QVCP"
//   4   1   version (1)
//   5   1   region shift
//   6   2   region (u16: x >> shift << 8 | y >> shift)
//   8   ..  ULEB128 namespace count, then per namespace (strictly ascending bytes):
//             ULEB128 length (1 or more), the label's bytes
//           ULEB128 group count, then per group: a key list
//           ULEB128 landblock count, then per landblock (strictly ascending, in the region):
//             ULEB128 landblock (the first) or its distance from the previous one (1 or more)
//             ULEB128 group count, then the group numbers (the first as is, then
//               each one's distance from the previous, 1 or more)
//             a key list
//   end-4 4 trailing magic "PCVQ"
// Key list: ULEB128 run count, then per run (namespace numbers strictly ascending):
//   ULEB128 namespace number, ULEB128 id count (1 or more), the ids (the first as is,
//   then each one's distance from the previous, 1 or more; all within 32 bits).
//
// The decoders check everything above and never reserve from a count read from the
// data. The digests of the directory and its parts are checked where they are named
// (the tree reader, quarvel/client/tree.hpp), not here.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {

inline constexpr std::array<std::uint8_t, 4> kClosureDirectoryMagic = {'Q', 'V', 'C', 'D'};
inline constexpr std::array<std::uint8_t, 4> kClosureDirectoryTrailingMagic = {'D', 'C', 'V', 'Q'};
inline constexpr std::array<std::uint8_t, 4> kClosurePartMagic = {'Q', 'V', 'C', 'P'};
inline constexpr std::array<std::uint8_t, 4> kClosurePartTrailingMagic = {'P', 'C', 'V', 'Q'};
inline constexpr std::uint8_t kClosureIndexVersion = 1;
/// Regions of 16 by 16 landblocks: at most 256 parts.
inline constexpr std::uint8_t kDefaultRegionShift = 4;
inline constexpr std::uint8_t kMaxRegionShift = 8;
/// The pipeline makes regions smaller (down to kMinPreferredRegionShift) until every part
/// fits this, which is also what a client accepts of a part from a server: a part decodes
/// into about 40 bytes per byte at worst (a key per one-byte delta), so this bounds what
/// a hostile server can make a client hold to about 40 MiB.
inline constexpr std::uint64_t kMaxClosurePartSize = std::uint64_t{1} << 20;
inline constexpr std::uint8_t kMinPreferredRegionShift = 2;
/// The directory the index's files live in, and the manifest member that names it.
inline constexpr std::string_view kClosureDir = "closure";
inline constexpr std::string_view kClosureIndexMember = "closure_index";
/// The namespace of the implied terrain and info records.
inline constexpr std::string_view kLandblockNamespace = "eor/cell";

/// A key of a closure: namespace label and file id, ordered as keys are everywhere.
struct ClosureKey {
  std::string ns;
  std::uint32_t file_id = 0;
  friend bool operator==(const ClosureKey&, const ClosureKey&) = default;
  friend auto operator<=>(const ClosureKey&, const ClosureKey&) = default;
};

/// Why a directory or a part did not decode: the message names the offset.
struct ClosureIndexError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const ClosureIndexError&, const ClosureIndexError&) = default;
};

/// The region of a landblock (low 16 bits: x << 8 | y).
[[nodiscard]] constexpr std::uint16_t closure_region(std::uint32_t landblock, std::uint8_t shift) {
  const std::uint32_t x = (landblock >> 8) & 0xFF;
  const std::uint32_t y = landblock & 0xFF;
  return static_cast<std::uint16_t>(((x >> shift) << 8) | (y >> shift));
}

/// The two keys every landblock's closure holds without storing them.
[[nodiscard]] std::array<ClosureKey, 2> implied_landblock_keys(std::uint32_t landblock);

struct ClosurePartRef {
  std::uint16_t region = 0;
  std::uint64_t landblocks = 0;  // landblocks the part lists
  std::uint64_t size = 0;
  Sha256Digest sha256{};
  friend bool operator==(const ClosurePartRef&, const ClosurePartRef&) = default;
};

struct ClosureDirectory {
  std::uint8_t region_shift = kDefaultRegionShift;
  std::uint64_t landblocks = 0;
  std::vector<ClosurePartRef> parts;  // regions strictly ascending

  /// REQUIRES: region_shift <= 8, parts strictly ascending by region.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  [[nodiscard]] static std::expected<ClosureDirectory, ClosureIndexError> read_from(
      std::span<const std::uint8_t> bytes);
  /// The part of the landblock's region, or nullptr when the index has none.
  [[nodiscard]] const ClosurePartRef* part_of(std::uint32_t landblock) const;
  friend bool operator==(const ClosureDirectory&, const ClosureDirectory&) = default;
};

struct LandblockClosure {
  std::uint16_t landblock = 0;
  std::vector<std::uint32_t> groups;  // ascending numbers of the part's groups
  std::vector<ClosureKey> keys;       // ascending; what the groups and implied keys lack
  friend bool operator==(const LandblockClosure&, const LandblockClosure&) = default;
};

struct ClosurePart {
  std::uint8_t region_shift = kDefaultRegionShift;
  std::uint16_t region = 0;
  std::vector<std::vector<ClosureKey>> groups;  // each ascending, without repeats
  std::vector<LandblockClosure> landblocks;     // ascending, all in `region`

  /// REQUIRES: what read_from checks (sorted, unique, in range, in the region).
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  [[nodiscard]] static std::expected<ClosurePart, ClosureIndexError> read_from(
      std::span<const std::uint8_t> bytes);
  /// The landblock's whole closure, sorted and without repeats (its implied keys, its
  /// groups, its own keys), or nullopt when the part does not list it.
  [[nodiscard]] std::optional<std::vector<ClosureKey>> closure_of(std::uint32_t landblock) const;
  friend bool operator==(const ClosurePart&, const ClosurePart&) = default;
};

/// A part's file name beside the directory: "<short digest>.bin".
[[nodiscard]] std::string closure_part_name(const Sha256Digest& digest);
/// The directory's path in a tree as the pipeline writes it: "closure/index-<short digest>.bin".
[[nodiscard]] std::string closure_directory_path(const Sha256Digest& digest);
/// The path of a part named by a directory at `directory_rel`: beside it.
[[nodiscard]] std::string closure_part_path(std::string_view directory_rel, const Sha256Digest& digest);

}  // namespace quarvel::manifest
