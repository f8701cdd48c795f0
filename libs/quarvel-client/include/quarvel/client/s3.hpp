#pragma once
// A tree in an S3 bucket: s3://BUCKET/PREFIX, spoken to in path style
// (ENDPOINT/BUCKET/KEY) with every request signed (AWS Signature Version 4). Reading
// follows the Store interface, so the client, verify, resolve and mirror take a bucket
// like any tree; writing adds what publishing needs: a paged listing of the prefix,
// parallel uploads, deletes, and request counters for the benchmarks.
//
// Credentials and endpoint come the way S3 users expect: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN), AWS_REGION or AWS_DEFAULT_REGION,
// AWS_ENDPOINT_URL, and AWS_PROFILE with ~/.aws/credentials and ~/.aws/config.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::client {

/// s3://BUCKET/PREFIX split: the bucket and the key prefix, "" or ending in '/'.
struct S3Location {
  std::string bucket;
  std::string prefix;
  /// "s3://bucket/prefix/key", for messages.
  [[nodiscard]] std::string url(std::string_view rel = {}) const;
};

/// Parses s3://BUCKET[/PREFIX]: a bucket name of 3-63 lowercase letters, digits, dots and
/// hyphens; the prefix is normalised to end in '/' (a trailing one is optional) and must
/// be a safe relative path. nullopt for anything else (the reason in `why` when given).
[[nodiscard]] std::optional<S3Location> parse_s3_url(std::string_view url,
                                                     std::string* why = nullptr);

/// Whether `dist` names a bucket (starts with "s3://").
[[nodiscard]] bool is_s3_url(std::string_view dist);

struct S3Config {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;   // empty when none
  std::string region = "us-east-1";
  std::string endpoint;        // "http://127.0.0.1:8080"; empty for AWS itself
};

/// The configuration from the environment and ~/.aws (an explicit `endpoint` wins over
/// AWS_ENDPOINT_URL). Missing credentials are an error naming where they were looked for.
[[nodiscard]] std::expected<S3Config, ClientError> s3_config_from_environment(
    std::string_view endpoint_override = {});

/// One object of a listing, its key relative to the prefix.
struct S3Object {
  std::string rel;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // seconds since the epoch, UTC
};

/// Requests sent, by kind, for the benchmarks and the tests that count them.
struct S3RequestCounts {
  std::uint64_t get = 0, head = 0, put = 0, del = 0, list = 0;
};

class S3Store : public Store {
 public:
  /// Every object under the prefix, in key order, through a paged ListObjectsV2
  /// (1,000 keys a page). A malformed or truncated listing is an error naming the bucket.
  [[nodiscard]] virtual std::expected<std::vector<S3Object>, ClientError> list() = 0;

  /// Uploads one object (complete or not at all: S3 stores a PUT atomically, and the
  /// payload's SHA-256 is sent so that a corrupted body is refused by the server).
  [[nodiscard]] virtual std::expected<void, ClientError> put_object(const PutRequest& request) = 0;

  /// Uploads many (Store::put_many), at most `parallel` at once; transient failures are
  /// retried inside the call.
  void put_many(std::span<const PutRequest> requests, std::size_t parallel,
                const PutDone& on_done) override = 0;

  /// The sizes from list().
  [[nodiscard]] std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError>
  list_sizes() override;

  /// Deletes one object; one that is not there is not an error.
  [[nodiscard]] virtual std::expected<void, ClientError> remove(std::string_view rel) = 0;

  [[nodiscard]] virtual const S3Location& where() const = 0;
  [[nodiscard]] virtual S3RequestCounts requests() const = 0;
};

/// A store over s3://BUCKET/PREFIX with `config`. Nothing is sent until it is used.
[[nodiscard]] std::expected<std::unique_ptr<S3Store>, ClientError> make_s3_store(
    const S3Location& location, S3Config config, HttpOptions options = {});

/// For tests of a server's checks: makes every later PUT of `store` (one made by
/// make_s3_store) send its body with one bit flipped, signed with the hash of the true
/// body, so that the server must refuse it.
void corrupt_uploads_for_testing(S3Store& store);

}  // namespace quarvel::client
