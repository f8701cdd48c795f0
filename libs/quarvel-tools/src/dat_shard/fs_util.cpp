/*
 * POSIX helpers for making directories and holding directory descriptors. create_dir_all_fresh
 * tries mkdir on the target first and only climbs toward the root when mkdir reports ENOENT, so an
 * existing tree costs a single call. It reports whether the target itself was newly made;
 * create_output_dir passes that flag to OutputDir, whose destructor removes the directory only if
 * this run made it. DirHandle closes its descriptor in its destructor.
 */
#include "fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"

namespace quarvel::tools::detail {

namespace {

bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_nul(const std::filesystem::path& path) {
  // c_str() would stop at an embedded NUL, so such a path is rejected before any system call.
  return path.native().find('\0') != std::string::npos;
}

// True when the directory was created, false when one was there already.
std::expected<bool, common::IoError> make_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0) return true;
  const int err = errno;
  // EEXIST for something that is not a directory is returned as the error.
  if (err == EEXIST && is_dir(dir)) return false;
  return std::unexpected(common::IoError::from_errno(err));
}
}  // namespace

std::string quoted(const std::filesystem::path& path) { return common::quoted_form(path.native()); }

std::expected<bool, common::IoError> create_dir_all_fresh(const std::filesystem::path& dir) {
  if (has_nul(dir)) return std::unexpected(common::IoError::other("path contains a NUL byte"));
  // An empty path counts as already present, without a system call.
  if (dir.empty()) return false;
  auto made = make_dir(dir);
  // Success or any error other than ENOENT is final; ENOENT means a parent is missing.
  if (made || made.error().raw_os_error() != ENOENT) return made;
  const auto parent = dir.parent_path();
  // With no parent left to create, for example a single relative component, the ENOENT error is
  // returned.
  if (parent.empty() || parent == dir) return made;
  // The parent's fresh flag is dropped: only the target's own creation is reported. If another
  // process makes the target meanwhile, the retry returns false through the EEXIST branch.
  QUARVEL_TRY_VOID(create_dir_all_fresh(parent));
  return make_dir(dir);
}

std::expected<void, common::IoError> create_dir_all(const std::filesystem::path& dir) {
  QUARVEL_TRY_VOID(create_dir_all_fresh(dir));
  return {};
}

// fd_ is -1 when open fails.
DirHandle::DirHandle(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

OutputDir::~OutputDir() {
  // rmdir removes only an empty directory: whatever the run wrote there stays.
  if (created_) ::rmdir(path_.c_str());
}

ToolResult<OutputDir> create_output_dir(const std::filesystem::path& output_dir) {
  auto made = create_dir_all_fresh(output_dir);
  if (!made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create output dir {}: {}", quoted(output_dir), made.error().to_string())));
  }
  // A true value means this call made the directory, so dropping the OutputDir without keep()
  // tries to remove it.
  return OutputDir(output_dir, *made);
}

}  // namespace quarvel::tools::detail
