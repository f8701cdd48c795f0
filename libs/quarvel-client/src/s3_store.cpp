// The S3 store. Every request is path style (ENDPOINT/BUCKET/KEY) and signed by libcurl
// (CURLOPT_AWS_SIGV4). libcurl 7.88 signs what it is given but neither adds the payload
// hash header nor sorts or encodes the query string, so each request carries its own
// x-amz-content-sha256 and every query is built here already sorted and encoded.
//
// All requests run through one libcurl multi handle, one at a time or many at once, so
// that their connections are kept between requests and batches. Each attempt gets a
// fresh easy handle (the connections stay with the multi handle), which keeps one
// request's options from leaking into the next.

#include <curl/curl.h>

#include <algorithm>

#include <fmt/format.h>

#include "curl_multi.hpp"
#include "curl_transfer.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/manifest/keys.hpp"
#include "s3_internal.hpp"

namespace quarvel::client {
namespace {

using namespace detail;

// A listing page of 1,000 keys is a few hundred kilobytes; a larger one is not a page.
constexpr std::uint64_t kMaxListPage = 8 << 20;
// Listings stop here rather than fill the memory with a server's endless pages.
constexpr std::size_t kMaxListedObjects = 20'000'000;
// The SHA-256 of nothing, for the requests without a body.
constexpr const char* kEmptyPayloadHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

enum class Verb { Get, Head, Put, Delete, List };


// One request: what to send, and where the answer goes.
struct Op {
  Verb verb = Verb::Get;
  std::string key;    // the object's whole key; for a listing, unused
  std::string query;  // sorted and encoded, without '?'
  std::span<const std::uint8_t> upload;
  std::string content_type;
  std::string cache_control;
  std::uint64_t limit = ~std::uint64_t{0};
  const ChunkSink* sink = nullptr;  // stream the body here instead of collecting it
};

// What a request that succeeded answered.
struct Reply {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> length;  // Content-Length (a HEAD's object size)
  std::uint64_t received = 0;
};
using Outcome = std::expected<Reply, ClientError>;

Op make_op(Verb verb, std::string key, std::uint64_t limit = ~std::uint64_t{0}) {
  Op op;
  op.verb = verb;
  op.key = std::move(key);
  op.limit = limit;
  return op;
}
using OpDone = std::function<void(std::size_t, Outcome)>;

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

class S3Bucket final : public S3Store {
 public:
  S3Bucket(S3Location location, S3Config config, HttpOptions options)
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

  // ---- Store ----
  std::string location(std::string_view rel) const override { return where_.url(rel); }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    Op op = make_op(Verb::Get, key(rel), max_size);
    auto r = run_one(op);
    if (!r) return std::unexpected(r.error());
    return std::move(r->body);
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    Op op = make_op(Verb::Get, key(rel));
    op.sink = &sink;
    auto r = run_one(op);
    if (!r) return std::unexpected(r.error());
    return r->received;
  }

  void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                  const FetchDone& on_done) override {
    std::vector<Op> ops;
    std::vector<std::size_t> index;  // of each op, in `requests`
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (auto bad = check_rel(requests[i].rel)) {
        on_done(i, std::unexpected(*bad));
        continue;
      }
      ops.push_back(make_op(Verb::Get, key(requests[i].rel), requests[i].max_size));
      index.push_back(i);
    }
    run(ops, parallel, [&](std::size_t i, Outcome r) {
      if (!r) {
        on_done(index[i], std::unexpected(r.error()));
      } else {
        on_done(index[i], std::move(r->body));
      }
    });
  }

  std::expected<void, ClientError> put(std::string_view rel, std::span<const std::uint8_t> bytes,
                                       bool keep_existing) override {
    if (keep_existing) {
      if (auto size = size_of(rel); size && *size == bytes.size()) return {};
    }
    PutRequest request;
    request.rel = std::string(rel);
    request.bytes = bytes;
    request.content_type = content_type_of(rel);
    return put_object(request);
  }

  std::optional<std::uint64_t> size_of(std::string_view rel) override {
    if (check_rel(rel)) return std::nullopt;
    Op op = make_op(Verb::Head, key(rel));
    auto r = run_one(op);
    if (!r) return std::nullopt;
    return r->length;
  }

  std::expected<void, ClientError> put_link(std::string_view rel, std::string_view) override {
    return std::unexpected(ClientError{
        ClientError::Kind::Failed,
        fmt::format("{}: a bucket holds no symbolic links", location(rel))});
  }

  // ---- S3Store ----
  std::expected<std::vector<S3Object>, ClientError> list() override {
    std::vector<S3Object> all;
    std::string token;
    while (true) {
      // Parameters in code-point order of their names, each value encoded.
      std::string query;
      if (!token.empty()) query += "continuation-token=" + s3::uri_encode(token, false) + "&";
      query += "list-type=2&max-keys=1000";
      query += "&prefix=" + s3::uri_encode(where_.prefix, false);
      Op op = make_op(Verb::List, {}, kMaxListPage);
      op.query = query;
      auto r = run_one(op);
      if (!r) return std::unexpected(r.error());
      const std::string_view body(reinterpret_cast<const char*>(r->body.data()), r->body.size());
      auto page = s3::parse_list_page(body, where_.prefix);
      if (!page) return std::unexpected(list_error(page.error()));
      if (!all.empty() && !page->objects.empty() && page->objects.front().rel <= all.back().rel) {
        return std::unexpected(list_error("a page repeats or goes back over keys already listed"));
      }
      if (page->objects.size() > kMaxListedObjects - all.size()) {
        return std::unexpected(list_error(fmt::format("more than {} objects", kMaxListedObjects)));
      }
      std::move(page->objects.begin(), page->objects.end(), std::back_inserter(all));
      if (!page->truncated) break;
      if (page->next_token == token) {
        return std::unexpected(list_error("the continuation token does not move on"));
      }
      token = std::move(page->next_token);
    }
    return all;
  }

  std::expected<void, ClientError> put_object(const PutRequest& request) override {
    std::optional<std::expected<void, ClientError>> result;
    put_many(std::span(&request, 1), 1,
             [&](std::size_t, std::expected<void, ClientError> r) { result = std::move(r); });
    return std::move(*result);
  }

  void put_many(std::span<const PutRequest> requests, std::size_t parallel,
                const PutDone& on_done) override {
    std::vector<Op> ops;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const PutRequest& p = requests[i];
      if (auto bad = check_rel(p.rel)) {
        on_done(i, std::unexpected(*bad));
        continue;
      }
      Op op = make_op(Verb::Put, key(p.rel));
      op.upload = p.bytes;
      op.content_type = p.content_type;
      op.cache_control = p.cache_control;
      ops.push_back(std::move(op));
      index.push_back(i);
    }
    run(ops, parallel, [&](std::size_t i, Outcome r) {
      if (!r) {
        on_done(index[i], std::unexpected(r.error()));
      } else {
        on_done(index[i], {});
      }
    });
  }

  std::expected<void, ClientError> remove(std::string_view rel) override {
    if (auto bad = check_rel(rel)) return std::unexpected(*bad);
    Op op = make_op(Verb::Delete, key(rel));
    auto r = run_one(op);
    if (!r && r.error().kind != ClientError::Kind::NotFound) return std::unexpected(r.error());
    return {};
  }

  const S3Location& where() const override { return where_; }
  S3RequestCounts requests() const override { return counts_; }

 private:
  static std::string content_type_of(std::string_view rel) {
    if (rel.ends_with(".json")) return "application/json";
    return "application/octet-stream";
  }

  std::string key(std::string_view rel) const { return where_.prefix + std::string(rel); }

  std::optional<ClientError> check_rel(std::string_view rel) const {
    if (auto reason = unsafe_relative_path(rel)) {
      return ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", location(rel), *reason)};
    }
    return std::nullopt;
  }

  ClientError list_error(std::string_view what) const {
    return ClientError{ClientError::Kind::Failed,
                       fmt::format("{}: {}", where_.url(), what)};
  }

  std::string url_of(const Op& op) const {
    if (op.verb == Verb::List) return bucket_url_ + "?" + op.query;
    std::string url = bucket_url_ + "/" + s3::uri_encode(op.key, true);
    if (!op.query.empty()) url += "?" + op.query;
    return url;
  }

  std::string name_of(const Op& op) const {
    return op.verb == Verb::List ? where_.url() : "s3://" + where_.bucket + "/" + op.key;
  }

  void count(Verb v) {
    switch (v) {
      case Verb::Get: ++counts_.get; break;
      case Verb::Head: ++counts_.head; break;
      case Verb::Put: ++counts_.put; break;
      case Verb::Delete: ++counts_.del; break;
      case Verb::List: ++counts_.list; break;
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
    slot.upload = Upload{op.upload, 0};
    CURL* e = slot.easy.get();
    aim(e, url, slot.t);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &slot);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    curl_easy_setopt(e, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, config_.access_key_id.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, config_.secret_access_key.c_str());

    std::string payload_hash = kEmptyPayloadHash;
    if (op.verb == Verb::Put) {
      payload_hash = manifest::hex_lower(manifest::sha256(op.upload));
    }
    std::vector<std::string> lines{"x-amz-content-sha256: " + payload_hash};
    if (!config_.session_token.empty()) lines.push_back("x-amz-security-token: " + config_.session_token);
    switch (op.verb) {
      case Verb::Get:
      case Verb::List:
        break;
      case Verb::Head:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        // A HEAD's Content-Length is the object's size, not a body to bound.
        slot.t.limit = ~std::uint64_t{0};
        break;
      case Verb::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
      case Verb::Put:
        // libcurl 7.88 signs the hash of CURLOPT_POSTFIELDS whatever the method, and
        // sends an upload's body through the read function: the same bytes go to both
        // (the signature covers the body's hash, which the server checks on arrival).
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(op.upload.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(op.upload.data()));
        if (corrupt_uploads_ && !op.upload.empty()) {
          slot.corrupted.assign(op.upload.begin(), op.upload.end());
          slot.corrupted[0] ^= 0x01;
          slot.upload.bytes = slot.corrupted;
        }
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &slot.upload);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &slot.upload);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(op.upload.size()));
        // The answer to a PUT is short; bound it like an error page.
        slot.t.limit = kMaxErrorBody;
        lines.push_back("Content-Type: " + (op.content_type.empty() ? std::string("application/octet-stream")
                                                                     : op.content_type));
        if (!op.cache_control.empty()) lines.push_back("Cache-Control: " + op.cache_control);
        // No "Expect:" header to switch 100-continue off: libcurl would sign the emptied
        // header and the server would not see it.
        break;
    }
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
    if (slot.t.status != 0 && !success_status(slot.t.status) && f.kind != ClientError::Kind::TooLarge) {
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

  Outcome run_one(const Op& op) {
    Outcome result = std::unexpected(ClientError{});
    run(std::span(&op, 1), 1, [&](std::size_t, Outcome r) { result = std::move(r); });
    return result;
  }

  // A batch of ops: each attempt on a fresh easy handle, its slot owned through
  // CURLOPT_PRIVATE while it runs.
  class OpBatch final : public MultiBatch {
   public:
    OpBatch(S3Bucket& bucket, std::span<const Op> ops, const OpDone& on_done)
        : bucket_(bucket), ops_(ops), on_done_(on_done), urls_(ops.size()) {}

    CURL* start(std::size_t index, int attempt) override {
      std::unique_ptr<Slot> slot;
      if (!free_slots_.empty()) {
        slot = std::move(free_slots_.back());
        free_slots_.pop_back();
      } else {
        slot = std::make_unique<Slot>();
      }
      if (urls_[index].empty()) urls_[index] = bucket_.url_of(ops_[index]);
      if (!bucket_.prepare(*slot, ops_[index], urls_[index], index, attempt)) {
        on_done_(index, std::unexpected(ClientError{
                            ClientError::Kind::Failed,
                            fmt::format("{}: cannot create an HTTP client handle", bucket_.name_of(ops_[index]))}));
        free_slots_.push_back(std::move(slot));
        return nullptr;
      }
      return slot.release()->easy.get();
    }

    void not_started(CURL* e) override {
      std::unique_ptr<Slot> slot = take(e);
      on_done_(slot->index, std::unexpected(ClientError{
                                ClientError::Kind::Failed,
                                fmt::format("{}: cannot start the request", bucket_.name_of(ops_[slot->index]))}));
      recycle(std::move(slot));
    }

    void finish(CURL* e, CURLcode rc, TransferQueue& queue) override {
      std::unique_ptr<Slot> slot = take(e);
      const Op& op = ops_[slot->index];
      bucket_.count(op.verb);
      auto f = outcome(rc, slot->t, bucket_.options_);
      // Deleting what is not there, or asking after it, is an answer, not a failure.
      if (!f) {
        Reply reply;
        reply.status = slot->t.status;
        reply.body.swap(slot->body);
        reply.length = slot->t.announced;
        reply.received = slot->t.received;
        on_done_(slot->index, std::move(reply));
      } else if (f->retry && slot->attempt < bucket_.attempts() && (!op.sink || slot->t.received == 0)) {
        queue.retry(slot->index, slot->attempt + 1,
                    Clock::now() + backoff(slot->attempt, bucket_.options_, bucket_.jitter_));
      } else {
        on_done_(slot->index, std::unexpected(bucket_.failure(op, *slot, *f)));
      }
      recycle(std::move(slot));
    }

   private:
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

    S3Bucket& bucket_;
    std::span<const Op> ops_;
    const OpDone& on_done_;
    std::vector<std::string> urls_;
    std::vector<std::unique_ptr<Slot>> free_slots_;
  };

  // Runs every op, at most `parallel` at once, retrying transient failures with backoff;
  // `on_done` once per op, on this thread, as each finishes.
  void run(std::span<const Op> ops, std::size_t parallel, const OpDone& on_done) {
    if (ops.empty()) return;
    TransferQueue queue;
    for (std::size_t i = 0; i < ops.size(); ++i) queue.add(i);
    OpBatch batch(*this, ops, on_done);
    multi_.run(queue, parallel, batch);
  }

 public:
  // For the tests that check the server refuses a body that does not match its hash.
  bool corrupt_uploads_ = false;

 private:
  S3Location where_;
  S3Config config_;
  HttpOptions options_;
  std::minstd_rand jitter_;
  std::string bucket_url_;
  std::string sigv4_;
  S3RequestCounts counts_;
  CurlMulti multi_;
};

bool bucket_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

}  // namespace

void corrupt_uploads_for_testing(S3Store& store) {
  if (auto* bucket = dynamic_cast<S3Bucket*>(&store)) bucket->corrupt_uploads_ = true;
}

std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError> S3Store::list_sizes() {
  auto objects = list();
  if (!objects) return std::unexpected(objects.error());
  std::map<std::string, std::uint64_t> sizes;
  for (auto& object : *objects) sizes.emplace(std::move(object.rel), object.size);
  return sizes;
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

std::expected<std::unique_ptr<S3Store>, ClientError> make_s3_store(const S3Location& location,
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
  auto store = std::make_unique<S3Bucket>(location, std::move(config), options);
  if (!store->init()) return fail("cannot create an HTTP client handle");
  return store;
}

}  // namespace quarvel::client
