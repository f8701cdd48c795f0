#pragma once
// A small owning wrapper over a POSIX file descriptor. Every operation reports
// errno as an IoError; reads and writes retry on EINTR.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "quarvel/common/io_error.hpp"

namespace quarvel::common {

class File {
 public:
  /// Opens an existing file read-only.
  [[nodiscard]] static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  /// Creates a file for writing, truncating an existing one.
  [[nodiscard]] static std::expected<File, IoError> create(const std::filesystem::path& path);

  /// Takes ownership of an open descriptor.
  [[nodiscard]] static File adopt(int fd) { return File(fd); }

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  /// Fills `buffer` from `offset`; end of file first is IoError::unexpected_eof().
  [[nodiscard]] std::expected<void, IoError> read_exact_at(std::span<std::uint8_t> buffer,
                                                           std::uint64_t offset) const;
  /// Writes all of `data` at the current position; a write that accepts no bytes is
  /// IoError::write_zero().
  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::uint8_t> data);
  [[nodiscard]] std::expected<void, IoError> write_all_at(std::span<const std::uint8_t> data,
                                                          std::uint64_t offset);
  [[nodiscard]] std::expected<std::uint64_t, IoError> position() const;
  [[nodiscard]] std::expected<void, IoError> seek(std::uint64_t offset);
  /// The length reported by the file's metadata.
  [[nodiscard]] std::expected<std::uint64_t, IoError> length() const;
  /// Closes the descriptor and reports a failing close; the file is closed either way.
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

/// Reads a whole file into memory.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file(
    const std::filesystem::path& path);
/// Creates or truncates `path` and writes `data` whole, checking every write and the close.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> data);

}  // namespace quarvel::common
