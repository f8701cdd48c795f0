#pragma once
// Positioned reads over any byte source.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "quarvel/dat/file.hpp"
#include "quarvel/dat/io_error.hpp"

namespace quarvel::dat {

/// The positioned-read interface the archive reader works over. Reads have no shared
/// cursor, so concurrent reads through one source do not interfere.
class FileExtPolyfill {
 public:
  virtual ~FileExtPolyfill() = default;
  /// The source's total length in bytes.
  [[nodiscard]] virtual std::expected<std::uint64_t, IoError> len_compat() const = 0;
  /// Fills the whole buffer from `offset`. A zero-length request succeeds without
  /// reading; reaching the end first is IoError::unexpected_eof().
  [[nodiscard]] virtual std::expected<void, IoError> read_exact_at_compat(
      std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;
};

/// An open file as a source: length from its metadata, reads with pread.
class FileSource final : public FileExtPolyfill {
 public:
  explicit FileSource(File file) : file_(std::move(file)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return file_.length(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                    std::uint64_t offset) const override {
    return file_.read_exact_at(buffer, offset);
  }

 private:
  File file_;
};

/// Bytes in memory as a source (tests, and archives already loaded whole).
class MemorySource final : public FileExtPolyfill {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::uint64_t, IoError> len_compat() const override { return bytes_.size(); }
  std::expected<void, IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                    std::uint64_t offset) const override;

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quarvel::dat

namespace quarvel::dat {

/// Undoes the legacy LRS compression of a stored DAT file.
///
/// Input: a u32 little-endian output size, then a stream of items, each group of eight
/// governed by a flag byte read most significant bit first: a clear bit is one literal
/// byte, a set bit a two-byte back-reference `lo, hi` copying (hi & 0x0F) + 2 bytes from
/// `offset` = lo | (hi & 0xF0) << 4 bytes back (a reference may overlap what it
/// produces; one reaching before the start copies from position 0).
///
/// Never fails: an input shorter than 4 bytes is returned unchanged; decompression ends
/// with what was produced when the output holds `size` bytes, at the end of the stream,
/// at a back-reference with fewer than two bytes left, at offset 0, and at a
/// back-reference met while the output is still empty. Nothing outside the input or the
/// output is read. The size prefix only caps the output: memory follows what the stream
/// can produce (at most 8.5 output bytes per stream byte), not the prefix.
[[nodiscard]] std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes);

}  // namespace quarvel::dat
