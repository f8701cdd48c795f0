#pragma once
// Reading a distribution tree: the one place that knows how. Every command and library
// (the client, resolve, publish, mirror, prune, bucket prune, verify, signing) reads a
// tree through here, so that a rule of the tree changes in one place:
//   - the manifest, in either layout (told apart by "version");
//   - the namespaces it names and, through "catalog_url_template", their catalogs, which
//     must decode and list their ids in ascending order;
//   - a file listed with a size and a digest (a shard, the boot pack), checked before its
//     bytes are believed;
//   - the closure index (layout 2, when the manifest names one): a landblock's keys from
//     its directory and the one part of its region, each checked against the size and
//     digest that names it;
//   - the list of every file the tree refers to.
//
// A signed tree is read through a TrustedStore (trust.hpp), which hashes the catalogs and
// the boot pack as they are fetched: what is read here through it is what was pinned.
//
// A layout-2 manifest that names namespaces but has no catalog template cannot be read
// (its catalogs cannot be found): that is an error naming the manifest. One that names no
// namespace has nothing to read, template or not.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/keys.hpp"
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
///    bytes each). Larger trees are layout 2. Whatever the text lists, the reader refuses
///    a document whose values would take more than three times its size (a text made of
///    millions of empty strings), so 16 MiB never take more than 64 MiB with the text.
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

using manifest::expand_template;

// ---- the manifest ----

using TreeManifest = std::variant<manifest::Manifest, manifest::ManifestV2>;

/// Fetches and reads the manifest at `rel` (manifest.json, or a version's under a bucket),
/// keeping its bytes in `bytes` when given. Errors name its location.
[[nodiscard]] std::expected<TreeManifest, ClientError> load_manifest(
    Store& fetcher, std::string_view rel = kManifestPath, std::vector<std::uint8_t>* bytes = nullptr);
/// Reads the bytes of a manifest fetched already; errors name `location` (the file or URL
/// it came from). A document that does not read is Malformed.
[[nodiscard]] std::expected<TreeManifest, ClientError> read_manifest(
    std::span<const std::uint8_t> bytes, std::string_view location);

/// 1 or 2.
[[nodiscard]] std::uint32_t layout_of(const TreeManifest& m);

// ---- files listed with a size and a digest ----

/// Where a listed file is and what it must be: a record's shard (its key, for messages)
/// or the boot pack; its path in the tree, its size, and the digest text its bytes must
/// hash to (the full SHA-256 text, or the short digest of a layout-2 catalog entry).
struct RecordLocation {
  std::string key;          // the shard key, for messages (unused for the boot pack)
  std::string rel;          // the file's path in the tree
  std::uint64_t size = 0;
  std::string digest_text;  // 64 (full SHA-256) or 32 (short digest) hexadecimal characters
  bool full_digest = false;
  bool boot_pack = false;   // named "boot pack" in messages rather than by a record
  bool closure_index = false;  // named "closure index" in messages (its directory or a part)
  bool pack_index = false;     // named "pack index" in messages
  bool pack = false;           // named "pack" in messages
  bool changed_files = false;  // named "changed files" in messages
};

/// The boot pack a manifest names, to be checked as any listed file.
[[nodiscard]] RecordLocation boot_pack_of(const TreeManifest& m);

/// Fetches the file of `location` (one byte more than its size at most) and checks its
/// size and digest. Errors name the record (or the boot pack) and the file or URL.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> fetch_record(
    Store& fetcher, const RecordLocation& location);

/// Records larger than this are not held whole by the commands (resolve, mirror): they
/// are streamed through a temporary file while hashed (stream_record,
/// fetch_record_to_file).
inline constexpr std::uint64_t kStreamRecordThreshold = std::uint64_t{16} << 20;

/// Streams the file of `location` to `sink` in chunks (at most one byte more than its
/// size passes), hashing it, and checks its length and digest once it has all passed. The
/// bytes the sink saw are the record only when this succeeds. Errors as fetch_record's.
[[nodiscard]] std::expected<void, ClientError> stream_record(Store& fetcher, const RecordLocation& location,
                                                             const ChunkSink& sink);

/// Streams the file of `location` into a new temporary beside `target` and renames it
/// over `target` only once its length and digest are checked: a record that fails its
/// check, or a transfer that fails, leaves `target` as it was and no temporary. Never
/// holds more of the record than a chunk.
[[nodiscard]] std::expected<void, ClientError> fetch_record_to_file(Store& fetcher,
                                                                    const RecordLocation& location,
                                                                    const std::filesystem::path& target);

/// The most bytes to accept for the file of `location`: one more than its size is
/// enough to know it is wrong.
[[nodiscard]] std::uint64_t fetch_limit(const RecordLocation& location);

/// What `fetch_record` makes of a fetch of the file of `location` (at most
/// `fetch_limit` bytes), for a caller that fetched it itself, e.g. in a batch.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> check_fetched(
    const Store& fetcher, const RecordLocation& location, FetchResult fetched);

/// Checks bytes said to be the file's content against the size and digest of
/// `location`; `fetcher` names the file in the message of a mismatch (Integrity).
[[nodiscard]] std::expected<void, ClientError> check_record(const Store& fetcher,
                                                            const RecordLocation& location,
                                                            std::span<const std::uint8_t> bytes);
/// The same for a file whose length and SHA-256 were taken as it streamed by.
[[nodiscard]] std::expected<void, ClientError> check_length_and_digest(
    const Store& fetcher, const RecordLocation& location, std::uint64_t length,
    const manifest::Sha256Digest& digest);

// ---- namespaces and catalogs ----

/// A namespace's catalog: its label, its slug and the catalog's path in the tree.
struct CatalogRef {
  std::string ns;
  std::string slug;
  std::string rel;
};

/// The catalog of `ns` in `m`. Without a catalog template, an error (Malformed) naming
/// the manifest, read from `manifest_rel` of `store`.
[[nodiscard]] std::expected<CatalogRef, ClientError> catalog_of(
    const Store& store, const manifest::ManifestV2& m, std::string_view ns,
    std::string_view manifest_rel = kManifestPath);

/// The catalog of every namespace `m` names, in its order: none for layout 1 or a
/// layout-2 manifest naming no namespace; an error as above without a template.
[[nodiscard]] std::expected<std::vector<CatalogRef>, ClientError> catalogs_of(
    const Store& store, const TreeManifest& m, std::string_view manifest_rel = kManifestPath);

/// Decodes the catalog of `ns`, fetched from `rel` of `store`, and checks that its ids
/// ascend (equal ids may follow each other: the first is taken). Errors (Malformed) name
/// the file; `store` is asked for its location only then (a caller inside a batch of the
/// store may not call it).
[[nodiscard]] std::expected<manifest::NamespaceCatalog, ClientError> read_catalog(
    std::span<const std::uint8_t> bytes, std::string_view ns, const Store& store, std::string_view rel);

/// A catalog fetched, with its bytes and what they list.
struct FetchedCatalog {
  CatalogRef ref;
  std::vector<std::uint8_t> bytes;
  manifest::NamespaceCatalog catalog;
};
/// Fetches the catalog of `ref` (at most catalog_limit bytes) and reads it.
[[nodiscard]] std::expected<FetchedCatalog, ClientError> fetch_catalog(Store& store,
                                                                      const CatalogRef& ref);

/// Where the shard of a catalog entry is, by the manifest's shard template.
[[nodiscard]] RecordLocation shard_of(const manifest::ManifestV2& m, const CatalogRef& catalog,
                                      const manifest::CatalogEntry& entry);

// ---- the closure index ----

/// The closure index's directory as the manifest names it; nullopt when it names none
/// (layout 1, or a tree written before the index existed): a client then falls back to
/// walking the records itself.
[[nodiscard]] std::optional<RecordLocation> closure_directory_of(const TreeManifest& m);

/// The directory, fetched and read: keep it to look up several landblocks.
struct ClosureIndexDirectory {
  std::string rel;  // its path in the tree; the parts are beside it
  manifest::ClosureDirectory directory;
  std::vector<std::uint8_t> bytes;  // as fetched and checked
};

/// Fetches the directory at `location` (at most catalog_limit bytes), checks its size and
/// digest and decodes it. Errors name the file.
[[nodiscard]] std::expected<ClosureIndexDirectory, ClientError> fetch_closure_directory(
    Store& store, const RecordLocation& location);

/// Where a part of the directory is and what it must be.
[[nodiscard]] RecordLocation closure_part_location(const ClosureIndexDirectory& dir,
                                                   const manifest::ClosurePartRef& part);

/// One part as a request of a caller's batch, and its bytes then checked and decoded as
/// fetch_closure_part does.
[[nodiscard]] FetchRequest closure_part_request(const ClosureIndexDirectory& dir, const manifest::ClosurePartRef& part);
[[nodiscard]] std::expected<manifest::ClosurePart, ClientError> read_closure_part(
    Store& store, const ClosureIndexDirectory& dir, const manifest::ClosurePartRef& part, FetchResult fetched);

/// Fetches one part (at most manifest::kMaxClosurePartSize bytes from a server, or
/// kMaxLocalDocumentSize from a directory), checks it and decodes it; a part that is not
/// the region the directory lists it for is Malformed. Errors name the file.
[[nodiscard]] std::expected<manifest::ClosurePart, ClientError> fetch_closure_part(
    Store& store, const ClosureIndexDirectory& dir, const manifest::ClosurePartRef& part);

/// The keys of `landblock` (x << 8 | y), sorted: one fetch, of its region's part. A
/// landblock the index does not list (no records of it in eor/cell) is NotFound.
[[nodiscard]] std::expected<std::vector<manifest::ClosureKey>, ClientError> fetch_landblock_closure(
    Store& store, const ClosureIndexDirectory& dir, std::uint32_t landblock);

/// The same from the manifest: the directory, then the part, two fetches. nullopt (not an
/// error) when the tree has no closure index.
[[nodiscard]] std::expected<std::optional<std::vector<manifest::ClosureKey>>, ClientError> landblock_closure(
    Store& store, const TreeManifest& m, std::uint32_t landblock);

// ---- every file a tree refers to ----

/// Every file the tree of a manifest refers to, by its path in the tree.
struct TreeFiles {
  std::string manifest;               // the manifest's own path
  std::string envelope;               // manifest.sig beside it (which may not exist)
  std::string boot_pack;
  std::vector<std::string> catalogs;  // layout 2, in namespace order
  std::vector<std::string> closure;   // layout 2: the closure index's directory, then its parts
  std::vector<std::string> packs;     // layout 2: the pack index, then its packs
  std::string changed_files;          // layout 2: the changed-files file, when named
  std::set<std::string> shards;
  /// Layout 2: by namespace slug, the ids its catalog lists, each of which has a
  /// convention link shards/SLUG/0xNNNNNNNN.bin.
  std::map<std::string, std::set<std::uint32_t>> link_ids;
  /// False when a catalog did not read (only with `skip_unreadable`): what it would list
  /// is missing.
  bool complete = true;

  /// The manifest, the envelope, the boot pack, the catalogs, the closure index, the
  /// packs and their index, the changed files, and the shards.
  [[nodiscard]] std::set<std::string> files() const;
  /// The same, then every convention link.
  [[nodiscard]] std::vector<std::string> files_and_links() const;
};

/// Reads every catalog of `m`, the closure index's directory and the pack index
/// (packs.hpp; fetched from `store`, the manifest at `manifest_rel`) and lists what the
/// tree refers to. A catalog or directory
/// that does not read, or a missing template, is an error; with `skip_unreadable` the
/// file is listed, what it would list is not, and `complete` is false.
[[nodiscard]] std::expected<TreeFiles, ClientError> list_tree_files(
    Store& store, const TreeManifest& m, std::string_view manifest_rel = kManifestPath,
    bool skip_unreadable = false);

}  // namespace quarvel::client
