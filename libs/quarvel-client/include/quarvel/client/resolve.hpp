#pragma once
// Reading a distribution tree as a client does: the manifest first (layout 1 or 2, told
// apart by "version"), then a record's bytes, checked against their size and digest
// before they are handed out.

#include <cstdint>
#include <expected>
#include <map>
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
inline constexpr std::uint64_t kMaxManifestSize = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxCatalogSize = std::uint64_t{1} << 30;

using TreeManifest = std::variant<manifest::Manifest, manifest::ManifestV2>;

/// Fetches and reads manifest.json. Errors name its location.
[[nodiscard]] std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher);
/// Reads the bytes of a manifest.json fetched already; errors name `location` (the file
/// or URL it came from).
[[nodiscard]] std::expected<TreeManifest, ClientError> read_manifest(
    std::span<const std::uint8_t> bytes, std::string_view location);

using manifest::expand_template;

/// Resolves records of one tree, keeping each namespace catalog it has read, so that a
/// client fetching many records reads a catalog once. Borrows the fetcher and the
/// manifest, which must outlive it.
///
/// A catalog that does not decode, or lists its ids out of order, may have been replaced
/// by a republish since the manifest was read: the resolver then fetches the manifest once
/// more (once in its lifetime), forgets the catalogs it kept, and resolves against the
/// manifest it fetched; only a failure that remains is reported.
class RecordResolver {
 public:
  RecordResolver(Store& fetcher, const TreeManifest& manifest)
      : fetcher_(fetcher), manifest_(&manifest) {}

  /// The bytes of (namespace, file id), whose size and digest have been checked against
  /// the manifest (layout 1: full SHA-256) or the namespace catalog (layout 2: short
  /// digest). An absent record, a mismatch or a fetch failure is an error naming the
  /// record and the file or URL concerned. A catalog that fails to load is not kept.
  [[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> resolve(
      std::string_view namespace_label, std::uint32_t file_id);

  /// The manifest records are resolved against: the one given, or the one fetched again.
  [[nodiscard]] const TreeManifest& manifest() const { return *manifest_; }
  /// Whether the manifest has been fetched again.
  [[nodiscard]] bool refetched() const { return refetched_.has_value(); }

 private:
  std::expected<std::vector<std::uint8_t>, ClientError> resolve_once(std::string_view ns,
                                                                     std::uint32_t file_id);
  std::expected<std::vector<std::uint8_t>, ClientError> resolve_v1(const manifest::Manifest& m,
                                                                   std::string_view ns,
                                                                   std::uint32_t file_id);
  std::expected<std::vector<std::uint8_t>, ClientError> resolve_v2(const manifest::ManifestV2& m,
                                                                   std::string_view ns,
                                                                   std::uint32_t file_id);

  Store& fetcher_;
  const TreeManifest* manifest_;
  std::optional<TreeManifest> refetched_;
  bool catalog_mismatch_ = false;  // set by the last resolve_once
  std::map<std::string, manifest::NamespaceCatalog, std::less<>> catalogs_;
};

/// One record, through a RecordResolver of its own.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ClientError> resolve_record(
    Store& fetcher, const TreeManifest& manifest, std::string_view namespace_label,
    std::uint32_t file_id);

}  // namespace quarvel::client
