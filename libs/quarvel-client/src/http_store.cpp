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
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "quarvel/client/store.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

using Clock = std::chrono::steady_clock;

// At most this much is reserved on the strength of an announced length alone; beyond
// it the buffer grows as the bytes arrive.
constexpr std::uint64_t kMaxUpfrontReserve = std::uint64_t{4} << 20;
// The smallest step a fetch buffer grows by.
constexpr std::size_t kMinGrowth = 64 << 10;
// An error page is read (and dropped) up to this size, so that the connection can serve
// the next request; past it the transfer is abandoned.
constexpr std::uint64_t kMaxErrorBody = 64 << 10;
// However many transfers a caller asks for at once.
constexpr std::size_t kMaxParallel = 256;

// Characters a URL path may carry as they are; everything else is percent-encoded, so a
// namespace slug with a space or a '#' still names the file it should.
bool url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string encode_path(std::string_view rel) {
  std::string out;
  out.reserve(rel.size());
  for (char ch : rel) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_safe(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A Content-Length value; one too large for 64 bits saturates (it is refused all the
// same), anything that is not a plain decimal number is ignored.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (~std::uint64_t{0} - d) / 10) return ~std::uint64_t{0};
    v = v * 10 + d;
  }
  return v;
}

bool success_status(long status) { return status >= 200 && status <= 299; }
bool server_error_status(long status) { return status >= 500 && status <= 599; }

// Failures that another attempt may not meet: the connection could not be made, broke,
// or went quiet.
bool transient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiFree {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree>;

// One attempt at one resource: where its bytes go, and what the server said.
struct Transfer {
  std::uint64_t limit = ~std::uint64_t{0};
  std::vector<std::uint8_t>* body = nullptr;  // fetch: the bytes are collected here
  const ChunkSink* sink = nullptr;            // stream: they are passed on
  // The response being read (a followed redirect starts a new one).
  long status = 0;
  std::optional<std::uint64_t> announced;
  // What came of it.
  std::uint64_t received = 0;               // body bytes passed on
  std::uint64_t dropped = 0;                // bytes of an error page
  std::optional<std::uint64_t> refused;     // an announced length over the limit
  bool over_limit = false;                  // more bytes arrived than the limit
  bool error_page = false;                  // abandoned a long error page
  char errbuf[CURL_ERROR_SIZE] = {};

  void reset(std::uint64_t max_size, std::vector<std::uint8_t>* into, const ChunkSink* to) {
    *this = Transfer{};
    limit = max_size;
    body = into;
    sink = to;
    if (body) body->clear();
  }
};

size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": a new response begins.
    t->status = 0;
    t->announced.reset();
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      const std::string_view code = line.substr(space + 1, 3);
      if (auto v = parse_length(code); v && code.size() == 3) t->status = static_cast<long>(*v);
    }
    return n;
  }
  const std::string_view text = trim(line);
  if (text.empty()) {
    // The end of a response's headers: a body announced beyond the limit is refused
    // before any of it is read.
    if (success_status(t->status) && t->announced && *t->announced > t->limit) {
      t->refused = *t->announced;
      return 0;
    }
    return n;
  }
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && iequals(trim(text.substr(0, colon)), "content-length")) {
    t->announced = parse_length(trim(text.substr(colon + 1)));
  }
  return n;
}

// Body bytes go on only when the status says they are the resource: an error page never
// reaches a caller.
size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!success_status(t->status)) {
    t->dropped += n;
    if (t->dropped > kMaxErrorBody) {
      t->error_page = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (n > t->limit - t->received) {
    t->over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t->body) {
    std::vector<std::uint8_t>& out = *t->body;
    const std::size_t want = out.size() + n;
    if (want > out.capacity()) {
      // Sized by the announcement where there is one (within reason), otherwise doubled;
      // never past the limit, which the bytes have not exceeded.
      std::uint64_t next = std::max<std::uint64_t>(out.capacity() * 2, kMinGrowth);
      if (t->announced) {
        next = out.capacity() == 0 ? std::min(*t->announced, kMaxUpfrontReserve)
                                   : std::min(next, *t->announced);
      }
      next = std::max<std::uint64_t>(std::min(next, t->limit), want);
      out.reserve(static_cast<std::size_t>(next));
    }
    out.insert(out.end(), bytes, bytes + n);
  } else {
    (*t->sink)(std::span(bytes, n));
  }
  t->received += n;
  return n;
}

// Why an attempt failed, and whether another may succeed.
struct Failure {
  ClientError::Kind kind;
  std::string what;
  bool retry;
};

class HttpFetcher final : public Store {
 public:
  HttpFetcher(std::string base, HttpOptions options)
      : base_(std::move(base)),
        options_(options),
        jitter_(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count())) {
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

  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override;

 private:
  // When no multi handle can be had.
  void fetch_one_by_one(std::span<const FetchRequest> requests, const FetchDone& on_done) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      on_done(i, fetch_easy(requests[i].rel, requests[i].max_size));
    }
  }

 private:
  // One easy handle of this store, with everything but the request itself set.
  EasyHandle make_easy() const {
    EasyHandle h(curl_easy_init());
    if (!h) return h;
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
    // A transfer slower than this for that long has stalled (or trickles on purpose);
    // a large one that keeps moving is not cut short.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options_.min_bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, options_.stall_timeout_s));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options_.max_redirects)));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
    // The bytes are checked against their digests, so they must arrive as stored.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    return h;
  }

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

  static void aim(CURL* e, const std::string& url, Transfer& t) {
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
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
    using K = ClientError::Kind;
    if (t.refused) {
      return Failure{K::TooLarge,
                     fmt::format("announces {} bytes, more than the {} allowed", *t.refused, t.limit),
                     false};
    }
    if (t.over_limit) {
      return Failure{K::TooLarge, fmt::format("more than the {} bytes allowed", t.limit), false};
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return Failure{K::Failed, fmt::format("more than {} redirects", options_.max_redirects), false};
    }
    if (rc == CURLE_OK || t.error_page || server_error_status(t.status)) {
      if (rc == CURLE_OK && success_status(t.status)) return std::nullopt;
      const K kind = t.status == 404 || t.status == 410 ? K::NotFound : K::Failed;
      return Failure{kind, fmt::format("HTTP status {}", t.status), server_error_status(t.status)};
    }
    const std::string what = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(rc);
    return Failure{K::Failed, what, transient(rc)};
  }

  // How long to wait before attempt number `attempt + 1`: doubling from the first delay,
  // capped, and spread over its upper half so that clients failed together do not come
  // back together.
  Clock::duration backoff(int attempt) {
    long delay = std::max(0L, options_.retry_delay_ms);
    for (int i = 1; i < attempt && delay < options_.retry_delay_max_ms; ++i) delay *= 2;
    delay = std::min(delay, std::max(0L, options_.retry_delay_max_ms));
    std::uniform_int_distribution<long> spread(delay / 2, delay);
    return std::chrono::milliseconds(spread(jitter_));
  }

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
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::vector<std::unique_ptr<Slot>> pool_;
};

void HttpFetcher::fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                             const FetchDone& on_done) {
  if (requests.empty()) return;
  parallel = std::clamp<std::size_t>(parallel, 1, kMaxParallel);
  if (!multi_) {
    multi_.reset(curl_multi_init());
    if (!multi_) {
      fetch_one_by_one(requests, on_done);
      return;
    }
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  }
  CURLM* multi = multi_.get();
  const long connections = static_cast<long>(parallel);
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
  while (pool_.size() < parallel) {
    auto slot = std::make_unique<Slot>();
    slot->easy = make_easy();
    if (!slot->easy) break;
    // Wait for a connection that may multiplex rather than open one more.
    curl_easy_setopt(slot->easy.get(), CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(slot->easy.get(), CURLOPT_PRIVATE, slot.get());
    pool_.push_back(std::move(slot));
  }
  if (pool_.empty()) {
    fetch_one_by_one(requests, on_done);
    return;
  }
  const std::size_t slots = std::min(parallel, pool_.size());

  struct Retry {
    std::size_t index;
    int attempt;  // the attempt it will be
    Clock::time_point at;
  };
  std::deque<std::size_t> fresh;
  std::vector<Retry> retries;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (auto reason = unsafe_relative_path(requests[i].rel)) {
      on_done(i, std::unexpected(error(ClientError::Kind::Failed, location(requests[i].rel), *reason)));
    } else {
      fresh.push_back(i);
    }
  }
  std::size_t active = 0;
  std::vector<std::string> urls(requests.size());
  // While the transfer that opens an HTTP/2 connection runs, the others wait for it.
  bool opening = false;

  auto start = [&](Slot& slot, std::size_t index, int attempt) {
    slot.index = index;
    slot.attempt = attempt;
    slot.busy = true;
    slot.t.reset(requests[index].max_size, &slot.body, nullptr);
    if (urls[index].empty()) urls[index] = location(requests[index].rel);
    aim(slot.easy.get(), urls[index], slot.t);
    choose_version(slot.easy.get(), h2_multi_);
    slot.opener = options_.http2_prior_knowledge && !h2_multi_;
    opening = opening || slot.opener;
    curl_multi_add_handle(multi, slot.easy.get());
    ++active;
  };

  while (true) {
    // Fill the free slots: retries whose time has come first, then requests in order.
    const auto now = Clock::now();
    for (std::size_t s = 0; s < slots && !opening; ++s) {
      Slot& slot = *pool_[s];
      if (slot.busy) continue;
      auto due = std::min_element(retries.begin(), retries.end(),
                                  [](const Retry& a, const Retry& b) { return a.at < b.at; });
      if (due != retries.end() && due->at <= now) {
        const Retry r = *due;
        retries.erase(due);
        start(slot, r.index, r.attempt);
      } else if (!fresh.empty()) {
        start(slot, fresh.front(), 1);
        fresh.pop_front();
      } else {
        break;
      }
    }
    if (active == 0 && fresh.empty() && retries.empty()) break;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Slot* slot = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &slot);
      curl_multi_remove_handle(multi, e);
      curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
      slot->busy = false;
      --active;
      if (slot->opener) opening = false;
      const bool lost_h2 = observe_version(e, h2_multi_);
      const auto failure = outcome(rc, slot->t);
      if (!failure) {
        std::vector<std::uint8_t> bytes;
        bytes.swap(slot->body);
        on_done(slot->index, std::move(bytes));
      } else if ((failure->retry || lost_h2) && slot->attempt < attempts()) {
        retries.push_back({slot->index, slot->attempt + 1, Clock::now() + backoff(slot->attempt)});
      } else {
        on_done(slot->index, std::unexpected(final_error(urls[slot->index], *failure, slot->attempt)));
      }
      std::vector<std::uint8_t>().swap(slot->body);
    }
    if (active == 0 && fresh.empty() && retries.empty()) break;
    if (!opening && active < slots && !fresh.empty()) continue;  // a slot is free for one

    // Wait for the network, or for the next retry when a slot is free for it.
    auto wait = std::chrono::milliseconds(1000);
    if (!retries.empty() && active < slots) {
      const auto next = std::min_element(retries.begin(), retries.end(),
                                         [](const Retry& a, const Retry& b) { return a.at < b.at; })->at;
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      wait = std::clamp(until, std::chrono::milliseconds(0), wait);
    }
    if (wait.count() > 0 || active > 0) {
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<Store>, ClientError> make_http_store(std::string base_url,
                                                                   HttpOptions options) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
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
