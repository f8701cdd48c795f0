#pragma once
// File-system steps the pipeline stages share. Internal to quarvel_tools.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarvel/common/file.hpp"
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

/// As common::write_file (create or truncate with mode 0666 before umask, write all,
/// close), for `name` relative to `dir`, or to the current directory when `dir` is -1.
[[nodiscard]] std::expected<void, common::IoError> write_file_at(int dir, const char* name,
                                                                 std::span<const std::uint8_t> data);

/// Writes all of `data` to `fd`, retrying on EINTR; a write that accepts no bytes is
/// "failed to write whole buffer".
[[nodiscard]] std::expected<void, common::IoError> write_all_fd(int fd,
                                                                std::span<const std::uint8_t> data);
/// Closes `fd` and reports a failing close; the descriptor is closed either way.
[[nodiscard]] std::expected<void, common::IoError> close_fd_checked(int fd);

/// A new temporary name for `name` (common::temporary_name), unique within this process.
[[nodiscard]] std::string temporary_name(std::string_view name);

/// Writes `data` under a temporary name in `dir` (-1: the current directory) and renames
/// it over `name`: the name holds its old file or the whole new one, never part of one.
/// On failure only the temporary is removed.
[[nodiscard]] std::expected<void, common::IoError> write_file_replacing_at(
    int dir, const std::string& name, std::span<const std::uint8_t> data);

/// Links the open file behind `proc_path` (/proc/self/fd/N) into `dir` under a new
/// temporary name for `name`, and returns that name.
[[nodiscard]] std::expected<std::string, common::IoError> link_temporary_at(const char* proc_path,
                                                                            int dir,
                                                                            std::string_view name);

// ---- steps both layouts share, with their messages ----

/// Creates the output directory and its parents: "create output dir {}: {}".
[[nodiscard]] ToolResult<void> create_output_dir(const std::filesystem::path& output_dir);

/// The shards/ directory of a tree, created with its parents ("create shards dir {}: {}")
/// and held open, so that each shard file is written relative to it.
class ShardsDir {
 public:
  [[nodiscard]] static ToolResult<ShardsDir> create(const std::filesystem::path& output_dir);

  /// The directory's path followed by "/".
  const std::string& prefix() const { return prefix_; }
  /// Writes `bytes` whole to `name` (relative to shards/), creating or truncating it:
  /// "write {}: {}" with the full path on failure.
  [[nodiscard]] ToolResult<void> write(const std::string& name,
                                       std::span<const std::uint8_t> bytes) const;

 private:
  ShardsDir(std::string prefix, DirHandle dir) : prefix_(std::move(prefix)), dir_(std::move(dir)) {}
  std::string prefix_;
  DirHandle dir_;
};

/// Publishes `text` as output_dir/manifest.json (common::publish_file): "write {}: {}".
[[nodiscard]] ToolResult<void> publish_manifest(const std::filesystem::path& output_dir,
                                                std::string_view text);

}  // namespace quarvel::tools::detail

namespace quarvel::tools::detail {
using common::PendingFile;
using common::remove_stale_temporaries;
}  // namespace quarvel::tools::detail
