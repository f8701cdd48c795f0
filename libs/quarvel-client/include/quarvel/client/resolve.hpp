#pragma once
// Reading a distribution tree as a client does: the manifest first (layout 1 or 2, told
// apart by "version"), then a record's bytes, checked against their size and digest
// before they are handed out.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::client {

inline constexpr std::string_view kManifestPath = "manifest.json";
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

using TreeManifest = std::variant<manifest::Manifest, manifest::ManifestV2>;

/// Fetches and reads manifest.json. Errors name its location.
[[nodiscard]] std::expected<TreeManifest, ClientError> load_manifest(Store& fetcher);

/// Expands a layout-2 URL template: {namespace_slug}, {sha256_prefix2}, {sha256}.
[[nodiscard]] std::string expand_template(std::string_view url_template, std::string_view slug,
                                          std::string_view digest_text);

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
