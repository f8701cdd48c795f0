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

/// The output directory of a run. When the run created it and fails before writing
/// anything there, it is removed again: a failed run leaves no empty directory behind.
class OutputDir {
 public:
  OutputDir(std::filesystem::path path, bool created) : path_(std::move(path)), created_(created) {}
  OutputDir(OutputDir&& other) noexcept
      : path_(std::move(other.path_)), created_(std::exchange(other.created_, false)) {}
  OutputDir& operator=(OutputDir&&) = delete;
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;
  /// Removes the directory if this run created it and it is still empty.
  ~OutputDir();
  /// The run succeeded: the directory stays whatever it holds.
  void keep() { created_ = false; }

 private:
  std::filesystem::path path_;
  bool created_ = false;
};

/// Creates the output directory and its parents: "create output dir {}: {}".
[[nodiscard]] ToolResult<OutputDir> create_output_dir(const std::filesystem::path& output_dir);

}  // namespace quarvel::tools::detail

namespace quarvel::tools::detail {
using common::PendingFile;
using common::remove_stale_temporaries;
}  // namespace quarvel::tools::detail
