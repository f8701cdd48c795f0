/*
 * Builds a version-2 tree in which each distinct record body is stored under its short digest in a
 * two-character prefix directory. write_shards_v2 writes those files and groups catalog entries by
 * namespace label. shard_bundle_v2 rejects conflicting namespace slugs before writing anything,
 * then writes shards, the boot pack, convention symlinks and per-namespace catalogs. It finishes
 * by publishing a manifest that carries URL templates instead of a per-shard list, and returns
 * counts plus warnings.
 */
#include "quarvel/tools/shards_v2.hpp"

#include <bitset>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/boot_pack.hpp"
#include "quarvel/tools/run_checks.hpp"
#include "quarvel/tools/catalogs.hpp"

namespace quarvel::tools {

using detail::quoted;

namespace {

// Uses the digest's first sizeof(std::size_t) bytes directly as the hash value rather than hashing
// the digest again.
struct ShortDigestHash {
  std::size_t operator()(const manifest::ShortDigest& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // the digest is uniformly distributed already
    return h;
  }
};

}  // namespace

ToolResult<std::pair<EntriesByNamespace, std::size_t>> write_shards_v2(
    const RecordMap& records, const std::filesystem::path& output_dir, const ProgressFn& progress) {
  QUARVEL_TRY(const detail::ShardsDir dir, detail::ShardsDir::create(output_dir));

  std::unordered_set<manifest::ShortDigest, ShortDigestHash> written;
  // Indexed by the digest's first byte, so create_dir_all runs at most once for each of the 256
  // possible prefixes.
  std::bitset<256> prefix_made;  // prefix directories already created by this run
  EntriesByNamespace entries;
  std::vector<manifest::CatalogEntry>* current = nullptr;
  const std::string* current_label = nullptr;
  std::uint64_t done = 0;
  for (const auto& [key, bytes] : records) {
    const manifest::ShortDigest digest = manifest::short_digest(bytes);
    if (written.insert(digest).second) {
      const std::string text = hex_encode_16(digest);
      // The prefix is the first two hex characters, which encode digest[0], the same byte that
      // indexes prefix_made.
      const std::filesystem::path prefix_dir = dir.prefix() + text.substr(0, 2);
      if (!prefix_made[digest[0]]) {
        if (auto made = detail::create_dir_all(prefix_dir); !made) {
          return std::unexpected(ToolError::validation(fmt::format(
              "create shard prefix dir {}: {}", quoted(prefix_dir), made.error().to_string())));
        }
        prefix_made.set(digest[0]);
      }
      // The path relative to the shards directory is "<two chars>/<full hex>.bin".
      std::string name = text.substr(0, 2);
      name += '/';
      name += text;
      name += ".bin";
      QUARVEL_TRY_VOID(dir.write(name, bytes));
    }
    // Records of one namespace are consecutive in map order.
    if (current_label == nullptr || *current_label != key.namespace_label) {
      current = &entries[key.namespace_label];
      current_label = &key.namespace_label;
    }
    // Every record gets an entry, including duplicates, while the shard count returned below
    // counts only distinct digests.
    current->push_back({key.file_id, digest, bytes.size()});
    if (progress) progress(ProgressStage::Shards, ++done, records.size());
  }
  return std::pair{std::move(entries), written.size()};
}

ToolResult<ShardReportV2> shard_bundle_v2(const DatShardOptions& options) {
  const auto& output_dir = options.output_dir;
  QUARVEL_TRY_VOID(check_inputs_outside_output(options));
  QUARVEL_TRY_VOID(detail::create_output_dir(output_dir));
  QUARVEL_TRY(InputBundle bundle, read_input_bundle(options));
  // Labels come from the input; refuse a set that would mix namespaces in the tree
  // before anything is written.
  QUARVEL_TRY_VOID(check_namespace_slugs(bundle.records));
  QUARVEL_TRY(auto shards, write_shards_v2(bundle.records, output_dir, options.progress));
  auto& [entries, shard_count] = shards;
  QUARVEL_TRY(manifest::BootPack boot_pack,
              write_boot_pack(bundle.records, options.spawn_landblock, output_dir, options.progress));
  // Read now because boot_pack is moved into the manifest further down.
  const std::size_t boot_record_count = boot_pack.covers.size();
  // Must run before the next call, which takes entries by move.
  QUARVEL_TRY_VOID(write_convention_symlinks(entries, output_dir));
  QUARVEL_TRY(std::vector<std::string> namespaces,
              write_namespace_catalogs(std::move(entries), output_dir));

  ShardReportV2 report;
  auto& doc = report.manifest;
  doc.version = 2;
  doc.generated_at = iso_8601_now();
  doc.source = bundle.source;
  doc.boot_pack = manifest::BootPackV2::from(std::move(boot_pack));
  doc.catalog_version = 1;
  doc.namespaces = std::move(namespaces);
  doc.shard_url_template = std::string(manifest::kShardUrlTemplate);
  doc.catalog_url_template = std::string(manifest::kCatalogUrlTemplate);

  // Serialising cannot fail: the document writer takes any value.
  QUARVEL_TRY_VOID(detail::publish_manifest(output_dir, manifest::to_json(doc)));
  // record_count counts every record, while shard_count counts unique files, so the two differ
  // when bodies repeat.
  report.record_count = bundle.records.size();
  report.shard_count = shard_count;
  report.namespace_count = doc.namespaces.size();
  report.boot_record_count = boot_record_count;
  // Computed after publishing, so no warning can block the manifest.
  report.warnings = run_warnings(options, bundle.records, boot_record_count);
  return report;
}

}  // namespace quarvel::tools
