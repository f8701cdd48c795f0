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

#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// Shard key -> entry, one per record; becomes the manifest's "shards".
using ShardMap = std::map<std::string, manifest::ShardEntry>;

/// Runs the layout-v1 pipeline: create the output directory, read the input, write the
/// shards, write the boot pack, take the time, write manifest.json (under a temporary
/// name, renamed into place). Returns the manifest as written.
[[nodiscard]] ToolResult<manifest::Manifest> shard_bundle(const DatShardOptions& options);

/// Writes OUTPUT/shards/<sha256>.bin for each distinct content (the first record with
/// it writes the file) and returns the shard map. Errors: Validation
/// "create shards dir {}: {}", "write {}: {}".
[[nodiscard]] ToolResult<ShardMap> write_shards(const RecordMap& records,
                                                const std::filesystem::path& output_dir,
                                                const ProgressFn& progress = {});

}  // namespace quarvel::tools
