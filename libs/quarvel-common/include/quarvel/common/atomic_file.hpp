#pragma once
// Writing a file so that a user's file is never lost: the output goes to a new
// temporary beside the target and is renamed over the target only once it is
// complete; a failed or abandoned output removes only the temporary. Also the
// "same file" test commands use to refuse an output that is one of their inputs.
//
// Errors are the operating system's (errno values in the system category).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace quarvel::common {

/// What a path resolves to: its device and inode (symbolic links followed).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

/// The identity of the file `path` names; nullopt when it cannot be examined (most
/// often: it does not exist).
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

/// True when both paths name one existing file (same device and inode), whatever the
/// spelling, links or symbolic links between them.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

/// A new temporary file in the target's directory, committed by renaming it over the
/// target. The temporary is created exclusively with mode 0666 before the umask (the
/// mode a plainly created output would have), is named ".<target name>.<random>.tmp",
/// and is removed when the value is destroyed or moved over without `commit`.
class AtomicFile {
 public:
  [[nodiscard]] static std::expected<AtomicFile, std::error_code> create(
      const std::filesystem::path& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  const std::filesystem::path& target() const { return target_; }
  /// Where the content is written until `commit`.
  const std::filesystem::path& temp_path() const { return temp_; }
  /// The temporary, open for writing; -1 once closed.
  int fd() const { return fd_; }

  /// Closes the descriptor (a writer that opens `temp_path` itself has no use for it).
  /// A failing close is reported; the descriptor is closed either way.
  [[nodiscard]] std::expected<void, std::error_code> close_fd();

  /// Closes the temporary (if still open) and renames it over the target. On failure
  /// the temporary is removed and the target is left as it was.
  [[nodiscard]] std::expected<void, std::error_code> commit() &&;

  /// Removes the temporary now; the target is left as it was.
  void discard();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

  std::filesystem::path target_;
  std::filesystem::path temp_;  // empty once committed or discarded
  int fd_ = -1;
};

}  // namespace quarvel::common
