// Client::install: every record of the tree into the cache. The packs are read whole,
// a few at once, each as one range from its first content to its last (so a server
// that ignores ranges serves it as well); a pack's bytes are split into its contents as
// they arrive, and each wanted content is decoded, checked against its catalog's digest
// and cached on a few threads beside the engine thread (a few MiB of contents wait for
// them at most). What the packs did not give (no packs, a pack that failed, a record that
// did not match) comes from the shards.


#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "pack_plan.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "request_engine.hpp"

namespace quarvel::client::detail {
namespace {

// How many packs are read at once: enough to fill a link, few enough that a content of
// each is all that is held.
constexpr std::size_t kInstallPacksInFlight = 4;
// Threads decoding, checking and caching the contents of the packs.
constexpr std::size_t kInstallWorkers = 4;
// Shards fetched per batch when the packs did not give everything.
constexpr std::size_t kInstallShardBatch = 1024;

struct InstallItem {
  RecordLocation at;
  std::string ns;
  std::uint32_t file_id = 0;
  bool done = false;
};

// Splits a pack's data, arriving in order, into its contents.
class PackSplitter {
 public:
  using Emit = std::function<void(std::uint64_t content, std::span<const std::uint8_t> stored)>;

  PackSplitter(const manifest::PackRef& pack, std::uint64_t first_content, std::vector<char> wanted)
      : pack_(pack), first_(first_content), wanted_(std::move(wanted)) {}

  /// Bytes at `offset` of the pack; false once they came out of order (the pack is then
  /// given up: what was emitted stands, each content having been checked).
  bool take(std::uint64_t offset, std::span<const std::uint8_t> bytes, const Emit& emit) {
    if (broken_ || offset != pos_) {
      broken_ = true;
      return false;
    }
    pos_ += bytes.size();
    while (next_ < pack_.contents.size()) {
      const manifest::PackContent& c = pack_.contents[next_];
      const std::uint64_t need = c.stored_length - filled_;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(need, bytes.size()));
      if (wanted_[next_]) buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      filled_ += n;
      bytes = bytes.subspan(n);
      if (filled_ < c.stored_length) break;
      if (wanted_[next_]) emit(first_ + next_, buffer_);
      buffer_.clear();
      filled_ = 0;
      ++next_;
    }
    return true;
  }

  /// Emits the empty contents at the very end (they take no bytes).
  void finish(const Emit& emit) {
    while (!broken_ && next_ < pack_.contents.size() && pack_.contents[next_].stored_length == 0) {
      if (wanted_[next_]) emit(first_ + next_, {});
      ++next_;
    }
  }

 private:
  const manifest::PackRef& pack_;
  std::uint64_t first_;
  std::vector<char> wanted_;
  std::uint64_t pos_ = manifest::kPackDataStart;
  std::size_t next_ = 0;
  std::uint64_t filled_ = 0;
  std::vector<std::uint8_t> buffer_;
  bool broken_ = false;
};

// Runs `work` on each content pushed, on a few threads, and hands back what each came
// to. The bytes queued are bounded: push waits for room. A content whose work cannot
// allocate counts as not cached (its record comes from its shard).
class ContentWorkers {
 public:
  struct Job {
    std::size_t item = 0;
    std::uint64_t content = 0;
    std::vector<std::uint8_t> stored;
  };
  using Work = std::function<bool(const Job&)>;

  ContentWorkers(std::size_t threads, Work work) : work_(std::move(work)) {
    try {
      for (std::size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // Fewer threads (none: push does the work itself).
    }
  }
  ~ContentWorkers() { finish(); }
  ContentWorkers(const ContentWorkers&) = delete;
  ContentWorkers& operator=(const ContentWorkers&) = delete;

  void push(Job job) {
    if (threads_.empty()) {
      const bool ok = run(job);
      std::lock_guard lock(mutex_);
      done_.emplace_back(job.item, ok);
      return;
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_bytes_ < kMaxQueuedBytes || queue_.empty(); });
    queued_bytes_ += job.stored.size();
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }

  /// The items finished since the last call, each with whether it was cached.
  std::vector<std::pair<std::size_t, bool>> take_done() {
    std::vector<std::pair<std::size_t, bool>> out;
    std::lock_guard lock(mutex_);
    out.swap(done_);
    return out;
  }

  /// Waits for every job pushed.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    threads_.clear();
  }

 private:
  static constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{8} << 20;

  bool run(const Job& job) {
    try {
      return work_(job);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= job.stored.size();
      }
      room_.notify_one();
      const bool ok = run(job);
      try {
        std::lock_guard lock(mutex_);
        done_.emplace_back(job.item, ok);
      } catch (const std::bad_alloc&) {
        // Not counted: the record is fetched from its shard, and cached again.
      }
    }
  }

  Work work_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> queue_;
  std::uint64_t queued_bytes_ = 0;
  std::vector<std::pair<std::size_t, bool>> done_;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// The names of the files in the cache's prefix directories now: one listing, rather
// than a look for each of hundreds of thousands of records most of which are not there.
std::unordered_set<std::string> cached_names(const ShardCache& cache) {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator sub(cache.dir(), ec), end; !ec && sub != end; sub.increment(ec)) {
    std::error_code inner;
    for (std::filesystem::directory_iterator it(sub->path(), inner); !inner && it != end; it.increment(inner)) {
      names.insert(it->path().filename().string());
    }
  }
  return names;
}

bool cached_with_size(const ShardCache& cache, const std::unordered_set<std::string>& names,
                      const RecordLocation& at) {
  if (!names.contains(manifest::shard_file_name(at.digest_text))) return false;
  const auto info = common::path_info(cache.path_of(at.digest_text), common::Links::NoFollow);
  return info && info->regular && info->size == at.size;
}

}  // namespace

// g++ 12 sees the vector of a std::expected passed on through a std::function as maybe
// uninitialized when it inlines the call (a false positive, as in counting_store.cpp).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
std::expected<void, ClientError> RequestEngine::run_install(const InstallProgressFn& progress,
                                                            InstallReport& report) {
  // Every record of the tree, by content: catalogs (and the pack index) in one round.
  std::vector<InstallItem> items;
  std::unordered_map<std::string, std::size_t> by_digest;
  InstallProgress done;
  const auto pack_at = pack_index_location();
  std::optional<FetchResult> pack_fetched;
  // Per namespace, the item of each record in id order: matched with the pack index.
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::size_t>>, std::less<>> records;
  {
    std::lock_guard lock(resolver_mutex_);
    const TreeManifest& m = resolver_.manifest();
    std::vector<std::pair<std::string, std::uint32_t>> keys;
    std::vector<std::string> labels;
    if (const auto* v2 = std::get_if<manifest::ManifestV2>(&m)) {
      labels = v2->namespaces;
    } else {
      for (const auto& [key, entry] : std::get<manifest::Manifest>(m).shards) {
        auto parsed = manifest::parse_shard_key(key);
        if (parsed) keys.push_back(std::move(*parsed));
      }
    }
    const std::vector<std::string_view> views(labels.begin(), labels.end());
    if (pack_index_wanted(pack_at)) {
      const FetchRequest extra[] = {pack_index_request(*pack_at)};
      resolver_.prefetch_catalogs(views, options_.parallel, extra,
                                  [&](std::size_t, FetchResult fetched) { pack_fetched = std::move(fetched); });
    } else {
      resolver_.prefetch_catalogs(views, options_.parallel);
    }
    for (const std::string& ns : labels) {
      auto files = resolver_.list(ns);
      if (!files) return std::unexpected(std::move(files.error()));
      for (const auto& [id, size] : *files) keys.emplace_back(ns, id);
    }
    for (auto& [ns, id] : keys) {
      auto at = resolver_.locate(ns, id);
      if (!at) return std::unexpected(std::move(at.error()));
      auto [it, added] = by_digest.try_emplace(at->digest_text, items.size());
      if (added) {
        done.bytes_total += at->size;
        items.push_back(InstallItem{std::move(*at), ns, id, false});
      }
      records[ns].emplace_back(id, it->second);
    }
  }
  if (pack_fetched) take_pack_index(*pack_at, std::move(*pack_fetched));
  done.records_total = items.size();
  report.records = items.size();
  const auto advance = [&](const InstallItem& item) {
    ++done.records_done;
    done.bytes_done += item.at.size;
    if (progress) progress(done);
  };
  const std::unordered_set<std::string> names = cached_names(*cache_);
  for (InstallItem& item : items) {
    if (cached_with_size(*cache_, names, item.at)) {
      item.done = true;
      ++report.cached;
      advance(item);
    }
  }

  // The packs: which content each item is (the first record of the index naming it).
  if (pack_index_ && !packs_refused_ && pack_at && pack_at->rel == pack_index_rel_) {
    const std::shared_ptr<const manifest::PackIndex> index = pack_index_;
    std::vector<std::size_t> item_of(static_cast<std::size_t>(index->content_count()), items.size());
    for (const manifest::PackNamespace& ns : index->namespaces) {
      const auto listed = records.find(ns.label);
      if (listed == records.end()) continue;
      // Both in id order: one pass.
      auto it = listed->second.begin();
      for (const manifest::PackRecord& r : ns.records) {
        while (it != listed->second.end() && it->first < r.file_id) ++it;
        if (it == listed->second.end()) break;
        if (it->first != r.file_id || r.content >= item_of.size()) continue;
        const InstallItem& item = items[it->second];
        const manifest::PackLocation where = index->content_location(r.content);
        if (!item.done && where.size == item.at.size && item_of[r.content] == items.size()) {
          item_of[r.content] = it->second;
        }
      }
    }
    std::vector<RangeRequest> requests;
    std::vector<PackSplitter> splitters;
    std::uint64_t first = 0;
    for (const manifest::PackRef& pack : index->packs) {
      std::vector<char> wanted(pack.contents.size(), 0);
      std::uint64_t end = manifest::kPackDataStart;
      bool any = false;
      for (std::size_t i = 0; i < pack.contents.size(); ++i) {
        end += pack.contents[i].stored_length;
        if (item_of[first + i] != items.size()) wanted[i] = any = true;
      }
      if (any && end > manifest::kPackDataStart) {
        requests.push_back(RangeRequest{pack_rel(*pack_at, pack), pack.size,
                                        {ByteRange{manifest::kPackDataStart, end - manifest::kPackDataStart}}});
        splitters.emplace_back(pack, first, std::move(wanted));
      }
      first += pack.contents.size();
    }
    // Off the engine thread: decoding, hashing and writing each content.
    ContentWorkers workers(
        std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kInstallWorkers),
        [&](const ContentWorkers::Job& job) {
          const InstallItem& item = items[job.item];
          const manifest::PackLocation where = index->content_location(job.content);
          std::span<const std::uint8_t> bytes = job.stored;
          std::vector<std::uint8_t> decoded;
          if ((where.flags & manifest::kPackContentZstd) != 0) {
            auto out = dat::decompress_zstd(job.stored,
                                            static_cast<std::uint32_t>(std::min<std::uint64_t>(where.size, 0xFFFFFFFFu)));
            if (!out || out->size() != item.at.size) return false;
            decoded = std::move(*out);
            bytes = decoded;
          }
          if (!check_record(*store_, item.at, bytes)) return false;  // left to its shard
          cache_->put(item.at.digest_text, bytes);
          return true;
        });
    const auto take_done = [&] {
      for (const auto& [i, cached] : workers.take_done()) {
        InstallItem& item = items[i];
        if (!cached || item.done) continue;
        item.done = true;
        ++report.from_packs;
        advance(item);
      }
    };
    const PackSplitter::Emit emit = [&](std::uint64_t content, std::span<const std::uint8_t> stored) {
      if (items[item_of[content]].done) return;
      workers.push({item_of[content], content, std::vector<std::uint8_t>(stored.begin(), stored.end())});
      take_done();
    };
    const RangeStats stats = store_->fetch_ranges(
        requests, std::min(options_.parallel, kInstallPacksInFlight),
        [&](std::size_t r, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
          (void)splitters[r].take(offset, bytes, emit);
        },
        [&](std::size_t r, std::expected<void, ClientError> result) {
          if (result) splitters[r].finish(emit);
        });
    workers.finish();
    take_done();
    report.requests += stats.requests;
    report.bytes += stats.bytes;
  }

  // The rest from the shards; a record of the boot pack is served from there.
  std::vector<std::size_t> left;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].done) continue;
    if (from_boot_pack(items[i].ns, items[i].file_id)) {
      items[i].done = true;
      ++report.cached;
      advance(items[i]);
      continue;
    }
    left.push_back(i);
  }
  std::optional<ClientError> first_error;
  for (std::size_t from = 0; from < left.size(); from += kInstallShardBatch) {
    const std::size_t count = std::min(kInstallShardBatch, left.size() - from);
    std::vector<FetchRequest> batch;
    batch.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      const RecordLocation& at = items[left[from + k]].at;
      batch.push_back(FetchRequest{at.rel, fetch_limit(at)});
    }
    report.requests += count;
    store_->fetch_many(batch, options_.parallel, [&](std::size_t k, FetchResult fetched) {
      InstallItem& item = items[left[from + k]];
      if (fetched) report.bytes += fetched->size();
      auto checked = check_fetched(*store_, item.at, std::move(fetched));
      if (!checked) {
        if (!first_error) first_error = std::move(checked.error());
        return;
      }
      cache_->put(item.at.digest_text, *checked);
      item.done = true;
      ++report.from_shards;
      advance(item);
    });
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quarvel::client::detail
