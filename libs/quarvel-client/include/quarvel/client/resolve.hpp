#pragma once
// Reading a distribution tree as a client does: the manifest first (layout 1 or 2, told
// apart by "version"), then a record's bytes, checked against their size and digest
// before they are handed out.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::client {

inline constexpr std::string_view kManifestPath = manifest::kManifestFile;
/// Bounds what a client buffers of a manifest or a catalog, whatever a server sends.
///
/// Chosen so that the worst a server can make `resolve` hold, over what it holds for any
/// tree, stays within 64 MiB:
///  - a layout-1 manifest: its bytes, then the parsed records beside them, which take
///    about twice the text (measured: 100,000 records, 23 MB of text, 47 MB parsed);
///    16 MiB of text is about 50 MiB in all, and 70,000 to 100,000 records (170 to 230
///    bytes each). Larger trees are layout 2.
///  - a layout-2 manifest does not grow with the records: 1 MiB is far more than any
///    needs, and is checked once the version is known, before the document is parsed.
///  - a catalog: its bytes, then the decoded entries (32 bytes each, at most one per 18
///    bytes of catalog): 16 MiB is at most 45 MiB in all, about 700,000 records of a
///    namespace at 24 bytes each.
/// Fetching itself never holds more than the limit, plus half of it while the buffer
/// grows, and refuses a body announced beyond it before reading any.
inline constexpr std::uint64_t kMaxManifestSize = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMaxManifestV2Size = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxCatalogSize = std::uint64_t{16} << 20;
/// A tree in a local directory is not a server that can lie or stream without end: its
/// files have a size known before they are read, so its manifest and catalogs may be as
/// large as the largest trees the pipeline writes (a layout-1 manifest of millions of
/// records, a catalog of a namespace of millions).
inline constexpr std::uint64_t kMaxLocalDocumentSize = std::uint64_t{1} << 30;

/// The limits that apply to `store`: the network's above, or the local one.
[[nodiscard]] std::uint64_t manifest_limit(const Store& store);
[[nodiscard]] std::uint64_t catalog_limit(const Store& store);

using TreeManifest = std::variant<manifest::Manifest, manifest::ManifestV2>;

/// Fetches and reads manifest.json. Errors name its location.
[[nodiscard]] std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher);
/// Reads the bytes of a manifest.json fetched already; errors name `location` (the file
/// or URL it came from).
[[nodiscard]] std::expected<TreeManifest, ClientError> read_manifest(
    std::span<const std::uint8_t> bytes, std::string_view location);

using manifest::expand_template;

/// Where a record's content is and what it must be: the shard's path in the tree, its
/// size, and the digest text its bytes must hash to (layout 1: the full SHA-256 text as
/// the manifest lists it; layout 2: the short digest of the catalog entry).
struct RecordLocation {
  std::string key;          // the shard key, for messages
  std::string rel;          // the shard's path in the tree
  std::uint64_t size = 0;
  std::string digest_text;  // 64 (layout 1) or 32 (layout 2) hexadecimal characters
  bool full_digest = false;  // layout 1
};

/// Fetches the shard of `location` (one byte more than its size at most) and checks its
/// size and digest. Errors name the record and the shard's file or URL.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> fetch_record(
    Store& fetcher, const RecordLocation& location);

/// The most bytes to accept for the shard of `location`: one more than its size is
/// enough to know it is wrong.
[[nodiscard]] std::uint64_t fetch_limit(const RecordLocation& location);

/// What `fetch_record` makes of a fetch of the shard of `location` (at most
/// `fetch_limit` bytes), for a caller that fetched it itself, e.g. in a batch.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> check_fetched(
    const Store& fetcher, const RecordLocation& location, FetchResult fetched);

/// Checks bytes said to be the record's content against the size and digest of
/// `location`; `fetcher` names the shard in the message of a mismatch.
[[nodiscard]] std::expected<void, ClientError> check_record(const Store& fetcher,
                                                            const RecordLocation& location,
                                                            std::span<const std::uint8_t> bytes);

/// Resolves records of one tree, keeping each namespace catalog it has read, so that a
/// client fetching many records reads a catalog once. Borrows the fetcher, which must
/// outlive it, and the manifest when given by reference.
///
/// A catalog that does not decode, or lists its ids out of order, may have been replaced
/// by a republish since the manifest was read: the resolver then fetches the manifest once
/// more (once in its lifetime), forgets the catalogs it kept, and resolves against the
/// manifest it fetched; only a failure that remains is reported.
class RecordResolver {
 public:
  RecordResolver(Store& fetcher, const TreeManifest& manifest)
      : fetcher_(fetcher), manifest_(&manifest) {}
  /// Shares ownership of the manifest.
  RecordResolver(Store& fetcher, std::shared_ptr<const TreeManifest> manifest)
      : fetcher_(fetcher), owned_(std::move(manifest)), manifest_(owned_.get()) {}

  /// The bytes of (namespace, file id), whose size and digest have been checked against
  /// the manifest (layout 1: full SHA-256) or the namespace catalog (layout 2: short
  /// digest). An absent record, a mismatch or a fetch failure is an error naming the
  /// record and the file or URL concerned. A catalog that fails to load is not kept.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> resolve(
      std::string_view namespace_label, std::uint32_t file_id);

  /// Where the record is, without fetching its shard: `resolve` up to the shard, with the
  /// same catalog keeping and the same manifest refetch.
  [[nodiscard]] std::expected<RecordLocation, ClientError> locate(std::string_view namespace_label,
                                                                  std::uint32_t file_id);

  /// Fetches the catalogs of those of `namespace_labels` that are listed and not kept yet,
  /// `parallel` at a time (Store::fetch_many), and keeps those that decode. Failures are
  /// not reported here: `locate` fetches what is still missing and reports then.
  void prefetch_catalogs(std::span<const std::string_view> namespace_labels, std::size_t parallel);

  /// The manifest records are resolved against: the one given, or the one fetched again.
  [[nodiscard]] const TreeManifest& manifest() const { return *manifest_; }
  /// The same, shared: a copy is made once when the manifest was given by reference.
  [[nodiscard]] std::shared_ptr<const TreeManifest> shared_manifest();
  /// Whether the manifest has been fetched again.
  [[nodiscard]] bool refetched() const { return refetched_; }

 private:
  std::expected<RecordLocation, ClientError> locate_once(std::string_view ns, std::uint32_t file_id);
  std::expected<RecordLocation, ClientError> locate_v1(const manifest::Manifest& m,
                                                       std::string_view ns, std::uint32_t file_id);
  std::expected<RecordLocation, ClientError> locate_v2(const manifest::ManifestV2& m,
                                                       std::string_view ns, std::uint32_t file_id);
  /// Decodes a fetched catalog and checks its order; sets catalog_mismatch_ on failure.
  std::expected<manifest::NamespaceCatalog, ClientError> read_catalog(
      std::span<const std::uint8_t> bytes, std::string_view ns, std::string_view rel);

  Store& fetcher_;
  std::shared_ptr<const TreeManifest> owned_;  // when the resolver holds the manifest
  const TreeManifest* manifest_;
  bool refetched_ = false;
  bool catalog_mismatch_ = false;  // set by the last locate_once
  std::map<std::string, manifest::NamespaceCatalog, std::less<>> catalogs_;
};

/// One record, through a RecordResolver of its own.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> resolve_record(
    Store& fetcher, const TreeManifest& manifest, std::string_view namespace_label,
    std::uint32_t file_id);

}  // namespace quarvel::client
