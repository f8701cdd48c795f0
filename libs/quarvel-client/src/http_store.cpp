// The HTTP tree fetcher. `fetch` and `stream` go through one libcurl easy handle, so
// consecutive requests to one server reuse one kept-alive connection; `fetch_many` runs
// a libcurl multi handle over a pool of easy handles kept between calls (and so their
// connections), multiplexing over HTTP/2 where the server speaks it.
//
// Nothing a server says is trusted: redirects are followed a bounded number of times and
// only to http(s); a body larger than the caller allows is refused from its announced
// length before any of it is read, and counted byte by byte as it arrives in case the
// announcement lied; a transfer that moves (almost) nothing for a while is abandoned;
// transient failures (5xx, timeouts, broken connections) are retried a bounded number of
// times with a capped, jittered exponential backoff.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "curl_multi.hpp"
#include "curl_transfer.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {

CURLcode detail::curl_global_ready() {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return global_rc;
}

namespace {

using namespace detail;

class HttpFetcher final : public Store {
 public:
  HttpFetcher(std::string base, HttpOptions options)
      : base_(std::move(base)),
        options_(options),
        jitter_(seeded_jitter()) {
    if (!base_.ends_with('/')) base_.push_back('/');
  }

  bool init() {
    handle_ = make_easy();
    return handle_ != nullptr;
  }

  std::string location(std::string_view rel) const override { return base_ + encode_path(rel); }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    if (options_.http2_prior_knowledge) {
      // The connection the batches share, rather than a second one.
      const FetchRequest request{std::string(rel), max_size};
      std::optional<FetchResult> result;
      fetch_many(std::span(&request, 1), 1, [&](std::size_t, FetchResult r) { result = std::move(r); });
      return std::move(*result);
    }
    return fetch_easy(rel, max_size);
  }

  // `fetch` through the store's own easy handle.
  FetchResult fetch_easy(std::string_view rel, std::uint64_t max_size) {
    std::vector<std::uint8_t> out;
    auto length = get(rel, max_size, &out, nullptr);
    if (!length) return std::unexpected(length.error());
    return out;
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    return get(rel, ~std::uint64_t{0}, nullptr, &sink);
  }

  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override {
    return get(rel, max_size, nullptr, &sink);
  }

  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override;
  void fetch_fed(FetchFeed& feed, std::size_t parallel) override;

 private:
  // The multi handle and at least one pooled handle, up to `parallel`; how many may run
  // at once (0 when none can be had).
  std::size_t fill_pool(std::size_t parallel);

  // When no multi handle can be had.
  void fetch_one_by_one(std::span<const FetchRequest> requests, const FetchDone& on_done) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      on_done(i, fetch_easy(requests[i].rel, requests[i].max_size));
    }
  }

 private:
  // One easy handle of this store, with everything but the request itself set.
  EasyHandle make_easy() const { return detail::make_easy(options_); }

  // HTTP/2 without TLS. libcurl (7.88) fails a transfer that asks for prior knowledge on
  // a connection that is already HTTP/2, so only the transfer that opens the connection
  // asks for it; the others ask for HTTP/2 "where offered", which takes the open HTTP/2
  // connection. `h2_open` tells whether such a connection is believed open.
  void choose_version(CURL* e, bool h2_open) const {
    const bool opener = options_.http2_prior_knowledge && !h2_open;
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opener ? long{CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE}
                                                     : long{CURL_HTTP_VERSION_2TLS});
  }
  // After a transfer: whether an HTTP/2 connection is open now, and whether the transfer
  // failed only because the one it counted on had gone (it then opened one of its own,
  // without HTTP/2), which makes it worth another try.
  bool observe_version(CURL* e, bool& h2_open) const {
    if (!options_.http2_prior_knowledge) return false;
    long version = 0;
    long connects = 0;
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
    if (version == CURL_HTTP_VERSION_2_0) {
      h2_open = true;
      return false;
    }
    const bool was_open = h2_open;
    if (connects > 0 || version != 0) h2_open = false;
    return was_open && connects > 0;
  }


  ClientError error(ClientError::Kind kind, const std::string& url, std::string_view what) const {
    return ClientError{kind, fmt::format("{}: {}", common::quoted_form(url), what)};
  }

  // The error of a request's last attempt, which says how many there were when more
  // than one.
  ClientError final_error(const std::string& url, const Failure& f, int attempts) const {
    if (attempts <= 1) return error(f.kind, url, f.what);
    return error(f.kind, url, fmt::format("{}; gave up after {} attempts", f.what, attempts));
  }

  // nullopt when the attempt delivered the resource.
  std::optional<Failure> outcome(CURLcode rc, const Transfer& t) const {
    return detail::outcome(rc, t, options_);
  }

  // How long to wait before attempt number `attempt + 1`: doubling from the first delay,
  // capped, and spread over its upper half so that clients failed together do not come
  // back together.
  Clock::duration backoff(int attempt) { return detail::backoff(attempt, options_, jitter_); }

  int attempts() const { return std::max(1, options_.attempts); }

  std::expected<std::uint64_t, ClientError> get(std::string_view rel, std::uint64_t limit,
                                                std::vector<std::uint8_t>* body,
                                                const ChunkSink* sink) {
    const std::string url = location(rel);
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, url, *reason));
    }
    CURL* h = handle_.get();
    for (int attempt = 1;; ++attempt) {
      current_.reset(limit, body, sink);
      aim(h, url, current_);
      if (options_.http2_prior_knowledge) {
        choose_version(h, h2_single_);
      } else {
        // One request at a time gains nothing from HTTP/2, and libcurl (7.88) waits
        // hundreds of milliseconds at the end of each lone HTTP/2 transfer.
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
      }
      const CURLcode rc = curl_easy_perform(h);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      const bool lost_h2 = observe_version(h, h2_single_);
      const auto failure = outcome(rc, current_);
      if (!failure) return current_.received;
      // What a sink has been given cannot be taken back.
      const bool may_retry =
          (failure->retry || lost_h2) && attempt < attempts() && (!sink || current_.received == 0);
      if (!may_retry) return std::unexpected(final_error(url, *failure, attempt));
      std::this_thread::sleep_for(backoff(attempt));
    }
  }

  // A pooled handle of fetch_many and the request it serves.
  struct Slot {
    EasyHandle easy;
    Transfer t;
    std::vector<std::uint8_t> body;
    std::size_t index = 0;
    int attempt = 0;
    bool busy = false;
    bool opener = false;  // opens the HTTP/2 connection the others will share
  };

  std::string base_;
  HttpOptions options_;
  std::minstd_rand jitter_;
  EasyHandle handle_;
  Transfer current_;
  bool h2_single_ = false;  // handle_ has an HTTP/2 connection open
  bool h2_multi_ = false;   // the pool has one
  // fetch_many's multi handle and pool, kept between calls with their connections; the
  // pool goes first.
  CurlMulti multi_;
  std::vector<std::unique_ptr<Slot>> pool_;

  class ManyBatch;
};

// The batch of fetch_many or fetch_fed: a request runs on a free handle of the pool.
// fetch_many's requests are all known at the start (job i is request i); a fed batch
// asks its feed for one whenever a place is free, and forgets it once reported.
class HttpFetcher::ManyBatch final : public MultiBatch {
 public:
  ManyBatch(HttpFetcher& store, std::size_t slots, const FetchDone* on_done, FetchFeed* feed)
      : store_(store), slots_(slots), on_done_(on_done), feed_(feed) {}

  // A request to run as the next job.
  std::size_t add(FetchRequest request, std::uint64_t token) {
    const std::size_t index = next_index_++;
    jobs_.emplace(index, Job{std::move(request), token, {}});
    return index;
  }

  // While the transfer that opens an HTTP/2 connection runs, the others wait for it.
  bool may_start() const override { return !opening_; }

  bool pull(TransferQueue& queue) override {
    if (feed_ == nullptr) return false;
    while (auto item = feed_->next()) {
      if (auto reason = unsafe_relative_path(item->request.rel)) {
        feed_->done(item->token, std::unexpected(store_.error(ClientError::Kind::Failed,
                                                              store_.location(item->request.rel), *reason)));
        continue;
      }
      queue.add(add(std::move(item->request), item->token));
      return true;
    }
    return false;
  }

  bool finished() override { return feed_ == nullptr || feed_->ending(); }
  void tick() override {
    if (feed_ != nullptr) feed_->service();
  }
  bool abandoned() override { return feed_ != nullptr && feed_->abandoned(); }

  CURL* start(std::size_t index, int attempt) override {
    Slot* slot = nullptr;
    for (std::size_t s = 0; s < slots_ && slot == nullptr; ++s) {
      if (!store_.pool_[s]->busy) slot = store_.pool_[s].get();
    }
    Job& job = jobs_.at(index);
    slot->index = index;
    slot->attempt = attempt;
    slot->busy = true;
    slot->t.reset(job.request.max_size, &slot->body, nullptr);
    if (job.url.empty()) job.url = store_.location(job.request.rel);
    aim(slot->easy.get(), job.url, slot->t);
    store_.choose_version(slot->easy.get(), store_.h2_multi_);
    slot->opener = store_.options_.http2_prior_knowledge && !store_.h2_multi_;
    opening_ = opening_ || slot->opener;
    return slot->easy.get();
  }

  void not_started(CURL* e) override {
    Slot& slot = release(e);
    const std::string url = jobs_.at(slot.index).url;
    report(slot.index, std::unexpected(store_.error(ClientError::Kind::Failed, url, "cannot start the request")));
  }

  void finish(CURL* e, CURLcode rc, TransferQueue& queue) override {
    Slot& slot = release(e);
    const bool lost_h2 = store_.observe_version(e, store_.h2_multi_);
    const auto failure = store_.outcome(rc, slot.t);
    if (!failure) {
      std::vector<std::uint8_t> bytes;
      bytes.swap(slot.body);
      report(slot.index, std::move(bytes));
    } else if ((failure->retry || lost_h2) && slot.attempt < store_.attempts()) {
      queue.retry(slot.index, slot.attempt + 1, Clock::now() + store_.backoff(slot.attempt));
    } else {
      const std::string url = jobs_.at(slot.index).url;
      report(slot.index, std::unexpected(store_.final_error(url, *failure, slot.attempt)));
    }
    std::vector<std::uint8_t>().swap(slot.body);
  }

 private:
  struct Job {
    FetchRequest request;
    std::uint64_t token;
    std::string url;
  };

  void report(std::size_t index, FetchResult result) {
    const auto it = jobs_.find(index);
    const std::uint64_t token = it->second.token;
    jobs_.erase(it);
    if (feed_ != nullptr) {
      feed_->done(token, std::move(result));
    } else {
      (*on_done_)(index, std::move(result));
    }
  }

  Slot& release(CURL* e) {
    Slot* slot = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &slot);
    slot->busy = false;
    if (slot->opener) opening_ = false;
    return *slot;
  }

  HttpFetcher& store_;
  std::size_t slots_;
  const FetchDone* on_done_;
  FetchFeed* feed_;
  std::unordered_map<std::size_t, Job> jobs_;
  std::size_t next_index_ = 0;
  bool opening_ = false;
};

std::size_t HttpFetcher::fill_pool(std::size_t parallel) {
  parallel = std::clamp<std::size_t>(parallel, 1, kMaxParallel);
  if (!multi_.ready()) {
    if (!multi_.init()) return 0;
    if (options_.http2_prior_knowledge) multi_.use_one_connection();
  }
  while (pool_.size() < parallel) {
    auto slot = std::make_unique<Slot>();
    slot->easy = make_easy();
    if (!slot->easy) break;
    // Wait for a connection that may multiplex rather than open one more.
    curl_easy_setopt(slot->easy.get(), CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(slot->easy.get(), CURLOPT_PRIVATE, slot.get());
    pool_.push_back(std::move(slot));
  }
  return std::min(parallel, pool_.size());
}

void HttpFetcher::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                             const FetchDone& on_done) {
  if (requests.empty()) return;
  const std::size_t slots = fill_pool(parallel);
  if (slots == 0) {
    fetch_one_by_one(requests, on_done);
    return;
  }
  TransferQueue queue;
  ManyBatch batch(*this, slots, &on_done, nullptr);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::size_t index = batch.add(requests[i], 0);
    if (auto reason = unsafe_relative_path(requests[i].rel)) {
      on_done(i, std::unexpected(error(ClientError::Kind::Failed, location(requests[i].rel), *reason)));
    } else {
      queue.add(index);
    }
  }
  multi_.run(queue, slots, batch);
}

void HttpFetcher::fetch_fed(FetchFeed& feed, std::size_t parallel) {
  const std::size_t slots = fill_pool(parallel);
  if (slots == 0) {
    Store::fetch_fed(feed, parallel);
    return;
  }
  feed.set_waker([this] { multi_.wakeup(); });
  TransferQueue queue;
  ManyBatch batch(*this, slots, nullptr, &feed);
  multi_.run(queue, slots, batch);
  feed.set_waker({});
}

}  // namespace

std::expected<std::unique_ptr<Store>, ClientError> make_http_store(std::string base_url,
                                                                   HttpOptions options) {
  const CURLcode global_rc = curl_global_ready();
  auto fail = [&](std::string_view what) {
    return std::unexpected(ClientError{ClientError::Kind::Failed,
                                       fmt::format("{}: {}", common::quoted_form(base_url), what)});
  };
  if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
  auto store = std::make_unique<HttpFetcher>(base_url, options);
  if (!store->init()) return fail("cannot create an HTTP client handle");
  return store;
}

}  // namespace quarvel::client
