// Encoding and decoding of the three fixed QVA records, and entry decompression.

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "quarvel/common/try.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat {

namespace {

constexpr std::string_view kHeaderRecord = "QvaHeader";
constexpr std::string_view kSpanRecord = "QvaNamespaceIndexEntry";
constexpr std::string_view kEntryRecord = "QvaEntry";

}  // namespace

void QvaHeader::encode(common::BinWriter& w) const {
  w.bytes(magic);
  w.u32(version);
  w.u32(entry_count);
  w.u64(index_offset);
  w.u32(metadata_size);
}

common::BinResult<QvaHeader> QvaHeader::decode(common::BinReader& r) {
  return r.record([](common::BinReader& r) -> common::BinResult<QvaHeader> {
    QvaHeader h;
    QUARVEL_TRY(h.magic, annotate(r.array<4>(), "magic", kHeaderRecord));
    QUARVEL_TRY(h.version, annotate(r.u32(), "version", kHeaderRecord));
    QUARVEL_TRY(h.entry_count, annotate(r.u32(), "entry_count", kHeaderRecord));
    QUARVEL_TRY(h.index_offset, annotate(r.u64(), "index_offset", kHeaderRecord));
    QUARVEL_TRY(h.metadata_size, annotate(r.u32(), "metadata_size", kHeaderRecord));
    return h;
  });
}

DatResult<ResourceNamespace> QvaNamespaceIndexEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_bytes);
}

void QvaNamespaceIndexEntry::encode(common::BinWriter& w) const {
  w.bytes(namespace_bytes);
  w.u32(start_index);
  w.u32(entry_count);
}

common::BinResult<QvaNamespaceIndexEntry> QvaNamespaceIndexEntry::decode(common::BinReader& r) {
  return r.record([](common::BinReader& r) -> common::BinResult<QvaNamespaceIndexEntry> {
    QvaNamespaceIndexEntry e;
    QUARVEL_TRY(e.namespace_bytes,
                annotate(r.array<ResourceNamespace::kSize>(), "namespace", kSpanRecord));
    QUARVEL_TRY(e.start_index, annotate(r.u32(), "start_index", kSpanRecord));
    QUARVEL_TRY(e.entry_count, annotate(r.u32(), "entry_count", kSpanRecord));
    return e;
  });
}

DatResult<ResourceNamespace> QvaEntry::namespace_id() const {
  return ResourceNamespace::from_bytes(namespace_bytes);
}

void QvaEntry::encode(common::BinWriter& w) const {
  w.bytes(namespace_bytes);
  w.u32(file_id);
  w.u32(type_id);
  w.u64(offset);
  w.u32(size);
  w.u32(comp_size);
  w.u8(flags);
  w.u8(storage_id);
  w.u16(reserved);
}

common::BinResult<QvaEntry> QvaEntry::decode(common::BinReader& r) {
  return r.record([](common::BinReader& r) -> common::BinResult<QvaEntry> {
    QvaEntry e;
    QUARVEL_TRY(e.namespace_bytes,
                annotate(r.array<ResourceNamespace::kSize>(), "namespace", kEntryRecord));
    QUARVEL_TRY(e.file_id, annotate(r.u32(), "file_id", kEntryRecord));
    QUARVEL_TRY(e.type_id, annotate(r.u32(), "type_id", kEntryRecord));
    QUARVEL_TRY(e.offset, annotate(r.u64(), "offset", kEntryRecord));
    QUARVEL_TRY(e.size, annotate(r.u32(), "size", kEntryRecord));
    QUARVEL_TRY(e.comp_size, annotate(r.u32(), "comp_size", kEntryRecord));
    QUARVEL_TRY(e.flags, annotate(r.u8(), "flags", kEntryRecord));
    QUARVEL_TRY(e.storage_id, annotate(r.u8(), "storage_id", kEntryRecord));
    QUARVEL_TRY(e.reserved, annotate(r.u16(), "reserved", kEntryRecord));
    return e;
  });
}

namespace {

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* dctx) const noexcept { ZSTD_freeDCtx(dctx); }
};

// One decompression context per thread: creating a context costs more than decoding a
// small entry, and a per-thread context keeps lookups through one reader independent.
#ifdef _WIN32
// mingw-w64 runs a thread_local's destructor after its storage is freed (winpthread's
// emulated TLS); on Windows each call takes a context of its own.
std::unique_ptr<ZSTD_DCtx, DCtxDeleter> thread_dctx() {
  return std::unique_ptr<ZSTD_DCtx, DCtxDeleter>(ZSTD_createDCtx());
}
#else
struct BorrowedDCtx {
  ZSTD_DCtx* dctx;
  ZSTD_DCtx* get() const { return dctx; }
};
BorrowedDCtx thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx(ZSTD_createDCtx());
  return {dctx.get()};
}
#endif

// Output grows in steps of at least this much (or up to the expected size if smaller).
constexpr std::size_t kMinOutputStep = 64 * 1024;

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decompress_zstd(
    std::span<const std::uint8_t> data, std::uint32_t expected_size) {
  const auto held = thread_dctx();
  ZSTD_DCtx* dctx = held.get();
  if (dctx == nullptr) return std::unexpected(std::string("cannot allocate a zstd context"));
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  // The buffer starts from what the input can plausibly expand to and doubles as
  // output arrives, never past `expected_size`: a corrupt size field costs no more
  // memory than the content that really decodes.
  std::vector<std::uint8_t> out;
  std::size_t produced = 0;
  auto grow = [&](std::size_t cap) {
    const std::size_t want = std::max({out.size() * 2, data.size() * 4, kMinOutputStep});
    out.resize(std::min(cap, want));
  };

  if (data.empty()) return std::unexpected(std::string("empty input is not a zstd frame"));
  // A frame that declares its content size is refused before anything is allocated
  // when that is more than allowed, and otherwise caps the buffer. The declaration is
  // data like any other: a frame may declare gigabytes and hold a few bytes, so the
  // buffer still grows only as output arrives.
  const unsigned long long declared = ZSTD_getFrameContentSize(data.data(), data.size());
  std::size_t cap = expected_size;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > expected_size) {
      return std::unexpected(fmt::format("frame declares {} bytes, more than the expected {}",
                                         declared, expected_size));
    }
    cap = static_cast<std::size_t>(declared);
  }
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t hint = 1;  // nonzero while a frame is unfinished
  while (in.pos < in.size || hint != 0) {
    if (produced == out.size() && out.size() < cap) grow(cap);
    if (produced == out.size()) {
      // The buffer is at its cap. Probe with one spare byte: any further output means
      // the content is longer than the caller allows.
      std::uint8_t spare = 0;
      ZSTD_outBuffer probe{&spare, 1, 0};
      const std::size_t before = in.pos;
      hint = ZSTD_decompressStream(dctx, &probe, &in);
      if (ZSTD_isError(hint)) return std::unexpected(std::string(ZSTD_getErrorName(hint)));
      if (probe.pos != 0 && cap < expected_size) {
        // More than the first frame declared: concatenated frames, which may still
        // fit in what the caller allows.
        out.push_back(spare);
        ++produced;
        cap = expected_size;
        continue;
      }
      if (probe.pos != 0) {
        return std::unexpected(
            fmt::format("content exceeds the expected {} bytes", expected_size));
      }
      if (hint != 0 && in.pos == before) {
        return std::unexpected(std::string("truncated zstd frame"));
      }
      continue;
    }
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    const std::size_t before_in = in.pos;
    hint = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(hint)) return std::unexpected(std::string(ZSTD_getErrorName(hint)));
    const bool progressed = ob.pos != produced || in.pos != before_in;
    produced = ob.pos;
    // Input used up, frame unfinished and the decoder had room but produced nothing:
    // the frame is cut short.
    if (hint != 0 && in.pos == in.size && !progressed) {
      return std::unexpected(std::string("truncated zstd frame"));
    }
  }
  out.resize(produced);
  return out;
}

DatResult<void> QvaReader::stream_entry_data(const QvaEntry& entry, const DataSink& sink) const {
  QUARVEL_TRY(const std::uint64_t end, checked_entry_end(entry));

  std::vector<std::uint8_t> stored(std::min<std::size_t>(entry.comp_size, kQvaStreamChunkSize));
  std::uint64_t offset = entry.offset;
  // Reads the next piece of stored data into `stored`; returns its length.
  auto read_next = [&]() -> DatResult<std::size_t> {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - offset, stored.size()));
    QUARVEL_TRY_VOID(source_->read_exact_at_compat(std::span(stored.data(), n), offset));
    offset += n;
    return n;
  };

  if (!entry.is_compressed()) {
    while (offset < end) {
      QUARVEL_TRY(const std::size_t n, read_next());
      QUARVEL_TRY_VOID(sink(std::span<const std::uint8_t>(stored.data(), n)));
    }
    return {};
  }

  const DatError failed = DatError::DecompressionFailed{entry.file_id};
  if (entry.comp_size == 0) return std::unexpected(failed);
  const auto held = thread_dctx();
  ZSTD_DCtx* dctx = held.get();
  if (dctx == nullptr) return std::unexpected(failed);
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);

  QUARVEL_TRY(std::size_t have, read_next());
  // The first piece holds the frame header: a declared size beyond the entry's is
  // refused before anything is decoded.
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), have);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR &&
      declared > entry.size) {
    return std::unexpected(failed);
  }

  std::vector<std::uint8_t> out(kQvaStreamChunkSize);
  ZSTD_inBuffer in{stored.data(), have, 0};
  std::uint64_t total = 0;
  for (;;) {
    if (in.pos == in.size && offset < end) {
      QUARVEL_TRY(have, read_next());
      in = ZSTD_inBuffer{stored.data(), have, 0};
    }
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    const std::size_t hint = ZSTD_decompressStream(dctx, &ob, &in);
    if (ZSTD_isError(hint)) return std::unexpected(failed);
    if (ob.pos != 0) {
      total += ob.pos;
      if (total > entry.size) return std::unexpected(failed);
      QUARVEL_TRY_VOID(sink(std::span<const std::uint8_t>(out.data(), ob.pos)));
    }
    const bool input_done = in.pos == in.size && offset == end;
    if (hint == 0 && input_done) break;
    // All input given, room left for output, and still the frame is unfinished: it is
    // cut short.
    if (hint != 0 && input_done && ob.pos < ob.size) return std::unexpected(failed);
  }
  if (total != entry.size) {
    return std::unexpected(DatError::corruption(
        fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}", entry.file_id,
                    entry.size, total)));
  }
  return {};
}

}  // namespace quarvel::dat
