#pragma once
// A small owning wrapper over an open file: a descriptor on POSIX systems, a HANDLE on
// Windows. This, with the free functions below, is the platform seam of everything a game
// links (file_posix.cpp, file_windows.cpp): code above it includes neither <fcntl.h> nor
// <windows.h>. Paths are UTF-8 in std::filesystem::path's native form on POSIX and wide
// (UTF-16) at the Windows calls. Every operation reports the system's error as an
// IoError; reads and writes retry on EINTR.
//
// Windows: files are opened with every sharing mode (read, write, delete), so a file this
// library holds open never stops another process from replacing or removing it, as on
// POSIX. A file another program holds open without sharing is an error (a sharing
// violation, reported as EBUSY), never silently passed over.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/common/io_error.hpp"

namespace quarvel::common {

/// Which file a name resolves to: its device (volume) and inode (file index).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// What an open file's (or a path's) metadata says.
struct FileInfo {
  bool regular = false;      // a plain file: not a directory, link, FIFO or device
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last modification, nanoseconds since 1970-01-01 UTC
  FileIdentity identity;
  /// The permission bits (07777) where the system has them; nullopt on Windows, where
  /// access is an ACL's.
  std::optional<std::uint32_t> mode;
};

/// Whether opening or examining a path follows a symbolic link (a reparse point on
/// Windows) at its last component.
enum class Links : std::uint8_t { Follow, NoFollow };

class File {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;
#endif

  /// Opens an existing file read-only. Never blocks on a FIFO without a writer (opened
  /// non-blocking, then made blocking). With Links::NoFollow a symbolic link at the last
  /// component is refused (ELOOP).
  [[nodiscard]] static std::expected<File, IoError> open_read(const std::filesystem::path& path,
                                                              Links links = Links::Follow);
  /// Creates a file for writing, truncating an existing one.
  [[nodiscard]] static std::expected<File, IoError> create(const std::filesystem::path& path);

  /// Takes ownership of an open descriptor (a HANDLE on Windows).
  [[nodiscard]] static File adopt(Native handle) { return File(handle); }

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  bool is_open() const { return handle_ != kClosed; }
  Native native() const { return handle_; }
#ifndef _WIN32
  int fd() const { return handle_; }
#endif

  /// Reads what is there, up to `buffer.size()` bytes, at the current position: 0 at end
  /// of file.
  [[nodiscard]] std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> buffer);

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
  /// Tells the system the file will be read from start to end (a hint; where there is no
  /// such hint, nothing).
  void advise_sequential() const;
  /// The file's metadata, from the open file: whatever its path names meanwhile.
  [[nodiscard]] std::expected<FileInfo, IoError> info() const;
  /// Sets the modification time to now (the file needs no write access for it on POSIX;
  /// on Windows a file opened for reading is reopened for the attribute alone).
  [[nodiscard]] std::expected<void, IoError> touch();
  /// Closes the descriptor and reports a failing close; the file is closed either way.
  [[nodiscard]] std::expected<void, IoError> close();

 private:
#ifdef _WIN32
  static inline Native const kClosed = reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
#else
  static constexpr Native kClosed = -1;
#endif
  explicit File(Native handle) : handle_(handle) {}
  Native handle_ = kClosed;
};

/// The metadata of what `path` names (with Links::NoFollow, of a link itself).
[[nodiscard]] std::expected<FileInfo, IoError> path_info(const std::filesystem::path& path,
                                                         Links links = Links::Follow);

/// Removes the file `path` names (a link itself, not its target). On Windows a file
/// another process holds open with delete sharing is first renamed aside, so its name is
/// free at once as on POSIX; one held without that sharing is EBUSY.
[[nodiscard]] std::expected<void, IoError> remove_file(const std::filesystem::path& path);

/// A path from UTF-8 text, as every API of the client takes paths: on Windows converted
/// to UTF-16 (an invalid sequence becomes U+FFFD, which then names no file); on POSIX the
/// bytes as they are.
[[nodiscard]] std::filesystem::path path_from_utf8(std::string_view text);
/// A path as UTF-8 text, for messages and the API (the inverse of path_from_utf8).
[[nodiscard]] std::string path_to_utf8(const std::filesystem::path& path);

/// The running process's id.
[[nodiscard]] std::uint64_t current_process_id();
/// Whether the process `pid` may still be running: false only when it surely is not.
[[nodiscard]] bool process_may_exist(std::uint64_t pid);

/// Reads a whole file into memory.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, IoError> read_file(
    const std::filesystem::path& path);
/// Creates or truncates `path` and writes `data` whole, checking every write and the close.
[[nodiscard]] std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                                      std::span<const std::uint8_t> data);

}  // namespace quarvel::common
