#pragma once
// File-system steps the pipeline stages share. Internal to quarvel_tools.

#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "quarvel/common/io_error.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/tools/error.hpp"

namespace quarvel::tools::detail {

/// A path in quoted form, for messages.
std::string quoted(const std::filesystem::path& path);

/// Creates `dir` and any missing parents. An existing directory (or a link to one) is
/// fine; anything else at the path is EEXIST, as mkdir reports it.
[[nodiscard]] std::expected<void, common::IoError> create_dir_all(const std::filesystem::path& dir);
/// As create_dir_all; true when `dir` itself was created by this call (so it is empty).
[[nodiscard]] std::expected<bool, common::IoError> create_dir_all_fresh(
    const std::filesystem::path& dir);

/// A directory held open so that files and links are made relative to it, which saves
/// resolving its whole path once per file. Opened with O_PATH, so a directory that can be
/// written but not listed is held as well; fd() is -1 when it could not be opened, and
/// callers then fall back to full paths.
class DirHandle {
 public:
  explicit DirHandle(const std::filesystem::path& dir);
  DirHandle(DirHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirHandle& operator=(DirHandle&&) = delete;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ---- steps both layouts share, with their messages ----

/// Creates the output directory and its parents: "create output dir {}: {}".
[[nodiscard]] ToolResult<void> create_output_dir(const std::filesystem::path& output_dir);

}  // namespace quarvel::tools::detail

namespace quarvel::tools::detail {
using common::PendingFile;
using common::remove_stale_temporaries;
}  // namespace quarvel::tools::detail
