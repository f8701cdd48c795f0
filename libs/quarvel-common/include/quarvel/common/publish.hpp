#pragma once
// Publishing a file so that a user's file is never lost and no reader ever meets part
// of one: the output goes to a new temporary beside the target and is renamed over the
// target only once it is complete; a failed or abandoned output removes only the
// temporary. Every command that writes a file goes through here.
//
// Temporaries are named ".TARGET.tmp-PID-N": the process that owns one is in its name,
// so a later run can tell the temporaries of a killed run (whose process is gone) from
// those of a run still going, and removes the former before writing the same target.
// A temporary may also be unnamed (PublishOptions::unnamed): a killed run then leaves
// nothing behind at all.
//
// Also the "same file" test commands use to refuse an output that is one of their inputs.
//
// publish_posix.cpp is the POSIX implementation; publish_windows.cpp the Windows one, which
// replaces with MoveFileExW(MOVEFILE_REPLACE_EXISTING) and has no forms relative to an
// open directory and no symbolic links (what only the pipeline and the host tools use).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"

namespace quarvel::common {

/// The identity of the file `path` names; nullopt when it cannot be examined (most
/// often: it does not exist).
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// True when both paths name one existing file (same device and inode), whatever the
/// spelling, links or symbolic links between them.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

struct PublishOptions {
  /// Leave an existing target as it is: the commit fails with EEXIST (the temporary is
  /// removed). For content-addressed files, where an existing target already holds the
  /// content. Uses renameat2(RENAME_NOREPLACE); where the file system lacks it, falls
  /// back to a check for the target followed by a plain rename.
  bool no_replace = false;
  /// First remove the temporaries of the same target left by processes that no longer
  /// exist (remove_stale_temporaries). A caller writing many files into one directory
  /// turns this off and cleans the directory once.
  bool remove_stale = true;
  /// Write to an unnamed file in the target's directory (O_TMPFILE), linked in at the
  /// commit: straight to the target when nothing is there, else under a temporary name
  /// renamed over it. Saves the rename for the many new files of one run. Where the file
  /// system has no unnamed files or /proc is not mounted (the link goes through
  /// /proc/self/fd), a named temporary as usual. temp_path() is empty for an unnamed one.
  bool unnamed = false;
};

/// A file being published: an open temporary in the target's directory, created
/// exclusively with mode 0666 before the umask (the mode a plainly created output would
/// have). Write through `file()` (or reopen `temp_path()` with a writer of one's own),
/// then `commit`. Destroyed or moved over without a commit, it removes the temporary.
class PendingFile {
 public:
  /// A temporary beside `target`.
  [[nodiscard]] static std::expected<PendingFile, IoError> create(
      const std::filesystem::path& target, PublishOptions options = {});
#ifndef _WIN32
  /// A temporary in the open directory `dir_fd` (O_PATH will do) for the target `name`
  /// relative to it; `temp_path()` is then relative to `dir_fd` as well, and the commit
  /// renames within that directory (renameat).
  [[nodiscard]] static std::expected<PendingFile, IoError> create_at(
      int dir_fd, const std::filesystem::path& name, PublishOptions options = {});
#endif

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  const std::filesystem::path& target() const { return target_; }
  /// Names the file the commit renames the temporary to, for a file named by what it
  /// holds (known only once written). REQUIRES: `target` is in the directory of the
  /// target the temporary was created for (relative to the same directory handle).
  void set_target(std::filesystem::path target) { target_ = std::move(target); }
  /// Where the content is written until `commit`; empty for an unnamed temporary.
  const std::filesystem::path& temp_path() const { return temp_; }
  /// The temporary, open for writing at offset 0 (closed after close_file()).
  File& file() { return file_; }

  /// Writes all of `data` at the current position (EINTR retried; a write that accepts
  /// nothing is IoError::write_zero()).
  [[nodiscard]] std::expected<void, IoError> write_all(std::span<const std::uint8_t> data) {
    return file_.write_all(data);
  }
  /// Closes the descriptor, for a writer that opens `temp_path()` itself. A failing close
  /// is reported; the descriptor is closed either way.
  [[nodiscard]] std::expected<void, IoError> close_file() { return file_.close(); }

  /// Closes the temporary (if still open; a failing close fails the commit) and renames
  /// it over the target. On failure the temporary is removed and the target is left as
  /// it was.
  [[nodiscard]] std::expected<void, IoError> commit() &&;

  /// Removes the temporary now; the target is left as it was.
  void discard();

 private:
  PendingFile(int dir_fd, std::filesystem::path target, std::filesystem::path temp, File file,
              bool no_replace)
      : dir_fd_(dir_fd), target_(std::move(target)), temp_(std::move(temp)),
        file_(std::move(file)), no_replace_(no_replace) {}
  static std::expected<PendingFile, IoError> create_in(int dir_fd,
                                                       const std::filesystem::path& target,
                                                       PublishOptions options);
  std::expected<void, IoError> link_unnamed();

  int dir_fd_ = -1;  // AT_FDCWD for paths; not owned
  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or discarded, and when unnamed
  File file_;
  bool no_replace_ = false;
  bool unnamed_ = false;  // file_ is an unnamed temporary, not yet linked
};

/// Publishes `data` as `target` (PendingFile::create, write, commit).
[[nodiscard]] std::expected<void, IoError> publish_file(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> data,
                                                        PublishOptions options = {});
#ifndef _WIN32
/// The same for `name` relative to the open directory `dir_fd`.
[[nodiscard]] std::expected<void, IoError> publish_file_at(int dir_fd,
                                                           const std::filesystem::path& name,
                                                           std::span<const std::uint8_t> data,
                                                           PublishOptions options = {});

/// Replaces whatever link or file is at `name` (relative to the open directory `dir_fd`, or
/// to the current directory with AT_FDCWD) by a symbolic link to `target`, in one step: the
/// new link is made under a temporary name beside it and renamed over the old, so a reader
/// finds the old entry or the new link, never nothing. A directory there is not replaced
/// (the rename fails). On failure only the temporary is removed.
[[nodiscard]] std::expected<void, IoError> replace_symlink_at(int dir_fd,
                                                              const std::filesystem::path& name,
                                                              const std::string& target);
/// Makes `name` a symbolic link to `target`: created directly when nothing is there, else
/// as replace_symlink_at does it.
[[nodiscard]] std::expected<void, IoError> publish_symlink_at(int dir_fd,
                                                              const std::filesystem::path& name,
                                                              const std::string& target);
#endif

/// The temporary name PendingFile uses for `target_name`: ".TARGET.tmp-PID-N".
[[nodiscard]] std::string temporary_name(std::string_view target_name, std::uint64_t pid,
                                         std::uint64_t n);

/// Removes the temporaries that runs killed before they could clean up left in `dir`:
/// regular files named as PendingFile names them whose TARGET `owns` accepts and whose
/// process no longer exists, so a temporary of a run still going (or of this process)
/// is kept, and so is every other name. Best effort: what cannot be listed or removed
/// stays.
void remove_stale_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& owns);
#ifndef _WIN32
/// The same in the open directory `dir_fd` (O_PATH will do).
void remove_stale_temporaries_at(int dir_fd,
                                 const std::function<bool(std::string_view target)>& owns);
/// As remove_stale_temporaries, for symbolic links named as temporaries: a link made
/// under a temporary name, to be renamed over another in one step.
void remove_stale_link_temporaries(const std::filesystem::path& dir,
                                   const std::function<bool(std::string_view target)>& owns);
#endif

}  // namespace quarvel::common
