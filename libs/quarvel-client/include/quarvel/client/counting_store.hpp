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

  /// Requests started so far (a retry inside the store is not another, but a range
  /// request's retry is), and the bytes of those that succeeded (of ranges: every body
  /// byte received).
  [[nodiscard]] std::uint64_t requests() const { return requests_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  /// Of those, the requests for ranges of packs and the bytes they received.
  [[nodiscard]] std::uint64_t range_requests() const { return range_requests_; }
  [[nodiscard]] std::uint64_t range_bytes() const { return range_bytes_; }

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel, std::uint64_t max_size) override;
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override;
  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override;
  std::optional<std::filesystem::path> local_path(std::string_view rel) const override {
    return inner_->local_path(rel);
  }
  std::vector<common::FileIdentity> files_read() const override { return inner_->files_read(); }
  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel, const FetchDone& on_done) override;
  void fetch_fed(FetchFeed& feed, std::size_t parallel) override;
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override {
    const RangeStats stats = inner_->fetch_ranges(requests, parallel, sink, done);
    requests_ += stats.requests;
    bytes_ += stats.bytes;
    range_requests_ += stats.requests;
    range_bytes_ += stats.bytes;
    return stats;
  }
  RangeSupport range_support() const override { return inner_->range_support(); }

 private:
  class CountingFeed;

  std::unique_ptr<Store> inner_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> range_requests_{0};
  std::atomic<std::uint64_t> range_bytes_{0};
};

}  // namespace quarvel::client
