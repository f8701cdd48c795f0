/*
 * Writes a file atomically. create opens a randomly named temporary beside the target with O_EXCL.
 * commit closes it and renames it over the target, so the target path never names a half-written
 * file. Any failure, a move-assignment over a live object, or destruction before commit closes the
 * descriptor and unlinks the temporary through discard. file_identity and same_file compare files
 * by their stat device and inode numbers.
 */
#include "quarvel/common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace quarvel::common {
namespace {

// Reads errno when called, so it must run before any other call that may change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Removes `path`, keeping errno as it was (cleanup must not mask the error reported).
void remove_quietly(const std::filesystem::path& path) {
  const int saved = errno;
  ::unlink(path.c_str());
  errno = saved;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  // A path that cannot be stat'ed, whether missing or not permitted, yields nullopt rather than an
  // error.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ia = file_identity(a);
  const auto ib = file_identity(b);
  // Two paths are reported as the same file only when both can be stat'ed.
  return ia && ib && *ia == *ib;
}

std::expected<AtomicFile, std::error_code> AtomicFile::create(
    const std::filesystem::path& target) {
  const std::filesystem::path name = target.filename();
  // filename() is empty for a path ending in a separator, and "." or ".." name a directory; none
  // of these can take a sibling temporary name, so EISDIR is returned.
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::error_code(EISDIR, std::system_category()));
  }
  std::random_device seed;
  // Two 32-bit draws and the pid are mixed into the seed so that concurrent processes pick
  // different names.
  std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed() ^
                         static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = target;
    // Keeps the low 48 bits, printed as 12 hex digits: for target "out.dat" the temporary is
    // ".out.dat.00ab12cd34ef.tmp" in the same directory, so the later rename stays within one
    // directory.
    temp.replace_filename(
        fmt::format(".{}.{:012x}.tmp", name.string(), random() & 0xFFFFFFFFFFFFull));
    // 0666: the umask then gives the temporary the mode a new output would get.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return AtomicFile(target, std::move(temp), fd);
    // With O_EXCL a name collision fails with EEXIST and the loop retries with a fresh name; any
    // other error stops at once.
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  // Gives up with EEXIST after 100 colliding names.
  return std::unexpected(std::error_code(EEXIST, std::system_category()));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // Releases this object's own temporary before taking over the other's.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

std::expected<void, std::error_code> AtomicFile::close_fd() {
  const int fd = std::exchange(fd_, -1);
  // fd_ is set to -1 before close, so even a failed close leaves nothing to close again; EINTR is
  // treated as success.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> AtomicFile::commit() && {
  // An empty temp_ means the object was moved from, committed or discarded, so there is nothing to
  // rename.
  if (temp_.empty()) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  if (auto closed = close_fd(); !closed) {
    // A failed close may mean written data was lost, so the temporary is removed rather than
    // renamed.
    discard();
    return closed;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const auto error = last_error();
    discard();
    return std::unexpected(error);
  }
  // Clearing temp_ after the rename keeps the destructor's discard from unlinking the file now at
  // the target.
  temp_.clear();
  return {};
}

void AtomicFile::discard() {
  // The descriptor is still open here only when commit never ran.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    remove_quietly(temp_);
    temp_.clear();
  }
}

}  // namespace quarvel::common
