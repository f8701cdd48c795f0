#pragma once
// Where a host writes a distribution tree: a local directory or an S3 bucket. A
// StoreWriter is a client::Store (what is already there is read back like any tree) with
// the calls that write, so mirror, publish and prune take either destination alike.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"

namespace quarvel::publish {

using client::ClientError;

/// One file of a batch written to a store.
struct PutRequest {
  std::string rel;
  std::span<const std::uint8_t> bytes;  // must stay valid through the call
  std::string content_type = "application/octet-stream";  // a bucket's; a directory has none
  std::string cache_control;            // empty: none sent
};
/// One symbolic link of a batch: `rel` made to point at `target`.
struct LinkRequest {
  std::string_view rel;
  std::string_view target;
};
using PutDone = std::function<void(std::size_t index, std::expected<void, ClientError> result)>;

class StoreWriter : public client::Store {
 public:
  /// Publishes `bytes` under `rel` (complete or not at all); with `keep_existing`, a file
  /// already there with as many bytes is left as it is (content-addressed names).
  [[nodiscard]] virtual std::expected<void, ClientError> put(std::string_view rel,
                                                             std::span<const std::uint8_t> bytes,
                                                             bool keep_existing) = 0;
  /// Writes every request (replacing what is there), as many at once as the store allows
  /// (at most `parallel`), and passes each result to `on_done` with the request's index,
  /// on the calling thread, as each completes. The default puts one after another.
  virtual void put_many(std::span<const PutRequest> requests, std::size_t parallel,
                        const PutDone& on_done);
  /// The size of every file of the tree, from one listing, where that is how the store
  /// is best asked what it holds (a bucket); nullopt where size_of is (the default).
  [[nodiscard]] virtual std::expected<std::optional<std::map<std::string, std::uint64_t>>, ClientError>
  list_sizes() {
    return std::nullopt;
  }
  /// Copies the file of `location` (a shard too large to hold) from `from` to the same
  /// path here, checked as it streams (client::stream_record) and never held whole: a
  /// directory streams it into a temporary renamed into place once checked; the default
  /// streams it into an unnamed local temporary file, then puts that file's pages, mapped
  /// rather than read into memory. Nothing is written when the check fails.
  [[nodiscard]] virtual std::expected<void, ClientError> put_streamed(client::Store& from,
                                                                      const client::RecordLocation& location);
  /// Whether put_link makes links (a directory). A bucket holds none: its clients follow
  /// the manifest's templates.
  [[nodiscard]] virtual bool holds_links() const { return false; }
  /// Size of what is at `rel`, nullopt when nothing is (or it cannot be told).
  [[nodiscard]] virtual std::optional<std::uint64_t> size_of(std::string_view rel) = 0;
  /// Makes `rel` a symbolic link to `target` (relative), replacing a link already there.
  [[nodiscard]] virtual std::expected<void, ClientError> put_link(std::string_view rel,
                                                                  std::string_view target) = 0;
  /// put_link for every request, as many at once
  /// as the store allows (at most `parallel`); each result goes to `on_done` with the
  /// request's index, on the calling thread. The default makes one after another.
  virtual void put_links(std::span<const LinkRequest> requests, std::size_t parallel, const PutDone& on_done);
  /// Removes the symbolic links directly in directory `dir` whose names `keep` does not
  /// hold (a tree's convention links of ids it no longer has); nothing else is touched.
  /// Best effort; the default, for stores without links, does nothing.
  virtual void remove_links_except(std::string_view dir, const std::set<std::string>& keep) {
    (void)dir;
    (void)keep;
  }
};

/// A tree in a local directory, created as it is written: each file published whole
/// under a temporary name and renamed into place, the temporaries a killed run left in a
/// directory removed the first time it is written to.
[[nodiscard]] std::unique_ptr<StoreWriter> make_directory_writer(std::filesystem::path root);

/// DEST as the commands take it: a bucket when it starts with s3:// (as client::open_store
/// reads one, `s3_endpoint` overriding AWS_ENDPOINT_URL when not empty, `http` governing
/// its transfers), a directory otherwise. An http:// or https:// URL is refused: nothing
/// is written over HTTP.
[[nodiscard]] std::expected<std::unique_ptr<StoreWriter>, ClientError> open_store_writer(
    std::string_view dest, std::string_view s3_endpoint = {}, const client::HttpOptions& http = {});

}  // namespace quarvel::publish
