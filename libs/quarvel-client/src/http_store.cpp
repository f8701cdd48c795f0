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
#include "range_reader.hpp"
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
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override;
  RangeSupport range_support() const override { return support_; }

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
  // What the server has shown of its ranges: a whole file for several ranges (One), or
  // for one (None).
  RangeSupport support_ = RangeSupport::Many;

  class ManyBatch;
  class RangeBatch;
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

// The batch of fetch_ranges: each job is some ranges of one file, one transfer on an easy
// handle of its own (the connections stay with the multi handle). A job of several ranges
// that the server answers with the whole file is stopped at its headers and asked again
// range by range; a job of one range answered that way is read up to its last byte.
class HttpFetcher::RangeBatch final : public MultiBatch {
 public:
  // The Range header stays well within the 8 KB a server such as nginx takes for a line.
  static constexpr std::size_t kMaxRangeHeader = 4000;

  RangeBatch(HttpFetcher& store, std::span<const RangeRequest> requests, const RangeSink& sink,
             const RangeDone& done, TransferQueue& queue)
      : store_(store), requests_(requests), sink_(sink), done_(done), queue_(queue), left_(requests.size(), 0),
        errors_(requests.size()) {
    for (std::size_t r = 0; r < requests.size(); ++r) {
      if (auto reason = unsafe_relative_path(requests[r].rel)) {
        done_(r, std::unexpected(store_.error(ClientError::Kind::Failed, store_.location(requests[r].rel), *reason)));
        continue;
      }
      if (requests[r].ranges.empty()) {
        done_(r, {});
        continue;
      }
      urls_.push_back(store_.location(requests[r].rel));
      url_of_.emplace(r, urls_.size() - 1);
      split(r, requests[r].ranges, store_.support_);
    }
  }

  RangeStats stats() const { return stats_; }

  bool may_start() const override { return !opening_; }

  CURL* start(std::size_t index, int attempt) override {
    auto a = std::make_unique<Attempt>();
    a->batch = this;
    a->job = index;
    a->attempt = attempt;
    const Job& job = jobs_[index];
    a->reader = std::make_unique<RangeReader>(job.ranges, requests_[job.request].file_size);
    a->easy = store_.make_easy();
    if (!a->easy) {
      end_job(index, store_.error(ClientError::Kind::Failed, url(job), "cannot create an HTTP client handle"));
      return nullptr;
    }
    CURL* e = a->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url(job).c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, a.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, a.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, a->errbuf);
    curl_easy_setopt(e, CURLOPT_RANGE, job.header.c_str() + 6);  // without "bytes="
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, a.get());
    store_.choose_version(e, store_.h2_multi_);
    a->opener = store_.options_.http2_prior_knowledge && !store_.h2_multi_;
    opening_ = opening_ || a->opener;
    ++stats_.requests;
    return a.release()->easy.get();
  }

  void not_started(CURL* e) override {
    std::unique_ptr<Attempt> a = take(e);
    end_job(a->job, store_.error(ClientError::Kind::Failed, url(jobs_[a->job]), "cannot start the request"));
  }

  void finish(CURL* e, CURLcode rc, TransferQueue& queue) override {
    std::unique_ptr<Attempt> a = take(e);
    const bool lost_h2 = store_.observe_version(e, store_.h2_multi_);
    stats_.bytes += a->reader->received();
    const Job& job = jobs_[a->job];
    const std::size_t index = a->job;
    if (a->split) {
      // Several ranges answered with the whole file: this server answers one at a time.
      store_.support_ = RangeSupport::One;
      const std::vector<ByteRange> ranges = job.ranges;
      const std::size_t request = job.request;
      --left_[request];
      split(request, ranges, RangeSupport::One);
      return;
    }
    const RangeReader& reader = *a->reader;
    if (reader.stopped_early() || (rc == CURLE_OK && reader.kind() != RangeReader::Body::NotRanges &&
                                   !reader.incomplete())) {
      if (reader.kind() == RangeReader::Body::Whole && job.ranges.size() == 1) store_.support_ = RangeSupport::None;
      end_job(index, std::nullopt);
      return;
    }
    using K = ClientError::Kind;
    if (!reader.error().empty()) {
      // The server answered something other than what was asked: it will again.
      end_job(index, store_.error(K::Integrity, url(job), reader.error()));
      return;
    }
    if (reader.status() == 416) {
      end_job(index, store_.error(K::Failed, url(job), "HTTP status 416 (the ranges are not in the file)"));
      return;
    }
    std::optional<Failure> failure;
    if (rc == CURLE_OK && success_status(reader.status())) {
      if (reader.kind() == RangeReader::Body::NotRanges) {
        failure = Failure{K::Failed, fmt::format("HTTP status {} to a range request", reader.status()), false};
      } else {
        failure = Failure{K::Integrity, *reader.incomplete(), false};
      }
    } else if (rc == CURLE_OK || a->error_page || server_error_status(reader.status())) {
      const long status = reader.status();
      const K kind = status == 404 || status == 410 ? K::NotFound : server_error_status(status) ? K::Transport : K::Failed;
      failure = Failure{kind, fmt::format("HTTP status {}", status), server_error_status(status)};
    } else {
      failure = Failure{unreachable(rc) ? K::Transport : K::Failed,
                        a->errbuf[0] != '\0' ? std::string(a->errbuf) : curl_easy_strerror(rc), transient(rc)};
    }
    if ((failure->retry || lost_h2) && a->attempt < store_.attempts()) {
      queue.retry(index, a->attempt + 1, Clock::now() + store_.backoff(a->attempt));
      return;
    }
    end_job(index, store_.final_error(url(job), *failure, a->attempt));
  }

 private:
  struct Job {
    std::size_t request = 0;
    std::vector<ByteRange> ranges;
    std::string header;  // "bytes=a-b,c-d"
  };

  struct Attempt {
    RangeBatch* batch = nullptr;
    std::size_t job = 0;
    int attempt = 1;
    EasyHandle easy;
    std::unique_ptr<RangeReader> reader;
    std::uint64_t dropped = 0;
    bool error_page = false;
    bool split = false;
    bool opener = false;
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  const std::string& url(const Job& job) const { return urls_[url_of_.at(job.request)]; }

  // Jobs for `ranges` of request `request`: as many ranges in each as the header allows,
  // or one each for a server that answers one at a time.
  void split(std::size_t request, std::span<const ByteRange> ranges, RangeSupport support) {
    Job job{request, {}, "bytes="};
    const auto flush = [&] {
      if (job.ranges.empty()) return;
      ++left_[request];
      jobs_.push_back(std::move(job));
      queue_.add(jobs_.size() - 1);
      job = Job{request, {}, "bytes="};
    };
    for (const ByteRange& range : ranges) {
      const std::string one = fmt::format("{}-{}", range.offset, range.offset + range.length - 1);
      if (support == RangeSupport::One ||
          (!job.ranges.empty() && job.header.size() + 1 + one.size() > kMaxRangeHeader)) {
        flush();
      }
      if (!job.ranges.empty()) job.header.push_back(',');
      job.header += one;
      job.ranges.push_back(range);
    }
    flush();
  }

  void end_job(std::size_t index, std::optional<ClientError> error) {
    const std::size_t request = jobs_[index].request;
    if (error && !errors_[request]) errors_[request] = std::move(error);
    std::vector<ByteRange>().swap(jobs_[index].ranges);
    if (--left_[request] > 0) return;
    if (errors_[request]) {
      done_(request, std::unexpected(std::move(*errors_[request])));
    } else {
      done_(request, {});
    }
  }

  std::unique_ptr<Attempt> take(CURL* e) {
    Attempt* raw = nullptr;
    curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
    if (raw->opener) opening_ = false;
    return std::unique_ptr<Attempt>(raw);
  }

  static size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* a = static_cast<Attempt*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      long status = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        const std::string_view code = line.substr(space + 1, 3);
        if (auto v = parse_length(code); v && code.size() == 3) status = static_cast<long>(*v);
      }
      a->reader->begin(status);
      a->dropped = 0;
      return n;
    }
    const std::string_view text = trim(line);
    if (text.empty()) {
      const long status = a->reader->status();
      if (status < 200 || (status >= 300 && status < 400)) return n;  // an interim answer, a redirect
      const auto body = a->reader->headers_done();
      if (!a->reader->error().empty()) return 0;
      const Job& job = a->batch->jobs_[a->job];
      if (body == RangeReader::Body::Whole && job.ranges.size() > 1 &&
          a->batch->store_.support_ != RangeSupport::None) {
        a->split = true;
        return 0;
      }
      return n;
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) a->reader->header(text.substr(0, colon), text.substr(colon + 1));
    return n;
  }

  static size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* a = static_cast<Attempt*>(user);
    const std::size_t n = size * count;
    if (a->reader->kind() == RangeReader::Body::NotRanges) {
      a->dropped += n;
      if (a->dropped > kMaxErrorBody) {
        a->error_page = true;
        return CURL_WRITEFUNC_ERROR;
      }
      return n;
    }
    RangeBatch& batch = *a->batch;
    const std::size_t request = batch.jobs_[a->job].request;
    const bool go_on = a->reader->body(std::span(reinterpret_cast<const std::uint8_t*>(data), n),
                                       [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
                                         batch.sink_(request, offset, bytes);
                                       });
    return go_on ? n : CURL_WRITEFUNC_ERROR;
  }

  HttpFetcher& store_;
  std::span<const RangeRequest> requests_;
  const RangeSink& sink_;
  const RangeDone& done_;
  TransferQueue& queue_;
  std::vector<Job> jobs_;
  std::vector<std::size_t> left_;  // jobs of each request not ended
  std::vector<std::optional<ClientError>> errors_;
  std::vector<std::string> urls_;
  std::unordered_map<std::size_t, std::size_t> url_of_;
  RangeStats stats_;
  bool opening_ = false;
};

RangeStats HttpFetcher::fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel,
                                     const RangeSink& sink, const RangeDone& done) {
  if (requests.empty()) return {};
  if (!multi_.ready()) {
    if (!multi_.init()) return Store::fetch_ranges(requests, parallel, sink, done);
    if (options_.http2_prior_knowledge) multi_.use_one_connection();
  }
  TransferQueue queue;
  RangeBatch batch(*this, requests, sink, done, queue);
  multi_.run(queue, std::clamp<std::size_t>(parallel, 1, kMaxParallel), batch);
  return batch.stats();
}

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
