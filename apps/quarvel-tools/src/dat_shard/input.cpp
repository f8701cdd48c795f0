#include "quarvel/tools/input.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/dat_ingest.hpp"

namespace quarvel::tools {

// ---- ByteArena ----

namespace {
// Later chunks, once the expected total is used up (only compressed input grows past
// it), are at least this large.
constexpr std::size_t kMinChunk = std::size_t{64} << 20;
}  // namespace

ByteArena::ByteArena(ByteArena&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      used_(std::exchange(other.used_, 0)),
      next_chunk_(std::exchange(other.next_chunk_, 0)) {
  other.chunks_.clear();
}

ByteArena& ByteArena::operator=(ByteArena&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
    used_ = std::exchange(other.used_, 0);
    next_chunk_ = std::exchange(other.next_chunk_, 0);
  }
  return *this;
}

ByteArena::~ByteArena() { release(); }

void ByteArena::release() noexcept {
  for (const auto& chunk : chunks_) ::munmap(chunk.base, chunk.size);
  chunks_.clear();
  used_ = 0;
}

std::expected<std::span<std::uint8_t>, common::IoError> ByteArena::allocate(std::size_t size) {
  if (size == 0) return std::span<std::uint8_t>{};
  if (chunks_.empty() || chunks_.back().size - used_ < size) {
    const std::size_t chunk_size = std::max({size, next_chunk_, kMinChunk});
    // The expected bytes will all be written: back them in the mmap call itself rather
    // than one fault per page as they are first touched. An over-sized chunk (only a
    // growing, compressed bundle makes one) is backed as it is used, so an over-estimate
    // costs address space, not memory.
    const bool populate = std::min(next_chunk_, chunk_size) == chunk_size;
    void* base = ::mmap(nullptr, chunk_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | (populate ? MAP_POPULATE : 0), -1, 0);
    if (base == MAP_FAILED) return std::unexpected(common::IoError::last_os_error());
    chunks_.push_back({static_cast<std::uint8_t*>(base), chunk_size});
    used_ = 0;
    next_chunk_ = 0;
  }
  std::span<std::uint8_t> out(chunks_.back().base + used_, size);
  used_ += size;
  return out;
}

std::expected<std::span<const std::uint8_t>, common::IoError> ByteArena::copy(
    std::span<const std::uint8_t> bytes) {
  auto out = allocate(bytes.size());
  if (!out) return std::unexpected(out.error());
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return std::span<const std::uint8_t>(*out);
}

// ---- read_input_bundle ----

namespace {

ToolError read_failure(std::string_view label, std::uint32_t file_id, const std::string& cause) {
  return ToolError::validation(fmt::format("read {}/{:#x}: {}", label, file_id, cause));
}

// The whole index in one read, decoded, when the file gives it; nullopt sends the caller
// back to reading records one at a time, which reports any failure as it always has.
std::optional<std::vector<dat::QvaEntry>> read_whole_index(const common::File& file,
                                                           const dat::QvaReader& reader) {
  // The second descriptor must name the file the reader validated: same length, same
  // header.
  auto length = file.length();
  if (!length || *length != reader.file_len()) return std::nullopt;
  std::array<std::uint8_t, dat::kQvaHeaderSize> head{};
  if (!file.read_exact_at(head, 0)) return std::nullopt;
  common::BinReader hr(head);
  auto header = dat::QvaHeader::decode(hr);
  if (!header || *header != reader.header()) return std::nullopt;

  const std::uint32_t total = reader.header().entry_count;
  std::vector<std::uint8_t> raw(std::size_t{total} * dat::kQvaEntrySize);
  if (!file.read_exact_at(raw, reader.header().index_offset)) return std::nullopt;
  std::vector<dat::QvaEntry> entries;
  entries.reserve(total);
  common::BinReader r(raw);
  for (std::uint32_t i = 0; i < total; ++i) {
    auto entry = dat::QvaEntry::decode(r);
    if (!entry) return std::nullopt;
    entries.push_back(*entry);
  }
  return entries;
}

ToolResult<InputBundle> read_archive(const std::filesystem::path& path, const ProgressFn& progress) {
  auto reader = dat::QvaReader::open(path);
  if (!reader) return std::unexpected(ToolError::DatOpen{path, reader.error().to_string()});

  // Raw records are read straight into the arena through a descriptor of our own, and
  // the index in one read: a record then costs one positioned read, with no temporary
  // buffer and no second copy. Whatever this path cannot do (compressed records, a
  // failing read, a record out of range) goes through the reader, whose errors are
  // the ones reported.
  auto file = common::File::open_read(path);
  std::optional<std::vector<dat::QvaEntry>> index;
  if (file) index = read_whole_index(*file, *reader);

  InputBundle bundle;
  const std::uint32_t total = reader->header().entry_count;
  if (index) {
    // Exactly the raw records' bytes (never more than the file holds), so the one chunk
    // can be populated up front; decompressed records go to further chunks.
    std::uint64_t raw_bytes = 0;
    for (const auto& entry : *index) {
      if ((entry.flags & dat::kQvaFlagSkip) == 0 && !entry.is_compressed()) raw_bytes += entry.comp_size;
    }
    bundle.arena.expect(static_cast<std::size_t>(std::min(raw_bytes, reader->file_len())));
  } else {
    // Raw records cannot hold more bytes than the file; compressed ones grow past it in
    // further chunks.
    bundle.arena.expect(static_cast<std::size_t>(reader->file_len()));
  }

  const auto read_raw_into_arena = [&](const dat::QvaEntry& entry)
      -> std::optional<std::span<const std::uint8_t>> {
    if (!index || entry.is_compressed()) return std::nullopt;
    if (entry.offset > reader->file_len() || reader->file_len() - entry.offset < entry.comp_size) {
      return std::nullopt;
    }
    auto space = bundle.arena.allocate(entry.comp_size);
    if (!space || !file->read_exact_at(*space, entry.offset)) return std::nullopt;
    return std::span<const std::uint8_t>(*space);
  };

  // The reader checked that the spans cover every index position once, in ascending
  // namespace order. Each record's bytes are read from the record itself, so the index
  // must also be what a key lookup relies on: every record in its span's namespace,
  // file ids strictly ascending within the span. Otherwise one record's bytes could be
  // stored under another record's key.
  std::uint32_t done = 0;
  for (const auto& span : reader->spans()) {
    std::optional<std::uint32_t> previous_id;
    const std::uint32_t end = span.start_index + span.entry_count;
    for (std::uint32_t i = span.start_index; i < end; ++i) {
      auto entry = index ? dat::DatResult<dat::QvaEntry>((*index)[i]) : reader->read_entry_at(i);
      if (!entry) {
        return std::unexpected(
            ToolError::validation(fmt::format("QVA entry read: {}", entry.error().to_string())));
      }
      if (progress) progress(ProgressStage::Loading, ++done, total);
      if ((entry->flags & dat::kQvaFlagSkip) != 0) continue;
      auto ns = entry->namespace_id();
      if (!ns) {
        return std::unexpected(ToolError::validation(
            fmt::format("QVA entry namespace decode: {}", ns.error().to_string())));
      }
      const std::string_view label = ns->as_str();
      if (entry->namespace_bytes != span.namespace_bytes) {
        auto span_ns = span.namespace_id();  // validated at open
        return std::unexpected(ToolError::validation(fmt::format(
            "QVA entry read: index record {} ({}) lies in the span of namespace {}", i,
            manifest::format_shard_key(label, entry->file_id),
            span_ns ? std::string(span_ns->as_str()) : std::string("?"))));
      }
      if (previous_id && entry->file_id <= *previous_id) {
        return std::unexpected(ToolError::validation(fmt::format(
            "QVA entry read: index record {} ({}) does not ascend after file id 0x{:08X}", i,
            manifest::format_shard_key(label, entry->file_id), *previous_id)));
      }
      previous_id = entry->file_id;

      auto stored_direct = read_raw_into_arena(*entry);
      std::span<const std::uint8_t> stored;
      if (stored_direct) {
        stored = *stored_direct;
      } else {
        auto data = reader->read_entry_data(*entry);
        if (!data) return std::unexpected(read_failure(label, entry->file_id, data.error().to_string()));
        auto copied = bundle.arena.copy(*data);
        if (!copied) return std::unexpected(read_failure(label, entry->file_id, copied.error().to_string()));
        stored = *copied;
      }
      // Keys arrive in map order, so each insertion lands at the end.
      bundle.records.insert_or_assign(bundle.records.end(),
                                      dat::NamespacedKey{std::string(label), entry->file_id},
                                      stored);
    }
  }
  return bundle;
}

}  // namespace

ToolResult<InputBundle> read_input_bundle(const DatShardOptions& options) {
  if (options.input) return read_archive(*options.input, options.progress);
  if (!options.eor_portal) {
    return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  }
  return read_from_canonical_dats(*options.eor_portal, options.eor_cell, options.eor_local,
                                  options.progress);
}

dat::DatResult<std::vector<std::uint8_t>> BundleSource::get_file_by_key(
    const dat::NamespacedKey& key) const {
  const auto it = bundle.find(key);
  if (it == bundle.end()) {
    return std::unexpected(dat::DatError::other(
        fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_label, key.file_id)));
  }
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

}  // namespace quarvel::tools
