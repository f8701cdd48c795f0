// QvaStreamWriter: streams resource data to the file as it is added and writes the
// namespace metadata, the sorted index and the final header when finished.

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat {

static_assert(kQvaMaxEntries == 71582788u, "index length must fit in 32 bits");

namespace {

// "warning: <message>\n" on stderr in one write, so that lines of several threads do not
// interleave; a failing write is ignored (a warning has nowhere else to go).
void stderr_warning(std::string_view message) noexcept {
  std::string line;
  try {
    line.reserve(message.size() + 10);
    line.append("warning: ").append(message).push_back('\n');
  } catch (...) {
    return;
  }
  // One call on stderr, which stdio locks and does not buffer.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<WarningSink> warning_sink{nullptr};

void warn(std::string_view message) {
  const WarningSink sink = warning_sink.load(std::memory_order_acquire);
  (sink != nullptr ? sink : &stderr_warning)(message);
}

// Buffers encoded records and writes them to the file in chunks of
// kQvaWriteBufferSize. A write triggered by an encoded record is reported as a record
// encoding failure (BinRead carrying the I/O error); the final flush as Io.
class BufferedRecordWriter {
 public:
  explicit BufferedRecordWriter(common::File& file) : file_(file) {
    buf_.reserve(kQvaWriteBufferSize);
  }

  template <class Record>
  DatResult<void> put(const Record& record) {
    common::BinWriter w;
    record.encode(w);
    return put_bytes(w.buffer());
  }
  DatResult<void> put_bytes(std::span<const std::uint8_t> bytes) {
    if (buf_.size() + bytes.size() > kQvaWriteBufferSize) {
      if (auto r = drain(); !r) return std::unexpected(common::BinError::io(r.error()));
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
  }
  DatResult<void> flush() {
    if (auto r = drain(); !r) return std::unexpected(r.error());
    return {};
  }

 private:
  std::expected<void, common::IoError> drain() {
    auto r = file_.write_all(buf_);
    buf_.clear();
    return r;
  }
  common::File& file_;
  std::vector<std::uint8_t> buf_;
};

std::vector<std::uint8_t> encode_header(const QvaHeader& header) {
  common::BinWriter w;
  header.encode(w);
  return std::move(w).take();
}

}  // namespace

WarningSink set_warning_sink(WarningSink sink) noexcept {
  return warning_sink.exchange(sink, std::memory_order_acq_rel);
}

std::size_t QvaStreamWriter::KeyHash::operator()(const Key& k) const noexcept {
  // Multiply-xorshift over the label's four 8-byte words and the id.
  std::uint64_t h = k.file_id * 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < ResourceNamespace::kSize; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, k.namespace_bytes.data() + i, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h);
}

void QvaStreamWriter::CCtxDeleter::operator()(ZSTD_CCtx_s* cctx) const noexcept {
  ZSTD_freeCCtx(cctx);
}

QvaStreamWriter::QvaStreamWriter(common::File file, std::uint32_t max_entries)
    : file_(std::move(file)), max_entries_(std::min(max_entries, kQvaMaxEntries)) {}
QvaStreamWriter::QvaStreamWriter(QvaStreamWriter&&) noexcept = default;
QvaStreamWriter& QvaStreamWriter::operator=(QvaStreamWriter&&) noexcept = default;
QvaStreamWriter::~QvaStreamWriter() = default;

DatResult<QvaStreamWriter> QvaStreamWriter::create(const std::filesystem::path& path) {
  return create_with_limit(path, kQvaMaxEntries);
}

DatResult<QvaStreamWriter> QvaStreamWriter::create_with_limit(const std::filesystem::path& path,
                                                              std::uint32_t max_entries) {
  QUARVEL_TRY(common::File file, common::File::create(path));
  // Zero counts and offsets until `finish`: a reader rejects the file until then.
  const auto placeholder = encode_header(QvaHeader{});
  if (auto w = file.write_all(placeholder); !w) {
    return std::unexpected(common::BinError::io(std::move(w).error()));
  }
  return QvaStreamWriter(std::move(file), max_entries);
}

DatResult<void> QvaStreamWriter::add(std::string_view namespace_label, std::uint32_t file_id,
                                     std::uint32_t type_id, std::span<const std::uint8_t> data) {
  return write_entry(namespace_label, file_id, type_id, data, false);
}

bool QvaStreamWriter::compress(std::string_view namespace_label, std::uint32_t file_id,
                               std::span<const std::uint8_t> data) {
  // Nothing is shorter than empty data.
  if (data.empty()) return false;
  const char* failure = nullptr;
  if (!cctx_) {
    cctx_.reset(ZSTD_createCCtx());
    if (!cctx_) {
      failure = "cannot allocate a zstd context";
    } else {
      const std::size_t r = ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel,
                                                   kQvaCompressionLevel);
      if (ZSTD_isError(r)) {
        failure = ZSTD_getErrorName(r);
        cctx_.reset();
      }
    }
  }
  if (failure == nullptr) {
    // Only a frame strictly shorter than the data is kept, so the output buffer is one
    // byte short of the data: a frame that does not fit is simply not worth storing.
    const std::size_t capacity = data.size() - 1;
    if (scratch_.size() < capacity) scratch_.resize(capacity);
    const std::size_t n =
        ZSTD_compress2(cctx_.get(), scratch_.data(), capacity, data.data(), data.size());
    if (!ZSTD_isError(n)) {
      scratch_len_ = n;
      return true;
    }
    if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return false;
    failure = ZSTD_getErrorName(n);
  }
  warn(fmt::format("Compression failed for {}:0x{:08X}: {}", namespace_label, file_id, failure));
  return false;
}

DatResult<void> QvaStreamWriter::write_entry(std::string_view namespace_label,
                                             std::uint32_t file_id, std::uint32_t type_id,
                                             std::span<const std::uint8_t> data, bool skip) {
  if (failed_) return std::unexpected(*failed_);
  QUARVEL_TRY(const ResourceNamespace ns, ResourceNamespace::create(namespace_label));
  const Key key{ns.bytes(), file_id};
  if (keys_.contains(key)) {
    return std::unexpected(
        DatError::DuplicateNamespacedId{std::string(namespace_label), file_id});
  }
  // Limits of the format, checked before anything changes so a refused call leaves the
  // writer and the file exactly as they were.
  if (data.size() > kQvaMaxResourceSize) {
    return std::unexpected(DatError::other(fmt::format(
        "QVA entry {}:0x{:08X} is {} bytes; entries must be smaller than 4 GiB",
        namespace_label, file_id, data.size())));
  }
  if (entries_.size() >= max_entries_) {
    return std::unexpected(DatError::other(fmt::format(
        "QVA archive is full: at most {} entries fit in the index", max_entries_)));
  }
  keys_.insert(key);

  std::uint8_t flags = skip ? kQvaFlagSkip : 0;
  std::span<const std::uint8_t> stored = data;
  if (compression_ && compress(namespace_label, file_id, data)) {
    stored = std::span<const std::uint8_t>(scratch_.data(), scratch_len_);
    flags |= kQvaFlagCompressed;
  }

  if (!position_known_) {
    auto position = file_.position();
    if (!position) {
      failed_ = DatError(std::move(position).error());
      return std::unexpected(*failed_);
    }
    position_ = *position;
    position_known_ = true;
  }
  const std::uint64_t offset = position_;
  if (auto w = file_.write_all(stored); !w) {
    position_known_ = false;  // part of the data may have been written
    failed_ = DatError(std::move(w).error());
    return std::unexpected(*failed_);
  }
  position_ += stored.size();

  QvaEntry entry;
  entry.namespace_bytes = ns.bytes();
  entry.file_id = file_id;
  entry.type_id = type_id;
  entry.offset = offset;
  entry.size = static_cast<std::uint32_t>(data.size());
  entry.comp_size = static_cast<std::uint32_t>(stored.size());
  entry.flags = flags;
  entries_.push_back(entry);
  return {};
}

DatResult<void> QvaStreamWriter::finish() && {
  // Whatever happens below, the file is closed when this writer goes out of scope.
  QvaStreamWriter self = std::move(*this);
  if (self.failed_) return std::unexpected(*self.failed_);
  self.cctx_.reset();
  self.keys_ = {};

  auto& entries = self.entries_;
  std::stable_sort(entries.begin(), entries.end(), [](const QvaEntry& a, const QvaEntry& b) {
    const int c = std::memcmp(a.namespace_bytes.data(), b.namespace_bytes.data(),
                              ResourceNamespace::kSize);
    return c != 0 ? c < 0 : a.file_id < b.file_id;
  });

  std::vector<QvaNamespaceIndexEntry> spans;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (spans.empty() || spans.back().namespace_bytes != entries[i].namespace_bytes) {
      spans.push_back({entries[i].namespace_bytes, static_cast<std::uint32_t>(i), 0});
    }
    ++spans.back().entry_count;
  }

  QUARVEL_TRY(const std::uint64_t metadata_offset, self.file_.position());
  {
    BufferedRecordWriter out(self.file_);
    common::BinWriter count;
    count.u32(static_cast<std::uint32_t>(spans.size()));
    QUARVEL_TRY_VOID(out.put_bytes(count.buffer()));
    for (const auto& span : spans) QUARVEL_TRY_VOID(out.put(span));
    QUARVEL_TRY_VOID(out.flush());
  }

  QUARVEL_TRY(const std::uint64_t index_offset, self.file_.position());
  {
    BufferedRecordWriter out(self.file_);
    for (const auto& entry : entries) QUARVEL_TRY_VOID(out.put(entry));
    QUARVEL_TRY_VOID(out.flush());
  }

  QUARVEL_TRY_VOID(self.file_.seek(0));
  QvaHeader header;
  header.entry_count = static_cast<std::uint32_t>(entries.size());
  header.index_offset = index_offset;
  header.metadata_size = static_cast<std::uint32_t>(index_offset - metadata_offset);
  if (auto w = self.file_.write_all(encode_header(header)); !w) {
    return std::unexpected(common::BinError::io(std::move(w).error()));
  }
  QUARVEL_TRY_VOID(self.file_.close());
  return {};
}

}  // namespace quarvel::dat
