// The Windows side of the file seam: wide paths at every call, handles opened with every
// sharing mode.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"
#include "windows_error.hpp"

namespace quarvel::common {
namespace windows {

// Maps common Win32 error codes to the errno values the POSIX side reports, so callers can test an
// IoError the same way on both systems. ERROR_HANDLE_EOF becomes the same early-end error as a
// short read, and any other code falls through to the system's message text.
IoError error_from(std::uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return IoError::from_errno(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return IoError::from_errno(EACCES);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return IoError::from_errno(EBUSY);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoError::from_errno(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return IoError::from_errno(ENOSPC);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoError::from_errno(ENOMEM);
    case ERROR_INVALID_HANDLE:
      return IoError::from_errno(EBADF);
    case ERROR_DIRECTORY:
      return IoError::from_errno(ENOTDIR);
    case ERROR_DIR_NOT_EMPTY:
      return IoError::from_errno(ENOTEMPTY);
    case ERROR_CANT_RESOLVE_FILENAME:
    case 681:  // ERROR_STOPPED_ON_SYMLINK, which mingw-w64's headers lack
      return IoError::from_errno(ELOOP);
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
      return IoError::from_errno(EINVAL);
    case ERROR_WRITE_PROTECT:
      return IoError::from_errno(EROFS);
    case ERROR_FILENAME_EXCED_RANGE:
      return IoError::from_errno(ENAMETOOLONG);
    case ERROR_HANDLE_EOF:
      return IoError::unexpected_eof();
    default:
      break;
  }
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, so the buffer argument is
  // the address of the pointer, cast, and LocalFree releases it.
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // n counts the wide characters written, not including the terminating null.
  std::wstring wide = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) ::LocalFree(text);
  // Strips trailing line breaks, spaces and dots so the text reads as a clause before the
  // parenthesised code.
  while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ' ||
                           wide.back() == L'.')) {
    wide.pop_back();
  }
  // path_to_utf8 performs the wide-to-UTF-8 conversion.
  std::string message = path_to_utf8(std::filesystem::path(wide));
  // When no text comes back, the result reads "system error (windows error N)".
  if (message.empty()) message = "system error";
  return IoError::other(fmt::format("{} (windows error {})", message, code));
}

// Must be called right after the failing call, before anything else can overwrite the thread's
// last error.
IoError last_error() { return error_from(::GetLastError()); }

}  // namespace windows

namespace {

// Sharing every mode lets other processes read, write, rename or delete the file while it is open
// here.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Returns INVALID_HANDLE_VALUE on failure, with the reason left in GetLastError.
HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition, Links links) {
  // Backup semantics: a directory opens too (and is then not regular), as on POSIX.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  // Opens a reparse point such as a symlink as itself rather than its target.
  if (links == Links::NoFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

std::expected<FileInfo, IoError> info_of(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION bhi{};
  if (!::GetFileInformationByHandle(h, &bhi)) return std::unexpected(windows::last_error());
  // A file counts as regular only with no directory, reparse-point or device attribute and a disk
  // file type, mirroring S_ISREG.
  const DWORD not_plain = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  ULARGE_INTEGER written{};
  written.LowPart = bhi.ftLastWriteTime.dwLowDateTime;
  written.HighPart = bhi.ftLastWriteTime.dwHighDateTime;
  // 100 ns ticks since 1601-01-01.
  constexpr std::int64_t kTicksTo1970 = 116'444'736'000'000'000;
  // modified_ns subtracts the ticks up to 1970 and scales by 100, so a tick count equal to
  // kTicksTo1970 gives 0. The identity pairs the volume serial with the 64-bit file index, in the
  // roles of st_dev and st_ino. mode is always nullopt.
  return FileInfo{
      .regular = (bhi.dwFileAttributes & not_plain) == 0 && ::GetFileType(h) == FILE_TYPE_DISK,
      .size = (std::uint64_t{bhi.nFileSizeHigh} << 32) | bhi.nFileSizeLow,
      .modified_ns = (static_cast<std::int64_t>(written.QuadPart) - kTicksTo1970) * 100,
      .identity = {bhi.dwVolumeSerialNumber, (std::uint64_t{bhi.nFileIndexHigh} << 32) | bhi.nFileIndexLow},
      .mode = std::nullopt,
  };
}

// Carries the position for positioned I/O on a synchronous handle, split into 32-bit halves:
// 0x100000005 gives Offset 5 and OffsetHigh 1.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// One call moves at most this much (ReadFile and WriteFile take a DWORD).
constexpr std::size_t kMaxChunk = 1u << 30;

// Shared by all threads, this counter keeps aside names unique within this process.
std::atomic<std::uint64_t> g_aside{0};

}  // namespace

std::expected<File, IoError> File::open_read(const std::filesystem::path& path, Links links) {
  HANDLE h = open_handle(path, GENERIC_READ, OPEN_EXISTING, links);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
  // Owned by a File at once, so each error return below closes h.
  File file(h);
  if (links == Links::NoFollow) {
    // Opened as the link itself: refused, as O_NOFOLLOW refuses it.
    BY_HANDLE_FILE_INFORMATION bhi{};
    if (!::GetFileInformationByHandle(h, &bhi)) return std::unexpected(windows::last_error());
    // A reparse attribute on a NoFollow open means the path itself is a link, which is refused
    // with ELOOP.
    if (bhi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(IoError::from_errno(ELOOP));
  }
  return file;
}

std::expected<File, IoError> File::create(const std::filesystem::path& path) {
  // CREATE_ALWAYS truncates an existing file, as O_TRUNC does.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
  return File(h);
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosed) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, kClosed);
  }
  return *this;
}

File::~File() {
  if (handle_ != kClosed) ::CloseHandle(handle_);
}

std::expected<void, IoError> File::read_exact_at(std::span<std::uint8_t> buffer,
                                                 std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    OVERLAPPED o = at_offset(offset + done);
    DWORD n = 0;
    // Each call asks for at most 1 GiB so the length fits a DWORD; a 3 GiB buffer takes at least
    // three calls.
    const auto want = static_cast<DWORD>(std::min(buffer.size() - done, kMaxChunk));
    if (!::ReadFile(handle_, buffer.data() + done, want, &n, &o)) {
      const DWORD code = ::GetLastError();
      // Reading past the end is reported as the same early-end error as a zero-byte read.
      if (code == ERROR_HANDLE_EOF) return std::unexpected(IoError::unexpected_eof());
      return std::unexpected(windows::error_from(code));
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += n;
  }
  return {};
}

std::expected<std::size_t, IoError> File::read_some(std::span<std::uint8_t> buffer) {
  DWORD n = 0;
  // At most 1 GiB per call; a larger buffer just sees a short count.
  if (!::ReadFile(handle_, buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxChunk)), &n,
                  nullptr)) {
    const DWORD code = ::GetLastError();
    // End of file and a pipe whose writer has closed both read as 0 bytes, the end-of-data signal
    // that read_file stops on.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(windows::error_from(code));
  }
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(handle_, data.data() + done, static_cast<DWORD>(std::min(data.size() - done, kMaxChunk)),
                     &n, nullptr)) {
      return std::unexpected(windows::last_error());
    }
    // Zero bytes accepted for a non-empty request would never finish the loop.
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += n;
  }
  return {};
}

std::expected<void, IoError> File::write_all_at(std::span<const std::uint8_t> data,
                                                std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    OVERLAPPED o = at_offset(offset + done);
    DWORD n = 0;
    // Each chunk carries its own OVERLAPPED offset, so the loop resumes at offset + done.
    if (!::WriteFile(handle_, data.data() + done, static_cast<DWORD>(std::min(data.size() - done, kMaxChunk)),
                     &n, &o)) {
      return std::unexpected(windows::last_error());
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += n;
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::position() const {
  LARGE_INTEGER zero{}, pos{};
  // Moving by zero from FILE_CURRENT returns the position without changing it.
  if (!::SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT)) return std::unexpected(windows::last_error());
  return static_cast<std::uint64_t>(pos.QuadPart);
}

std::expected<void, IoError> File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN)) return std::unexpected(windows::last_error());
  return {};
}

std::expected<std::uint64_t, IoError> File::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_, &size)) return std::unexpected(windows::last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

// Gives no hint here; the call does nothing.
void File::advise_sequential() const {}

std::expected<FileInfo, IoError> File::info() const { return info_of(handle_); }

std::expected<void, IoError> File::touch() {
  // A handle opened for reading cannot set times: a second handle for the attribute.
  HANDLE h = ::ReOpenFile(handle_, FILE_WRITE_ATTRIBUTES, kShareAll, 0);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // Null creation and access times leave those unchanged; only the last-write time is set to now.
  const bool ok = ::SetFileTime(h, nullptr, nullptr, &now);
  // The error is captured before CloseHandle can overwrite the thread's last error.
  const IoError error = ok ? IoError::from_errno(0) : windows::last_error();
  ::CloseHandle(h);
  if (!ok) return std::unexpected(error);
  return {};
}

std::expected<void, IoError> File::close() {
  HANDLE h = std::exchange(handle_, kClosed);
  // The handle is cleared first, so even a failed close leaves the File closed.
  if (h != kClosed && !::CloseHandle(h)) return std::unexpected(windows::last_error());
  return {};
}

std::expected<FileInfo, IoError> path_info(const std::filesystem::path& path, Links links) {
  // Only attribute access is requested, and the handle is closed whether or not info_of succeeded.
  HANDLE h = open_handle(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, links);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
  auto info = info_of(h);
  ::CloseHandle(h);
  return info;
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  // Deleting a file that others hold open (with delete sharing) only marks it: its name
  // stays taken until the last handle closes. Renamed aside first, the name is free at
  // once, as on POSIX, and the file goes when its readers are done.
  HANDLE h = open_handle(path, DELETE, OPEN_EXISTING, Links::NoFollow);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(windows::last_error());
  // For "a.txt" from process 42 with counter 0, the aside name is ".a.txt.del-42-0" in the same
  // directory.
  const std::filesystem::path aside =
      path.parent_path() /
      path_from_utf8(fmt::format(".{}.del-{}-{}", path_to_utf8(path.filename()), ::GetCurrentProcessId(),
                                 g_aside.fetch_add(1)));
  // With flags 0 the rename fails rather than replace an existing name.
  if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
    FILE_DISPOSITION_INFO gone{TRUE};
    // Marks the file for deletion on close through the handle, which still refers to it under its
    // aside name.
    const bool marked = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    ::CloseHandle(h);
    // If marking fails, deleting by the aside name is tried, and the call reports success either
    // way because the original name is already free.
    if (!marked) ::DeleteFileW(aside.c_str());
    return {};
  }
  // When the rename fails, the file is marked for deletion under its own name, which then stays
  // taken until other handles close.
  FILE_DISPOSITION_INFO gone{TRUE};
  const bool marked = ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  const IoError error = marked ? IoError::from_errno(0) : windows::last_error();
  ::CloseHandle(h);
  if (!marked) return std::unexpected(error);
  return {};
}

std::filesystem::path path_from_utf8(std::string_view text) {
  // An empty text gives an empty path without calling the converter.
  if (text.empty()) return {};
  // The first call, with no output buffer, measures the wide length; the second fills the string.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // If measuring fails (n <= 0), the result is an empty path.
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return std::filesystem::path(std::move(wide));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  if (wide.empty()) return {};
  // Same two-pass pattern: measure the UTF-8 length, then convert into a string of that size.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                          nullptr);
  }
  return text;
}

std::uint64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_may_exist(std::uint64_t pid) {
  // Windows process ids are DWORD values, so larger ids cannot name a process.
  if (pid == 0 || pid > 0xFFFFFFFF) return false;
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER means no process has that id; any other failure, such as access
  // denied, counts as existing.
  if (h == nullptr) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // denied: it exists
  // A zero-timeout wait times out only while the process is still running; a signaled handle means
  // it has exited, though its id may still be held.
  const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  ::CloseHandle(h);
  return running;
}

}  // namespace quarvel::common
