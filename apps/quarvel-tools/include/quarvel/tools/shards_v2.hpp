#pragma once
// Layout v2: a content-addressed shard store keyed by short digest, one catalog and
// one directory of convention links per namespace, and a small manifest.json.
//
//   OUTPUT/manifest.json                  the ManifestV2 document, written last
//   OUTPUT/boot.qva                       the boot pack (boot_pack.hpp)
//   OUTPUT/shards/PP/DIGEST.bin           one distinct content; PP = DIGEST[0..2)
//   OUTPUT/shards/SLUG/0xNNNNNNNN.bin     link to ../PP/DIGEST.bin (catalogs.hpp)
//   OUTPUT/manifest/SLUG.bin              namespace catalog (catalogs.hpp)

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// Namespace label -> its catalog entries in ascending file id order, one per record.
using EntriesByNamespace = std::unordered_map<std::string, std::vector<manifest::CatalogEntry>>;

struct ShardReportV2 {
  manifest::ManifestV2 manifest;
  std::size_t record_count = 0;
  std::size_t shard_count = 0;
  std::size_t namespace_count = 0;
  std::size_t boot_record_count = 0;
  /// Findings of a run that succeeded but probably did not do what was meant
  /// (run_warnings), one line each.
  std::vector<std::string> warnings;
};

/// Runs the layout-v2 pipeline: refuse an input the run could replace
/// (check_inputs_outside_output), create the output directory, read the input, check the
/// namespace labels (check_namespace_slugs), write the shard store, the boot pack, the
/// links, the catalogs, then manifest.json (under a temporary name, renamed into place).
[[nodiscard]] ToolResult<ShardReportV2> shard_bundle_v2(const DatShardOptions& options);

/// Writes OUTPUT/shards/PP/DIGEST.bin once per distinct short digest (across
/// namespaces) and returns the entry lists and the number of shard files. Errors:
/// Validation "create shards dir {}: {}", "create shard prefix dir {}: {}",
/// "write {}: {}".
[[nodiscard]] ToolResult<std::pair<EntriesByNamespace, std::size_t>> write_shards_v2(
    const RecordMap& records, const std::filesystem::path& output_dir,
    const ProgressFn& progress = {});

}  // namespace quarvel::tools
