/*
 * Wraps an inner store and forwards every fetch, stream and batch call to it, keeping two tallies
 * in the owner: requests_ and bytes_. A request is counted when it starts, whatever its outcome,
 * and bytes are added only from results that succeeded. Streams add the byte count the inner store
 * returns, while fetches add the size of the returned vector. Fed runs are counted through
 * CountingFeed, a wrapper that sits between the caller's feed and the inner store.
 */
#include "quarvel/client/counting_store.hpp"

namespace quarvel::client {

// Counts the requests a fed run starts (next) and the bytes of those that succeed.
class CountingStore::CountingFeed final : public FetchFeed {
 public:
  // Holds references only: the wrapper lives on the stack of fetch_fed, so the feed and the owner
  // must outlast the inner run.
  CountingFeed(FetchFeed& inner, CountingStore& owner) : inner_(inner), owner_(owner) {}
  std::optional<FedRequest> next() override {
    auto request = inner_.next();
    // Counted as the feed hands a request out, so a request that later fails still counts but adds
    // no bytes.
    if (request) ++owner_.requests_;
    return request;
  }
  void done(std::uint64_t token, FetchResult result) override {
    // Bytes are tallied before the inner feed takes the result by move.
    if (result) owner_.bytes_ += result->size();
    inner_.done(token, std::move(result));
  }
  bool ending() override { return inner_.ending(); }
  void wait(std::chrono::milliseconds timeout) override { inner_.wait(timeout); }
  void set_waker(std::function<void()> wake) override { inner_.set_waker(std::move(wake)); }
  void service() override { inner_.service(); }
  bool abandoned() override { return inner_.abandoned(); }

 private:
  FetchFeed& inner_;
  CountingStore& owner_;
};

std::expected<std::vector<std::uint8_t>, ClientError> CountingStore::fetch(std::string_view rel,
                                                                           std::uint64_t max_size) {
  // Incremented before the call, so a failed fetch still counts as one request.
  ++requests_;
  auto result = inner_->fetch(rel, max_size);
  if (result.has_value()) bytes_ += result.value().size();
  return result;
}

std::expected<std::uint64_t, ClientError> CountingStore::stream(std::string_view rel, const ChunkSink& sink) {
  ++requests_;
  auto result = inner_->stream(rel, sink);
  if (result.has_value()) bytes_ += result.value();
  return result;
}

std::expected<std::uint64_t, ClientError> CountingStore::stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                                        const ChunkSink& sink) {
  ++requests_;
  auto result = inner_->stream_at_most(rel, max_size, sink);
  if (result.has_value()) bytes_ += result.value();
  return result;
}

// g++ 12 sees the vector of a std::expected passed on through a std::function as maybe
// uninitialized when it inlines the call (a false positive: it is read only when the
// expected holds it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void CountingStore::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                               const FetchDone& on_done) {
  // The whole batch is counted up front, one per request, before any transfer finishes.
  requests_ += requests.size();
  inner_->fetch_many(requests, parallel, [&](std::size_t i, FetchResult result) {
    if (result.has_value()) bytes_ += result.value().size();
    on_done(i, std::move(result));
  });
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void CountingStore::fetch_fed(FetchFeed& feed, std::size_t parallel) {
  CountingFeed counting(feed, *this);
  // The inner store sees only the wrapper, so every next() and done() passes through the counts.
  inner_->fetch_fed(counting, parallel);
}

}  // namespace quarvel::client
