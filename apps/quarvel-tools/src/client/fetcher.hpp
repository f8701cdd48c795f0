#pragma once
// Where a client reads a distribution tree from. Paths inside a tree are relative to the
// directory that holds manifest.json ("manifest.json", "manifest/eor-portal.bin",
// "shards/3f/3f....bin"); a TreeFetcher turns them into a file of a local directory or
// a URL under an http:// base and reads them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::tools::client {

/// A client failure: one line, naming the file or URL (quoted form) and, where there is
/// one, the record.
struct ClientError {
  enum class Kind {
    NotFound,  // the file or URL does not exist (ENOENT, HTTP 404)
    TooLarge,  // more bytes than the caller allowed
    Failed,    // anything else
  };
  Kind kind = Kind::Failed;
  std::string message;
  const std::string& to_string() const { return message; }
};

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

class TreeFetcher {
 public:
  virtual ~TreeFetcher() = default;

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

  /// The local file of `rel` when the tree is a directory; nullopt over HTTP, where
  /// symbolic links cannot be seen either.
  [[nodiscard]] virtual std::optional<std::filesystem::path> local_path(std::string_view rel) const {
    (void)rel;
    return std::nullopt;
  }

  /// (device, inode) of every local file fetched so far, so that a command can refuse
  /// to write its output over one of its inputs.
  [[nodiscard]] virtual std::vector<std::pair<dev_t, ino_t>> files_read() const { return {}; }
};

/// Timeouts of the HTTP fetcher.
struct HttpOptions {
  long connect_timeout_ms = 10'000;
  /// A transfer that moves no byte for this long is abandoned.
  long stall_timeout_s = 30;
};

/// A tree in a local directory.
[[nodiscard]] std::unique_ptr<TreeFetcher> make_directory_fetcher(std::filesystem::path root);

/// A tree under an http:// or https:// base URL, over one kept-alive connection: one
/// libcurl handle serves every request of the fetcher. Any status outside 200-299 is a
/// failure naming the URL and the status (404 is NotFound). Not thread-safe.
[[nodiscard]] std::expected<std::unique_ptr<TreeFetcher>, ClientError> make_http_fetcher(
    std::string base_url, HttpOptions options = {});

/// DIST as the commands take it: a base URL when it starts with http:// or https://,
/// a directory otherwise.
[[nodiscard]] std::expected<std::unique_ptr<TreeFetcher>, ClientError> make_fetcher(
    std::string_view dist);

/// Refuses paths a manifest must not make a client read: empty, absolute, with a "." or
/// ".." component, an empty component, a backslash or a control character. Returns the
/// reason, or nullopt when `rel` is acceptable.
[[nodiscard]] std::optional<std::string> unsafe_relative_path(std::string_view rel);

}  // namespace quarvel::tools::client
