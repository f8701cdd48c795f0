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

/// Runs the layout-v1 pipeline over a tree that may already be served: refuse an input
/// the run could replace (check_inputs_outside_output), create the
/// output directory, index the input, store each distinct content once at
/// shards/<sha256>.bin (kept when already there with its size, else written whole under a
/// temporary and put into place), build the boot pack and manifest.json under temporary
/// names, then rename them into place one right after the other, each only when its
/// bytes change (manifest.json: apart from its generation time, and only when the boot
/// pack did not change). Returns the manifest as the tree holds it and the run's warnings.
[[nodiscard]] ToolResult<ShardReportV1> shard_bundle_report(const DatShardOptions& options);
/// shard_bundle_report's manifest alone.
[[nodiscard]] ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options);

}  // namespace quarvel::tools
