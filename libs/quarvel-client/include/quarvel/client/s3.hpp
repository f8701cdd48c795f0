#pragma once
// A tree in an S3 bucket: s3://BUCKET/PREFIX, spoken to in path style
// (ENDPOINT/BUCKET/KEY) with every request signed (AWS Signature Version 4). Reading
// follows the Store interface, so the client, verify, resolve and mirror take a bucket
// like any tree. The signed requests themselves are in quarvel/client/s3_requests.hpp.
//
// Credentials and endpoint come the way S3 users expect: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY (AWS_SESSION_TOKEN), AWS_REGION or AWS_DEFAULT_REGION,
// AWS_ENDPOINT_URL, and AWS_PROFILE with ~/.aws/credentials and ~/.aws/config.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

/// One object of a listing (s3::parse_list_page), its key relative to the prefix.
struct S3Object {
  std::string rel;
  std::uint64_t size = 0;
  std::int64_t last_modified = 0;  // seconds since the epoch, UTC
};

/// Requests sent, by kind, for the benchmarks and the tests that count them.
struct S3RequestCounts {
  std::uint64_t get = 0, head = 0, put = 0, del = 0, list = 0;
};

/// A store that reads the tree under s3://BUCKET/PREFIX with `config` (fetch, stream and
/// fetch_many, at most `parallel` at once over connections kept between calls). Nothing
/// is sent until it is used. Writing a bucket belongs to the publishing library, on the
/// signed requests of quarvel/client/s3_requests.hpp.
[[nodiscard]] std::expected<std::unique_ptr<Store>, ClientError> make_s3_store(
    const S3Location& location, S3Config config, HttpOptions options = {});

}  // namespace quarvel::client
