#pragma once
// DatWriter: builds DAT databases that DatDatabase reads (the layout is drawn in
// dat_database.hpp). Our tests, benchmarks and demo worlds run on databases made here.
//
// Files are stored as they are added, each as a chain of consecutive blocks; `finish`
// writes the directory as a B-tree over the ids (entries in inner nodes and leaves,
// ascending by id, several levels once there are more than 61 files) and then the
// header. The low-level `write_chain` and `write_node` let tests build directories no
// ordinary writer would (duplicate ids, odd shapes) with `finish_with_root`.
//
// Single owner, single thread. A writer dropped without finishing leaves a file whose
// header is all zeros.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <unordered_set>
#include <vector>

#include "quarvel/dat/dat_database.hpp"
#include "quarvel/dat/error.hpp"
#include "quarvel/common/file.hpp"

namespace quarvel::dat {

/// One directory node as stored: 62 child offsets, the entry count and the entries.
struct DatDirectoryNode {
  std::array<std::uint32_t, kDatNodeChildren> children{};
  std::vector<DatFileEntry> entries;  // at most kDatNodeMaxEntries

  /// The node's 1716 bytes.
  std::vector<std::uint8_t> encode() const;
};

class DatWriter {
 public:
  /// Creates (or truncates) `path`. `header` supplies every kept field (magic,
  /// master_map_id, versions, ...) and `block_size`, which must exceed 4 (Other
  /// otherwise); `root_offset` and `file_size` are filled in by `finish`.
  [[nodiscard]] static DatResult<DatWriter> create(const std::filesystem::path& path,
                                                   DatHeader header);

  DatWriter(DatWriter&&) noexcept = default;
  DatWriter& operator=(DatWriter&&) noexcept = default;
  DatWriter(const DatWriter&) = delete;
  DatWriter& operator=(const DatWriter&) = delete;

  /// Stores one file, LRS-compressed and flagged with bit 0 when `compress` is set.
  /// DuplicateId for an id already added; Other when the database would pass the 4 GiB
  /// that 32-bit offsets can address; Io when a write fails.
  [[nodiscard]] DatResult<void> add(std::uint32_t id, std::span<const std::uint8_t> data,
                                    bool compress, std::uint32_t timestamp = 0,
                                    std::uint32_t version = 0);

  /// Entries of the files added so far, in add order.
  const std::vector<DatFileEntry>& entries() const { return entries_; }

  /// Stores `data` as a block chain without a directory entry; returns its first block
  /// (0 for empty data, which needs no block).
  [[nodiscard]] DatResult<std::uint32_t> write_chain(std::span<const std::uint8_t> data);
  /// Stores a directory node; returns its offset.
  [[nodiscard]] DatResult<std::uint32_t> write_node(const DatDirectoryNode& node);

  /// Writes the B-tree over every added file and the header, and closes the file.
  /// Returns the header as written.
  [[nodiscard]] DatResult<DatHeader> finish() &&;
  /// Writes the header with the given root (nodes made with write_node) and closes the
  /// file; added files are in the directory only if those nodes list them.
  [[nodiscard]] DatResult<DatHeader> finish_with_root(std::uint32_t root_offset) &&;

 private:
  DatWriter(common::File file, DatHeader header, std::uint32_t first_block)
      : file_(std::move(file)), header_(std::move(header)), end_(first_block) {}

  /// Writes the subtree over `entries` (sorted by id) with the given height; returns
  /// the root offset.
  DatResult<std::uint32_t> write_tree(std::span<const DatFileEntry> entries, std::size_t height);

  common::File file_;
  DatHeader header_;
  std::uint64_t end_;  // offset of the next free block
  std::vector<DatFileEntry> entries_;
  std::unordered_set<std::uint32_t> ids_;
  std::vector<std::uint8_t> scratch_;  // blocks of the chain being written
};

}  // namespace quarvel::dat
