#pragma once
// Layout v1: one shard file per distinct content, named by its full digest, and one
// manifest.json that lists every record by shard key.
//
//   OUTPUT/manifest.json           the Manifest document, written last
//   OUTPUT/shards/<sha256>.bin     the bytes of one distinct content
//   OUTPUT/boot.qva                the boot pack (boot_pack.hpp)

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// Shard key -> entry, one per record; becomes the manifest's "shards".
using ShardMap = std::map<std::string, manifest::ShardEntry>;

struct ShardReportV1 {
  manifest::Manifest manifest;
  /// Findings of a run that succeeded but probably did not do what was meant
  /// (run_warnings), one line each.
  std::vector<std::string> warnings;
};

/// Runs the layout-v1 pipeline: refuse an input the run could replace
/// (check_inputs_outside_output), create the output directory, read the input, write
/// the shards, write the boot pack, take the time, write manifest.json (under a
/// temporary name, renamed into place). Returns the manifest as written and the run's
/// warnings.
[[nodiscard]] ToolResult<ShardReportV1> shard_bundle_report(const DatShardOptions& options);
/// shard_bundle_report's manifest alone.
[[nodiscard]] ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options);

/// Writes OUTPUT/shards/<sha256>.bin for each distinct content (the first record with
/// it writes the file) and returns the shard map. Errors: Validation
/// "create shards dir {}: {}", "write {}: {}".
[[nodiscard]] ToolResult<ShardMap> write_shards(const RecordMap& records,
                                                const std::filesystem::path& output_dir,
                                                const ProgressFn& progress = {});

}  // namespace quarvel::tools
