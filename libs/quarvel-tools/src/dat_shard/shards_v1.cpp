/*
 * Builds a layout-1 shard tree from the input. Each record is stored as a content-named shard, and
 * its key is mapped to the shard's digest, size and path. The boot pack, manifest.json and an
 * optional signed envelope are first written under temporary names and only then renamed into
 * place. Any failing step returns its error before a commit, and `created_dir.keep()` is reached
 * only after every commit has succeeded. `shard_bundle_report` returns the manifest with the run's
 * warnings, and `shard_bundle` returns only the manifest.
 */
#include "quarvel/tools/shards_v1.hpp"

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "pipeline_steps.hpp"
#include "shard_store.hpp"
#include "staged.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/run_checks.hpp"

namespace quarvel::tools {

ToolResult<ShardReportV1> shard_bundle_report(const DatShardOptions& options) {
  const auto& output_dir = options.output_dir;
  QUARVEL_TRY_VOID(check_inputs_outside_output(options));
  QUARVEL_TRY(auto created_dir, detail::create_output_dir(output_dir));
  QUARVEL_TRY(const InputIndex index, read_input_index(options));
  const unsigned jobs = detail::worker_count(options.jobs);
  QUARVEL_TRY(const detail::StoredShards stored,
              detail::store_shards(index, output_dir, detail::ShardNaming::Flat, jobs, options.progress));

  ShardMap shards;
  // `stored.digests` and `stored.sizes` are indexed by the same position as `index.records()`, so
  // the three are read in step. The hint at `end()` fits keys that arrive in ascending order.
  for (std::size_t i = 0; i < index.size(); ++i) {
    const auto& record = index.records()[i];
    std::string digest = manifest::hex_lower(stored.digests[i]);
    std::string url = manifest::v1_shard_path(digest);
    shards.emplace_hint(shards.end(), manifest::format_shard_key(index.label_of(record), record.file_id),
                        manifest::ShardEntry{std::move(digest), stored.sizes[i], std::move(url)});
  }
  QUARVEL_TRY(auto boot, detail::stage_index_boot_pack(index, options.spawn_landblock, output_dir,
                                                        options.progress));

  manifest::Manifest manifest;
  manifest.version = 1;
  manifest.source = index.source;
  manifest.boot_pack = boot.pack;
  manifest.shards = std::move(shards);
  QUARVEL_TRY(auto staged_manifest,
              detail::stage_manifest(output_dir, iso_8601_now(), !boot.pending,
                                     [&](const std::string& generated_at) {
                                       manifest.generated_at = generated_at;
                                       return manifest::to_json(manifest);
                                     }));
  // The serialise callback leaves `manifest.generated_at` at whatever time it was last called
  // with. This line resets it to the time the staged text actually carries, which may be the old
  // manifest's time.
  manifest.generated_at = staged_manifest.generated_at;
  QUARVEL_TRY(auto envelope,
              detail::stage_envelope(output_dir, options.sign,
                                     {std::span(reinterpret_cast<const std::uint8_t*>(staged_manifest.text.data()),
                                                staged_manifest.text.size()),
                                      boot.staged_path(output_dir),
                                      {}}));
  // The boot pack right before the manifest that describes it, and the envelope (read
  // first by a client that checks it) between them, as in layout 2.
  QUARVEL_TRY_VOID(boot.commit(output_dir));
  // The envelope is renamed after the boot pack and before manifest.json. A commit with nothing
  // pending does nothing.
  QUARVEL_TRY_VOID(envelope.commit(output_dir));
  QUARVEL_TRY_VOID(staged_manifest.commit(output_dir));
  created_dir.keep();
  // The boot record count comes from the committed manifest's boot pack covers.
  auto warnings = run_warnings(options, index, manifest.boot_pack.covers.size());
  return ShardReportV1{std::move(manifest), std::move(warnings)};
}

ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options) {
  auto report = shard_bundle_report(options);
  // Only the error is passed on here; the warnings of a successful run are dropped.
  if (!report) return std::unexpected(std::move(report).error());
  return std::move(report->manifest);
}

}  // namespace quarvel::tools
