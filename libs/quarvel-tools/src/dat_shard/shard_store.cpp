#include "shard_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::tools::detail {

namespace {

constexpr std::uint64_t kNone = UINT64_MAX;

struct DigestHash {
  std::size_t operator()(const manifest::Sha256Digest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // the digest is uniformly distributed already
    return h;
  }
};

// The contents claimed by some worker, so each is stored once. Split by the digest's
// first byte, so workers rarely wait for each other.
class ClaimSet {
 public:
  bool claim(const manifest::Sha256Digest& digest) {
    auto& part = parts_[digest[0] % kParts];
    std::lock_guard lock(part.mutex);
    return part.set.insert(digest).second;
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& part : parts_) n += part.set.size();
    return n;
  }

 private:
  static constexpr std::size_t kParts = 64;
  struct Part {
    std::mutex mutex;
    std::unordered_set<manifest::Sha256Digest, DigestHash> set;
  };
  std::array<Part, kParts> parts_;
};

// The first error of each kind, by the order that decides which one a run reports.
class FirstError {
 public:
  void offer(std::uint64_t order, ToolError error) {
    std::lock_guard lock(mutex_);
    if (order < order_.load()) {
      order_.store(order);
      error_ = std::move(error);
    }
  }
  std::uint64_t order() const { return order_.load(std::memory_order_relaxed); }
  std::optional<ToolError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::atomic<std::uint64_t> order_{kNone};
  std::optional<ToolError> error_;
};

// Writes `bytes` as `name` in the directory `dir` (AT_FDCWD: `name` is a whole path), so
// that the name only ever holds the whole content: an unnamed file linked into place
// where it can be, a temporary renamed over the name otherwise. Whatever was at the name
// (a shard of the wrong size, or one that appeared meanwhile) is replaced.
std::expected<void, common::IoError> write_shard_file(int dir, const std::string& name,
                                                      std::span<const std::uint8_t> bytes) {
  // Temporaries of killed runs are prune's to remove, not each shard's to look for.
  const common::PublishOptions options{.remove_stale = false, .unnamed = true};
  auto pending = dir == AT_FDCWD ? common::PendingFile::create(name, options)
                                 : common::PendingFile::create_at(dir, name, options);
  if (!pending) return std::unexpected(pending.error());
  if (auto written = pending->write_all(bytes); !written) return written;
  return std::move(*pending).commit();
}

}  // namespace

unsigned worker_count(unsigned requested) {
  if (requested > 0) return requested;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void run_workers(unsigned jobs, const std::function<void(unsigned worker)>& work) {
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < jobs; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer workers: the shared queue still gets everything done
    }
  }
  work(0);
  for (auto& thread : threads) thread.join();
}

ToolResult<StoredShards> store_shards(const InputIndex& index, const std::filesystem::path& output_dir,
                                      ShardNaming naming, unsigned jobs, const ProgressFn& progress) {
  const auto shards_dir = output_dir / quarvel::manifest::kShardsDir;
  auto made_shards = create_dir_all_fresh(shards_dir);
  if (!made_shards) {
    return std::unexpected(index.prefer_read_error(ToolError::validation(fmt::format(
        "create shards dir {}: {}", quoted(shards_dir), made_shards.error().to_string()))));
  }
  // A directory this run created holds no shard to look for (layout 1 keeps them in
  // shards/ itself).
  const bool flat_fresh = *made_shards;
  const DirHandle shards(shards_dir);
  const std::string prefix = shards_dir.native() + "/";

  // Prefix directories (layout 2), each created and opened once, by whichever worker
  // needs it first.
  struct Prefix {
    std::once_flag once;
    std::optional<common::IoError> error;
    std::optional<DirHandle> handle;
    bool fresh = false;  // created by this run
  };
  std::array<Prefix, 256> prefixes;

  const std::size_t n = index.size();
  StoredShards out;
  out.digests.resize(n);
  out.sizes.resize(n);
  const std::vector<std::uint32_t> order = index.file_order();

  ClaimSet claims;
  FirstError read_error;   // by load rank
  FirstError write_error;  // by position in file order
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> written{0};
  std::mutex progress_mutex;
  std::uint64_t done = 0;
  constexpr std::size_t kBatch = 16;

  auto store = [&](std::size_t position, const manifest::Sha256Digest& digest,
                   std::span<const std::uint8_t> bytes) {
    const std::string text = manifest::hex_lower(digest);
    int dir = shards.fd();
    bool fresh = flat_fresh;
    std::string name;
    std::string shown;  // the path messages show
    if (naming == ShardNaming::Flat) {
      name = manifest::shard_file_name(text);
      shown = prefix + name;
    } else {
      const std::string short_text = text.substr(0, 2 * manifest::kShortDigestSize);
      const std::string pp = manifest::shard_prefix_dir(short_text);
      name = manifest::shard_file_name(short_text);
      shown = prefix + pp + "/" + name;
      Prefix& p = prefixes[digest[0]];
      std::call_once(p.once, [&] {
        const auto path = shards_dir / pp;
        auto made = create_dir_all_fresh(path);
        if (!made) {
          p.error = made.error();
          return;
        }
        p.fresh = *made;
        p.handle.emplace(path);
      });
      if (p.error) {
        write_error.offer(position, ToolError::validation(fmt::format(
                                        "create shard prefix dir {}: {}",
                                        quoted(shards_dir / pp), p.error->to_string())));
        return;
      }
      dir = p.handle->fd();
      fresh = p.fresh;
    }
    if (dir < 0) {
      // No handle on the directory: go by full path.
      dir = AT_FDCWD;
      name = shown;
    }
    struct stat st {};
    const bool present = !fresh && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == bytes.size()) {
      return;  // named by its content's digest, with the right size: kept
    }
    if (auto stored = write_shard_file(dir, name, bytes); !stored) {
      write_error.offer(position, ToolError::validation(fmt::format(
                                      "write {}: {}", quoted(std::filesystem::path(shown)),
                                      stored.error().to_string())));
      return;
    }
    written.fetch_add(1, std::memory_order_relaxed);
  };

  auto work = [&](unsigned) {
    std::vector<std::uint8_t> buffer;
    for (;;) {
      const std::size_t start = next.fetch_add(kBatch);
      if (start >= n) return;
      const std::size_t end = std::min(n, start + kBatch);
      for (std::size_t position = start; position < end; ++position) {
        const std::uint32_t i = order[position];
        const IndexedRecord& record = index.records()[i];
        // Once a record fails to read, that failure is the run's error unless one met
        // earlier in load order also fails; once a shard fails, shards later in file
        // order are not written. Records are still read for the read errors.
        const bool store_it = read_error.order() == kNone && position < write_error.order();
        if (!store_it && record.load_rank >= read_error.order()) continue;
        auto bytes = index.read(i, buffer);
        if (!bytes) {
          read_error.offer(record.load_rank, std::move(bytes).error());
          continue;
        }
        if (!store_it) continue;
        const manifest::Sha256Digest digest = manifest::sha256(*bytes);
        out.digests[i] = digest;
        out.sizes[i] = bytes->size();
        if (claims.claim(digest)) store(position, digest, *bytes);
        if (progress) {
          std::lock_guard lock(progress_mutex);
          progress(ProgressStage::Shards, ++done, n);
        }
      }
    }
  };
  run_workers(std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(std::max<std::size_t>(1, n / kBatch)))), work);

  if (auto error = read_error.take()) return std::unexpected(std::move(*error));
  if (auto error = write_error.take()) return std::unexpected(std::move(*error));
  out.distinct = claims.size();
  out.written = written.load();
  return out;
}

}  // namespace quarvel::tools::detail
