#include "fs_util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::tools::detail {

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// True when the directory was created, false when one was there already.
std::expected<bool, common::IoError> make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  const int err = errno;
  if (err == EEXIST && is_dir(dir)) return false;
  return std::unexpected(common::IoError::from_errno(err));
}



}  // namespace

std::string quoted(const std::filesystem::path& path) { return common::quoted_form(path.native()); }

std::expected<bool, common::IoError> create_dir_all_fresh(const std::filesystem::path& dir) {
  if (has_nul(dir)) return std::unexpected(common::IoError::other("path contains a NUL byte"));
  if (dir.empty()) return false;
  auto made = make_dir(dir);
  if (made || made.error().raw_os_error() != ENOENT) return made;
  const auto parent = dir.parent_path();
  if (parent.empty() || parent == dir) return made;
  QUARVEL_TRY_VOID(create_dir_all_fresh(parent));
  return make_dir(dir);
}

std::expected<void, common::IoError> create_dir_all(const std::filesystem::path& dir) {
  QUARVEL_TRY_VOID(create_dir_all_fresh(dir));
  return {};
}

DirHandle::DirHandle(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, common::IoError> write_all_fd(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(common::IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, common::IoError> close_fd_checked(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(common::IoError::last_os_error());
  return {};
}

std::expected<void, common::IoError> write_file_at(int dir, const char* name,
                                                   std::span<const std::uint8_t> data) {
  const int fd = ::openat(dir < 0 ? AT_FDCWD : dir, name,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(common::IoError::last_os_error());
  if (auto written = write_all_fd(fd, data); !written) {
    ::close(fd);
    return written;
  }
  return close_fd_checked(fd);
}

std::string temporary_name(std::string_view name) {
  static std::atomic<std::uint64_t> counter{0};
  return common::temporary_name(name, static_cast<std::uint64_t>(::getpid()), counter.fetch_add(1));
}

std::expected<void, common::IoError> write_file_replacing_at(int dir, const std::string& name,
                                                             std::span<const std::uint8_t> data) {
  const int at = dir < 0 ? AT_FDCWD : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string temp = temporary_name(name);
    const int fd = ::openat(at, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(common::IoError::last_os_error());
    }
    auto written = write_all_fd(fd, data);
    if (!written) {
      ::close(fd);
    } else {
      written = close_fd_checked(fd);
    }
    if (written && ::renameat(at, temp.c_str(), at, name.c_str()) != 0) {
      written = std::unexpected(common::IoError::last_os_error());
    }
    if (!written) ::unlinkat(at, temp.c_str(), 0);
    return written;
  }
  return std::unexpected(common::IoError::from_errno(EEXIST));
}

std::expected<std::string, common::IoError> link_temporary_at(const char* proc_path, int dir,
                                                              std::string_view name) {
  const int at = dir < 0 ? AT_FDCWD : dir;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = temporary_name(name);
    if (::linkat(AT_FDCWD, proc_path, at, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return temp;
    if (errno != EEXIST) return std::unexpected(common::IoError::last_os_error());
  }
  return std::unexpected(common::IoError::from_errno(EEXIST));
}

ToolResult<void> create_output_dir(const std::filesystem::path& output_dir) {
  if (auto made = create_dir_all(output_dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", quoted(output_dir), made.error().to_string())));
  }
  return {};
}

ToolResult<ShardsDir> ShardsDir::create(const std::filesystem::path& output_dir) {
  const auto shards_dir = output_dir / quarvel::manifest::kShardsDir;
  if (auto made = create_dir_all(shards_dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create shards dir {}: {}", quoted(shards_dir), made.error().to_string())));
  }
  // Without an open handle, shards are written by full path.
  return ShardsDir(shards_dir.native() + "/", DirHandle(shards_dir));
}

ToolResult<void> ShardsDir::write(const std::string& name,
                                  std::span<const std::uint8_t> bytes) const {
  const std::string path = prefix_ + name;
  if (auto written = write_file_at(dir_.fd(), dir_.fd() < 0 ? path.c_str() : name.c_str(), bytes);
      !written) {
    return std::unexpected(ToolError::validation(fmt::format(
        "write {}: {}", quoted(std::filesystem::path(path)), written.error().to_string())));
  }
  return {};
}

ToolResult<void> publish_manifest(const std::filesystem::path& output_dir, std::string_view text) {
  const auto path = output_dir / quarvel::manifest::kManifestFile;
  if (auto published = common::publish_file(
          path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      !published) {
    return std::unexpected(ToolError::validation(
        fmt::format("write {}: {}", quoted(path), published.error().to_string())));
  }
  return {};
}

}  // namespace quarvel::tools::detail
