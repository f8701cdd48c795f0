#pragma once
// A store that counts what it is asked for: every request (the manifest, the envelope,
// catalogs, the closure index, the boot pack, each shard) and the bytes that came back.
// For tools and benchmarks that report what a fetch cost.

#include <atomic>
#include <cstdint>
#include <memory>

#include "quarvel/client/store.hpp"

namespace quarvel::client {

class CountingStore final : public Store {
 public:
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  /// Requests started so far (a retry inside the store is not another), and the bytes
  /// of those that succeeded.
  [[nodiscard]] std::uint64_t requests() const { return requests_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel, std::uint64_t max_size) override;
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override;
  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override;
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return inner_->local_path(rel);
  }
  std::vector<std::pair<dev_t, ino_t>> files_read() const override { return inner_->files_read(); }
  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel, const FetchDone& on_done) override;
  void fetch_fed(FetchFeed& feed, std::size_t parallel) override;

 private:
  class CountingFeed;

  std::unique_ptr<Store> inner_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> bytes_{0};
};

}  // namespace quarvel::client
