#pragma once
// QVA: one file holding many resources, each keyed by (namespace label, file id).
//
// File layout (all integers little-endian, regions back to back with no gaps):
//
//   offset 0        +----------------------------------------------------------+
//                   | QvaHeader (24 bytes)                                     |
//                   |   magic "QVA\0" | version u32 = 2 | entry_count u32      |
//                   |   index_offset u64 | metadata_size u32                   |
//   offset 24       +----------------------------------------------------------+
//                   | stored data of every entry, in add order: raw bytes or   |
//                   | one Zstandard frame each, no separators                  |
//   index_offset -  +----------------------------------------------------------+
//   metadata_size   | namespace metadata: count u32, then count x              |
//                   | QvaNamespaceIndexEntry (40 bytes):                       |
//                   |   namespace [32] | start_index u32 | entry_count u32     |
//                   | strictly ascending by namespace, contiguous spans that   |
//                   | cover every index record exactly once                    |
//   index_offset    +----------------------------------------------------------+
//                   | index: entry_count x QvaEntry (60 bytes):                |
//                   |   namespace [32] | file_id u32 | type_id u32 |          |
//                   |   offset u64 | size u32 | comp_size u32 | flags u8 |     |
//                   |   storage_id u8 | reserved u16                          |
//                   | sorted by (namespace bytes, file_id), both unsigned      |
//   end of file     +----------------------------------------------------------+
//
// A reader finds a key with two binary searches, both in memory: over the namespace
// spans and then over that namespace's index records, which it reads once at open. The
// writer streams data as it is added and writes spans, index and the final header in
// `finish`; until then the header holds zero offsets, which no reader accepts.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quarvel/common/binary.hpp"
#include "quarvel/dat/error.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/namespace.hpp"
#include "quarvel/common/positioned_read.hpp"

struct ZSTD_CCtx_s;  // zstd's compression context; only the writer's source file sees it

namespace quarvel::dat {

inline constexpr std::array<std::uint8_t, 4> kQvaMagic = {'Q', 'V', 'A', 0};
inline constexpr std::uint32_t kQvaVersion = 2;
inline constexpr std::size_t kQvaHeaderSize = 24;
inline constexpr std::size_t kQvaNamespaceIndexEntrySize = 40;
inline constexpr std::size_t kQvaEntrySize = 60;

/// Flag bit 0: the stored data is one Zstandard frame.
inline constexpr std::uint8_t kQvaFlagCompressed = 0x01;
/// Flag bit 2: bulk loaders skip the entry.
inline constexpr std::uint8_t kQvaFlagSkip = 0x04;

/// The index length (60 x entry_count) must fit in 32 bits, so this is the most
/// entries a reader accepts; the writer refuses to go past it.
inline constexpr std::uint32_t kQvaMaxEntries = 0xFFFFFFFFu / kQvaEntrySize;  // 71582788
/// `size` and `comp_size` are 32-bit: a resource must be shorter than 4 GiB.
inline constexpr std::uint64_t kQvaMaxResourceSize = 0xFFFFFFFFu;

inline constexpr int kQvaCompressionLevel = 3;
/// The most bytes `QvaReader::stream_entry_data` reads or hands on at once.
inline constexpr std::size_t kQvaStreamChunkSize = 128 * 1024;
/// Buffer size for the metadata and index written by `finish`.
inline constexpr std::size_t kQvaWriteBufferSize = 8192;

/// Receives the library's warnings, one line each without a newline (today only the
/// archive writer's compression failure). Called from the thread that hit the condition,
/// possibly several at once; it must not throw.
using WarningSink = void (*)(std::string_view message);
/// Sends later warnings to `sink`; nullptr restores the default, which writes
/// "warning: <message>" and a newline to stderr. Returns the sink it replaces (nullptr for
/// the default). A host with a logger of its own installs a sink once at start.
WarningSink set_warning_sink(WarningSink sink) noexcept;

struct QvaHeader {
  std::array<std::uint8_t, 4> magic = kQvaMagic;
  std::uint32_t version = kQvaVersion;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t metadata_size = 0;

  void encode(common::BinWriter& w) const;
  /// Decodes the fields in order; a failure names the field ("... in QvaHeader").
  [[nodiscard]] static common::BinResult<QvaHeader> decode(common::BinReader& r);

  friend bool operator==(const QvaHeader&, const QvaHeader&) = default;
};

struct QvaNamespaceIndexEntry {
  ResourceNamespace::Bytes namespace_bytes{};  // stored form of the span's label
  std::uint32_t start_index = 0;
  std::uint32_t entry_count = 0;

  /// The stored bytes as a validated namespace, or InvalidNamespace.
  [[nodiscard]] DatResult<ResourceNamespace> namespace_id() const;

  void encode(common::BinWriter& w) const;
  [[nodiscard]] static common::BinResult<QvaNamespaceIndexEntry> decode(common::BinReader& r);

  friend bool operator==(const QvaNamespaceIndexEntry&, const QvaNamespaceIndexEntry&) = default;
};

struct QvaEntry {
  ResourceNamespace::Bytes namespace_bytes{};  // stored form of the entry's label
  std::uint32_t file_id = 0;
  std::uint32_t type_id = 0;  // the caller's tag; stored and returned, never interpreted
  std::uint64_t offset = 0;   // file offset of the stored data
  std::uint32_t size = 0;     // length before compression
  std::uint32_t comp_size = 0;  // length of the stored data (== size when raw)
  std::uint8_t flags = 0;
  std::uint8_t storage_id = 0;
  std::uint16_t reserved = 0;

  bool is_compressed() const { return (flags & kQvaFlagCompressed) != 0; }

  /// The stored namespace bytes as a validated namespace, or InvalidNamespace.
  [[nodiscard]] DatResult<ResourceNamespace> namespace_id() const;

  void encode(common::BinWriter& w) const;
  [[nodiscard]] static common::BinResult<QvaEntry> decode(common::BinReader& r);

  friend bool operator==(const QvaEntry&, const QvaEntry&) = default;
};

/// Writes an archive in one pass: `create`, optionally `set_compression`, any number of
/// `add`, then `finish`. Resource data goes to the file when it is added; the writer
/// keeps one index record per entry and the set of accepted keys in memory. A writer
/// dropped without `finish` closes its file, leaving the placeholder header that no
/// reader accepts. Single owner, single thread.
class QvaStreamWriter {
 public:
  /// Creates (or truncates) `path` and writes the placeholder header. Compression is on.
  [[nodiscard]] static DatResult<QvaStreamWriter> create(const std::filesystem::path& path);
  /// As `create`, with the entry limit lowered to `max_entries` (clamped to
  /// kQvaMaxEntries). The limit exists so the refusal can be exercised without writing
  /// tens of millions of entries.
  [[nodiscard]] static DatResult<QvaStreamWriter> create_with_limit(
      const std::filesystem::path& path, std::uint32_t max_entries);

  QvaStreamWriter(QvaStreamWriter&&) noexcept;
  QvaStreamWriter& operator=(QvaStreamWriter&&) noexcept;
  QvaStreamWriter(const QvaStreamWriter&) = delete;
  QvaStreamWriter& operator=(const QvaStreamWriter&) = delete;
  ~QvaStreamWriter();

  /// Turns Zstandard compression (level 3) of later entries on or off.
  void set_compression(bool enabled) { compression_ = enabled; }

  /// Stores one resource; `write_entry` with skip = false.
  [[nodiscard]] DatResult<void> add(std::string_view namespace_label, std::uint32_t file_id,
                                    std::uint32_t type_id, std::span<const std::uint8_t> data);

  /// Stores one resource. Errors, in the order they are checked:
  /// - InvalidNamespace for an invalid label (nothing written);
  /// - DuplicateNamespacedId when the pair was already added (nothing written);
  /// - Other when `data` is 4 GiB or longer, or when the archive already holds its
  ///   maximum number of entries: the format cannot record either, so the call is
  ///   refused and the writer and file stay as they were;
  /// - Io when the position query or the data write fails (the file is then
  ///   incomplete; the pair stays taken). That error sticks: every later call,
  ///   `finish` included, returns it first.
  /// The data is stored as a Zstandard frame when compression is on and the frame is
  /// strictly shorter than the data; otherwise raw. A failing compression sends the
  /// warning "Compression failed for {}:0x{:08X}: {}" to the warning sink
  /// (set_warning_sink) and stores the data raw.
  [[nodiscard]] DatResult<void> write_entry(std::string_view namespace_label,
                                            std::uint32_t file_id, std::uint32_t type_id,
                                            std::span<const std::uint8_t> data, bool skip);

  /// Number of entries accepted so far.
  std::size_t entry_count() const { return entries_.size(); }
  /// The index records of the entries accepted so far, in the order they were added,
  /// which is the order of their data: where each lies, how long it is stored, and
  /// whether compressed. Valid until the next call that changes the writer.
  std::span<const QvaEntry> entries() const { return entries_; }

  /// Writes the namespace metadata, the sorted index and the final header, then closes
  /// the file (whatever the outcome). Consumes the writer.
  [[nodiscard]] DatResult<void> finish() &&;

 private:
  struct Key {
    ResourceNamespace::Bytes namespace_bytes;
    std::uint32_t file_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct CCtxDeleter {
    void operator()(ZSTD_CCtx_s* cctx) const noexcept;
  };

  QvaStreamWriter(common::File file, std::uint32_t max_entries);
  /// Compresses `data` into `scratch_`; true when the frame is strictly shorter.
  bool compress(std::string_view namespace_label, std::uint32_t file_id,
                std::span<const std::uint8_t> data);

  common::File file_;
  std::vector<QvaEntry> entries_;
  std::unordered_set<Key, KeyHash> keys_;
  bool compression_ = true;
  std::uint32_t max_entries_ = kQvaMaxEntries;
  std::unique_ptr<ZSTD_CCtx_s, CCtxDeleter> cctx_;  // one context reused for every entry
  std::vector<std::uint8_t> scratch_;  // compressed frame of the current entry, only grows
  std::size_t scratch_len_ = 0;        // bytes of scratch_ that hold the frame
  // The file position, tracked as data is written so that each add needs no position
  // query; after a failed write it is unknown and queried again on the next add.
  std::uint64_t position_ = kQvaHeaderSize;
  bool position_known_ = true;
  // The first I/O error: once data may be missing from the file, every later call
  // returns it and `finish` writes no header, so no reader accepts the file.
  std::optional<DatError> failed_;
};

/// Reads an archive through a positioned-read source. Opening validates the header and
/// the namespace metadata, then reads the whole index into memory (60 bytes a record,
/// plus 4 for the id searched on): finding a record makes no read of the source, and
/// reading an entry's data makes one. Lookups do not change the reader, so several
/// threads may use one reader at once.
class QvaReader {
 public:
  /// Opens `path` read-only (failure: PathError), then validates as `from_source`.
  [[nodiscard]] static DatResult<QvaReader> open(const std::filesystem::path& path);
  /// Validates and takes ownership of `source`. On failure the source is released.
  /// Checks, in order: header read (Io) and decode (BinRead), magic (InvalidMagic
  /// "QVA"), version (UnsupportedVersion), source length (Io), index size and range,
  /// index end within the source, metadata offset, metadata presence, the namespace
  /// spans (Corruption / InvalidNamespace / BinRead), then the index read (Io). The
  /// index's memory grows as its bytes arrive, never past the length checked above.
  [[nodiscard]] static DatResult<QvaReader> from_source(
      std::unique_ptr<common::FileExtPolyfill> source);

  QvaReader(QvaReader&&) noexcept = default;
  QvaReader& operator=(QvaReader&&) noexcept = default;
  QvaReader(const QvaReader&) = delete;
  QvaReader& operator=(const QvaReader&) = delete;
  ~QvaReader();

  const QvaHeader& header() const { return header_; }
  const std::vector<QvaNamespaceIndexEntry>& spans() const { return spans_; }
  /// The source length measured at open.
  std::uint64_t file_len() const { return file_len_; }

  /// The index record at position `index`. Its namespace bytes are returned as stored
  /// (`namespace_id()` validates them). An index at or past `header().entry_count` is
  /// refused with Other rather than read from whatever follows the index.
  [[nodiscard]] DatResult<QvaEntry> read_entry_at(std::uint32_t index) const;

  /// The bytes of (namespace, file_id), decompressed when stored compressed.
  /// InvalidNamespace for an invalid label; NotFound(file_id) when absent.
  [[nodiscard]] DatResult<std::vector<std::uint8_t>> get_file_in_namespace(
      std::string_view namespace_label, std::uint32_t file_id) const;

  /// The index record of (namespace, file_id), found as `get_file_in_namespace` finds
  /// it, without reading its data. Same errors. The search is over the namespace's span
  /// of the index, by file id alone; should a span hold one id twice (the writer never
  /// stores that), the record answered is the first the binary search meets.
  [[nodiscard]] DatResult<QvaEntry> find_entry(std::string_view namespace_label,
                                              std::uint32_t file_id) const;

  /// Receives an entry's bytes piece by piece; an error stops the stream and is returned.
  using DataSink = std::function<DatResult<void>(std::span<const std::uint8_t>)>;

  /// The bytes of a given record, as `read_entry_data` gives them and with the same
  /// checks and errors, handed to `sink` in pieces of at most kQvaStreamChunkSize bytes:
  /// memory stays the same whatever the entry's size. A failure can come after some
  /// pieces were delivered (a frame found longer or shorter than `size` is only known
  /// as it decodes); a frame whose header declares more than `size` fails before any.
  [[nodiscard]] DatResult<void> stream_entry_data(const QvaEntry& entry,
                                                  const DataSink& sink) const;

  /// The bytes of a given record: range-checked against the length at open, read, and
  /// decompressed (DecompressionFailed / "Decompressed size mismatch ...") when flag
  /// bit 0 is set. Raw entries are returned as stored, whatever `size` says.
  [[nodiscard]] DatResult<std::vector<std::uint8_t>> read_entry_data(const QvaEntry& entry) const;

 private:
  /// The end of `entry`'s stored data, or Corruption when offset + comp_size overflows or
  /// passes the length measured at open.
  [[nodiscard]] DatResult<std::uint64_t> checked_entry_end(const QvaEntry& entry) const;
  QvaReader(std::unique_ptr<common::FileExtPolyfill> source, QvaHeader header,
            std::vector<QvaNamespaceIndexEntry> spans, std::uint64_t file_len,
            std::vector<std::uint8_t> index, std::vector<std::uint32_t> file_ids);

  std::unique_ptr<common::FileExtPolyfill> source_;
  QvaHeader header_;
  std::vector<QvaNamespaceIndexEntry> spans_;
  std::uint64_t file_len_ = 0;
  std::vector<std::uint8_t> index_;        // the index as stored, entry_count x 60 bytes
  std::vector<std::uint32_t> file_ids_;    // each record's file id, in index order
};

/// Decompresses Zstandard data (one frame; concatenated frames are decoded in turn)
/// whose content must be at most `expected_size` bytes. A first frame whose header
/// declares more content than that fails before anything is allocated; one that
/// declares its size gets its buffer once, at that size. Otherwise the buffer grows as
/// output arrives and never beyond `expected_size`, so a corrupt size field cannot force
/// a large allocation. More content than `expected_size`, or malformed or truncated
/// input, is a failure with the decoder's description; a shorter result is returned
/// (the caller compares lengths).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decompress_zstd(
    std::span<const std::uint8_t> data, std::uint32_t expected_size);

}  // namespace quarvel::dat
