/*
 * Encodes and decodes the binary namespace catalog. The layout is a header (magic, version, flags,
 * two zero bytes, the u32 entry count and a zero u32), then one entry per record, then a footer of
 * a CRC-32 and a trailing magic. Each entry is the file id's ULEB128 distance from the previous
 * id, the 16-byte short digest and the ULEB128 size. On the writing side, the constructor sorts
 * the entries, encode_body lays out header and entries, and encode or write_to append the footer
 * over those same bytes. On the reading side, read_catalog_file bounds the file's length by the
 * header's count before reading it, and read_from checks header, trailing magic and CRC before
 * decoding any entry.
 */
#include "quarvel/manifest/catalog.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "quarvel/common/bytes.hpp"

namespace quarvel::manifest {
namespace {

// A broken precondition of the encoder is a programming error that no data can cause;
// writing a wrong catalog instead would hand clients a file that lies about its content.
[[noreturn]] void precondition_failed(const char* message) {
  // Flushed before abort() so the message is not lost with the process.
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

// Writes the low 7 bits first and sets bit 7 on every byte but the last, e.g. 300 becomes 0xAC
// 0x02. The caller must leave room for kMaxUleb128Size bytes at `p`; the returned pointer is one
// past the last byte written.
std::uint8_t* put_uleb128(std::uint8_t* p, std::uint64_t value) {
  while (value >= 0x80) {
    *p++ = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(value);
  return p;
}

// Reads a ULEB128 from [p, end). Returns the byte after it, or nullptr when the number
// runs past `end` or has an eleventh byte.
inline const std::uint8_t* get_uleb128(const std::uint8_t* p, const std::uint8_t* end,
                                       std::uint64_t& value) {
  // This fast path reads eight bytes as one little-endian word, so it is taken only when byte
  // order matches memory order; otherwise, or when fewer than eight bytes remain, the per-byte
  // loop below decodes.
  if constexpr (std::endian::native == std::endian::little) {
    // Numbers of up to eight bytes with eight readable bytes before `end` are decoded
    // without a branch per byte: find the first byte without bit 7, then squeeze the
    // 7-bit groups together. Lengths vary from entry to entry, so per-byte branches
    // would mispredict on nearly every number.
    if (end - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      // Each set bit marks a byte whose continuation bit is clear. If none of the eight bytes ends
      // the number, the loop below handles it (nine or ten bytes, or an error).
      const std::uint64_t stops = ~x & 0x8080808080808080ull;
      if (stops != 0) {
        // The first stop bit sits at bit 8k+7 for byte k, so adding one gives 8 times the byte
        // count, e.g. 16 for the two-byte 0xAC 0x02.
        const unsigned bits = static_cast<unsigned>(std::countr_zero(stops)) + 1;  // 8 * length
        // Keeps only the bytes of this number (bits is 8 to 64, so the shift stays in range) and
        // drops every continuation bit.
        x &= (~std::uint64_t{0} >> (64 - bits)) & 0x7F7F7F7F7F7F7F7Full;
        // Three folding steps pack the 7-bit groups together: pairs of bytes into 14 bits, then
        // pairs of those into 28, then 56. For 0xAC 0x02, the masked word 0x022C folds to 0x2C |
        // 0x100 = 300.
        x = (x & 0x007F007F007F007Full) | ((x & 0x7F007F007F007F00ull) >> 1);
        x = (x & 0x00003FFF00003FFFull) | ((x & 0x3FFF00003FFF0000ull) >> 2);
        x = (x & 0x000000000FFFFFFFull) | ((x & 0x0FFFFFFF00000000ull) >> 4);
        value = x;
        return p + bits / 8;
      }
    }
  }
  // Slow path, one byte at a time; it also decodes the nine- and ten-byte numbers the fast path
  // cannot.
  std::uint64_t v = 0;
  for (unsigned i = 0; i < kMaxUleb128Size; ++i) {
    if (p == end) return nullptr;
    const std::uint8_t b = *p++;
    if (i == kMaxUleb128Size - 1) {
      // Only bit 63 is left to fill; the other value bits of this byte are ignored.
      if (b & 0x80) return nullptr;
      // Nine earlier bytes filled 63 bits, so only the low bit of the tenth byte is used. A
      // continuation bit on it was already refused just above.
      value = v | std::uint64_t(b & 0x01) << 63;
      return p;
    }
    v |= std::uint64_t(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) {
      value = v;
      return p;
    }
  }
  return nullptr;  // unreachable: the tenth byte always returns
}

}  // namespace

// ---- errors ----

std::string CatalogError::to_string() const {
  struct Render {
    std::string operator()(const BadMagic&) const {
      return "bad magic \u2014 not a NamespaceCatalog binary";
    }
    std::string operator()(const BadTrailingMagic&) const {
      return "bad trailing magic \u2014 file truncated or corrupted";
    }
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("unsupported catalog version {} (this build expects v{})", e.version,
                         kCatalogVersion);
    }
    std::string operator()(const UnknownFlags& e) const {
      return fmt::format("unknown flag bits 0x{:02x}", e.flags);
    }
    std::string operator()(const CrcMismatch& e) const {
      return fmt::format("crc32 mismatch: header+entries hash to {:08x}, footer says {:08x}",
                         e.got, e.expected);
    }
    std::string operator()(const EntryCountOverflow& e) const {
      return fmt::format("entry count overflow: declared {} but only {} bytes remain", e.declared,
                         e.available);
    }
    std::string operator()(const Truncated& e) const {
      return fmt::format("truncated input at offset {}", e.offset);
    }
  };
  return std::visit(Render{}, variant());
}

// Unlike to_string's sentences, this names the alternative and prints its raw fields, with flags
// in decimal rather than hex.
std::string CatalogError::debug_string() const {
  struct Render {
    std::string operator()(const BadMagic&) const { return "BadMagic"; }
    std::string operator()(const BadTrailingMagic&) const { return "BadTrailingMagic"; }
    std::string operator()(const UnsupportedVersion& e) const {
      return fmt::format("UnsupportedVersion({})", e.version);
    }
    std::string operator()(const UnknownFlags& e) const {
      return fmt::format("UnknownFlags({})", e.flags);
    }
    std::string operator()(const CrcMismatch& e) const {
      return fmt::format("CrcMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
    }
    std::string operator()(const EntryCountOverflow& e) const {
      return fmt::format("EntryCountOverflow {{ declared: {}, available: {} }}", e.declared,
                         e.available);
    }
    std::string operator()(const Truncated& e) const {
      return fmt::format("Truncated({})", e.offset);
    }
  };
  return std::visit(Render{}, variant());
}

// ---- codec helpers ----

std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes) {
  // zlib's crc32_z with a zero start value is the standard CRC-32 of the whole span. It takes a
  // size_t length, so the span is not cut to 32 bits.
  return static_cast<std::uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

// Encodes into a stack buffer sized for the longest number, then appends only the bytes used.
void write_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t buf[kMaxUleb128Size];
  std::uint8_t* end = put_uleb128(buf, value);
  out.insert(out.end(), buf, end);
}

// Advances `position` only on success. An empty remainder, a number running past the span, or an
// overlong number all give nullopt with `position` unchanged.
std::optional<std::uint64_t> read_uleb128(std::span<const std::uint8_t> bytes,
                                          std::size_t& position) {
  if (position >= bytes.size()) return std::nullopt;
  std::uint64_t value = 0;
  const std::uint8_t* next =
      get_uleb128(bytes.data() + position, bytes.data() + bytes.size(), value);
  if (next == nullptr) return std::nullopt;
  position = static_cast<std::size_t>(next - bytes.data());
  return value;
}

// ---- catalog ----

NamespaceCatalog::NamespaceCatalog(std::string namespace_label, std::uint8_t flags,
                                   std::vector<CatalogEntry> entries)
    : namespace_label(std::move(namespace_label)), entries(std::move(entries)), flags(flags) {
  // Stable, so entries that share a file id keep their given order. They are not merged, and they
  // encode with a delta of 0.
  std::stable_sort(this->entries.begin(), this->entries.end(),
                   [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
}

std::vector<std::uint8_t> NamespaceCatalog::encode_body() const {
  // The count has to fit the header's u32 field at offset 8.
  if (entries.size() > 0xFFFFFFFFu) {
    precondition_failed("a namespace catalog holds at most 4294967295 entries");
  }
  // With no entries the flag is written as given. With entries, the encoder has only the
  // short-digest entry form, so it aborts instead.
  if (!entries.empty() && (flags & kCatalogFlagFullSha256) != 0) {
    precondition_failed("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
  }
  // The largest entry: 5 bytes for a 32-bit delta (ceil(32/7)), the digest, and the longest
  // ULEB128 size.
  constexpr std::size_t kMaxEntrySize = 5 + kShortDigestSize + kMaxUleb128Size;
  // Starts from an estimate of 24 bytes per entry. The loop grows the buffer whenever less than
  // one worst-case entry of room remains, so the raw-pointer writes below never pass its end.
  std::vector<std::uint8_t> out(kCatalogHeaderSize + 24 * entries.size());
  std::uint8_t* p = out.data();
  std::memcpy(p, kCatalogMagic.data(), kCatalogMagic.size());
  p[4] = kCatalogVersion;
  p[5] = flags;
  p[6] = p[7] = 0;
  common::store_u32_le(p + 8, static_cast<std::uint32_t>(entries.size()));
  common::store_u32_le(p + 12, 0);
  std::size_t pos = kCatalogHeaderSize;

  std::uint32_t previous = 0;
  for (const CatalogEntry& entry : entries) {
    // Deltas are unsigned differences; an id below the previous one would wrap into a huge delta
    // instead of failing.
    if (entry.file_id < previous) {
      precondition_failed("entries must be sorted ascending by file_id");
    }
    if (out.size() - pos < kMaxEntrySize) out.resize(std::max(out.size() * 2, pos + kMaxEntrySize));
    // The first delta is the id itself because `previous` starts at 0, e.g. ids 5, 7, 7 encode as
    // deltas 5, 2, 0.
    std::uint8_t* q = put_uleb128(out.data() + pos, entry.file_id - previous);
    std::memcpy(q, entry.digest.data(), kShortDigestSize);
    q = put_uleb128(q + kShortDigestSize, entry.size);
    pos = static_cast<std::size_t>(q - out.data());
    previous = entry.file_id;
  }
  // Trims the spare capacity so the result is exactly header plus entries.
  out.resize(pos);
  return out;
}

std::vector<std::uint8_t> NamespaceCatalog::encode() const {
  std::vector<std::uint8_t> out = encode_body();
  // The CRC covers everything before the footer: header and entries, not the trailing magic.
  const std::uint32_t crc = crc32_ieee(out);
  std::uint8_t footer[kCatalogFooterSize];
  common::store_u32_le(footer, crc);
  std::memcpy(footer + 4, kCatalogTrailingMagic.data(), kCatalogTrailingMagic.size());
  out.insert(out.end(), footer, footer + sizeof footer);
  return out;
}

// Produces the same bytes as encode() without building a combined buffer. The three writes stop at
// the first failure, which can leave a partly written file.
std::expected<void, common::IoError> NamespaceCatalog::write_to(common::File& file) const {
  const std::vector<std::uint8_t> body = encode_body();
  std::uint8_t crc[4];
  common::store_u32_le(crc, crc32_ieee(body));
  if (auto r = file.write_all(body); !r) return r;
  if (auto r = file.write_all(crc); !r) return r;
  return file.write_all(kCatalogTrailingMagic);
}

std::expected<void, CatalogError> check_catalog_header(
    std::span<const std::uint8_t, kCatalogHeaderSize> header) {
  using E = CatalogError;
  // Checked in this order: magic, version, flags. The first failure is the one reported.
  if (std::memcmp(header.data(), kCatalogMagic.data(), kCatalogMagic.size()) != 0) {
    return std::unexpected(E::BadMagic{});
  }
  if (header[4] != kCatalogVersion) return std::unexpected(E::UnsupportedVersion{header[4]});
  const std::uint8_t flags = header[5];
  // Bits other than the full-SHA-256 flag are reported first, and only those bits are reported.
  if ((flags & ~kCatalogFlagFullSha256) != 0) {
    return std::unexpected(
        E::UnknownFlags{static_cast<std::uint8_t>(flags & ~kCatalogFlagFullSha256)});
  }
  // The known full-SHA-256 flag alone is refused too, so a header passes only with flags equal to
  // 0.
  if (flags != 0) return std::unexpected(E::UnknownFlags{kCatalogFlagFullSha256});
  return {};
}

std::string CatalogFileError::to_string() const {
  struct Render {
    std::string operator()(const Io& e) const { return e.error.to_string(); }
    std::string operator()(const NotRegular&) const { return "not a regular file"; }
    std::string operator()(const TooLong& e) const {
      return fmt::format("{} bytes is more than a catalog of {} entries can take (at most {})",
                         e.length, e.entry_count, e.most);
    }
    std::string operator()(const CatalogError& e) const { return e.to_string(); }
  };
  return std::visit(Render{}, variant());
}

std::expected<NamespaceCatalog, CatalogFileError> read_catalog_file(
    const std::filesystem::path& path, std::string_view namespace_label) {
  using FE = CatalogFileError;
  auto io = [](const common::IoError& e) { return std::unexpected(FE::Io{e}); };
  // Opened without blocking (a FIFO without a writer), then examined by descriptor: the
  // kind and length are those of the file read, whatever the path names meanwhile.
  auto file = common::File::open_read(path);
  if (!file) return io(file.error());
  const auto info = file->info();
  if (!info) return io(info.error());
  if (!info->regular) return std::unexpected(FE::NotRegular{});
  const std::uint64_t length = info->size;

  // The header and length bound are checked only when the file can hold a header and footer. A
  // shorter file goes straight to read_from, which answers Truncated.
  if (length >= kCatalogHeaderSize + kCatalogFooterSize) {
    std::array<std::uint8_t, kCatalogHeaderSize> header{};
    if (auto r = file->read_exact_at(header, 0); !r) return io(r.error());
    if (auto checked = check_catalog_header(header); !checked) {
      return std::unexpected(checked.error());
    }
    const std::uint64_t count = common::load_u32_le(header.data() + 8);
    // A file longer than its declared count allows is refused before its whole length is allocated
    // and read.
    if (const std::uint64_t most = max_catalog_length(count); length > most) {
      return std::unexpected(FE::TooLong{length, count, most});
    }
  }
  // Exactly the length measured: a file that grows meanwhile is read no further.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (auto r = file->read_exact_at(bytes, 0); !r) return io(r.error());
  // read_from checks the header again itself, since it also serves callers that pass bytes
  // directly.
  auto catalog = NamespaceCatalog::read_from(bytes, namespace_label);
  if (!catalog) return std::unexpected(catalog.error());
  return catalog;
}

std::expected<NamespaceCatalog, CatalogError> NamespaceCatalog::read_from(
    std::span<const std::uint8_t> bytes, std::string_view namespace_label) {
  using E = CatalogError;
  const std::size_t len = bytes.size();
  // Checked in order: minimum length, header, trailing magic, CRC, then the entries. No entry is
  // decoded from bytes whose CRC failed.
  if (len < kCatalogHeaderSize + kCatalogFooterSize) return std::unexpected(E::Truncated{len});
  const std::uint8_t* data = bytes.data();
  if (auto header = check_catalog_header(bytes.first<kCatalogHeaderSize>()); !header) {
    return std::unexpected(header.error());
  }
  // The trailing magic is the last 4 bytes; the stored CRC is the u32 just before the footer's end
  // region.
  if (std::memcmp(data + len - 4, kCatalogTrailingMagic.data(), 4) != 0) {
    return std::unexpected(E::BadTrailingMagic{});
  }
  const std::size_t region_end = len - kCatalogFooterSize;
  const std::uint32_t stored = common::load_u32_le(data + region_end);
  const std::uint32_t computed = crc32_ieee(bytes.first(region_end));
  if (stored != computed) return std::unexpected(E::CrcMismatch{stored, computed});

  const std::uint32_t count = common::load_u32_le(data + 8);
  // Bytes between header and footer, which is all the entries may occupy.
  const std::size_t available = region_end - kCatalogHeaderSize;
  const auto overflow = [&] { return std::unexpected(E::EntryCountOverflow{count, available}); };

  NamespaceCatalog catalog;
  catalog.namespace_label = std::string(namespace_label);
  // The count is not trusted for storage: no more entries than the region can hold.
  catalog.entries.reserve(std::min<std::size_t>(count, available / kCatalogMinEntrySize));

  const std::uint8_t* p = data + kCatalogHeaderSize;
  const std::uint8_t* const end = data + region_end;
  std::uint32_t previous = 0;
  // Reads exactly `count` entries. Each reading step checks its own bounds, and a failure reports
  // Truncated at the offset where that field began.
  for (std::uint32_t i = 0; i < count; ++i) {
    CatalogEntry entry;
    std::uint64_t delta = 0;
    const std::uint8_t* next = get_uleb128(p, end, delta);
    if (next == nullptr) return std::unexpected(E::Truncated{static_cast<std::size_t>(p - data)});
    // The whole delta counts: one that does not fit the id space overflows it, rather
    // than wrapping to a small id.
    if (delta > 0xFFFFFFFFu - previous) return overflow();
    entry.file_id = previous + static_cast<std::uint32_t>(delta);
    p = next;
    if (static_cast<std::size_t>(end - p) < kShortDigestSize) {
      return std::unexpected(E::Truncated{static_cast<std::size_t>(p - data)});
    }
    std::memcpy(entry.digest.data(), p, kShortDigestSize);
    p += kShortDigestSize;
    next = get_uleb128(p, end, entry.size);
    if (next == nullptr) return std::unexpected(E::Truncated{static_cast<std::size_t>(p - data)});
    p = next;
    catalog.entries.push_back(entry);
    previous = entry.file_id;
  }
  // Bytes left over after `count` entries are refused too, so the count must describe the entry
  // region exactly.
  if (p != end) return overflow();
  return catalog;
}

}  // namespace quarvel::manifest
