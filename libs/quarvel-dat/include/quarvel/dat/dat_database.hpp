#pragma once
// DatDatabase: read access to the game's legacy block-chained DAT databases.
//
// File layout (all integers little-endian, unsigned 32-bit):
//
//   offset 0     +-------------------------------------------------------------+
//                | 320 bytes the reader does not interpret                     |
//   offset 320   +-------------------------------------------------------------+
//                | DatHeader (80 bytes): magic, block_size, file_size,         |
//                |   dataset, subset, free_head, free_tail, free_count,        |
//                |   root_offset, new_lru, old_lru, use_lru, master_map_id,    |
//                |   engine_version, game_version, version_string[16],         |
//                |   version_minor                                             |
//                +-------------------------------------------------------------+
//                | blocks of block_size bytes: link u32 (offset of the next    |
//                | block of the same stored file, 0 for the last) + payload     |
//                +-------------------------------------------------------------+
//
// Every stored file (a directory node or a resource) is a chain of blocks. Its bytes
// are the payloads in chain order, cut to the file's length; the last block (link 0)
// supplies all the bytes still missing, even more than one payload.
//
// The directory is a B-tree of 1716-byte nodes rooted at `root_offset` (0: empty):
//
//   0    62 x u32   child node offsets (0 where there is none; first 0 => leaf)
//   248  u32        entry count (at most 61 fit)
//   252  24 x N     DatFileEntry: bit_flags, id, offset, size, timestamp, version
//
// Opening loads the whole directory into a hash map; later reads look an id up there
// and gather the file's chain with positioned reads.
//
// A database file is input we do not control, so beyond the format itself the reader
// refuses, with Corruption: a block size that leaves no payload (4 or less), a block
// chain that comes back to one of its blocks, a directory node reached twice, a
// directory deeper than any real tree or with more nodes than the file has blocks, and
// a stored size larger than the whole database (checked before any buffer is made).

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_map>
#include <vector>

#include "quarvel/common/binary.hpp"
#include "quarvel/dat/error.hpp"
#include "quarvel/common/file.hpp"

namespace quarvel::dat {

inline constexpr std::uint64_t kDatHeaderOffset = 320;
inline constexpr std::size_t kDatHeaderSize = 80;
inline constexpr std::uint32_t kDatBlockLinkSize = 4;
inline constexpr std::uint32_t kDatNodeSize = 1716;
inline constexpr std::size_t kDatNodeChildren = 62;
inline constexpr std::size_t kDatNodeMaxEntries = 61;
inline constexpr std::size_t kDatFileEntrySize = 24;
inline constexpr std::size_t kDatNodeEntriesOffset = 252;
/// DatFileEntry::bit_flags bit 0: the stored bytes are LRS-compressed.
inline constexpr std::uint32_t kDatFlagCompressed = 0x1;
/// A B-tree whose nodes hold at least one entry and two children is at most 32 levels
/// deep for 2^32 ids; anything deeper is not a real directory.
inline constexpr std::size_t kDatMaxDirectoryDepth = 64;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;  // bytes per block, the 4-byte link included
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;  // offset of the root directory node; 0: empty directory
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;  // the database's iteration number
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::vector<std::uint8_t> version_string = std::vector<std::uint8_t>(16);  // 16 raw bytes
  std::uint32_t version_minor = 0;

  /// Writes the 80 bytes; `version_string` is cut or zero-padded to 16 bytes.
  void encode(common::BinWriter& w) const;
  /// Decodes the fields in order; a failure names the field ("... in DatHeader").
  /// Nothing is validated.
  [[nodiscard]] static common::BinResult<DatHeader> decode(common::BinReader& r);

  friend bool operator==(const DatHeader&, const DatHeader&) = default;
};

struct DatFileEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;  // first block of the file's chain
  std::uint32_t size = 0;    // stored bytes (after compression when flagged)
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool is_compressed() const { return (bit_flags & kDatFlagCompressed) != 0; }

  void encode(common::BinWriter& w) const;
  /// A failure names the field ("... in DatFileEntry").
  [[nodiscard]] static common::BinResult<DatFileEntry> decode(common::BinReader& r);

  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

/// An open DAT database with its whole directory in memory. It exists only fully
/// loaded; afterwards `header` and `files` never change and reads are positioned, so
/// one database may serve several threads at once.
class DatDatabase {
 public:
  /// Opens `path` read-only (PathError), decodes the header at offset 320 (BinRead with
  /// the DatHeader field; any file of 400 bytes or more yields one) and loads the
  /// directory: Io for a block read that fails or meets the end of the file, BinRead
  /// with the DatFileEntry field for a node holding more entries than fit, Corruption
  /// for the malformed structures listed at the top of this file.
  [[nodiscard]] static DatResult<DatDatabase> create(const std::filesystem::path& path);

  DatDatabase(DatDatabase&&) noexcept = default;
  DatDatabase& operator=(DatDatabase&&) noexcept = default;
  DatDatabase(const DatDatabase&) = delete;
  DatDatabase& operator=(const DatDatabase&) = delete;

  const DatHeader& header() const { return header_; }
  /// Every directory entry by id; iteration order is unspecified.
  const std::unordered_map<std::uint32_t, DatFileEntry>& files() const { return files_; }
  /// The database length measured at open.
  std::uint64_t file_len() const { return file_len_; }

  /// The file's complete bytes, LRS-decompressed when the entry is flagged compressed.
  /// NotFound for an id not in the directory; otherwise the errors of read_file_data.
  [[nodiscard]] DatResult<std::vector<std::uint8_t>> get_file(std::uint32_t id) const;

  /// Gathers `size` stored bytes along the block chain starting at `offset`. Size 0
  /// reads nothing. A chain whose bytes are complete is not followed further, whatever
  /// the last used link holds. Errors: Io (a read fails or meets the end of the file),
  /// Corruption (block size 4 or less, `size` beyond the database length, a chain that
  /// comes back to one of its blocks).
  [[nodiscard]] DatResult<std::vector<std::uint8_t>> read_file_data(std::uint32_t offset,
                                                                    std::uint32_t size) const;

 private:
  DatDatabase(common::File file, std::uint64_t file_len, DatHeader header)
      : file_(std::move(file)), file_len_(file_len), header_(std::move(header)) {}

  struct DirectoryWalk;
  /// Loads the tree from `root_offset` into `files_`.
  [[nodiscard]] DatResult<void> read_directory();
  /// One node and its subtree: the node's entries first, then its children in order.
  [[nodiscard]] DatResult<void> read_node(std::uint32_t offset, DirectoryWalk& walk,
                                          std::size_t depth);

  common::File file_;
  std::uint64_t file_len_ = 0;
  DatHeader header_;
  std::unordered_map<std::uint32_t, DatFileEntry> files_;
};

}  // namespace quarvel::dat
