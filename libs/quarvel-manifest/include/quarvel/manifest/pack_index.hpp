#pragma once
// Packs: the tree's records again, a few large QVA archives instead of one file per
// content, so that an install takes a few requests and a landblock's records lie in a few
// ranges. They are an extra copy: every record still has its shard.
//
//   index   packs/index-<32 hex>.bin, named by the manifest's "packs" member with its size
//           and SHA-256. It lists the packs, the contents of each pack in data order, and
//           for every record (namespace, file id) the content that holds its bytes.
//   pack    packs/<32 hex>.qva beside the index, named by its short digest. A QVA archive
//           (the boot pack's format): each content once, keyed by one record that holds it,
//           stored raw or as one Zstandard frame, back to back from offset 24.
//
// A content's range in its pack is implied, never stored: the first content of a pack
// starts at offset 24 (the QVA header's size) and each next one where the previous ended.
// So a client that has the index knows every record's range without reading the pack's
// own index, and the index cannot point outside the data the pack lists.
//
// Index (all integers little-endian; ULEB128 as in the catalogs):
//   0   4   magic "QVPI"
//   4   1   version (1)
//   5   3   reserved, 0
//   8   ..  ULEB128 pack count, then per pack:
//             ULEB128 size (the whole .qva file), 32 bytes SHA-256,
//             ULEB128 content count, then per content in data order:
//               ULEB128 stored length, ULEB128 size (the record's length), u8 flags
//               (bit 0: the stored bytes are one Zstandard frame; other bits 0;
//               a raw content has stored length == size)
//           ULEB128 namespace count, then per namespace (strictly ascending bytes):
//             ULEB128 label length (1 to 32), the label's bytes,
//             ULEB128 record count (1 or more), then per record (ids strictly ascending):
//               ULEB128 id (the first as is, then its distance from the previous, 1 or
//               more; all within 32 bits), ULEB128 content number (contents are numbered
//               across the packs in order, from 0)
//   end-4 4 trailing magic "IPVQ"
//
// The decoder checks everything above (every pack's contents end at or before its size;
// every content number is in range) and never reserves from a count read from the data. The digests of the index and of the packs are checked where they are named (the
// tree reader), not here; a record's bytes are checked against its catalog digest.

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

inline constexpr std::array<std::uint8_t, 4> kPackIndexMagic = {'Q', 'V', 'P', 'I'};
inline constexpr std::array<std::uint8_t, 4> kPackIndexTrailingMagic = {'I', 'P', 'V', 'Q'};
inline constexpr std::uint8_t kPackIndexVersion = 1;
inline constexpr std::uint8_t kPackContentZstd = 0x01;
/// Where a pack's first content starts: just after the QVA header.
inline constexpr std::uint64_t kPackDataStart = 24;
/// The pipeline's default pack size: a pack is closed once it reaches this.
inline constexpr std::uint64_t kDefaultPackTargetSize = std::uint64_t{32} << 20;
/// The directory the packs live in, and the manifest member that names their index.
inline constexpr std::string_view kPackDir = "packs";
inline constexpr std::string_view kPacksMember = "packs";

struct PackIndexError {
  std::string message;
  const std::string& to_string() const { return message; }
  friend bool operator==(const PackIndexError&, const PackIndexError&) = default;
};

struct PackContent {
  std::uint64_t stored_length = 0;  // bytes in the pack
  std::uint64_t size = 0;           // the record's length once decoded
  std::uint8_t flags = 0;           // kPackContentZstd or 0
  friend bool operator==(const PackContent&, const PackContent&) = default;
};

struct PackRef {
  std::uint64_t size = 0;  // the .qva file's length
  Sha256Digest sha256{};
  std::vector<PackContent> contents;  // in data order
  friend bool operator==(const PackRef&, const PackRef&) = default;
};

struct PackRecord {
  std::uint32_t file_id = 0;
  std::uint64_t content = 0;  // number across all packs
  friend bool operator==(const PackRecord&, const PackRecord&) = default;
};

struct PackNamespace {
  std::string label;
  std::vector<PackRecord> records;  // ids strictly ascending
  friend bool operator==(const PackNamespace&, const PackNamespace&) = default;
};

/// Where a content's stored bytes lie.
struct PackLocation {
  std::size_t pack = 0;      // position in PackIndex::packs
  std::uint64_t offset = 0;  // in the pack file
  std::uint64_t stored_length = 0;
  std::uint64_t size = 0;
  std::uint8_t flags = 0;
  friend bool operator==(const PackLocation&, const PackLocation&) = default;
};

class PackIndex {
 public:
  std::vector<PackRef> packs;
  std::vector<PackNamespace> namespaces;  // strictly ascending labels

  /// REQUIRES: what read_from checks.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  /// Decodes and checks an index; builds the content table that locate() uses.
  [[nodiscard]] static std::expected<PackIndex, PackIndexError> read_from(std::span<const std::uint8_t> bytes);
  /// Builds the content table of an index made in memory (read_from does it itself).
  void prepare();

  /// Number of contents across all packs.
  [[nodiscard]] std::uint64_t content_count() const { return offsets_.size(); }
  /// Where the content numbered `content` lies. REQUIRES: prepare()d, content < content_count().
  [[nodiscard]] PackLocation content_location(std::uint64_t content) const;
  /// Where a record's bytes lie, or nullopt when the index does not list it.
  [[nodiscard]] std::optional<PackLocation> locate(std::string_view ns, std::uint32_t file_id) const;

  friend bool operator==(const PackIndex& a, const PackIndex& b) {
    return a.packs == b.packs && a.namespaces == b.namespaces;
  }

 private:
  // Per content, across packs: its pack and offset (filled by prepare()).
  std::vector<std::uint32_t> pack_of_;
  std::vector<std::uint64_t> offsets_;
  std::vector<std::uint64_t> pack_first_;  // per pack, the number of its first content
};

/// A pack's file name beside the index: "<short digest>.qva".
[[nodiscard]] std::string pack_name(const Sha256Digest& digest);
/// The index's path in a tree as the pipeline writes it: "packs/index-<short digest>.bin".
[[nodiscard]] std::string pack_index_path(const Sha256Digest& digest);
/// The path of a pack named by an index at `index_rel`: beside it.
[[nodiscard]] std::string pack_path(std::string_view index_rel, const Sha256Digest& digest);

}  // namespace quarvel::manifest
