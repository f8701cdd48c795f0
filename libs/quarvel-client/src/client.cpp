#include "quarvel/client/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/client/cache.hpp"
#include "quarvel/client/error.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/positioned_read.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/keys.hpp"
#include "request_engine.hpp"
#include "wakeup_fd.hpp"

namespace quarvel::client {
namespace {

// The local boot pack file, opened once and hashed through the same descriptor the
// archive reader then reads, so what is read is what was checked.
std::optional<common::File> open_local_boot(const std::filesystem::path& path,
                                            const RecordLocation& boot) {
  // Not blocking: a FIFO in its place must not hang the client.
  auto opened = common::File::open_read(path);
  if (!opened) return std::nullopt;
  std::optional<common::File> file = std::move(*opened);
  const auto info = file->info();
  if (!info || !info->regular || info->size != boot.size) return std::nullopt;
  const auto digest = manifest::hash_file(*file, boot.size);
  if (!digest || manifest::hex_lower(*digest) != boot.digest_text) return std::nullopt;
  return file;
}

// The boot pack of `m`, whole and matching the manifest's size and sha256, or nullopt:
// a local file is read in place; over HTTP it is kept in the cache when there is one,
// in memory otherwise, and not fetched at all when larger than `max_bytes`.
std::optional<dat::QvaReader> load_boot_pack(Store& store, const TreeManifest& m, ShardCache* cache,
                                             std::uint64_t max_bytes) {
  const RecordLocation boot = boot_pack_of(m);
  if (unsafe_relative_path(boot.rel) || !manifest::is_lower_hex(boot.digest_text, 64)) return std::nullopt;
  // Fetched whole: beyond the client's bound the records come from their shards instead.
  if (boot.size > max_bytes && !store.local_path(boot.rel)) return std::nullopt;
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

// A Client is its engine: every call, blocking or not, is a request of the engine.
class ClientImpl final : public Client {
 public:
  ClientImpl(std::unique_ptr<Store> store, ClientOptions options, std::unique_ptr<ShardCache> cache,
             std::shared_ptr<const TreeManifest> manifest, std::optional<dat::QvaReader> boot)
      : engine_(std::move(store), std::move(options), std::move(cache), std::move(manifest), std::move(boot)) {}

  RecordResult get(std::string_view namespace_label, std::uint32_t file_id) override {
    return engine_.get(namespace_label, file_id);
  }
  void get_many(std::span<const RecordKey> keys, const RecordDone& on_done) override {
    engine_.get_many(keys, on_done);
  }
  std::shared_ptr<const TreeManifest> manifest() const override { return engine_.manifest(); }
  std::expected<InstallReport, ClientError> install(const InstallProgressFn& progress) override {
    return engine_.install(progress);
  }

  RequestId submit(RecordKey key, SubmitOptions options) override {
    return engine_.submit(std::move(key), options);
  }
  RequestId submit_closure(std::uint32_t model_id, SubmitOptions options) override {
    return engine_.submit_closure(false, model_id, options);
  }
  RequestId submit_landblock(std::uint32_t landblock, SubmitOptions options) override {
    return engine_.submit_closure(true, landblock, options);
  }
  std::vector<Completion> poll(std::size_t max, std::chrono::milliseconds timeout) override {
    return engine_.poll(max, timeout);
  }
  bool cancel(RequestId id) override { return engine_.cancel(id); }
  int wakeup_fd() const override { return engine_.wakeup_fd(); }
  void* wakeup_handle() const override { return engine_.wakeup_handle(); }
  void set_completion_callback(std::function<void()> callback) override {
    engine_.set_completion_callback(std::move(callback));
  }
  std::expected<std::vector<NamespaceFile>, ClientError> list(std::string_view namespace_label) override {
    return engine_.list(namespace_label);
  }

 private:
  detail::RequestEngine engine_;
};

// Client::open on a thread of its own.
class OpeningClientImpl final : public OpeningClient {
 public:
  OpeningClientImpl(std::string dist, ClientOptions options) {
    try {
      thread_ = std::thread([this, dist = std::move(dist), options = std::move(options)]() mutable {
        auto opened = Client::open(dist, std::move(options));
        std::lock_guard lock(mutex_);
        outcome_ = std::move(opened);
        fd_.set();
        cv_.notify_all();
      });
    } catch (const std::system_error&) {
      outcome_ = std::unexpected(failed("cannot start a thread to open the tree"));
      fd_.set();
    }
  }
  ~OpeningClientImpl() override {
    if (thread_.joinable()) thread_.join();
  }

  int wakeup_fd() const override { return fd_.fd(); }
  void* wakeup_handle() const override { return fd_.handle(); }

  std::optional<std::expected<std::unique_ptr<Client>, ClientError>> poll(
      std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!outcome_ && timeout.count() > 0) cv_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
    if (!outcome_) return std::nullopt;
    auto out = std::move(outcome_);
    outcome_.reset();
    fd_.clear();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::expected<std::unique_ptr<Client>, ClientError>> outcome_;
  detail::WakeupFd fd_;
  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<Client>, ClientError> Client::open(std::string_view dist,
                                                                 ClientOptions options) {
  auto store = open_store(dist, options.s3_endpoint, options.http);
  if (!store) return std::unexpected(std::move(store.error()));
  return open(std::move(*store), std::move(options));
}

std::unique_ptr<OpeningClient> Client::open_async(std::string dist, ClientOptions options) {
  return std::make_unique<OpeningClientImpl>(std::move(dist), std::move(options));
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
    boot = load_boot_pack(*store, *manifest, cache.get(), options.max_record_bytes);
    if (!boot) {
      // A republish replaces the boot pack just before manifest.json: the manifest read a
      // moment ago may name the previous one. Once more with a fresh manifest, then
      // without the boot pack: the shards hold every record too.
      if (auto again = load_manifest(*store)) {
        if (boot_pack_of(*again).digest_text != boot_pack_of(*manifest).digest_text) {
          manifest = std::move(again);
          boot = load_boot_pack(*store, *manifest, cache.get(), options.max_record_bytes);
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
