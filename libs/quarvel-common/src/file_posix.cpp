/*
 * POSIX implementation of File, which owns one descriptor (-1 when closed), plus path-level
 * helpers. Each read and write loop retries on EINTR and resumes after partial transfers, turning
 * failures into IoError from errno. pread and pwrite leave the file offset untouched, while
 * read_some, write_all, position and seek use or move it. Paths are native byte strings, so the
 * UTF-8 conversions return the bytes unchanged.
 */
#include "quarvel/common/file.hpp"

// The POSIX side of the file seam.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarvel::common {

namespace {

// Keeps only the permission and set-id/sticky bits of the mode. The modification time becomes
// nanoseconds since the epoch: 1 s and 5 ns give 1000000005.
FileInfo info_of(const struct stat& st) {
  return FileInfo{
      .regular = S_ISREG(st.st_mode),
      .size = static_cast<std::uint64_t>(st.st_size),
      .modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      .identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)},
      .mode = static_cast<std::uint32_t>(st.st_mode & 07777),
  };
}

}  // namespace

std::expected<File, IoError> File::open_read(const std::filesystem::path& path, Links links) {
  // Opened non-blocking so that a FIFO without a writer cannot stall the open; blocking
  // reads are restored before the file is handed out (a positioned read of a FIFO then
  // fails with ESPIPE instead of waiting).
  const int nofollow = links == Links::NoFollow ? O_NOFOLLOW : 0;
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | nofollow);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // Wrapping fd in a File before the fcntl calls makes the error return below close it.
  File file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  // Clears only O_NONBLOCK and keeps the other status flags.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return file;
}

std::expected<File, IoError> File::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

std::expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                                 std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(handle_, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // A zero-byte read before the buffer is full means the file ended early.
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer.data(), buffer.size());
    // A short count is returned as is; 0 means end of file.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last_os_error());
  }
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(handle_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    // A write that accepts nothing for a non-empty request would loop forever, so it is reported
    // as an error.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> File::write_all_at(std::span<const std::uint8_t> data,
                                                std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(handle_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::position() const {
  // Seeking by 0 from SEEK_CUR reports the current offset without moving it.
  const off_t pos = ::lseek(handle_, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(pos);
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(IoError::last_os_error());
  // The length comes from fstat and is independent of the current offset.
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<FileInfo, IoError> File::info() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return std::unexpected(IoError::last_os_error());
  return info_of(st);
}

// Only a hint; its result is ignored.
void File::advise_sequential() const { (void)::posix_fadvise(handle_, 0, 0, POSIX_FADV_SEQUENTIAL); }

std::expected<void, IoError> File::touch() {
  // A null times argument sets both access and modification time to now.
  if (::futimens(handle_, nullptr) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<void, IoError> File::close() {
  const int fd = std::exchange(handle_, -1);
  // The handle is set to -1 first, so a failed close still leaves the File closed and the
  // destructor does not close it again.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<FileInfo, IoError> path_info(const std::filesystem::path& path, Links links) {
  struct stat st {};
  // Follow reports on the link's target, NoFollow on the link itself.
  const int r = links == Links::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) return std::unexpected(IoError::last_os_error());
  return info_of(st);
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

// Returns the native bytes, which need not be valid UTF-8.
std::string path_to_utf8(const std::filesystem::path& path) { return path.native(); }

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

bool process_may_exist(std::uint64_t pid) {
  // Ids above 0x7FFFFFFF do not fit a positive pid_t, and kill with 0 would target the caller's
  // own process group, so both are reported as no process.
  if (pid == 0 || pid > 0x7FFFFFFF) return false;
  // EPERM means it exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace quarvel::common
