#pragma once
// The layout-v2 manifest: a small document that names the namespaces, the URL templates
// of shards and catalogs, the boot pack and the provenance, independent of the number of
// records. It is written with the same text layout as layout v1 (see manifest.hpp) and
// read back strictly:
//   - members in any order; members with unknown keys are skipped, at every level;
//   - every member is required except "catalog_url_template" (null or missing: absent);
//     a missing one fails with "missing field `<key>`", a repeated one with
//     "duplicate field `<key>`", inside "source" and "boot_pack" too;
//   - numbers must be integers that fit their types (u32, u64 for "size"), texts strings;
//   - values are not judged ("version" and "catalog_version" may be anything).
// "closure_index" (closure_index.hpp), "packs" (pack_index.hpp) and "changed_files"
// (changed_files.hpp) are optional and written only when present, in that order after
// every other member: readers that do not know them skip them as unknown keys.
// Every reading error ends in " at line L column C" (1-based; the column counts bytes).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/manifest/json_read_error.hpp"
#include "quarvel/manifest/manifest.hpp"

namespace quarvel::manifest {

inline constexpr std::string_view kShardUrlTemplate = "shards/{sha256_prefix2}/{sha256}.bin";
inline constexpr std::string_view kCatalogUrlTemplate = "manifest/{namespace_slug}.bin";

/// The boot pack as layout v2 lists it: no "covers".
struct BootPackV2 {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // full digest text (64 characters)

  /// Keeps url, size and sha256 and drops the covers list.
  static BootPackV2 from(BootPack boot_pack);
  friend bool operator==(const BootPackV2&, const BootPackV2&) = default;
};

/// The closure index's directory: its path in the tree, size and full digest text.
struct ClosureIndexRef {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // full digest text (64 characters)
  friend bool operator==(const ClosureIndexRef&, const ClosureIndexRef&) = default;
};

/// The pack index (pack_index.hpp): its path in the tree, size and full digest text.
struct PackIndexRef {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // full digest text (64 characters)
  friend bool operator==(const PackIndexRef&, const PackIndexRef&) = default;
};

/// The changed-files file (changed_files.hpp): its path in the tree, size and full digest
/// text.
struct ChangedFilesRef {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;  // full digest text (64 characters)
  friend bool operator==(const ChangedFilesRef&, const ChangedFilesRef&) = default;
};

struct ManifestV2 {
  std::uint32_t version = 2;
  std::string generated_at;
  SourceMeta source;
  BootPackV2 boot_pack;
  std::uint32_t catalog_version = 1;
  std::vector<std::string> namespaces;  // ascending byte order, one catalog each
  std::string shard_url_template;
  std::optional<std::string> catalog_url_template;  // written as null when absent
  std::optional<ClosureIndexRef> closure_index;      // not written when absent
  std::optional<PackIndexRef> packs;                 // not written when absent
  std::optional<ChangedFilesRef> changed_files;      // not written when absent
  friend bool operator==(const ManifestV2&, const ManifestV2&) = default;
};

/// The label with every '/' replaced by '-' (same length, nothing else changed).
[[nodiscard]] std::string namespace_slug(std::string_view label);

/// The document text of `manifest`. Cannot fail.
[[nodiscard]] std::string to_json(const ManifestV2& manifest);

/// Reads a layout-v2 document with the rules above.
[[nodiscard]] std::expected<ManifestV2, JsonReadError> parse_manifest_v2(std::string_view text);

}  // namespace quarvel::manifest
