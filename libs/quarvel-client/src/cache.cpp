#include "quarvel/client/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;

// A hit moves a file's modification time forward when it is older than this.
constexpr long kMarkAfterSeconds = 60;

bool is_cache_name(std::string_view name) {
  if (!name.ends_with(".bin")) return false;
  name.remove_suffix(4);
  return ShardCache::can_hold(name);
}

bool is_hex_pair(std::string_view name) { return manifest::is_lower_hex(name, 2); }

struct CachedFile {
  struct timespec used;
  std::uint64_t size;
  fs::path path;
};

// Every cache file under `dir` with its modification time and size.
std::vector<CachedFile> scan(const fs::path& dir) {
  std::vector<CachedFile> files;
  std::error_code ec;
  for (fs::directory_iterator sub(dir, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (!is_hex_pair(sub->path().filename().native())) continue;
    std::error_code inner;
    for (fs::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
      const std::string name = it->path().filename().native();
      if (!is_cache_name(name) || name.substr(0, 2) != sub->path().filename().native()) continue;
      struct stat st;
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      files.push_back(CachedFile{st.st_mtim, static_cast<std::uint64_t>(st.st_size), it->path()});
    }
  }
  return files;
}

bool same_identity(const fs::path& path, const common::File& file) {
  struct stat a, b;
  return ::lstat(path.c_str(), &a) == 0 && ::fstat(file.fd(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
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
        fmt::format("cache directory {}: {}", common::quoted_form(dir.string()),
                    ec ? ec.message() : "not a directory")});
  }
  std::unique_ptr<ShardCache> cache(new ShardCache(std::move(dir), max_bytes));
  for (fs::directory_iterator sub(cache->dir_, ec), end; !ec && sub != end; sub.increment(ec)) {
    if (is_hex_pair(sub->path().filename().native())) {
      common::remove_stale_temporaries(sub->path(), is_cache_name);
    }
  }
  std::uint64_t total = 0;
  for (const auto& f : scan(cache->dir_)) total += f.size;
  cache->bytes_ = total;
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
  if (same_identity(path, file) && ::unlink(path.c_str()) == 0) {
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  common::File file = common::File::adopt(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(st.st_size);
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
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec - st.st_mtim.tv_sec > kMarkAfterSeconds ||
      now.tv_sec < st.st_mtim.tv_sec) {
    (void)::futimens(fd, nullptr);
  }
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
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  // Temporaries of writers that died are removed at open, not on every write.
  auto pending = common::PendingFile::create(
      target, common::PublishOptions{.no_replace = true, .remove_stale = false});
  if (!pending || !pending->write_all(bytes) || !std::move(*pending).commit()) return;
  if (bytes_.fetch_add(bytes.size()) + bytes.size() > max_bytes_) evict(target);
}

void ShardCache::evict(const fs::path& keep) {
  std::unique_lock lock(evict_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is at it
  std::vector<CachedFile> files = scan(dir_);
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.size;
  std::sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) {
    if (a.used.tv_sec != b.used.tv_sec) return a.used.tv_sec < b.used.tv_sec;
    return a.used.tv_nsec < b.used.tv_nsec;
  });
  // Down to an eighth under the bound, so that the next additions do not each scan.
  const std::uint64_t low = max_bytes_ - max_bytes_ / 8;
  for (const auto& f : files) {
    if (total <= low) break;
    if (f.path == keep) continue;
    if (::unlink(f.path.c_str()) == 0 || errno == ENOENT) total -= f.size;
  }
  bytes_ = total;
}

}  // namespace quarvel::client
