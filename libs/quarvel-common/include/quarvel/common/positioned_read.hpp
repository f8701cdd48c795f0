#pragma once
// Positioned reads over any byte source.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::common {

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

}  // namespace quarvel::common
