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
#include "quarvel/common/try.hpp"
#include "index_builder.hpp"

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

// ---- InputIndex ----

InputIndex::InputIndex() : inputs_(std::make_unique<Inputs>()) {}
InputIndex::InputIndex(InputIndex&&) noexcept = default;
InputIndex& InputIndex::operator=(InputIndex&&) noexcept = default;
InputIndex::~InputIndex() = default;

dat::NamespacedKey InputIndex::key_of(std::size_t i) const {
  return {labels_[records_[i].label], records_[i].file_id};
}

std::optional<std::size_t> InputIndex::find(std::string_view label, std::uint32_t file_id) const {
  const auto l = std::lower_bound(labels_.begin(), labels_.end(), label);
  if (l == labels_.end() || *l != label) return std::nullopt;
  const auto wanted = static_cast<std::uint32_t>(l - labels_.begin());
  const auto it = std::lower_bound(records_.begin(), records_.end(), std::pair{wanted, file_id},
                                   [](const IndexedRecord& r, const std::pair<std::uint32_t, std::uint32_t>& k) {
                                     return std::pair{r.label, r.file_id} < k;
                                   });
  if (it == records_.end() || it->label != wanted || it->file_id != file_id) return std::nullopt;
  return static_cast<std::size_t>(it - records_.begin());
}

std::vector<std::uint32_t> InputIndex::file_order() const {
  std::vector<std::uint32_t> order(records_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& ra = records_[a];
    const auto& rb = records_[b];
    return std::pair{ra.source, ra.offset} < std::pair{rb.source, rb.offset};
  });
  return order;
}

namespace {

ToolError read_failure(std::string_view label, std::uint32_t file_id, const std::string& cause) {
  return ToolError::validation(fmt::format("read {}/{:#x}: {}", label, file_id, cause));
}

}  // namespace

ToolResult<std::span<const std::uint8_t>> InputIndex::read(std::size_t i,
                                                           std::vector<std::uint8_t>& buffer) const {
  const IndexedRecord& record = records_[i];
  const std::string& label = labels_[record.label];
  if (inputs_->archive) {
    const dat::QvaReader& reader = *inputs_->archive;
    dat::QvaEntry entry;
    entry.file_id = record.file_id;
    entry.offset = record.offset;
    entry.size = record.size;
    entry.comp_size = record.stored_size;
    entry.flags = record.flags;
    // Raw records go straight into the caller's buffer; whatever this path cannot do
    // goes through the reader, whose errors are the ones reported.
    if (!entry.is_compressed() && inputs_->archive_file && entry.offset <= reader.file_len() &&
        reader.file_len() - entry.offset >= entry.comp_size) {
      if (buffer.size() < entry.comp_size) buffer.resize(entry.comp_size);
      const std::span<std::uint8_t> out(buffer.data(), entry.comp_size);
      if (inputs_->archive_file->read_exact_at(out, entry.offset)) return std::span<const std::uint8_t>(out);
    }
    auto data = reader.read_entry_data(entry);
    if (!data) return std::unexpected(read_failure(label, record.file_id, data.error().to_string()));
    buffer = std::move(*data);
    return std::span<const std::uint8_t>(buffer);
  }
  const dat::DatDatabase& database = inputs_->databases.at(record.source);
  auto data = database.get_file(record.file_id);
  if (!data) return std::unexpected(read_failure(label, record.file_id, data.error().to_string()));
  buffer = std::move(*data);
  return std::span<const std::uint8_t>(buffer);
}

std::optional<ToolError> InputIndex::first_read_error(std::uint64_t rank_limit) const {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < records_.size(); ++i) {
    if (records_[i].load_rank < rank_limit) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return records_[a].load_rank < records_[b].load_rank;
  });
  std::vector<std::uint8_t> buffer;
  for (const std::uint32_t i : order) {
    auto bytes = read(i, buffer);
    if (!bytes) return std::move(bytes).error();
  }
  return std::nullopt;
}

ToolError InputIndex::prefer_read_error(ToolError error) const {
  if (auto first = first_read_error()) return std::move(*first);
  return error;
}

// ---- read_input_index ----

namespace {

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

ToolResult<InputIndex> index_archive(const std::filesystem::path& path, const ProgressFn& progress) {
  auto reader = dat::QvaReader::open(path);
  if (!reader) return std::unexpected(ToolError::DatOpen{path, reader.error().to_string()});

  InputIndex index;
  auto& inputs = IndexBuilder::inputs(index);
  auto& records = IndexBuilder::records(index);
  auto& labels = IndexBuilder::labels(index);
  // A descriptor of our own for raw records, and the index in one read.
  auto file = common::File::open_read(path);
  std::optional<std::vector<dat::QvaEntry>> whole;
  if (file) whole = read_whole_index(*file, *reader);
  if (file) inputs.archive_file = std::move(*file);
  inputs.archive = std::move(*reader);
  const dat::QvaReader& qva = *inputs.archive;

  // An index error is reported only when every record before it reads: a run that
  // loaded record after record would have stopped at the first unreadable one.
  auto fail = [&](ToolError error) -> ToolResult<InputIndex> {
    return std::unexpected(index.prefer_read_error(std::move(error)));
  };

  // The reader checked that the spans cover every index position once, in ascending
  // namespace order. Each record's bytes are read from the record itself, so the index
  // must also be what a key lookup relies on: every record in its span's namespace,
  // file ids strictly ascending within the span. Otherwise one record's bytes could be
  // stored under another record's key.
  const std::uint32_t total = qva.header().entry_count;
  std::uint32_t done = 0;
  for (const auto& span : qva.spans()) {
    std::optional<std::uint32_t> previous_id;
    const std::uint32_t end = span.start_index + span.entry_count;
    for (std::uint32_t i = span.start_index; i < end; ++i) {
      auto entry = whole ? dat::DatResult<dat::QvaEntry>((*whole)[i]) : qva.read_entry_at(i);
      if (!entry) {
        return fail(ToolError::validation(fmt::format("QVA entry read: {}", entry.error().to_string())));
      }
      if (progress) progress(ProgressStage::Loading, ++done, total);
      if ((entry->flags & dat::kQvaFlagSkip) != 0) continue;
      auto ns = entry->namespace_id();
      if (!ns) {
        return fail(ToolError::validation(
            fmt::format("QVA entry namespace decode: {}", ns.error().to_string())));
      }
      const std::string_view label = ns->as_str();
      if (entry->namespace_bytes != span.namespace_bytes) {
        auto span_ns = span.namespace_id();  // validated at open
        return fail(ToolError::validation(fmt::format(
            "QVA entry read: index record {} ({}) lies in the span of namespace {}", i,
            manifest::format_shard_key(label, entry->file_id),
            span_ns ? std::string(span_ns->as_str()) : std::string("?"))));
      }
      if (previous_id && entry->file_id <= *previous_id) {
        return fail(ToolError::validation(fmt::format(
            "QVA entry read: index record {} ({}) does not ascend after file id 0x{:08X}", i,
            manifest::format_shard_key(label, entry->file_id), *previous_id)));
      }
      previous_id = entry->file_id;
      // Spans ascend by namespace, so labels arrive in order and each is new or the last.
      if (labels.empty() || labels.back() != label) labels.emplace_back(label);
      IndexedRecord record;
      record.file_id = entry->file_id;
      record.label = static_cast<std::uint32_t>(labels.size() - 1);
      record.stored_size = entry->comp_size;
      record.size = entry->size;
      record.load_rank = static_cast<std::uint32_t>(records.size());
      record.flags = entry->flags;
      record.offset = entry->offset;
      records.push_back(record);
    }
  }
  return index;
}

}  // namespace

ToolResult<InputIndex> read_input_index(const DatShardOptions& options) {
  if (options.input) return index_archive(*options.input, options.progress);
  if (!options.eor_portal) {
    return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  }
  return index_canonical_dats(*options.eor_portal, options.eor_cell, options.eor_local,
                              options.progress);
}

ToolResult<InputBundle> load_index(const InputIndex& index) {
  InputBundle bundle;
  bundle.source = index.source;
  std::uint64_t total = 0;
  for (const auto& record : index.records()) total += record.stored_size;
  bundle.arena.expect(static_cast<std::size_t>(total));
  // In load order, so the first unreadable record is the one loading meets first.
  std::vector<std::uint32_t> order(index.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[index.records()[i].load_rank] = i;
  std::vector<std::uint8_t> buffer;
  for (const std::uint32_t i : order) {
    QUARVEL_TRY(const auto bytes, index.read(i, buffer));
    auto stored = bundle.arena.copy(bytes);
    if (!stored) {
      const auto& record = index.records()[i];
      return std::unexpected(read_failure(index.label_of(record), record.file_id, stored.error().to_string()));
    }
    bundle.records.emplace(index.key_of(i), *stored);
  }
  return bundle;
}

ToolResult<InputBundle> read_input_bundle(const DatShardOptions& options) {
  QUARVEL_TRY(const InputIndex index, read_input_index(options));
  return load_index(index);
}

dat::DatResult<std::vector<std::uint8_t>> IndexSource::get_file_by_key(
    const dat::NamespacedKey& key) const {
  const auto i = index_.find(key.namespace_label, key.file_id);
  if (!i) {
    return std::unexpected(dat::DatError::other(
        fmt::format("BundleSource: missing {}:0x{:08X}", key.namespace_label, key.file_id)));
  }
  std::vector<std::uint8_t> buffer;
  auto bytes = index_.read(*i, buffer);
  if (!bytes) return std::unexpected(dat::DatError::other(bytes.error().debug_string()));
  buffer.resize(bytes->size());
  return buffer;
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
