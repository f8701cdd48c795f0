#include "quarvel/common/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarvel::common {

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  // Opened non-blocking so that a FIFO without a writer cannot stall the open; blocking
  // reads are restored before the file is handed out (a positioned read of a FIFO then
  // fails with ESPIPE instead of waiting).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  File file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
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

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                                 std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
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
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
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
  const off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(pos);
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  // Read until end of file rather than trusting the reported length, so a file
  // that changes size while it is read gives what was there, never a short buffer.
  std::vector<std::uint8_t> out;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> data) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(data); !w) return w;
  return file->close();
}

}  // namespace quarvel::common
