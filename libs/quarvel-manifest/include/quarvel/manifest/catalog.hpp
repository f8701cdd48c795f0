#pragma once
// The namespace catalog: a small binary file that maps every file id of one namespace
// to the short digest and size of the record's content. All integers little-endian.
//
//   offset  size  field
//   0       4     leading magic "QVNS"
//   4       1     version (1)
//   5       1     flags (0; bit 0 = full 32-byte digests, not supported)
//   6       2     reserved, 0 (not checked on reading)
//   8       4     entry count (u32)
//   12      4     reserved, 0 (not checked on reading)
//   16      ...   entries, each: ULEB128 file id delta (from the previous id, first from 0)
//                               16 digest bytes
//                               ULEB128 size
//   len-8   4     CRC-32 (IEEE, as zlib) of bytes [0, len-8)
//   len-4   4     trailing magic "SNVQ"
//
// An empty catalog is 24 bytes; an entry takes 18 to 36 bytes. The namespace label is not
// stored: the reader is told it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/common/error_variant.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {

inline constexpr std::array<std::uint8_t, 4> kCatalogMagic = {'Q', 'V', 'N', 'S'};
inline constexpr std::array<std::uint8_t, 4> kCatalogTrailingMagic = {'S', 'N', 'V', 'Q'};
inline constexpr std::uint8_t kCatalogVersion = 1;
/// Entries would carry full 32-byte digests; this codec does not support it.
inline constexpr std::uint8_t kCatalogFlagFullSha256 = 0x01;
inline constexpr std::size_t kCatalogHeaderSize = 16;
inline constexpr std::size_t kCatalogFooterSize = 8;
/// The smallest encoded entry: one byte of delta, the digest, one byte of size.
inline constexpr std::size_t kCatalogMinEntrySize = 1 + kShortDigestSize + 1;
/// The most bytes a ULEB128 of a 64-bit value may take.
inline constexpr std::size_t kMaxUleb128Size = 10;

struct CatalogEntry {
  std::uint32_t file_id = 0;
  ShortDigest digest{};
  std::uint64_t size = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

/// The cases of CatalogError, named through it: CatalogError::Truncated.
struct CatalogErrorAlternatives {
  struct BadMagic {
    friend bool operator==(const BadMagic&, const BadMagic&) = default;
  };
  struct BadTrailingMagic {
    friend bool operator==(const BadTrailingMagic&, const BadTrailingMagic&) = default;
  };
  struct UnsupportedVersion {
    std::uint8_t version;
    friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
  };
  struct UnknownFlags {
    std::uint8_t flags;
    friend bool operator==(const UnknownFlags&, const UnknownFlags&) = default;
  };
  struct CrcMismatch {
    std::uint32_t expected;  // stored in the footer
    std::uint32_t got;       // computed over header and entries
    friend bool operator==(const CrcMismatch&, const CrcMismatch&) = default;
  };
  struct EntryCountOverflow {
    std::size_t declared;   // the header's entry count
    std::size_t available;  // size of the entries region in bytes
    friend bool operator==(const EntryCountOverflow&, const EntryCountOverflow&) = default;
  };
  struct Truncated {
    std::size_t offset;
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };

  using Variant = std::variant<BadMagic, BadTrailingMagic, UnsupportedVersion, UnknownFlags,
                               CrcMismatch, EntryCountOverflow, Truncated>;
};

class CatalogError : public common::ErrorVariant<CatalogError, CatalogErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;

  /// The message, e.g. "truncated input at offset 23".
  std::string to_string() const;
  /// The variant and its fields, e.g. Truncated(23), CrcMismatch { expected: 1, got: 2 }.
  std::string debug_string() const;
};

struct NamespaceCatalog {
  std::string namespace_label;  // not stored in the file
  std::vector<CatalogEntry> entries;  // ascending file_id; equal ids allowed
  std::uint8_t flags = 0;

  NamespaceCatalog() = default;
  /// Sorts `entries` by file id with a stable sort (equal ids keep their order).
  NamespaceCatalog(std::string namespace_label, std::uint8_t flags,
                   std::vector<CatalogEntry> entries);

  /// Header and entries region (everything the checksum covers).
  /// REQUIRES: entries ascending by file_id, and no entries when flags has bit 0 set.
  /// Both hold for a catalog built by the constructor with flags 0; a violation is a
  /// programming error and aborts the program with a message.
  [[nodiscard]] std::vector<std::uint8_t> encode_body() const;

  /// The whole file: body, CRC-32 of the body, trailing magic. Same REQUIRES.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;

  /// Writes body, checksum and trailing magic to `file` at its position, each write
  /// completely. On error the file may hold part of the catalog. Same REQUIRES.
  [[nodiscard]] std::expected<void, common::IoError> write_to(common::File& file) const;

  /// Decodes a whole catalog file. Checks, in order: length >= 24 (Truncated with the
  /// length), leading magic, version, flags (only 0 passes), trailing magic, CRC-32, then
  /// the declared number of entries, which must end exactly at the footer. The result
  /// carries `namespace_label`, the entries in file order and flags 0.
  [[nodiscard]] static std::expected<NamespaceCatalog, CatalogError> read_from(
      std::span<const std::uint8_t> bytes, std::string_view namespace_label);

  friend bool operator==(const NamespaceCatalog&, const NamespaceCatalog&) = default;
};

/// The checks of a catalog's 16-byte header, in the decoder's order and with its
/// errors: leading magic, version, flags. read_from applies them too.
[[nodiscard]] std::expected<void, CatalogError> check_catalog_header(
    std::span<const std::uint8_t, kCatalogHeaderSize> header);

/// The most bytes a catalog declaring `entry_count` entries can take (every number at
/// its longest form).
[[nodiscard]] constexpr std::uint64_t max_catalog_length(std::uint64_t entry_count) {
  return kCatalogHeaderSize + kCatalogFooterSize +
         entry_count * (2 * kMaxUleb128Size + kShortDigestSize);
}

/// The cases of CatalogFileError, named through it: CatalogFileError::TooLong.
struct CatalogFileErrorAlternatives {
  struct Io {
    common::IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  /// A FIFO, a device, a directory: never read.
  struct NotRegular {
    friend bool operator==(const NotRegular&, const NotRegular&) = default;
  };
  /// Longer than its declared entries can take; refused unread.
  struct TooLong {
    std::uint64_t length;
    std::uint64_t entry_count;
    std::uint64_t most;
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  using Variant = std::variant<Io, NotRegular, TooLong, CatalogError>;
};

/// Why a catalog file could not be read: the file itself, or its content.
class CatalogFileError
    : public common::ErrorVariant<CatalogFileError, CatalogFileErrorAlternatives> {
 public:
  using ErrorVariant::ErrorVariant;

  /// The message without the file's name: the system's text, "not a regular file",
  /// "N bytes is more than a catalog of C entries can take (at most M)", or the
  /// decoder's own message.
  std::string to_string() const;
};

/// Reads and decodes the catalog file at `path` without trusting its kind or size: a
/// non-regular file is refused; the header is checked (check_catalog_header) before the
/// rest is read; a file longer than its declared entry count could take
/// (max_catalog_length) is refused unread; and no more than the length measured at the
/// open is read. The checks and their errors are read_from's, in its order.
[[nodiscard]] std::expected<NamespaceCatalog, CatalogFileError> read_catalog_file(
    const std::filesystem::path& path, std::string_view namespace_label);

/// IEEE 802.3 CRC-32 (as zlib and PNG); 0 for the empty string.
[[nodiscard]] std::uint32_t crc32_ieee(std::span<const std::uint8_t> bytes);

/// Appends the shortest ULEB128 form of `value`.
void write_uleb128(std::vector<std::uint8_t>& out, std::uint64_t value);

/// Reads one ULEB128 number at `position` and advances past it. Accepts longer forms up
/// to ten bytes; the tenth byte gives only bit 63 (its other value bits are ignored) and
/// must not have bit 7 set. On failure (that, or the bytes end first) returns nullopt and
/// leaves `position` unchanged.
[[nodiscard]] std::optional<std::uint64_t> read_uleb128(std::span<const std::uint8_t> bytes,
                                                        std::size_t& position);

}  // namespace quarvel::manifest
