#pragma once
// Resolving records of a distribution tree as a client does: the manifest (layout 1) or
// the namespace's catalog (layout 2) says where a record's shard is and what it must be;
// its bytes are checked against their size and digest before they are handed out. The
// tree itself is read through tree.hpp.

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
#include "quarvel/client/tree.hpp"
#include "quarvel/manifest/catalog.hpp"

namespace quarvel::client {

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
  /// The same with `extra` requests of the caller's in the same batch (a closure index
  /// part beside the catalogs its keys need): each result goes to `on_extra` with its
  /// index in `extra`.
  void prefetch_catalogs(std::span<const std::string_view> namespace_labels, std::size_t parallel,
                         std::span<const FetchRequest> extra, const FetchDone& on_extra);

  /// Whether `locate` of a record of `namespace_label` would fetch nothing (layout 1, a
  /// catalog kept, or a namespace the manifest does not list).
  [[nodiscard]] bool can_locate_now(std::string_view namespace_label) const;

  /// The file ids and sizes the namespace's catalog lists (layout 1: the manifest), in id
  /// order, with the same catalog keeping and manifest refetch as `locate`.
  [[nodiscard]] std::expected<std::vector<std::pair<std::uint32_t, std::uint64_t>>, ClientError> list(
      std::string_view namespace_label);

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
  /// The kept catalog of a listed namespace, fetched when not kept yet.
  std::expected<const manifest::NamespaceCatalog*, ClientError> catalog(const manifest::ManifestV2& m,
                                                                        const CatalogRef& ref,
                                                                        std::string_view ns);
  /// After a catalog that did not match: reads manifest.json again (once in the resolver's
  /// life) and drops the kept catalogs. False when that has been done already or no
  /// catalog mismatched; the error when the manifest does not read.
  std::expected<bool, ClientError> reload_after_mismatch();
  /// Reads a fetched catalog (tree.hpp); sets catalog_mismatch_ on failure.
  std::expected<manifest::NamespaceCatalog, ClientError> read_fetched_catalog(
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
