#include "quarvel/common/publish.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace quarvel::common {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";

// Numbers the temporaries of this process, files and links alike.
std::atomic<std::uint64_t> g_counter{0};

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// Removes `name` (relative to `dir_fd`), keeping errno as it was: cleanup must not mask
// the error reported.
void remove_quietly(int dir_fd, const std::filesystem::path& name) {
  const int saved = errno;
  ::unlinkat(dir_fd, name.c_str(), 0);
  errno = saved;
}

// The decimal digits of `text` as a number: nullopt when empty, not all digits, or
// beyond `limit`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Renames `from` to `to` within `dir_fd` unless `to` exists (EEXIST then).
int rename_no_replace(int dir_fd, const char* from, const char* to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // A file system without the flag: the check and the rename are two steps there.
  struct stat st {};
  if (::fstatat(dir_fd, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir_fd, from, dir_fd, to);
}

// Makes an entry under a new temporary name beside `name` (relative to `dir_fd`) with
// `make` (0, or -1 with errno) and renames it over `name`, so that whatever was there is
// replaced in one step. On failure only the temporary is removed.
std::expected<void, IoError> replace_through_temporary(int dir_fd, const std::filesystem::path& name,
                                                       const std::function<int(const char* temp)>& make) {
  const std::string file = name.filename().native();
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto temp = name.parent_path() / temporary_name(file, pid, g_counter.fetch_add(1));
    if (make(temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      const auto error = IoError::last_os_error();
      remove_quietly(dir_fd, temp);
      return std::unexpected(error);
    }
    return {};
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

// Whether open files can be linked by their /proc/self/fd name, which linking an unnamed
// temporary needs (linkat with AT_EMPTY_PATH would need a privilege).
bool proc_fd_links() {
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

void remove_stale_in(DIR* stream, const std::function<bool(std::string_view)>& owns,
                     mode_t kind = S_IFREG) {
  const int dir_fd = ::dirfd(stream);
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(stream)) {
    // ".TARGET.tmp-PID-N"
    const std::string_view name = entry->d_name;
    if (name.size() < 2 || name[0] != '.') continue;
    const std::size_t infix = name.rfind(kTempInfix);
    if (infix == std::string_view::npos || infix < 2) continue;
    const std::string_view target = name.substr(1, infix - 1);
    const std::string_view suffix = name.substr(infix + kTempInfix.size());
    const std::size_t dash = suffix.find('-');
    if (dash == std::string_view::npos) continue;
    const auto pid = parse_decimal(suffix.substr(0, dash), 0x7FFFFFFF);
    if (!pid || *pid == 0 || !parse_decimal(suffix.substr(dash + 1), UINT64_MAX)) continue;
    if (static_cast<pid_t>(*pid) == self || !owns(target)) continue;
    // Only a process that is gone is sure to write no more to its temporary; EPERM
    // means it exists under another user.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        (st.st_mode & S_IFMT) != kind) {
      continue;
    }
    ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(stream);
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto ia = file_identity(a);
  const auto ib = file_identity(b);
  return ia && ib && *ia == *ib;
}

std::string temporary_name(std::string_view target_name, std::uint64_t pid, std::uint64_t n) {
  return fmt::format(".{}{}{}-{}", target_name, kTempInfix, pid, n);
}

std::expected<PendingFile, IoError> PendingFile::create(const std::filesystem::path& target,
                                                        PublishOptions options) {
  return create_in(AT_FDCWD, target, options);
}

std::expected<PendingFile, IoError> PendingFile::create_at(int dir_fd,
                                                           const std::filesystem::path& name,
                                                           PublishOptions options) {
  if (dir_fd < 0) return std::unexpected(IoError::from_errno(EBADF));
  return create_in(dir_fd, name, options);
}

std::expected<PendingFile, IoError> PendingFile::create_in(int dir_fd,
                                                           const std::filesystem::path& target,
                                                           PublishOptions options) {
  if (has_nul(target)) return std::unexpected(IoError::other("path contains a NUL byte"));
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  const std::filesystem::path dir = target.parent_path();
  if (options.remove_stale) {
    const auto owns = [&](std::string_view t) { return t == name.native(); };
    if (dir_fd == AT_FDCWD) {
      remove_stale_temporaries(dir, owns);
    } else if (dir.empty()) {
      remove_stale_temporaries_at(dir_fd, owns);
    } else {
      const int sub = ::openat(dir_fd, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) {
        remove_stale_temporaries_at(sub, owns);
        ::close(sub);
      }
    }
  }
  if (options.unnamed && proc_fd_links()) {
    const int fd = ::openat(dir_fd, dir.empty() ? "." : dir.c_str(),
                            O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      PendingFile pending(dir_fd, target, {}, File::adopt(fd), options.no_replace);
      pending.unnamed_ = true;
      return pending;
    }
    const int err = errno;
    // A file system without unnamed files says so in one of these ways; a named
    // temporary does there.
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL && err != ENOENT) {
      return std::unexpected(IoError::from_errno(err));
    }
  }
  const auto pid = static_cast<std::uint64_t>(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = dir / temporary_name(name.native(), pid, g_counter.fetch_add(1));
    // 0666: the umask then gives the temporary the mode a new output would get.
    const int fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      return PendingFile(dir_fd, target, std::move(temp), File::adopt(fd), options.no_replace);
    }
    if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)),
      no_replace_(other.no_replace_),
      unnamed_(std::exchange(other.unnamed_, false)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = other.dir_fd_;
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    file_ = std::move(other.file_);
    no_replace_ = other.no_replace_;
    unnamed_ = std::exchange(other.unnamed_, false);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

std::expected<void, IoError> PendingFile::commit() && {
  if (unnamed_) {
    auto linked = link_unnamed();
    if (!linked) {
      discard();
      return linked;
    }
    unnamed_ = false;
    // The file is in place; a failing close still says its content may not be.
    return file_.close();
  }
  if (temp_.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (auto closed = file_.close(); !closed) {
    discard();
    return closed;
  }
  int renamed = 0;
  if (no_replace_) {
    renamed = rename_no_replace(dir_fd_, temp_.c_str(), target_.c_str());
  } else if (dir_fd_ == AT_FDCWD) {
    renamed = ::rename(temp_.c_str(), target_.c_str());
  } else {
    renamed = ::renameat(dir_fd_, temp_.c_str(), dir_fd_, target_.c_str());
  }
  if (renamed != 0) {
    const auto error = IoError::last_os_error();
    discard();
    return std::unexpected(error);
  }
  temp_.clear();
  return {};
}

// Links the unnamed temporary in as the target: straight to the name when it is free,
// else under a temporary name renamed over whatever is there (unless no_replace).
std::expected<void, IoError> PendingFile::link_unnamed() {
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_.fd());
  if (::linkat(AT_FDCWD, proc_path, dir_fd_, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST || no_replace_) return std::unexpected(IoError::last_os_error());
  return replace_through_temporary(dir_fd_, target_, [&](const char* temp) {
    return ::linkat(AT_FDCWD, proc_path, dir_fd_, temp, AT_SYMLINK_FOLLOW);
  });
}

void PendingFile::discard() {
  // An unnamed temporary goes with its descriptor.
  unnamed_ = false;
  (void)file_.close();
  if (!temp_.empty()) {
    remove_quietly(dir_fd_, temp_);
    temp_.clear();
  }
}

std::expected<void, IoError> publish_file(const std::filesystem::path& target,
                                          std::span<const std::uint8_t> data,
                                          PublishOptions options) {
  auto pending = PendingFile::create(target, options);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->write_all(data); !written) return written;
  return std::move(*pending).commit();
}

std::expected<void, IoError> publish_file_at(int dir_fd, const std::filesystem::path& name,
                                             std::span<const std::uint8_t> data,
                                             PublishOptions options) {
  auto pending = PendingFile::create_at(dir_fd, name, options);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->write_all(data); !written) return written;
  return std::move(*pending).commit();
}

std::expected<void, IoError> replace_symlink_at(int dir_fd, const std::filesystem::path& name,
                                                const std::string& target) {
  if (has_nul(name) || target.find('\0') != std::string::npos) {
    return std::unexpected(IoError::other("path contains a NUL byte"));
  }
  const std::filesystem::path file = name.filename();
  if (file.empty() || file == "." || file == "..") return std::unexpected(IoError::from_errno(EISDIR));
  return replace_through_temporary(dir_fd, name, [&](const char* temp) {
    return ::symlinkat(target.c_str(), dir_fd, temp);
  });
}

std::expected<void, IoError> publish_symlink_at(int dir_fd, const std::filesystem::path& name,
                                                const std::string& target) {
  if (has_nul(name) || target.find('\0') != std::string::npos) {
    return std::unexpected(IoError::other("path contains a NUL byte"));
  }
  if (::symlinkat(target.c_str(), dir_fd, name.c_str()) == 0) return {};
  if (errno != EEXIST) return std::unexpected(IoError::last_os_error());
  return replace_symlink_at(dir_fd, name, target);
}

void remove_stale_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& owns) {
  if (has_nul(dir)) return;
  if (DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str())) remove_stale_in(stream, owns);
}

void remove_stale_temporaries_at(int dir_fd,
                                 const std::function<bool(std::string_view target)>& owns) {
  // An O_PATH descriptor cannot be listed: open the directory itself for reading.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return;
  }
  remove_stale_in(stream, owns);
}

void remove_stale_link_temporaries(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view target)>& owns) {
  if (has_nul(dir)) return;
  if (DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str())) remove_stale_in(stream, owns, S_IFLNK);
}

}  // namespace quarvel::common
