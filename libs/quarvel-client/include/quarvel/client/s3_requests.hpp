#pragma once
// Signed requests to one S3 bucket, for the S3 store of this library and for whoever
// writes a bucket on top of it. A session speaks path style (ENDPOINT/BUCKET/KEY), signs
// every request (AWS Signature Version 4) with the payload's SHA-256, runs one request
// or many at once over connections it keeps, retries what may pass, and counts what it
// sent. It knows nothing of what the requests mean: the store reads objects through it,
// and a writer builds its uploads, deletes and listings from the same pieces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/s3.hpp"
#include "quarvel/client/store.hpp"

namespace quarvel::client {

/// One request of a session.
struct S3Request {
  /// "GET", "HEAD", or another HTTP method.
  std::string method = "GET";
  /// The object, relative to the prefix; empty for a request to the bucket itself, named
  /// in messages by the prefix's URL (a listing).
  std::string rel;
  /// The query string, without '?', its parameters sorted by name and each value encoded
  /// (s3::uri_encode): the signature covers it as it is.
  std::string query;
  /// The body to send, signed by its SHA-256; nullopt for a request without one.
  /// Must stay valid through the call.
  std::optional<std::span<const std::uint8_t>> body;
  /// Further header lines ("Content-Type: text/plain"), signed with the rest.
  std::vector<std::string> headers;
  /// The most bytes of an answer to accept (TooLarge beyond; a HEAD's length is not
  /// bounded). A request with a body gets a short answer: unless it sets a limit, it is
  /// bounded like an error page.
  std::uint64_t limit = ~std::uint64_t{0};
  /// When set, the body of a 2xx answer is passed here in chunks instead of collected;
  /// such a request is retried only while nothing has been passed on.
  const ChunkSink* sink = nullptr;
};

/// What a request that succeeded (a 2xx status) answered.
struct S3Reply {
  long status = 0;
  std::vector<std::uint8_t> body;
  std::optional<std::uint64_t> length;  // Content-Length (a HEAD's object size)
  std::optional<std::string> content_range;  // Content-Range, as sent (a ranged GET)
  std::uint64_t received = 0;           // body bytes passed on
};
using S3Outcome = std::expected<S3Reply, ClientError>;
using S3ReplyDone = std::function<void(std::size_t index, S3Outcome outcome)>;

/// A failed request is one line naming the object ("s3://bucket/prefix/key: HTTP 403
/// AccessDenied"), the attempts when it was retried; 404 is NotFound.
class S3Session {
 public:
  virtual ~S3Session() = default;

  /// Runs every request, at most `parallel` at once, retrying transient failures with
  /// backoff, and passes each outcome to `on_done` with the request's index, on the
  /// calling thread, as each finishes. Not thread-safe.
  virtual void run(std::span<const S3Request> requests, std::size_t parallel,
                   const S3ReplyDone& on_done) = 0;
  [[nodiscard]] S3Outcome run_one(const S3Request& request);
  /// Runs GETs of the objects `feed` hands out (Store::fetch_fed: a request's `rel` is an
  /// object under the prefix), at most `parallel` at once. The default runs one at a time.
  virtual void run_fed(FetchFeed& feed, std::size_t parallel);

  [[nodiscard]] virtual const S3Location& where() const = 0;
  /// Requests sent so far: a GET of the bucket itself counts as a listing, a POST of
  /// the bucket's "delete" (DeleteObjects) as one delete, other methods are not counted.
  /// A DeleteObjects may take up to ten minutes to start its answer (a server answers
  /// once every key is done) where other requests have the stall timeout.
  [[nodiscard]] virtual S3RequestCounts requests() const = 0;

  /// For tests of a server's checks: every later request with a body sends it with its
  /// first bit flipped, signed with the hash of the true body, so that the server must
  /// refuse it.
  virtual void corrupt_bodies_for_testing() = 0;
};

/// A session with the bucket of `location` as `config` says. Nothing is sent until it is
/// used. Redirects are never followed (a signed request is not sent anywhere else).
[[nodiscard]] std::expected<std::shared_ptr<S3Session>, ClientError> open_s3_session(
    const S3Location& location, S3Config config, HttpOptions options = {});

/// The store that reads the tree under the session's prefix (as make_s3_store), sharing
/// the session's connections and counts.
[[nodiscard]] std::unique_ptr<Store> make_s3_store(std::shared_ptr<S3Session> session);

namespace s3 {

/// One page of a ListObjectsV2 answer, keys relative to the prefix.
struct ListPage {
  std::vector<S3Object> objects;
  bool truncated = false;
  std::string next_token;  // set exactly when truncated
};

/// Reads a ListObjectsV2 page for the keys under `prefix`. A document that is not a
/// ListBucketResult, a truncated page without a continuation token, a Contents without
/// a key or with a size that is not a decimal number, a date that cannot be read, or a
/// key outside the prefix is an error (the reason, without the bucket).
[[nodiscard]] std::expected<ListPage, std::string> parse_list_page(std::string_view body,
                                                                   std::string_view prefix);

/// A key that a DeleteObjects request did not delete: relative to the prefix, with S3's
/// code for why ("AccessDenied"; "an unnamed error" when the server gave no usable code).
struct DeleteFailure {
  std::string rel;
  std::string code;
};

/// Reads the answer to a DeleteObjects request in quiet mode (a DeleteResult listing only
/// the keys that failed). A document that is not a DeleteResult, or an error without a
/// key or with a key outside `prefix`, is an error (the reason, without the bucket).
[[nodiscard]] std::expected<std::vector<DeleteFailure>, std::string> parse_delete_result(
    std::string_view body, std::string_view prefix);

/// S3's URI encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), and
/// '/' too unless `keep_slash` (object keys in a path keep theirs).
[[nodiscard]] std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace s3
}  // namespace quarvel::client
