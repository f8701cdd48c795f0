#include "quarvel/client/cache.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;

// A hit moves a file's modification time forward when it is older than this.
constexpr std::int64_t kMarkAfterNs = 60'000'000'000;

bool is_cache_name(std::string_view name) {
  if (!name.ends_with(".bin")) return false;
  name.remove_suffix(4);
  return ShardCache::can_hold(name);
}

bool is_hex_pair(std::string_view name) { return manifest::is_lower_hex(name, 2); }

struct CachedFile {
  std::int64_t used_ns;
  std::uint64_t size;
  fs::path path;
};

// Every cache file under `dir` with its modification time and size.
std::vector<CachedFile> scan(const fs::path& dir) {
  std::vector<CachedFile> files;
  std::error_code ec;
  for (fs::directory_iterator sub(dir, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (!is_hex_pair(sub->path().filename().string())) continue;
    std::error_code inner;
    for (fs::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
      const std::string name = it->path().filename().string();
      if (!is_cache_name(name) || name.substr(0, 2) != sub->path().filename().string()) continue;
      const auto info = common::path_info(it->path(), common::Links::NoFollow);
      if (!info || !info->regular) continue;
      files.push_back(CachedFile{info->modified_ns, info->size, it->path()});
    }
  }
  return files;
}

// The bytes of every cache file under `dir`: what a recount needs, without the times and
// paths an eviction sorts by. Each file is looked at by its name in its directory.
std::uint64_t count_bytes(const fs::path& dir) {
#ifdef _WIN32
  std::uint64_t total = 0;
  for (const auto& f : scan(dir)) total += f.size;
  return total;
#else
  std::uint64_t total = 0;
  DIR* top = ::opendir(dir.c_str());
  if (top == nullptr) return 0;
  while (const dirent* sub = ::readdir(top)) {
    const std::string_view prefix = sub->d_name;
    if (!is_hex_pair(prefix)) continue;
    const int sub_fd = ::openat(::dirfd(top), sub->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub_fd < 0) continue;
    DIR* files = ::fdopendir(sub_fd);
    if (files == nullptr) {
      ::close(sub_fd);
      continue;
    }
    while (const dirent* e = ::readdir(files)) {
      const std::string_view name = e->d_name;
      if (!is_cache_name(name) || name.substr(0, 2) != prefix) continue;
      struct stat st;
      if (::fstatat(sub_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(files);
  }
  ::closedir(top);
  return total;
#endif
}

bool same_identity(const fs::path& path, const common::File& file) {
  const auto named = common::path_info(path, common::Links::NoFollow);
  const auto opened = file.info();
  return named && opened && named->identity == opened->identity;
}

}  // namespace

bool ShardCache::can_hold(std::string_view digest_text) {
  return manifest::is_lower_hex(digest_text, 64) || manifest::is_lower_hex(digest_text, 32);
}

std::expected<std::unique_ptr<ShardCache>, ClientError> ShardCache::open(fs::path dir,
                                                                         std::uint64_t max_bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return std::unexpected(ClientError{
        ClientError::Kind::Failed,
        fmt::format("cache directory {}: {}", common::quoted_form(common::path_to_utf8(dir)),
                    ec ? ec.message() : "not a directory")});
  }
  std::unique_ptr<ShardCache> cache(new ShardCache(std::move(dir), max_bytes));
  for (fs::directory_iterator sub(cache->dir_, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (is_hex_pair(sub->path().filename().string())) {
      common::remove_stale_temporaries(sub->path(), is_cache_name);
    }
  }
  cache->bytes_ = count_bytes(cache->dir_);
  return cache;
}

fs::path ShardCache::path_of(std::string_view digest_text) const {
  std::string rel;
  rel.reserve(digest_text.size() + 7);
  rel.append(digest_text.substr(0, 2)).push_back('/');
  rel.append(digest_text).append(".bin");
  return dir_ / rel;
}

void ShardCache::remove(const fs::path& path, const common::File& file, std::uint64_t size) {
  // Only the file that was read: another process may have put a good one there since.
  if (same_identity(path, file) && common::remove_file(path)) {
    std::uint64_t now = bytes_.load();
    while (!bytes_.compare_exchange_weak(now, now >= size ? now - size : 0)) {
    }
  }
}

std::optional<common::File> ShardCache::open_checked(std::string_view digest_text,
                                                     std::uint64_t size,
                                                     std::vector<std::uint8_t>* out) {
  if (!can_hold(digest_text)) return std::nullopt;
  const fs::path path = path_of(digest_text);
  auto opened = common::File::open_read(path, common::Links::NoFollow);
  if (!opened) return std::nullopt;
  common::File file = std::move(*opened);
  const auto info = file.info();
  if (!info || !info->regular) return std::nullopt;
  const std::uint64_t length = info->size;
  if (length != size) {
    remove(path, file, length);
    return std::nullopt;
  }
  std::optional<manifest::Sha256Digest> digest;
  if (out != nullptr) {
    out->resize(static_cast<std::size_t>(size));
    if (!file.read_exact_at(*out, 0)) return std::nullopt;
    digest = manifest::sha256(*out);
  } else {
    digest = manifest::hash_file(file, size);
    if (!digest) return std::nullopt;
  }
  const std::span<const std::uint8_t> got =
      digest_text.size() == 64 ? std::span<const std::uint8_t>(*digest)
                               : std::span<const std::uint8_t>(digest->data(), manifest::kShortDigestSize);
  if (manifest::hex_lower(got) != digest_text) {
    remove(path, file, size);
    if (out != nullptr) out->clear();
    return std::nullopt;
  }
  // Marks the file as just used, unless it was marked lately: to the minute is all the
  // eviction order needs, and a hit then costs no write. A cache shared with a user who
  // may not mark it is still read.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (now - info->modified_ns > kMarkAfterNs || now < info->modified_ns) (void)file.touch();
  return file;
}

std::optional<std::vector<std::uint8_t>> ShardCache::get(std::string_view digest_text,
                                                         std::uint64_t size) {
  std::vector<std::uint8_t> bytes;
  if (!open_checked(digest_text, size, &bytes)) return std::nullopt;
  return bytes;
}

std::optional<common::File> ShardCache::open_file(std::string_view digest_text, std::uint64_t size) {
  return open_checked(digest_text, size, nullptr);
}

void ShardCache::put(std::string_view digest_text, std::span<const std::uint8_t> bytes) {
  if (!can_hold(digest_text) || bytes.size() > max_bytes_) return;
  const fs::path target = path_of(digest_text);
  // Temporaries of writers that died are removed at open, not on every write.
  const common::PublishOptions options{.no_replace = true, .remove_stale = false};
  // The prefix directory's number: can_hold took only hexadecimal digits.
  std::atomic<bool>& ready = dir_ready_[static_cast<std::size_t>(common::hex_digit_value(digest_text[0]) * 16 +
                                                                 common::hex_digit_value(digest_text[1]))];
  auto pending = ready.load() ? common::PendingFile::create(target, options)
                              : std::unexpected(common::IoError::from_errno(ENOENT));
  if (!pending) {
    // Not made yet, or removed under this process since: made, and tried once more.
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    ready = true;
    pending = common::PendingFile::create(target, options);
  }
  if (!pending || !pending->write_all(bytes) || !std::move(*pending).commit()) return;
  // The running count misses what other processes add: the directory is looked at again
  // once this process has added an eighth of the bound since it last looked, so that each
  // process sharing it can take it at most that much (and one file) over.
  const bool over = bytes_.fetch_add(bytes.size()) + bytes.size() > max_bytes_;
  const bool stale = added_since_scan_.fetch_add(bytes.size()) + bytes.size() > max_bytes_ / 8;
  if (over || stale) evict(target);
}

void ShardCache::evict(const fs::path& keep) {
  std::unique_lock lock(evict_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is at it
  added_since_scan_ = 0;
  // Counted first: under the bound (most recounts), nothing more is needed.
  if (const std::uint64_t counted = count_bytes(dir_); counted <= max_bytes_) {
    bytes_ = counted;
    return;
  }
  std::vector<CachedFile> files = scan(dir_);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total <= max_bytes_) {
    bytes_ = total;
    return;
  }
  std::sort(files.begin(), files.end(),
            [](const CachedFile& a, const CachedFile& b) { return a.used_ns < b.used_ns; });
  // Down to an eighth under the bound, so that the next additions do not each scan.
  const std::uint64_t low = max_bytes_ - max_bytes_ / 8;
  for (const auto& f : files) {
    if (total <= low) break;
    if (f.path == keep) continue;
    // A file another process holds open without delete sharing (Windows) stays, and
    // stays counted.
    const auto removed = common::remove_file(f.path);
    if (removed || removed.error().raw_os_error() == ENOENT) total -= f.size;
  }
  bytes_ = total;
}

}  // namespace quarvel::client
