#pragma once
// The input stage: the whole bundle loaded into memory, read from a QVA archive or from
// the canonical DAT databases (dat_ingest.hpp), and the adapter through which the model
// walk reads it.

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "quarvel/common/io_error.hpp"
#include "quarvel/dat/namespace.hpp"
#include "quarvel/dat/resource_source.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/error.hpp"
#include "quarvel/tools/options.hpp"

namespace quarvel::tools {

/// Owns the bytes of every record of a bundle in a few large anonymous mappings, so
/// that a bundle of many records costs a handful of allocations; the expected bytes are
/// backed in one call when mapped rather than one page fault at a time. Spans handed out stay valid, and in place, for
/// the arena's lifetime, moves included.
class ByteArena {
 public:
  ByteArena() = default;
  ByteArena(ByteArena&& other) noexcept;
  ByteArena& operator=(ByteArena&& other) noexcept;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;
  ~ByteArena();

  /// The size of the next chunk to map when the current one is full (at least the
  /// request). Callers pass what they expect to store in all; nothing is mapped yet.
  void expect(std::size_t total_bytes) { next_chunk_ = total_bytes; }

  /// `size` writable bytes that live as long as the arena. Fails only when the system
  /// refuses the mapping.
  [[nodiscard]] std::expected<std::span<std::uint8_t>, common::IoError> allocate(std::size_t size);

  /// A copy of `bytes` in the arena.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, common::IoError> copy(
      std::span<const std::uint8_t> bytes);

 private:
  struct Chunk {
    std::uint8_t* base;
    std::size_t size;
  };
  void release() noexcept;

  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // bytes handed out from the last chunk
  std::size_t next_chunk_ = 0;
};

/// Record bytes as every stage reads them: a view into the bundle's arena.
using RecordBytes = std::span<const std::uint8_t>;
/// The bundle's records by namespaced key: namespace bytes (unsigned), then file id.
using RecordMap = std::map<dat::NamespacedKey, RecordBytes>;

struct InputBundle {
  RecordMap records;
  manifest::SourceMeta source;
  /// Backs every span of `records`; destroyed with the bundle.
  ByteArena arena;
};

/// Loads the bundle named by `options`: the archive `input` when given (DAT paths are
/// then ignored), otherwise the DAT databases (portal required). Errors:
///   Validation "--eor-portal or --input required"   neither input given
///   DatOpen(archive path, library text)               the archive does not open
///   Validation "QVA entry read: {}"                   an index record cannot be read, or
///       its namespace is not its span's, or file ids do not strictly ascend in a span
///   Validation "QVA entry namespace decode: {}"       a record's label is invalid
///   Validation "read {}/{:#x}: {}"                    a record's bytes cannot be read
/// Index records with flag bit 2 are skipped unexamined. `options.progress`, when set,
/// hears about every index record (stage Loading).
[[nodiscard]] ToolResult<InputBundle> read_input_bundle(const DatShardOptions& options);

/// The bundle as a ResourceSource for the model walk. Borrows the map; the map must
/// outlive it and not change meanwhile.
class BundleSource final : public dat::ResourceSource {
 public:
  explicit BundleSource(const RecordMap& records) : bundle(records) {}

  /// A copy of the record's bytes, or Other "BundleSource: missing {}:0x{:08X}".
  [[nodiscard]] dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(
      const dat::NamespacedKey& key) const override;

  const RecordMap& bundle;
};

}  // namespace quarvel::tools
