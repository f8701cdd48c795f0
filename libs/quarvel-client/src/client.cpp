#include "quarvel/client/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/client/cache.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/positioned_read.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::client {
namespace {

// A store shared by threads: every call holds the mutex, since stores are not
// thread-safe. Whoever holds another lock of the client's takes this one last.
class LockedStore final : public Store {
 public:
  LockedStore(Store& inner, std::mutex& mutex) : inner_(inner), mutex_(mutex) {}

  std::string location(std::string_view rel) const override {
    std::lock_guard lock(mutex_);
    return inner_.location(rel);
  }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    std::lock_guard lock(mutex_);
    return inner_.fetch(rel, max_size);
  }
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    std::lock_guard lock(mutex_);
    return inner_.stream(rel, sink);
  }
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    std::lock_guard lock(mutex_);
    return inner_.local_path(rel);
  }
  std::vector<std::pair<dev_t, ino_t>> files_read() const override {
    std::lock_guard lock(mutex_);
    return inner_.files_read();
  }
  /// `on_done` runs with the store held: it must not call the store again.
  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override {
    std::lock_guard lock(mutex_);
    inner_.fetch_many(requests, parallel, on_done);
  }

 private:
  Store& inner_;
  std::mutex& mutex_;
};

// The local boot pack file, opened once and hashed through the same descriptor the
// archive reader then reads, so what is read is what was checked.
std::optional<common::File> open_local_boot(const std::filesystem::path& path,
                                            const RecordLocation& boot) {
  // Not blocking: a FIFO in its place must not hang the client.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<common::File> file = common::File::adopt(fd);
  struct stat st;
  if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != boot.size) {
    return std::nullopt;
  }
  const auto digest = manifest::hash_file(*file, boot.size);
  if (!digest || manifest::hex_lower(*digest) != boot.digest_text) return std::nullopt;
  return file;
}

// The boot pack of `m`, whole and matching the manifest's size and sha256, or nullopt:
// a local file is read in place; over HTTP it is kept in the cache when there is one,
// in memory otherwise.
std::optional<dat::QvaReader> load_boot_pack(Store& store, const TreeManifest& m, ShardCache* cache) {
  const RecordLocation boot = boot_pack_of(m);
  if (unsafe_relative_path(boot.rel) || !manifest::is_lower_hex(boot.digest_text, 64)) return std::nullopt;
  std::unique_ptr<common::FileExtPolyfill> source;
  if (auto path = store.local_path(boot.rel)) {
    auto file = open_local_boot(*path, boot);
    if (!file) return std::nullopt;
    source = std::make_unique<common::FileSource>(std::move(*file));
  } else if (auto cached = cache ? cache->open_file(boot.digest_text, boot.size) : std::nullopt) {
    source = std::make_unique<common::FileSource>(std::move(*cached));
  } else {
    auto bytes = fetch_record(store, boot);
    if (!bytes) return std::nullopt;
    if (cache) {
      cache->put(boot.digest_text, *bytes);
      if (auto file = cache->open_file(boot.digest_text, boot.size)) {
        source = std::make_unique<common::FileSource>(std::move(*file));
      }
    }
    if (!source) source = std::make_unique<common::MemorySource>(std::move(*bytes));
  }
  auto reader = dat::QvaReader::from_source(std::move(source));
  if (!reader) return std::nullopt;
  return std::move(*reader);
}

class ClientImpl final : public Client {
 public:
  ClientImpl(std::unique_ptr<Store> store, ClientOptions options, std::unique_ptr<ShardCache> cache,
             std::shared_ptr<const TreeManifest> manifest, std::optional<dat::QvaReader> boot)
      : store_(std::move(store)),
        locked_(*store_, store_mutex_),
        options_(std::move(options)),
        cache_(std::move(cache)),
        boot_(std::move(boot)),
        resolver_(locked_, std::move(manifest)) {}

  RecordResult get(std::string_view namespace_label, std::uint32_t file_id) override {
    if (auto bytes = from_boot_pack(namespace_label, file_id)) return std::move(*bytes);
    auto location = locate(namespace_label, file_id);
    if (!location) return std::unexpected(std::move(location.error()));
    if (auto hit = from_cache(*location)) return std::move(*hit);
    // The store is held for the fetch only; the bytes are checked after.
    auto bytes = fetch_record(locked_, *location);
    if (bytes && cache_) cache_->put(location->digest_text, *bytes);
    return bytes;
  }

  void get_many(std::span<const RecordKey> keys, const RecordDone& on_done) override {
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (auto bytes = from_boot_pack(keys[i].namespace_label, keys[i].file_id)) {
        on_done(i, std::move(*bytes));
      } else {
        pending.push_back(i);
      }
    }
    if (pending.empty()) return;

    // Where each record is, the catalogs it needs fetched together first.
    std::vector<std::optional<RecordLocation>> locations(keys.size());
    std::vector<std::pair<std::size_t, ClientError>> failures;
    {
      std::vector<std::string_view> labels;
      for (std::size_t i : pending) labels.push_back(keys[i].namespace_label);
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      std::lock_guard lock(resolver_mutex_);
      resolver_.prefetch_catalogs(labels, options_.parallel);
      for (std::size_t i : pending) {
        auto location = resolver_.locate(keys[i].namespace_label, keys[i].file_id);
        if (location) {
          locations[i] = std::move(*location);
        } else {
          failures.emplace_back(i, std::move(location.error()));
        }
      }
    }
    for (auto& [i, error] : failures) on_done(i, std::unexpected(std::move(error)));

    // The cache, then each distinct shard once.
    struct Shard {
      std::vector<std::size_t> keys;  // indexes of the records it holds
    };
    std::vector<Shard> shards;
    std::map<std::tuple<std::string_view, std::string_view, std::uint64_t>, std::size_t> by_shard;
    for (std::size_t i : pending) {
      if (!locations[i]) continue;
      const RecordLocation& at = *locations[i];
      if (auto hit = from_cache(at)) {
        on_done(i, std::move(*hit));
        continue;
      }
      auto [it, added] = by_shard.try_emplace({at.digest_text, at.rel, at.size}, shards.size());
      if (added) shards.emplace_back();
      shards[it->second].keys.push_back(i);
    }

    // In rounds, so that the store is not held through the callers' callbacks, other
    // threads get a turn, and no more than a round's bytes are held at once.
    const std::size_t round = std::max<std::size_t>(options_.parallel * 4, 32);
    for (std::size_t start = 0; start < shards.size(); start += round) {
      const std::size_t end = std::min(shards.size(), start + round);
      std::vector<FetchRequest> requests;
      for (std::size_t s = start; s < end; ++s) {
        const RecordLocation& at = *locations[shards[s].keys.front()];
        requests.push_back(FetchRequest{at.rel, fetch_limit(at)});
      }
      std::vector<std::optional<FetchResult>> results(requests.size());
      locked_.fetch_many(requests, options_.parallel,
                         [&](std::size_t r, FetchResult result) { results[r] = std::move(result); });
      for (std::size_t s = start; s < end; ++s) {
        deliver(shards[s].keys, locations, std::move(results[s - start]), on_done);
      }
    }
  }

  std::shared_ptr<const TreeManifest> manifest() const override {
    std::lock_guard lock(resolver_mutex_);
    return resolver_.shared_manifest();
  }

 private:
  std::optional<std::vector<std::uint8_t>> from_boot_pack(std::string_view ns, std::uint32_t id) const {
    if (!boot_) return std::nullopt;
    auto entry = boot_->find_entry(ns, id);
    if (!entry) return std::nullopt;
    // The pack was checked whole; an entry that does not read is left to the shards.
    auto bytes = boot_->read_entry_data(*entry);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }

  std::optional<std::vector<std::uint8_t>> from_cache(const RecordLocation& at) {
    if (!cache_) return std::nullopt;
    return cache_->get(at.digest_text, at.size);
  }

  std::expected<RecordLocation, ClientError> locate(std::string_view ns, std::uint32_t id) {
    std::lock_guard lock(resolver_mutex_);
    return resolver_.locate(ns, id);
  }

  // Checks one fetched shard and hands it to every record that shares it.
  void deliver(const std::vector<std::size_t>& indexes,
               const std::vector<std::optional<RecordLocation>>& locations,
               std::optional<FetchResult> fetched, const RecordDone& on_done) {
    if (!fetched) {
      fetched = std::unexpected(failed("the store returned no result"));
    }
    const RecordLocation& first = *locations[indexes.front()];
    auto checked = check_fetched(locked_, first, *fetched);
    if (checked) {
      if (cache_) cache_->put(first.digest_text, *checked);
      for (std::size_t k = 0; k + 1 < indexes.size(); ++k) on_done(indexes[k], *checked);
      on_done(indexes.back(), std::move(*checked));
      return;
    }
    // Each record's error names that record.
    on_done(indexes.front(), std::unexpected(std::move(checked.error())));
    for (std::size_t k = 1; k < indexes.size(); ++k) {
      on_done(indexes[k], check_fetched(locked_, *locations[indexes[k]], *fetched));
    }
  }

  std::unique_ptr<Store> store_;
  std::mutex store_mutex_;
  LockedStore locked_;
  ClientOptions options_;
  std::unique_ptr<ShardCache> cache_;
  std::optional<dat::QvaReader> boot_;  // read by every thread; never changed after open
  mutable std::mutex resolver_mutex_;  // taken before the store's
  mutable RecordResolver resolver_;
};

}  // namespace

std::expected<std::unique_ptr<Client>, ClientError> Client::open(std::string_view dist,
                                                                 ClientOptions options) {
  auto store = open_store(dist, options.s3_endpoint, options.http);
  if (!store) return std::unexpected(std::move(store.error()));
  return open(std::move(*store), std::move(options));
}

std::expected<std::unique_ptr<Client>, ClientError> Client::open(std::unique_ptr<Store> store,
                                                                 ClientOptions options) {
  if (!store) return std::unexpected(failed("no store"));
  TrustedStore* trusted = nullptr;
  if (!options.trusted_keys.empty() || !options.trusted_key_files.empty()) {
    TrustOptions trust{options.trusted_keys, options.state_dir, std::nullopt};
    for (const auto& file : options.trusted_key_files) {
      auto key = load_public_key(file);
      // A key file of the caller's that cannot be used is the caller's failure, whatever
      // went wrong with it: not the tree's (NotFound would say the tree is missing).
      if (!key) return std::unexpected(ClientError{ClientError::Kind::Failed, std::move(key.error().message)});
      trust.keys.push_back(std::move(*key));
    }
    auto checked = TrustedStore::open(std::move(store), std::move(trust));
    if (!checked) return std::unexpected(std::move(checked.error()));
    trusted = checked->get();
    store = std::move(*checked);
  }
  std::unique_ptr<ShardCache> cache;
  if (!options.cache_dir.empty()) {
    auto opened = ShardCache::open(options.cache_dir, options.cache_max_bytes);
    if (!opened) return std::unexpected(std::move(opened.error()));
    cache = std::move(*opened);
  }
  auto manifest = load_manifest(*store);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::optional<dat::QvaReader> boot;
  if (options.use_boot_pack) {
    boot = load_boot_pack(*store, *manifest, cache.get());
    if (!boot) {
      // A republish replaces the boot pack just before manifest.json: the manifest read a
      // moment ago may name the previous one. Once more with a fresh manifest, then
      // without the boot pack: the shards hold every record too.
      if (auto again = load_manifest(*store)) {
        if (boot_pack_of(*again).digest_text != boot_pack_of(*manifest).digest_text) {
          manifest = std::move(again);
          boot = load_boot_pack(*store, *manifest, cache.get());
        }
      }
    }
  }
  if (trusted != nullptr) {
    if (auto recorded = trusted->commit(); !recorded) return std::unexpected(std::move(recorded.error()));
  }
  return std::make_unique<ClientImpl>(std::move(store), std::move(options), std::move(cache),
                                      std::make_shared<const TreeManifest>(std::move(*manifest)),
                                      std::move(boot));
}

}  // namespace quarvel::client
