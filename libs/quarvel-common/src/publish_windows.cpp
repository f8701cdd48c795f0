// Publishing a file on Windows: a temporary beside the target, renamed over it with
// MoveFileExW(MOVEFILE_REPLACE_EXISTING), or without the flag where an existing target
// must stay. A target another program holds open without delete sharing cannot be
// replaced; the rename is tried again for a while (a virus scanner or an indexer lets go
// quickly), then the commit fails with EBUSY and the temporary is removed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/publish.hpp"
#include "windows_error.hpp"

namespace quarvel::common {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";
// How long a commit waits for another program to let go of the target.
constexpr auto kBusyPatience = std::chrono::milliseconds(2000);

std::atomic<std::uint64_t> g_counter{0};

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

bool busy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Renames `from` over `to` (or, with no_replace, to a free `to` only), waiting out a
// target that is held open for a while.
std::expected<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         bool no_replace) {
  const DWORD flags = no_replace ? 0 : MOVEFILE_REPLACE_EXISTING;
  const auto deadline = std::chrono::steady_clock::now() + kBusyPatience;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
    DWORD code = ::GetLastError();
    // A target that others hold open with delete sharing cannot be renamed over, but
    // ReplaceFileW replaces it in one step (the readers keep the old content).
    if (!no_replace && busy(code)) {
      if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                         REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr, nullptr)) {
        return {};
      }
      code = ::GetLastError();
    }
    if (!busy(code) || std::chrono::steady_clock::now() >= deadline) {
      // A target still held open is reported as such, not as a permission problem.
      return std::unexpected(busy(code) ? IoError::from_errno(EBUSY) : windows::error_from(code));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const auto info = path_info(path, Links::Follow);
  if (!info) return std::nullopt;
  return info->identity;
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
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(IoError::from_errno(EISDIR));
  const std::string name_text = path_to_utf8(name);
  const std::filesystem::path dir = target.parent_path();
  if (options.remove_stale) {
    remove_stale_temporaries(dir, [&](std::string_view t) { return t == name_text; });
  }
  // No unnamed temporaries here: always a named one.
  const std::uint64_t pid = current_process_id();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto temp = dir / path_from_utf8(temporary_name(name_text, pid, g_counter.fetch_add(1)));
    HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return PendingFile(-1, target, std::move(temp), File::adopt(h), options.no_replace);
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return std::unexpected(windows::error_from(code));
    }
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_fd_(other.dir_fd_),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)),
      no_replace_(other.no_replace_),
      unnamed_(false) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    discard();
    dir_fd_ = other.dir_fd_;
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
    file_ = std::move(other.file_);
    no_replace_ = other.no_replace_;
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

std::expected<void, IoError> PendingFile::commit() && {
  if (temp_.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (auto closed = file_.close(); !closed) {
    discard();
    return closed;
  }
  if (auto renamed = rename_file(temp_, target_, no_replace_); !renamed) {
    discard();
    return renamed;
  }
  temp_.clear();
  return {};
}

void PendingFile::discard() {
  (void)file_.close();
  if (!temp_.empty()) {
    ::DeleteFileW(temp_.c_str());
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

void remove_stale_temporaries(const std::filesystem::path& dir,
                              const std::function<bool(std::string_view target)>& owns) {
  std::error_code ec;
  const std::uint64_t self = current_process_id();
  for (std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec), end;
       !ec && it != end; it.increment(ec)) {
    // ".TARGET.tmp-PID-N"
    const std::string text = path_to_utf8(it->path().filename());
    const std::string_view name = text;
    if (name.size() < 2 || name[0] != '.') continue;
    const std::size_t infix = name.rfind(kTempInfix);
    if (infix == std::string_view::npos || infix < 2) continue;
    const std::string_view target = name.substr(1, infix - 1);
    const std::string_view suffix = name.substr(infix + kTempInfix.size());
    const std::size_t dash = suffix.find('-');
    if (dash == std::string_view::npos) continue;
    const auto pid = parse_decimal(suffix.substr(0, dash), 0xFFFFFFFF);
    if (!pid || *pid == 0 || !parse_decimal(suffix.substr(dash + 1), UINT64_MAX)) continue;
    if (*pid == self || !owns(target) || process_may_exist(*pid)) continue;
    const auto info = path_info(it->path(), Links::NoFollow);
    if (!info || !info->regular) continue;
    (void)remove_file(it->path());
  }
}

}  // namespace quarvel::common
