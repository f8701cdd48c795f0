#pragma once
// The input stage: an index of where every record of the bundle lies (a QVA archive or
// the canonical DAT databases, dat_ingest.hpp), from which the stages read records as
// they need them; the whole bundle loaded into memory, for callers that want it; and
// the adapters through which the model walk reads either.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

/// One record of the input: its key and where its bytes lie, never the bytes.
struct IndexedRecord {
  std::uint32_t file_id = 0;
  std::uint32_t label = 0;        // position in InputIndex::labels()
  std::uint32_t stored_size = 0;  // bytes in the input file
  std::uint32_t size = 0;         // archive: the entry's recorded size
  std::uint32_t load_rank = 0;    // position in the order loading meets the records
  std::uint8_t source = 0;        // 0: the archive; DAT input: 0 portal, 1 cell, 2 local
  std::uint8_t flags = 0;         // archive: the entry's flags
  std::uint64_t offset = 0;       // archive: data offset; DAT: first block of the chain
};

/// The input bundle as an index: every record's key and location, in key order, with
/// the input files held open so that any record can be read when a stage needs it.
/// Memory grows with the number of records, not with their bytes. Reading is
/// positioned and changes nothing, so several threads may read one index at once.
class InputIndex {
 public:
  InputIndex();
  InputIndex(InputIndex&&) noexcept;
  InputIndex& operator=(InputIndex&&) noexcept;
  ~InputIndex();

  std::size_t size() const { return records_.size(); }
  /// Records in key order: namespace bytes (unsigned), then file id.
  const std::vector<IndexedRecord>& records() const { return records_; }
  /// The distinct namespace labels, ascending.
  const std::vector<std::string>& labels() const { return labels_; }
  const std::string& label_of(const IndexedRecord& record) const { return labels_[record.label]; }
  dat::NamespacedKey key_of(std::size_t i) const;
  /// The position of (label, id), if the input has it.
  std::optional<std::size_t> find(std::string_view label, std::uint32_t file_id) const;
  /// Record positions in the order their bytes lie in the input files, so that a pass
  /// over all of them reads each file front to back.
  std::vector<std::uint32_t> file_order() const;

  /// Record `i`'s bytes (decompressed), read into `buffer`, which is reused and grows
  /// to the largest record read through it. Validation "read {}/{:#x}: {}" when they
  /// cannot be read, which includes a file truncated or replaced since it was opened.
  [[nodiscard]] ToolResult<std::span<const std::uint8_t>> read(
      std::size_t i, std::vector<std::uint8_t>& buffer) const;

  /// The read failure of the first record, in load order, among those whose load rank
  /// is below `rank_limit`: the error a run that loaded every record before anything
  /// else would have met first. nullopt when they all read.
  [[nodiscard]] std::optional<ToolError> first_read_error(
      std::uint64_t rank_limit = UINT64_MAX) const;
  /// `error`, unless a record reads with an error (first_read_error over all records).
  [[nodiscard]] ToolError prefer_read_error(ToolError error) const;

  manifest::SourceMeta source;

 private:
  friend struct IndexBuilder;
  std::vector<IndexedRecord> records_;
  std::vector<std::string> labels_;
  struct Inputs;
  std::unique_ptr<Inputs> inputs_;
};

/// Indexes the bundle named by `options`: the archive `input` when given (DAT paths are
/// then ignored), otherwise the DAT databases (portal required). Errors, each only when
/// every record met before it reads (a read failure is the error otherwise):
///   Validation "--eor-portal or --input required"   neither input given
///   DatOpen(archive path, library text)               the archive does not open
///   Validation "QVA entry read: {}"                   an index record cannot be read, or
///       its namespace is not its span's, or file ids do not strictly ascend in a span
///   Validation "QVA entry namespace decode: {}"       a record's label is invalid
///   DatOpen(database path, library text)              a DAT database does not open
/// Index records with flag bit 2 are skipped unexamined. `options.progress`, when set,
/// hears about every index record (stage Loading).
[[nodiscard]] ToolResult<InputIndex> read_input_index(const DatShardOptions& options);

/// Loads the bundle named by `options` into memory: read_input_index, then every
/// record's bytes in load order, so the errors are those listed there and
///   Validation "read {}/{:#x}: {}"                    a record's bytes cannot be read
[[nodiscard]] ToolResult<InputBundle> read_input_bundle(const DatShardOptions& options);

/// The index as a ResourceSource for the model walk: each request reads the record
/// from its file. Borrows the index.
class IndexSource final : public dat::ResourceSource {
 public:
  explicit IndexSource(const InputIndex& index) : index_(index) {}

  /// The record's bytes, Other "BundleSource: missing {}:0x{:08X}" when absent, or
  /// Other with the read failure's message.
  [[nodiscard]] dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(
      const dat::NamespacedKey& key) const override;

 private:
  const InputIndex& index_;
};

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
