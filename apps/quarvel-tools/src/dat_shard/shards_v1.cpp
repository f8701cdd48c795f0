/*
 * Writes each distinct record body once into the shards directory under its lowercase hex SHA-256
 * name and builds a version-1 manifest from the results. shard_bundle_report runs the whole build
 * in a fixed order: it checks that inputs lie outside the output, creates the output directory,
 * reads the input bundle, writes the shards and the boot pack, and publishes the manifest JSON.
 * Only after that does it compute warnings. shard_bundle runs the same build and keeps just the
 * manifest.
 */
#include "quarvel/tools/shards_v1.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/boot_pack.hpp"
#include "quarvel/tools/run_checks.hpp"

namespace quarvel::tools {

ToolResult<ShardMap> write_shards(const RecordMap& records, const std::filesystem::path& output_dir,
                                  const ProgressFn& progress) {
  QUARVEL_TRY(const detail::ShardsDir dir, detail::ShardsDir::create(output_dir));

  std::unordered_set<std::string> written;
  ShardMap shards;
  std::uint64_t done = 0;
  for (const auto& [key, bytes] : records) {
    std::string digest = manifest::hex_lower(manifest::sha256(bytes));
    std::string url = fmt::format("shards/{}.bin", digest);
    // Identical bytes give the same digest, so the file is written only for the first such record.
    // For example, two keys with equal bodies give one .bin file but two manifest entries with the
    // same URL.
    if (written.insert(digest).second) {
      QUARVEL_TRY_VOID(dir.write(digest + ".bin", bytes));
    }
    shards.emplace_hint(shards.end(), manifest::format_shard_key(key.namespace_label, key.file_id),
                        manifest::ShardEntry{std::move(digest), bytes.size(), std::move(url)});
    // The total is records.size(), so records whose file was skipped as a duplicate still advance
    // the count.
    if (progress) progress(ProgressStage::Shards, ++done, records.size());
  }
  return shards;
}

ToolResult<ShardReportV1> shard_bundle_report(const DatShardOptions& options) {
  const auto& output_dir = options.output_dir;
  QUARVEL_TRY_VOID(check_inputs_outside_output(options));
  QUARVEL_TRY_VOID(detail::create_output_dir(output_dir));
  QUARVEL_TRY(InputBundle bundle, read_input_bundle(options));
  QUARVEL_TRY(ShardMap shards, write_shards(bundle.records, output_dir, options.progress));
  QUARVEL_TRY(manifest::BootPack boot_pack,
              write_boot_pack(bundle.records, options.spawn_landblock, output_dir, options.progress));

  manifest::Manifest manifest;
  manifest.version = 1;
  manifest.generated_at = iso_8601_now();
  manifest.source = bundle.source;
  manifest.boot_pack = std::move(boot_pack);
  manifest.shards = std::move(shards);

  // Serialising cannot fail: the document writer takes any value.
  QUARVEL_TRY_VOID(detail::publish_manifest(output_dir, manifest::to_json(manifest)));
  // Warnings are computed after the manifest is published, so none of them can stop publication.
  auto warnings = run_warnings(options, bundle.records, manifest.boot_pack.covers.size());
  return ShardReportV1{std::move(manifest), std::move(warnings)};
}

ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options) {
  auto report = shard_bundle_report(options);
  // On failure the error is forwarded unchanged; on success the report's warnings are dropped.
  if (!report) return std::unexpected(std::move(report).error());
  return std::move(report->manifest);
}

}  // namespace quarvel::tools
