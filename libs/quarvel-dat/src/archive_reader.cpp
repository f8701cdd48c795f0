// QvaReader: validates an archive's header and namespace metadata and reads its index
// once, then answers index and key lookups from memory and data requests with
// positioned reads.

#include <algorithm>
#include <cstring>

#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat {

namespace {

int compare_namespace(const ResourceNamespace::Bytes& a, const ResourceNamespace::Bytes& b) {
  return std::memcmp(a.data(), b.data(), ResourceNamespace::kSize);
}

// Reads and validates the namespace metadata block: a count, then that many spans in
// strictly ascending namespace order, contiguous from index 0, covering `entry_count`.
DatResult<std::vector<QvaNamespaceIndexEntry>> read_namespace_spans(
    const common::FileExtPolyfill& source, std::uint64_t offset, std::uint32_t size,
    std::uint32_t entry_count) {
  std::vector<QvaNamespaceIndexEntry> spans;
  if (size == 0) return spans;

  // The block lies before the index, which was checked to end within the source, so
  // `size` is bounded by the source length.
  std::vector<std::uint8_t> block(size);
  QUARVEL_TRY_VOID(source.read_exact_at_compat(block, offset));

  common::BinReader r(block);
  QUARVEL_TRY(const std::uint32_t count, r.u32());
  const std::uint64_t required =
      4 + static_cast<std::uint64_t>(kQvaNamespaceIndexEntrySize) * count;
  if (required != size) {
    return std::unexpected(DatError::corruption(fmt::format(
        "QVA metadata size mismatch: header says {}, metadata contents require {}", size,
        required)));
  }

  std::uint32_t expected_start = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    QUARVEL_TRY(const QvaNamespaceIndexEntry span, QvaNamespaceIndexEntry::decode(r));
    QUARVEL_TRY_VOID(span.namespace_id());
    if (!spans.empty() && compare_namespace(spans.back().namespace_bytes, span.namespace_bytes) >= 0) {
      return std::unexpected(
          DatError::corruption("QVA namespace metadata is not strictly sorted"));
    }
    if (span.start_index != expected_start) {
      return std::unexpected(DatError::corruption(
          fmt::format("QVA namespace metadata is not contiguous: expected start {}, found {}",
                      expected_start, span.start_index)));
    }
    const std::uint64_t end = std::uint64_t{span.start_index} + span.entry_count;
    if (end > 0xFFFFFFFFu) {
      return std::unexpected(DatError::corruption("QVA namespace span overflow"));
    }
    if (end > entry_count) {
      return std::unexpected(DatError::corruption(
          fmt::format("QVA namespace span exceeds total entry count ({} > {})", end, entry_count)));
    }
    spans.push_back(span);
    expected_start = static_cast<std::uint32_t>(end);
  }
  if (expected_start != entry_count) {
    return std::unexpected(DatError::corruption(
        fmt::format("QVA namespace metadata covered {} entries but header declares {}",
                    expected_start, entry_count)));
  }
  return spans;
}

// Index records read per positioned read at open.
constexpr std::size_t kIndexChunkRecords = 4096;

// Offset of the file id within an index record, after the 32 namespace bytes.
constexpr std::size_t kEntryFileIdAt = ResourceNamespace::kSize;

// The index, `entry_count` records from `offset`, read in chunks. The buffer grows as
// chunks arrive, at most doubling and never past `entry_count` records: a source that
// ends before its stated length costs memory in proportion to what it delivered, not
// to the count. The caller has checked that the index lies within that length.
DatResult<std::vector<std::uint8_t>> read_index(const common::FileExtPolyfill& source,
                                                std::uint64_t offset,
                                                std::uint32_t entry_count) {
  const std::size_t total = std::size_t{entry_count} * kQvaEntrySize;
  std::vector<std::uint8_t> index;
  while (index.size() < total) {
    const std::size_t n = std::min(total - index.size(), kIndexChunkRecords * kQvaEntrySize);
    const std::size_t done = index.size();
    if (done + n > index.capacity()) {
      index.reserve(std::min(total, std::max(done + n, index.capacity() * 2)));
    }
    index.resize(done + n);
    QUARVEL_TRY_VOID(source.read_exact_at_compat(std::span(index.data() + done, n), offset + done));
  }
  return index;
}

// Each record's file id, in index order: what the lookup's binary search compares.
std::vector<std::uint32_t> index_file_ids(std::span<const std::uint8_t> index) {
  std::vector<std::uint32_t> ids(index.size() / kQvaEntrySize);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    common::BinReader r(index.subspan(i * kQvaEntrySize + kEntryFileIdAt, 4));
    ids[i] = *r.u32();
  }
  return ids;
}

}  // namespace

QvaReader::QvaReader(std::unique_ptr<common::FileExtPolyfill> source, QvaHeader header,
                     std::vector<QvaNamespaceIndexEntry> spans, std::uint64_t file_len,
                     std::vector<std::uint8_t> index, std::vector<std::uint32_t> file_ids)
    : source_(std::move(source)),
      header_(header),
      spans_(std::move(spans)),
      file_len_(file_len),
      index_(std::move(index)),
      file_ids_(std::move(file_ids)) {}

QvaReader::~QvaReader() = default;

DatResult<QvaReader> QvaReader::open(const std::filesystem::path& path) {
  auto file = common::File::open_read(path);
  if (!file) return std::unexpected(DatError::PathError{path, std::move(file).error()});
  return from_source(std::make_unique<common::FileSource>(std::move(*file)));
}

DatResult<QvaReader> QvaReader::from_source(std::unique_ptr<common::FileExtPolyfill> source) {
  std::array<std::uint8_t, kQvaHeaderSize> raw{};
  QUARVEL_TRY_VOID(source->read_exact_at_compat(raw, 0));
  common::BinReader r(raw);
  QUARVEL_TRY(const QvaHeader header, QvaHeader::decode(r));

  if (header.magic != kQvaMagic) return std::unexpected(DatError::InvalidMagic{"QVA"});
  if (header.version != kQvaVersion) {
    return std::unexpected(DatError::UnsupportedVersion{header.version});
  }
  QUARVEL_TRY(const std::uint64_t file_len, source->len_compat());

  const std::uint64_t index_size = std::uint64_t{header.entry_count} * kQvaEntrySize;
  if (index_size > 0xFFFFFFFFu) {
    return std::unexpected(DatError::corruption("QVA index size overflow"));
  }
  if (header.index_offset > UINT64_MAX - index_size) {
    return std::unexpected(DatError::corruption("QVA index range overflow"));
  }
  const std::uint64_t index_end = header.index_offset + index_size;
  if (index_end > file_len) {
    return std::unexpected(DatError::corruption(
        fmt::format("QVA index extends beyond file size ({} > {})", index_end, file_len)));
  }
  if (header.index_offset < header.metadata_size) {
    return std::unexpected(DatError::corruption("QVA metadata offset underflow"));
  }
  const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
  if (metadata_offset < kQvaHeaderSize) {
    return std::unexpected(DatError::corruption(
        fmt::format("QVA metadata offset {} is within header area", metadata_offset)));
  }
  if (header.entry_count != 0 && header.metadata_size == 0) {
    return std::unexpected(
        DatError::corruption("QVA v2 archives with entries must include namespace metadata"));
  }
  QUARVEL_TRY(auto spans, read_namespace_spans(*source, metadata_offset, header.metadata_size,
                                               header.entry_count));
  QUARVEL_TRY(auto index, read_index(*source, header.index_offset, header.entry_count));
  auto file_ids = index_file_ids(index);
  return QvaReader(std::move(source), header, std::move(spans), file_len, std::move(index),
                   std::move(file_ids));
}

DatResult<QvaEntry> QvaReader::read_entry_at(std::uint32_t index) const {
  if (index >= header_.entry_count) {
    return std::unexpected(DatError::other(fmt::format(
        "QVA index position {} is out of range ({} entries)", index, header_.entry_count)));
  }
  const std::span<const std::uint8_t> index_bytes(index_);
  common::BinReader r(index_bytes.subspan(std::size_t{index} * kQvaEntrySize, kQvaEntrySize));
  QUARVEL_TRY(const QvaEntry entry, QvaEntry::decode(r));
  return entry;
}

DatResult<std::vector<std::uint8_t>> QvaReader::get_file_in_namespace(
    std::string_view namespace_label, std::uint32_t file_id) const {
  QUARVEL_TRY(const QvaEntry entry, find_entry(namespace_label, file_id));
  return read_entry_data(entry);
}

DatResult<QvaEntry> QvaReader::find_entry(std::string_view namespace_label,
                                          std::uint32_t file_id) const {
  QUARVEL_TRY(const ResourceNamespace ns, ResourceNamespace::create(namespace_label));
  const auto it = std::lower_bound(
      spans_.begin(), spans_.end(), ns.bytes(),
      [](const QvaNamespaceIndexEntry& span, const ResourceNamespace::Bytes& wanted) {
        return compare_namespace(span.namespace_bytes, wanted) < 0;
      });
  if (it == spans_.end() || it->namespace_bytes != ns.bytes() || it->entry_count == 0) {
    return std::unexpected(DatError::not_found(file_id));
  }
  // Only the span decides which index positions belong to the namespace; the records'
  // own namespace fields are not compared.
  const std::uint64_t last = std::uint64_t{it->start_index} + it->entry_count - 1;
  if (last > 0xFFFFFFFFu) return std::unexpected(DatError::not_found(file_id));
  std::uint32_t low = it->start_index;
  std::uint32_t high = static_cast<std::uint32_t>(last);
  // The records' order is not checked at open, so on a damaged index the sequence of
  // probes decides the answer: keep it the plain midpoint search.
  while (low <= high) {
    const std::uint32_t mid = low + (high - low) / 2;
    const std::uint32_t found = file_ids_[mid];
    if (found == file_id) return read_entry_at(mid);
    if (found > file_id) {
      if (mid == it->start_index) break;
      high = mid - 1;
    } else {
      if (mid == 0xFFFFFFFFu) break;
      low = mid + 1;
    }
  }
  return std::unexpected(DatError::not_found(file_id));
}

DatResult<std::uint64_t> QvaReader::checked_entry_end(const QvaEntry& entry) const {
  if (entry.offset > UINT64_MAX - entry.comp_size) {
    return std::unexpected(DatError::corruption(
        fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}", entry.file_id,
                    entry.offset, entry.comp_size)));
  }
  const std::uint64_t end = entry.offset + entry.comp_size;
  if (end > file_len_) {
    return std::unexpected(DatError::corruption(fmt::format(
        "Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
        entry.file_id, entry.offset, entry.comp_size, file_len_)));
  }
  return end;
}

DatResult<std::vector<std::uint8_t>> QvaReader::read_entry_data(const QvaEntry& entry) const {
  QUARVEL_TRY_VOID(checked_entry_end(entry));
  // comp_size is bounded by the source length measured at open.
  std::vector<std::uint8_t> stored(entry.comp_size);
  QUARVEL_TRY_VOID(source_->read_exact_at_compat(stored, entry.offset));
  if (!entry.is_compressed()) return stored;

  auto data = decompress_zstd(stored, entry.size);
  if (!data) return std::unexpected(DatError::DecompressionFailed{entry.file_id});
  if (data->size() != entry.size) {
    return std::unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                    entry.size, data->size())));
  }
  return std::move(*data);
}

}  // namespace quarvel::dat
