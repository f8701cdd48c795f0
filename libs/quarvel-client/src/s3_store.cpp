// The S3 session and the store that reads through it. Every request is path style
// (ENDPOINT/BUCKET/KEY) and signed by libcurl (CURLOPT_AWS_SIGV4). libcurl 7.88 signs
// what it is given but neither adds the payload hash header nor sorts or encodes the
// query string, so each request carries its own x-amz-content-sha256 and every query
// comes already sorted and encoded.
//
// All requests run through one libcurl multi handle, one at a time or many at once, so
// that their connections are kept between requests and batches. Each attempt gets a
// fresh easy handle (the connections stay with the multi handle), which keeps one
// request's options from leaking into the next.

#include <curl/curl.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "curl_multi.hpp"
#include "range_reader.hpp"
#include "curl_transfer.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/client/s3_requests.hpp"
#include "quarvel/manifest/keys.hpp"
#include "s3_internal.hpp"

namespace quarvel::client {
namespace {

using namespace detail;

// The SHA-256 of nothing, for the requests without a body.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// How long a multi-object delete's answer may take to start.
constexpr long kMultiDeleteAnswerTimeoutS = 600;

// DeleteObjects: a POST of the bucket's "delete".
bool is_multi_delete(const S3Request& op) { return op.method == "POST" && op.rel.empty() && op.query == "delete="; }

using Outcome = S3Outcome;
using OpDone = S3ReplyDone;

struct Upload {
  std::span<const std::uint8_t> bytes;
  std::size_t sent = 0;
};

size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, u->bytes.size() - u->sent);
  std::copy_n(u->bytes.data() + u->sent, n, buffer);
  u->sent += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* u = static_cast<Upload*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > u->bytes.size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  u->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class Session final : public S3Session {
 public:
  Session(S3Location location, S3Config config, HttpOptions options)
      : where_(std::move(location)), config_(std::move(config)), options_(options), jitter_(seeded_jitter()) {
    // A signed request is not sent anywhere else.
    options_.max_redirects = 0;
    std::string endpoint = config_.endpoint.empty()
                               ? fmt::format("https://s3.{}.amazonaws.com", config_.region)
                               : config_.endpoint;
    while (endpoint.ends_with('/')) endpoint.pop_back();
    bucket_url_ = endpoint + "/" + s3::uri_encode(where_.bucket, false);
    sigv4_ = fmt::format("aws:amz:{}:s3", config_.region);
  }

  bool init() { return multi_.init(); }

  // Runs every op, at most `parallel` at once, retrying transient failures with backoff;
  // `on_done` once per op, on this thread, as each finishes.
  void run(std::span<const S3Request> ops, std::size_t parallel, const OpDone& on_done) override {
    if (ops.empty()) return;
    TransferQueue queue;
    for (std::size_t i = 0; i < ops.size(); ++i) queue.add(i);
    OpBatch batch(*this, ops, on_done);
    multi_.run(queue, parallel, batch);
  }

  void run_fed(FetchFeed& feed, std::size_t parallel) override {
    feed.set_waker([this] { multi_.wakeup(); });
    TransferQueue queue;
    OpBatch batch(*this, feed);
    multi_.run(queue, parallel, batch);
    feed.set_waker({});
  }

  const S3Location& where() const override { return where_; }
  S3RequestCounts requests() const override { return counts_; }
  void corrupt_bodies_for_testing() override { corrupt_bodies_ = true; }

 private:
  using Op = S3Request;

  // The bucket itself for a request without an object (a listing), else the object.
  std::string url_of(const Op& op) const {
    std::string url = bucket_url_;
    if (!op.rel.empty()) {
      url.push_back('/');
      url += s3::uri_encode(where_.prefix + op.rel, true);
    }
    if (!op.query.empty()) {
      url.push_back('?');
      url += op.query;
    }
    return url;
  }

  std::string name_of(const Op& op) const { return where_.url(op.rel); }

  void count(const Op& op) {
    if (op.method == "GET") {
      ++(op.rel.empty() ? counts_.list : counts_.get);
    } else if (op.method == "HEAD") {
      ++counts_.head;
    } else if (op.method == "PUT") {
      ++counts_.put;
    } else if (op.method == "DELETE" || is_multi_delete(op)) {
      ++counts_.del;
    }
  }

  int attempts() const { return std::max(1, options_.attempts); }

  // A transfer in flight.
  struct Slot {
    EasyHandle easy;
    std::unique_ptr<curl_slist, SlistFree> headers;
    Transfer t;
    Upload upload;
    std::vector<std::uint8_t> corrupted;  // what a test sends instead of the signed bytes
    std::vector<std::uint8_t> body;
    std::size_t index = 0;
    int attempt = 0;
  };

  // Sets up `slot` for attempt `attempt` of `op`; false when no handle can be had.
  bool prepare(Slot& slot, const Op& op, const std::string& url, std::size_t index, int attempt) {
    slot.easy = make_easy(options_);
    if (!slot.easy) return false;
    slot.index = index;
    slot.attempt = attempt;
    slot.t.reset(op.limit, op.sink ? nullptr : &slot.body, op.sink);
    slot.upload = Upload{};
    CURL* e = slot.easy.get();
    aim(e, url, slot.t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.access_key_id.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.secret_access_key.c_str());
    // A server answers a multi-object delete once every key is done and sends nothing
    // meanwhile (Swift takes tens of seconds for a thousand keys under load): the stall
    // timeout does not fit it.
    if (is_multi_delete(op)) curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kMultiDeleteAnswerTimeoutS);

    std::string payload_hash = kEmptyPayloadHash;
    if (op.body) payload_hash = manifest::hex_lower(manifest::sha256(*op.body));
    std::vector<std::string> lines{"x-amz-content-sha256: " + payload_hash};
    if (!config_.session_token.empty()) lines.push_back("x-amz-security-token: " + config_.session_token);
    if (op.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      // A HEAD's Content-Length is the object's size, not a body to bound.
      slot.t.limit = ~std::uint64_t{0};
    } else if (op.body) {
      const std::span<const std::uint8_t> body = *op.body;
      // libcurl 7.88 signs the hash of CURLOPT_POSTFIELDS whatever the method, and
      // sends an upload's body through the read function: the same bytes go to both
      // (the signature covers the body's hash, which the server checks on arrival).
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body.data()));
      slot.upload = Upload{body, 0};
      if (corrupt_bodies_ && !body.empty()) {
        slot.corrupted.assign(body.begin(), body.end());
        slot.corrupted[0] ^= 0x01;
        slot.upload.bytes = slot.corrupted;
      }
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (op.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, op.method.c_str());
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &slot.upload);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &slot.upload);
      curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // The answer to an upload is short; bound it like an error page unless the request
      // expects more (the result of a multi-object delete).
      slot.t.limit = op.limit == ~std::uint64_t{0} ? kMaxErrorBody : op.limit;
      // No "Expect:" header to switch 100-continue off: libcurl would sign the emptied
      // header and the server would not see it.
    } else if (op.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, op.method.c_str());
    }
    lines.insert(lines.end(), op.headers.begin(), op.headers.end());
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) {
        curl_slist_free_all(list);
        return false;
      }
      list = next;
    }
    slot.headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return true;
  }

  // The error of a failed request: the object, the status and S3's error code.
  ClientError failure(const Op& op, const Slot& slot, const Failure& f) const {
    const std::string name = name_of(op);
    const std::string code = s3::error_code(slot.t.error_body);
    ClientError::Kind kind = f.kind;
    std::string what = f.what;
    // An interim answer (100 Continue) is not the server's word on the request.
    if (slot.t.status >= 200 && !success_status(slot.t.status) && f.kind != ClientError::Kind::TooLarge) {
      what = code.empty() ? fmt::format("HTTP {}", slot.t.status)
                          : fmt::format("HTTP {} {}", slot.t.status, code);
      if (code == "NoSuchBucket") {
        // A missing bucket is not a missing object: nothing can be read from it.
        kind = ClientError::Kind::Failed;
        what += fmt::format(" (no bucket \"{}\")", where_.bucket);
      }
    }
    if (slot.attempt > 1) what += fmt::format("; gave up after {} attempts", slot.attempt);
    return ClientError{kind, fmt::format("{}: {}", name, what)};
  }

  // A batch of ops: each attempt on a fresh easy handle, its slot owned through
  // CURLOPT_PRIVATE while it runs.
  // A batch of ops: each attempt on a fresh easy handle, its slot owned through
  // CURLOPT_PRIVATE while it runs. A fed batch takes its ops (GETs) from a FetchFeed
  // whenever a place is free, and forgets each once reported.
  class OpBatch final : public MultiBatch {
   public:
    OpBatch(Session& bucket, std::span<const Op> ops, const OpDone& on_done)
        : bucket_(bucket), ops_(ops), on_done_(&on_done), urls_(ops.size()) {}
    OpBatch(Session& bucket, FetchFeed& feed) : bucket_(bucket), feed_(&feed) {}

    bool pull(TransferQueue& queue) override {
      if (feed_ == nullptr) return false;
      while (auto item = feed_->next()) {
        if (auto reason = unsafe_relative_path(item->request.rel)) {
          feed_->done(item->token, std::unexpected(ClientError{
                                       ClientError::Kind::Failed,
                                       fmt::format("{}: {}", bucket_.where_.url(item->request.rel), *reason)}));
          continue;
        }
        Fed fed;
        fed.op.rel = std::move(item->request.rel);
        fed.op.limit = item->request.max_size;
        fed.token = item->token;
        const std::size_t index = next_index_++;
        fed_.emplace(index, std::move(fed));
        queue.add(index);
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
      std::unique_ptr<Slot> slot;
      if (!free_slots_.empty()) {
        slot = std::move(free_slots_.back());
        free_slots_.pop_back();
      } else {
        slot = std::make_unique<Slot>();
      }
      std::string& url = url_of(index);
      if (url.empty()) url = bucket_.url_of(op_of(index));
      if (!bucket_.prepare(*slot, op_of(index), url, index, attempt)) {
        report(index, std::unexpected(ClientError{
                          ClientError::Kind::Failed,
                          fmt::format("{}: cannot create an HTTP client handle", bucket_.name_of(op_of(index)))}));
        free_slots_.push_back(std::move(slot));
        return nullptr;
      }
      return slot.release()->easy.get();
    }

    void not_started(CURL* e) override {
      std::unique_ptr<Slot> slot = take(e);
      report(slot->index, std::unexpected(ClientError{
                              ClientError::Kind::Failed,
                              fmt::format("{}: cannot start the request", bucket_.name_of(op_of(slot->index)))}));
      recycle(std::move(slot));
    }

    void finish(CURL* e, CURLcode rc, TransferQueue& queue) override {
      std::unique_ptr<Slot> slot = take(e);
      const Op& op = op_of(slot->index);
      bucket_.count(op);
      auto f = outcome(rc, slot->t, bucket_.options_);
      // Deleting what is not there, or asking after it, is an answer, not a failure.
      if (!f) {
        S3Reply reply;
        reply.status = slot->t.status;
        reply.body.swap(slot->body);
        reply.length = slot->t.announced;
        reply.content_range = std::move(slot->t.content_range);
        reply.received = slot->t.received;
        report(slot->index, std::move(reply));
      } else if (f->retry && slot->attempt < bucket_.attempts() && (!op.sink || slot->t.received == 0)) {
        queue.retry(slot->index, slot->attempt + 1,
                    Clock::now() + backoff(slot->attempt, bucket_.options_, bucket_.jitter_));
      } else {
        report(slot->index, std::unexpected(bucket_.failure(op, *slot, *f)));
      }
      recycle(std::move(slot));
    }

   private:
    struct Fed {
      Op op;
      std::uint64_t token = 0;
      std::string url;
    };

    const Op& op_of(std::size_t index) const { return feed_ ? fed_.at(index).op : ops_[index]; }
    std::string& url_of(std::size_t index) { return feed_ ? fed_.at(index).url : urls_[index]; }

    void report(std::size_t index, Outcome outcome) {
      if (feed_ == nullptr) {
        (*on_done_)(index, std::move(outcome));
        return;
      }
      const auto it = fed_.find(index);
      const std::uint64_t token = it->second.token;
      fed_.erase(it);
      if (outcome) {
        feed_->done(token, std::move(outcome->body));
      } else {
        feed_->done(token, std::unexpected(std::move(outcome.error())));
      }
    }

    static std::unique_ptr<Slot> take(CURL* e) {
      Slot* raw = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &raw);
      return std::unique_ptr<Slot>(raw);
    }
    void recycle(std::unique_ptr<Slot> slot) {
      std::vector<std::uint8_t>().swap(slot->body);
      slot->easy.reset();
      slot->headers.reset();
      std::vector<std::uint8_t>().swap(slot->corrupted);
      free_slots_.push_back(std::move(slot));
    }

    Session& bucket_;
    std::span<const Op> ops_;
    const OpDone* on_done_ = nullptr;
    std::vector<std::string> urls_;
    FetchFeed* feed_ = nullptr;
    std::unordered_map<std::size_t, Fed> fed_;
    std::size_t next_index_ = 0;
    std::vector<std::unique_ptr<Slot>> free_slots_;
  };

 private:
  // For the tests that check the server refuses a body that does not match its hash.
  bool corrupt_bodies_ = false;
  S3Location where_;
  S3Config config_;
  HttpOptions options_;
  std::minstd_rand jitter_;
  std::string bucket_url_;
  std::string sigv4_;
  S3RequestCounts counts_;
  CurlMulti multi_;
};

// The tree under the session's prefix, read object by object.
class S3Reader final : public Store {
 public:
  explicit S3Reader(std::shared_ptr<S3Session> session) : session_(std::move(session)) {}

  std::string location(std::string_view rel) const override { return session_->where().url(rel); }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    auto r = session_->run_one(get(rel, max_size));
    if (!r) return std::unexpected(r.error());
    return std::move(r->body);
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    return stream_at_most(rel, ~std::uint64_t{0}, sink);
  }

  std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel, std::uint64_t max_size,
                                                           const ChunkSink& sink) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    S3Request op = get(rel, max_size);
    op.sink = &sink;
    auto r = session_->run_one(op);
    if (!r) return std::unexpected(r.error());
    return r->received;
  }

  void fetch_fed(FetchFeed& feed, std::size_t parallel) override { session_->run_fed(feed, parallel); }

  // One GET of one range each, several at once: S3 answers a single range a request.
  // Each answer is bounded by its range's length, so an object answered whole is refused
  // before its body is read.
  RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel, const RangeSink& sink,
                          const RangeDone& done) override {
    std::vector<S3Request> ops;
    std::vector<std::pair<std::size_t, ByteRange>> of;  // per op: its request and range
    std::vector<std::size_t> left(requests.size(), 0);
    std::vector<std::optional<ClientError>> errors(requests.size());
    for (std::size_t r = 0; r < requests.size(); ++r) {
      if (auto bad = check_rel(requests[r].rel)) {
        done(r, std::unexpected(*bad));
        continue;
      }
      for (const ByteRange& range : requests[r].ranges) {
        S3Request op = get(requests[r].rel, range.length);
        op.headers.push_back(fmt::format("Range: bytes={}-{}", range.offset, range.offset + range.length - 1));
        ops.push_back(std::move(op));
        of.emplace_back(r, range);
        ++left[r];
      }
      if (left[r] == 0) done(r, {});
    }
    // Each op's bytes go on at its range's offset as they arrive; a retry starts the
    // range again only while none has been passed on.
    std::vector<std::uint64_t> received(ops.size(), 0);
    std::vector<ChunkSink> sinks;
    sinks.reserve(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      sinks.emplace_back([&, i](std::span<const std::uint8_t> bytes) {
        const auto& [request, range] = of[i];
        pass_overlaps(std::span(&range, 1), range.offset + received[i], bytes,
                      [&](std::uint64_t offset, std::span<const std::uint8_t> b) { sink(request, offset, b); });
        received[i] += bytes.size();
      });
      ops[i].sink = &sinks[i];
    }
    RangeStats stats;
    stats.requests = ops.size();
    session_->run(ops, parallel, [&](std::size_t i, Outcome r) {
      const std::size_t request = of[i].first;
      stats.bytes += received[i];
      if (!r) {
        if (!errors[request]) errors[request] = std::move(r.error());
      } else if (auto wrong = wrong_range(*r, requests[request].file_size, of[i].second, received[i])) {
        if (!errors[request]) {
          errors[request] = ClientError{ClientError::Kind::Integrity,
                                        fmt::format("{}: {}", location(requests[request].rel), *wrong)};
        }
      }
      if (--left[request] > 0) return;
      if (errors[request]) {
        done(request, std::unexpected(std::move(*errors[request])));
      } else {
        done(request, {});
      }
    });
    return stats;
  }

  RangeSupport range_support() const override { return RangeSupport::One; }

  // Why the answer to a GET of `range` of a file of `file_size` bytes is not that range:
  // a range of another object (a pack replaced under its name, a stale size), another
  // part of it, or the whole object where a part was asked for. Its bytes have gone on
  // already; the error sends the request's records elsewhere.
  static std::optional<std::string> wrong_range(const S3Reply& reply, std::uint64_t file_size, const ByteRange& range,
                                                std::uint64_t received) {
    if (reply.status == 206) {
      const auto answered = reply.content_range ? detail::parse_content_range(*reply.content_range) : std::nullopt;
      if (!answered) return std::string("a partial answer without a readable Content-Range");
      if (answered->total && *answered->total != file_size) {
        return fmt::format("the object has {} bytes where {} were expected", *answered->total, file_size);
      }
      if (answered->first != range.offset || answered->last + 1 != range.offset + range.length) {
        return fmt::format("bytes {}-{} where {}-{} were asked for", answered->first, answered->last, range.offset,
                           range.offset + range.length - 1);
      }
    } else if (range.offset != 0 || range.length != file_size) {
      // The whole object, where only a part was asked for.
      return fmt::format("HTTP {} with the whole object where bytes {}-{} were asked for", reply.status,
                         range.offset, range.offset + range.length - 1);
    }
    if (received != range.length) {
      return fmt::format("{} bytes where a range of {} was asked for", received, range.length);
    }
    return std::nullopt;
  }

  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override {
    std::vector<S3Request> ops;
    std::vector<std::size_t> index;  // of each op, in `requests`
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (auto bad = check_rel(requests[i].rel)) {
        on_done(i, std::unexpected(*bad));
        continue;
      }
      ops.push_back(get(requests[i].rel, requests[i].max_size));
      index.push_back(i);
    }
    session_->run(ops, parallel, [&](std::size_t i, Outcome r) {
      if (!r) {
        on_done(index[i], std::unexpected(r.error()));
      } else {
        on_done(index[i], std::move(r->body));
      }
    });
  }

 private:
  static S3Request get(std::string_view rel, std::uint64_t limit) {
    S3Request op;
    op.rel = std::string(rel);
    op.limit = limit;
    return op;
  }

  std::optional<ClientError> check_rel(std::string_view rel) const {
    if (auto reason = unsafe_relative_path(rel)) {
      return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", location(rel), *reason)};
    }
    return std::nullopt;
  }

  std::shared_ptr<S3Session> session_;
};

bool bucket_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

void S3Session::run_fed(FetchFeed& feed, std::size_t parallel) {
  (void)parallel;
  while (!feed.ending()) {
    auto item = feed.next();
    if (!item) {
      feed.wait(std::chrono::milliseconds(1000));
      continue;
    }
    S3Request op;
    op.rel = std::move(item->request.rel);
    op.limit = item->request.max_size;
    auto r = run_one(op);
    if (r) {
      feed.done(item->token, std::move(r->body));
    } else {
      feed.done(item->token, std::unexpected(std::move(r.error())));
    }
  }
}

S3Outcome S3Session::run_one(const S3Request& request) {
  S3Outcome result = std::unexpected(ClientError{});
  run(std::span(&request, 1), 1, [&](std::size_t, S3Outcome r) { result = std::move(r); });
  return result;
}

std::string S3Location::url(std::string_view rel) const {
  return fmt::format("s3://{}/{}{}", bucket, prefix, rel);
}

bool is_s3_url(std::string_view dist) { return dist.starts_with("s3://"); }

std::optional<S3Location> parse_s3_url(std::string_view url, std::string* why) {
  auto fail = [&](std::string reason) -> std::optional<S3Location> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (!is_s3_url(url)) return fail("not an s3:// URL");
  std::string_view rest = url.substr(5);
  const std::size_t slash = rest.find('/');
  const std::string_view bucket = rest.substr(0, slash);
  if (bucket.size() < 3 || bucket.size() > 63 || !std::all_of(bucket.begin(), bucket.end(), bucket_char) ||
      !std::isalnum(static_cast<unsigned char>(bucket.front())) ||
      !std::isalnum(static_cast<unsigned char>(bucket.back()))) {
    return fail(fmt::format("\"{}\" is not a bucket name (3-63 lowercase letters, digits, dots, hyphens)",
                            bucket));
  }
  S3Location loc;
  loc.bucket = std::string(bucket);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!prefix.empty()) {
    if (auto reason = unsafe_relative_path(prefix)) {
      return fail(fmt::format("prefix \"{}\": {}", prefix, *reason));
    }
    loc.prefix = std::string(prefix) + "/";
  }
  return loc;
}

std::expected<std::shared_ptr<S3Session>, ClientError> open_s3_session(const S3Location& location,
                                                                      S3Config config,
                                                                      HttpOptions options) {
  auto fail = [&](std::string_view what) {
    return std::unexpected(ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", location.url(), what)});
  };
  if (const CURLcode rc = curl_global_ready(); rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  if (!config.endpoint.empty() && !config.endpoint.starts_with("http://") &&
      !config.endpoint.starts_with("https://")) {
    return fail(fmt::format("endpoint \"{}\" is not an http:// or https:// URL", config.endpoint));
  }
  auto session = std::make_shared<Session>(location, std::move(config), options);
  if (!session->init()) return fail("cannot create an HTTP client handle");
  return session;
}

std::unique_ptr<Store> make_s3_store(std::shared_ptr<S3Session> session) {
  return std::make_unique<S3Reader>(std::move(session));
}

std::expected<std::unique_ptr<Store>, ClientError> make_s3_store(const S3Location& location,
                                                                 S3Config config,
                                                                 HttpOptions options) {
  auto session = open_s3_session(location, std::move(config), options);
  if (!session) return std::unexpected(session.error());
  return make_s3_store(std::move(*session));
}

}  // namespace quarvel::client
