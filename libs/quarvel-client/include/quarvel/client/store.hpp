#pragma once
// Where a client reads a distribution tree from. Paths inside a tree are relative to the
// directory that holds manifest.json ("manifest.json", "manifest/eor-portal.bin",
// "shards/3f/3f....bin"); a Store turns them into a file of a local directory or
// a URL under an http:// base and reads them. Stores here only read: writing a tree is
// the publishing library's.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"

namespace quarvel::client {

/// A client failure: one line, naming the file or URL (quoted form) and, where there is
/// one, the record.
struct ClientError {
  enum class Kind {
    NotFound,   // the file or URL does not exist (ENOENT, HTTP 404)
    TooLarge,   // more bytes than the caller allowed
    Failed,     // anything not below
    Integrity,  // bytes that do not match their digest or size: the source is wrong
    Untrusted,  // a signature, expiry or rollback check refused the tree
    Transport,  // a connection, timeout or 5xx that outlasted the retries: try again later
    Malformed,  // a manifest, catalog or envelope that does not parse
  };
  Kind kind = Kind::Failed;
  std::string message;
  /// The message, as every error type of quarvel gives its user's words; fmt and
  /// operator<< write it too.
  const std::string& to_string() const { return message; }
  friend std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << e.message; }
};

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

/// One resource of a batch: its path in the tree and the most bytes to accept (one
/// more than a known size is enough to tell that it is wrong).
struct FetchRequest {
  std::string rel;
  std::uint64_t max_size = 0;
};
using FetchResult = std::expected<std::vector<std::uint8_t>, ClientError>;
using FetchDone = std::function<void(std::size_t index, FetchResult result)>;

/// A request of a fed run, with the token its result comes back under.
struct FedRequest {
  std::uint64_t token = 0;
  FetchRequest request;
};

/// Where a fed run (Store::fetch_fed) takes its requests from, one whenever a transfer
/// slot is free, and gives their results to. Every call but the waker's comes from the
/// thread running fetch_fed.
class FetchFeed {
 public:
  virtual ~FetchFeed() = default;
  /// The request to start now in a free slot, if one waits and may start.
  [[nodiscard]] virtual std::optional<FedRequest> next() = 0;
  /// The final result of the request of `token` (retries stay inside the store).
  virtual void done(std::uint64_t token, FetchResult result) = 0;
  /// Whether the run is to end: the store then starts nothing more and returns once the
  /// transfers it runs have finished.
  [[nodiscard]] virtual bool ending() = 0;
  /// Blocks until next() or ending() may answer differently, or `timeout` passed: how a
  /// store with no waiting of its own idles.
  virtual void wait(std::chrono::milliseconds timeout) = 0;
  /// `wake` (callable from any thread) interrupts the store's own waiting; the feed
  /// calls it whenever next() or ending() may answer differently. The store sets it at
  /// the start of its run and clears it (an empty function) before it returns.
  virtual void set_waker(std::function<void()> wake) = 0;
  /// Takes in what arrived (requests served without a transfer, cancellations) while
  /// every slot is busy; the store calls it whenever it wakes.
  virtual void service() {}
  /// Whether the run is to end at once, dropping the transfers it runs (their results are
  /// not asked for): the owner is going away.
  [[nodiscard]] virtual bool abandoned() { return false; }
};

/// `length` bytes of a file from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

/// Ranges of one file to fetch (Store::fetch_ranges). REQUIRES: `ranges` ascending, not
/// empty, none empty, none overlapping, all within `file_size` (the file's length as the
/// caller knows it: a file of another length is not the one meant).
struct RangeRequest {
  std::string rel;
  std::uint64_t file_size = 0;
  std::vector<ByteRange> ranges;
};

/// Bytes of request `request` found at `offset` of its file, as they arrive. Every byte
/// passed lies inside a range that was asked for; a range may come in several pieces, in
/// any order, and a byte more than once (a retry). Nothing a server sends is judged here:
/// the caller checks what it assembles against its digests.
using RangeSink =
    std::function<void(std::size_t request, std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
/// The end of request `request`: its ranges passed on, or why not (some may have been).
using RangeDone = std::function<void(std::size_t request, std::expected<void, ClientError> result)>;

/// What fetching ranges cost: requests sent (a retry counts) and body bytes received.
struct RangeStats {
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
};

/// How a store answers ranges, as far as it knows: the client's choice between packs and
/// shards weighs it.
enum class RangeSupport {
  Many,  // several ranges of a file in one request (a directory, an HTTP server that answers)
  One,   // one range a request (S3; an HTTP server that answered several with the whole file)
  None,  // no ranges (an HTTP server that answered one range with the whole file)
};

class Store {
 public:
  virtual ~Store() = default;

  /// The file path or URL of `rel`, for messages.
  [[nodiscard]] virtual std::string location(std::string_view rel) const = 0;

  /// The whole resource at `rel`. More than `max_size` bytes is TooLarge (nothing beyond
  /// the limit is buffered).
  [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, ClientError> fetch(
      std::string_view rel, std::uint64_t max_size) = 0;

  /// Passes the resource at `rel` to `sink` in chunks of at most a buffer's size (the
  /// resource is never held whole) and returns its length.
  [[nodiscard]] virtual std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                                         const ChunkSink& sink) = 0;

  /// `stream`, passing on at most `max_size` bytes: more is TooLarge, and a store that
  /// can tells so before it has read them all (a body announced or sent beyond the limit).
  /// The default streams the whole resource and passes on only what fits.
  [[nodiscard]] virtual std::expected<std::uint64_t, ClientError> stream_at_most(std::string_view rel,
                                                                                 std::uint64_t max_size,
                                                                                 const ChunkSink& sink);

  /// The local file of `rel` when the tree is a directory; nullopt over HTTP, where
  /// symbolic links cannot be seen either.
  [[nodiscard]] virtual std::optional<std::filesystem::path> local_path(std::string_view rel) const {
    (void)rel;
    return std::nullopt;
  }

  /// (device, inode) of every local file fetched so far, so that a command can refuse
  /// to write its output over one of its inputs.
  [[nodiscard]] virtual std::vector<common::FileIdentity> files_read() const { return {}; }

  /// Fetches every request, as many at once as the store allows (at most `parallel`),
  /// and passes each result to `on_done` with the request's index, on the calling thread,
  /// in the order they complete. Each request is fetched once; a transient failure is
  /// retried inside the call, so a result passed on is final. The default fetches one
  /// after another.
  virtual void fetch_many(std::span<const FetchRequest> requests, std::size_t parallel,
                          const FetchDone& on_done);

  /// Fetches what `feed` hands out, at most `parallel` at once: whenever a slot is free
  /// the store asks the feed for its next request, so a request handed out late starts at
  /// the next free slot rather than after a batch. Checks and results are as fetch_many's.
  /// Returns once the feed is ending and nothing runs. The default fetches one request
  /// after another and idles in FetchFeed::wait.
  virtual void fetch_fed(FetchFeed& feed, std::size_t parallel);

  /// Fetches the ranges of every request, at most `parallel` transfers at once, passing
  /// their bytes to `sink` as they arrive (never buffering a whole file) and each
  /// request's end to `done`, on the calling thread. The default streams each file whole
  /// and keeps what was asked for.
  virtual RangeStats fetch_ranges(std::span<const RangeRequest> requests, std::size_t parallel,
                                  const RangeSink& sink, const RangeDone& done);

  /// How this store answers ranges (it may learn better as it fetches).
  [[nodiscard]] virtual RangeSupport range_support() const { return RangeSupport::One; }
};

/// Ranges of `ranges` (ascending) that `[offset, offset + bytes.size())` overlaps, each
/// overlap passed to `sink` with its offset in the file: how a store hands over what a
/// server sent, keeping only what was asked for.
void pass_overlaps(std::span<const ByteRange> ranges, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                   const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& sink);

/// Timeouts, retries and protocol of the HTTP fetcher.
struct HttpOptions {
  long connect_timeout_ms = 10'000;
  /// A transfer that moves fewer than `min_bytes_per_second` for this long (a server
  /// that stalls or trickles) is abandoned.
  long stall_timeout_s = 30;
  long min_bytes_per_second = 1024;
  /// Redirects followed (to http or https only) before a request fails.
  int max_redirects = 5;
  /// Tries of a request whose failure may pass (HTTP 5xx, a timeout, a connection that
  /// could not be made or broke); other failures, 4xx among them, are final at once.
  int attempts = 4;
  /// The wait before the second try; it doubles for each further try up to the cap, and
  /// each wait is drawn from its upper half.
  long retry_delay_ms = 200;
  long retry_delay_max_ms = 2'000;
  /// Speak HTTP/2 to an http:// server without asking first (h2c). Otherwise http://
  /// is HTTP/1.1 and https:// uses HTTP/2 when the server offers it.
  bool http2_prior_knowledge = false;
  /// The CA certificates (a PEM file) https:// servers are checked against, for a private
  /// CA (a studio's CDN, a LAN mirror). Empty: CURL_CA_BUNDLE when set, as curl reads it,
  /// else the system's.
  std::string ca_file{};
};

/// A tree in a local directory.
[[nodiscard]] std::unique_ptr<Store> make_directory_store(std::filesystem::path root);

/// A tree under an http:// or https:// base URL. `fetch` and `stream` go over one
/// kept-alive connection; `fetch_many` over at most `parallel` more, kept between calls,
/// multiplexed when the server speaks HTTP/2. Any final status outside 200-299 is a
/// failure naming the URL and the status (404 is NotFound); a body longer than allowed,
/// announced or sent, is TooLarge. Not thread-safe.
[[nodiscard]] std::expected<std::unique_ptr<Store>, ClientError> make_http_store(
    std::string base_url, HttpOptions options = {});

/// DIST as the commands take it: a base URL when it starts with http:// or https://,
/// a bucket when it starts with s3:// (s3://BUCKET/PREFIX, credentials and endpoint from
/// the environment, `s3_endpoint` overriding AWS_ENDPOINT_URL when not empty), a
/// directory otherwise. `http` governs the transfers of the first two.
[[nodiscard]] std::expected<std::unique_ptr<Store>, ClientError> open_store(
    std::string_view dist, std::string_view s3_endpoint = {}, const HttpOptions& http = {});

/// Refuses paths a manifest must not make a client read: empty, absolute, with a "." or
/// ".." component, an empty component, a backslash or a control character. Returns the
/// reason, or nullopt when `rel` is acceptable.
[[nodiscard]] std::optional<std::string> unsafe_relative_path(std::string_view rel);

}  // namespace quarvel::client

template <>
struct fmt::formatter<quarvel::client::ClientError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::client::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
