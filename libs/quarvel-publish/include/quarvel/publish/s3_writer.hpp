#pragma once
// Writing a tree in an S3 bucket, s3://BUCKET/PREFIX: what publishing and pruning need
// besides reading (a paged listing of the prefix, uploads one at a time or in parallel,
// deletes) and request counters for the benchmarks. Every request goes through one
// signed session of the client (quarvel/client/s3_requests.hpp), reads included, so that
// they share connections and counts.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/s3.hpp"
#include "quarvel/client/s3_requests.hpp"
#include "quarvel/publish/store_writer.hpp"

namespace quarvel::publish {

using client::S3Location;
using client::S3Object;
using client::S3RequestCounts;

class S3Writer : public StoreWriter {
 public:
  /// Every object under the prefix, in key order, through a paged ListObjectsV2
  /// (1,000 keys a page). A malformed or truncated listing is an error naming the bucket.
  [[nodiscard]] virtual std::expected<std::vector<S3Object>, ClientError> list() = 0;

  /// Uploads one object (complete or not at all: S3 stores a PUT atomically, and the
  /// payload's SHA-256 is sent so that a corrupted body is refused by the server).
  [[nodiscard]] virtual std::expected<void, ClientError> put_object(const PutRequest& request) = 0;

  /// Uploads many (StoreWriter::put_many), at most `parallel` at once; transient failures
  /// are retried inside the call.
  void put_many(std::span<const PutRequest> requests, std::size_t parallel,
                const PutDone& on_done) override = 0;

  /// Deletes one object; one that is not there is not an error.
  [[nodiscard]] virtual std::expected<void, ClientError> remove(std::string_view rel) = 0;

  /// The outcome of one key of remove_many, by its index in the keys given.
  using RemoveDone = std::function<void(std::size_t index, std::expected<void, ClientError> result)>;
  /// Deletes every object of `rels` (one that is not there is not an error) and passes
  /// each key's outcome to `on_done`, on the calling thread, as its request finishes. A
  /// bucket takes them in multi-object deletes (DeleteObjects) of up to 1,000 keys each,
  /// at most `parallel` at once, each with the Content-MD5 header S3 requires of it;
  /// transient failures are retried inside the call. The default removes one at a time.
  virtual void remove_many(std::span<const std::string> rels, std::size_t parallel, const RemoveDone& on_done);

  [[nodiscard]] virtual const S3Location& where() const = 0;
  [[nodiscard]] virtual S3RequestCounts requests() const = 0;

  /// put_object with the content type of `rel` (JSON or bytes), unless `keep_existing`
  /// and an object of as many bytes is there (size_of).
  [[nodiscard]] std::expected<void, ClientError> put(std::string_view rel, std::span<const std::uint8_t> bytes,
                                                     bool keep_existing) override;
  /// The sizes from list().
  [[nodiscard]] std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError>
  list_sizes() override;
  /// Refused: a bucket holds no symbolic links.
  [[nodiscard]] std::expected<void, ClientError> put_link(std::string_view rel,
                                                          std::string_view target) override;
};

/// A writer of s3://BUCKET/PREFIX with `config`. Nothing is sent until it is used.
[[nodiscard]] std::expected<std::unique_ptr<S3Writer>, ClientError> make_s3_writer(
    const S3Location& location, client::S3Config config, client::HttpOptions options = {});

/// For tests of a server's checks: makes every later PUT of `writer` (one made by
/// make_s3_writer) send its body with one bit flipped, signed with the hash of the true
/// body, so that the server must refuse it.
void corrupt_uploads_for_testing(S3Writer& writer);

}  // namespace quarvel::publish
