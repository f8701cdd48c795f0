#pragma once
// The transfer machinery the HTTP and S3 stores share: one attempt's bookkeeping (bounded
// bodies, a length announced beyond the limit refused before any of it is read, error
// pages kept short), what an attempt's outcome means (final or worth another try), the
// jittered backoff between tries, and the settings every easy handle gets.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/store.hpp"

namespace quarvel::client::detail {

using Clock = std::chrono::steady_clock;

// At most this much is reserved on the strength of an announced length alone; beyond
// it the buffer grows as the bytes arrive.
inline constexpr std::uint64_t kMaxUpfrontReserve = std::uint64_t{4} << 20;
// The smallest step a fetch buffer grows by.
inline constexpr std::size_t kMinGrowth = 64 << 10;
// An error page is read (and dropped) up to this size, so that the connection can serve
// the next request; past it the transfer is abandoned.
inline constexpr std::uint64_t kMaxErrorBody = 64 << 10;
// However many transfers a caller asks for at once.
inline constexpr std::size_t kMaxParallel = 256;
// Each transfer's receive buffer (libcurl allocates one per running transfer: 16 MiB at
// kMaxParallel). Twice the size it must at least have; see make_easy.
inline constexpr long kReceiveBufferBytes = 64 * 1024;

// Characters a URL path may carry as they are; everything else is percent-encoded, so a
// namespace slug with a space or a '#' still names the file it should.
inline bool url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

inline std::string encode_path(std::string_view rel) {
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

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A Content-Length value; one too large for 64 bits saturates (it is refused all the
// same), anything that is not a plain decimal number is ignored.
inline std::optional<std::uint64_t> parse_length(std::string_view s) {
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

inline bool success_status(long status) { return status >= 200 && status <= 299; }
inline bool server_error_status(long status) { return status >= 500 && status <= 599; }

// Failures that another attempt may not meet: the connection could not be made, broke,
// or went quiet.
inline bool transient(CURLcode rc) {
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

// Failures of the network rather than of the request or the tree: a name that did not
// resolve, or a transient failure that outlasted the retries. Trying again later may help.
inline bool unreachable(CURLcode rc) {
  return transient(rc) || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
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
  std::optional<std::string> content_range;  // its Content-Range value, as sent
  // What came of it.
  std::uint64_t received = 0;               // body bytes passed on
  std::uint64_t dropped = 0;                // bytes of an error page
  std::string error_body;                   // its first bytes (at most kMaxErrorBody)
  std::optional<std::uint64_t> refused;     // an announced length over the limit
  bool over_limit = false;                  // more bytes arrived than the limit
  bool error_page = false;                  // abandoned a long error page
  bool redirect_body = false;               // abandoned a redirect's long body
  char errbuf[CURL_ERROR_SIZE] = {};

  void reset(std::uint64_t max_size, std::vector<std::uint8_t>* into, const ChunkSink* to) {
    *this = Transfer{};
    limit = max_size;
    body = into;
    sink = to;
    if (body) body->clear();
  }
};

inline size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK", "HTTP/2 200": a new response begins.
    t->status = 0;
    t->announced.reset();
    t->content_range.reset();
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
  if (colon != std::string_view::npos) {
    const std::string_view name = trim(text.substr(0, colon));
    if (iequals(name, "content-length")) {
      t->announced = parse_length(trim(text.substr(colon + 1)));
    } else if (iequals(name, "content-range")) {
      t->content_range = std::string(trim(text.substr(colon + 1)));
    }
  }
  return n;
}

// Body bytes go on only when the status says they are the resource: an error page never
// reaches a caller.
inline size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!success_status(t->status)) {
    t->dropped += n;
    if (t->error_body.size() < kMaxErrorBody) {
      t->error_body.append(data, std::min<std::size_t>(n, kMaxErrorBody - t->error_body.size()));
    }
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

// libcurl reads the body of a redirect it follows without passing it on: the bytes it
// reads of the response in hand are counted here, and a redirect's are bounded like an
// error page's (the stall timeout bounds how long they may take).
inline int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t == nullptr) return 0;
  if (t->status >= 300 && t->status <= 399 && dlnow > static_cast<curl_off_t>(kMaxErrorBody)) {
    t->redirect_body = true;
    return 1;
  }
  return 0;
}

// Why an attempt failed, and whether another may succeed.
struct Failure {
  ClientError::Kind kind;
  std::string what;
  bool retry;
};

// Which check a server's certificate failed, from libcurl's words (OpenSSL's reason).
inline std::string certificate_problem(const std::string& what) {
  std::string why;
  if (what.find("has expired") != std::string::npos) {
    why = "the server's certificate has expired";
  } else if (what.find("not yet valid") != std::string::npos) {
    why = "the server's certificate is not valid yet";
  } else if (what.find("target host name") != std::string::npos) {
    const std::size_t quote = what.rfind('\'', what.size() - 2);
    const std::string host = quote != std::string::npos && what.ends_with('\'')
                                 ? what.substr(quote + 1, what.size() - quote - 2)
                                 : std::string("asked for");
    why = fmt::format("the server's certificate is not for host {}", host);
  } else if (what.find("issuer") != std::string::npos || what.find("self-signed") != std::string::npos ||
             what.find("self signed") != std::string::npos || what.find("verify the first") != std::string::npos) {
    why = "the server's certificate is not signed by a CA this client trusts (a private CA is given with "
          "--cacert FILE or CURL_CA_BUNDLE)";
  } else {
    why = "the server's certificate does not hold";
  }
  return fmt::format("TLS: {} ({})", why, what);
}

// nullopt when the attempt delivered the resource (a 2xx status and every byte).
inline std::optional<Failure> outcome(CURLcode rc, const Transfer& t, const HttpOptions& options) {
  using K = ClientError::Kind;
  if (t.refused) {
    return Failure{K::TooLarge,
                   fmt::format("announces {} bytes, more than the {} allowed", *t.refused, t.limit),
                   false};
  }
  if (t.over_limit) {
    return Failure{K::TooLarge, fmt::format("more than the {} bytes allowed", t.limit), false};
  }
  if (t.redirect_body) {
    return Failure{K::Failed, fmt::format("HTTP status {} with a body of more than {} bytes", t.status, kMaxErrorBody),
                   false};
  }
  if (rc == CURLE_TOO_MANY_REDIRECTS) {
    return Failure{K::Failed, fmt::format("more than {} redirects", options.max_redirects), false};
  }
  if (rc == CURLE_OK || t.error_page || server_error_status(t.status)) {
    if (rc == CURLE_OK && success_status(t.status)) return std::nullopt;
    // A 5xx is the server's trouble, not the tree's: Transport once the retries are spent.
    const K kind = t.status == 404 || t.status == 410 ? K::NotFound
                   : server_error_status(t.status)    ? K::Transport
                                                      : K::Failed;
    return Failure{kind, fmt::format("HTTP status {}", t.status), server_error_status(t.status)};
  }
  const std::string what = t.errbuf[0] != '\0' ? std::string(t.errbuf) : curl_easy_strerror(rc);
  if (rc == CURLE_PEER_FAILED_VERIFICATION) return Failure{K::Failed, certificate_problem(what), false};
  if (rc == CURLE_SSL_CACERT_BADFILE) {
    return Failure{K::Failed, fmt::format("TLS: the CA file cannot be read ({})", what), false};
  }
  return Failure{unreachable(rc) ? K::Transport : K::Failed, what, transient(rc)};
}

// How long to wait before attempt number `attempt + 1`: doubling from the first delay,
// capped, and spread over its upper half so that clients failed together do not come
// back together.
inline Clock::duration backoff(int attempt, const HttpOptions& options, std::minstd_rand& jitter) {
  long delay = std::max(0L, options.retry_delay_ms);
  for (int i = 1; i < attempt && delay < options.retry_delay_max_ms; ++i) delay *= 2;
  delay = std::min(delay, std::max(0L, options.retry_delay_max_ms));
  std::uniform_int_distribution<long> spread(delay / 2, delay);
  return std::chrono::milliseconds(spread(jitter));
}

inline std::minstd_rand seeded_jitter() {
  return std::minstd_rand(static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
}

// A new easy handle with the timeouts, the stall detection, the redirect policy and the
// callbacks of `options`; the request itself is set per transfer.
inline EasyHandle make_easy(const HttpOptions& options) {
  EasyHandle h(curl_easy_init());
  if (!h) return h;
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A receive buffer at least as large as what libcurl reads off an HTTP/2 connection at
  // once (32 KiB). With the default 16 KiB, a stream's data read but not yet handed over
  // waits, with no socket event to wake the loop, until libcurl's once-a-second speed
  // check runs the transfer again: every HTTP/2 batch ended a second late.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  // A transfer slower than this for that long has stalled (or trickles on purpose);
  // a large one that keeps moving is not cut short.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, options.min_bytes_per_second));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, options.stall_timeout_s));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(std::max(0, options.max_redirects)));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // A private CA: the option's, else the environment's as the curl command reads it.
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  } else if (bundle != nullptr && bundle[0] != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  // The bytes are checked against their digests, so they must arrive as stored.
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  return h;
}

inline void aim(CURL* e, const std::string& url, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The progress callback goes with its Transfer: a handle that sets callbacks of its
  // own (a range request's) does not get it.
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
}

// Makes libcurl's process-wide setup once; its result.
CURLcode curl_global_ready();

// The work of a batch of transfers: the requests not started yet, in order, and those
// that failed in a way that may pass, each waiting out its backoff. A retry whose time has
// come goes before a fresh request.
class TransferQueue {
 public:
  struct Job {
    std::size_t index;
    int attempt;  // 1 for a fresh request
  };

  void add(std::size_t index) { fresh_.push_back(index); }
  void retry(std::size_t index, int attempt, Clock::time_point at) { retries_.push_back({index, attempt, at}); }

  /// The job to start now, if one may start.
  std::optional<Job> next(Clock::time_point now) {
    auto due = std::min_element(retries_.begin(), retries_.end(), by_time);
    if (due != retries_.end() && due->at <= now) {
      const Job job{due->index, due->attempt};
      retries_.erase(due);
      return job;
    }
    if (fresh_.empty()) return std::nullopt;
    const Job job{fresh_.front(), 1};
    fresh_.pop_front();
    return job;
  }

  [[nodiscard]] bool empty() const { return fresh_.empty() && retries_.empty(); }
  [[nodiscard]] bool has_fresh() const { return !fresh_.empty(); }

  /// How long to wait for the next retry to come due: `cap` when none waits, never
  /// less than zero.
  [[nodiscard]] std::chrono::milliseconds until_next_retry(std::chrono::milliseconds cap) const {
    auto due = std::min_element(retries_.cbegin(), retries_.cend(), by_time);
    if (due == retries_.cend()) return cap;
    const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(due->at - Clock::now());
    return std::clamp(until, std::chrono::milliseconds(0), cap);
  }

 private:
  struct Retry {
    std::size_t index;
    int attempt;
    Clock::time_point at;
  };
  static bool by_time(const Retry& a, const Retry& b) { return a.at < b.at; }

  std::deque<std::size_t> fresh_;
  std::vector<Retry> retries_;
};

}  // namespace quarvel::client::detail
