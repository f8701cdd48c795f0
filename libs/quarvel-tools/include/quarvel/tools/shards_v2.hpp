#pragma once
// Layout v2: a content-addressed shard store keyed by short digest, one catalog and
// one directory of convention links per namespace, and a small manifest.json.
//
//   OUTPUT/manifest.json                  the ManifestV2 document, written last
//   OUTPUT/boot.qva                       the boot pack (boot_pack.hpp)
//   OUTPUT/shards/PP/DIGEST.bin           one distinct content; PP = DIGEST[0..2)
//   OUTPUT/shards/SLUG/0xNNNNNNNN.bin     link to ../PP/DIGEST.bin (catalogs.hpp)
//   OUTPUT/manifest/SLUG.bin              namespace catalog (catalogs.hpp)
//   OUTPUT/closure/...                    the closure index (closure_index.hpp)
//   OUTPUT/packs/...                      with --packs: the packs and their index (packs.hpp)

#include <cstddef>
#include <cstdint>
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
  std::size_t new_shard_count = 0;  // shard files this run added; the rest were in place
  std::uint64_t catalogs_size = 0;       // bytes of every catalog
  std::uint64_t closure_index_size = 0;  // bytes of the closure index's directory and parts
  std::uint64_t shards_size = 0;         // bytes of the distinct contents, one shard each
  /// With packs: how many the index names, their bytes, the index's bytes, how many this
  /// run wrote (the rest were the previous tree's), and whether the previous tree's packs
  /// were all replaced.
  std::size_t pack_count = 0;
  std::uint64_t packs_size = 0;
  std::uint64_t pack_index_size = 0;
  std::size_t new_pack_count = 0;
  bool repacked = false;
  /// Findings of a run that succeeded but probably did not do what was meant
  /// (run_warnings), one line each.
  std::vector<std::string> warnings;
};

/// Runs the layout-v2 pipeline over a tree that may already be served:
///   0. refuse an input the run could replace (check_inputs_outside_output);
///   1. create the output directory, index the input, check the namespace labels
///      (check_namespace_slugs);
///   2. the shard store: each distinct content once at shards/PP/DIGEST.bin, kept when
///      already there with its size, else written whole under a temporary and linked or
///      renamed into place;
///   3. the boot pack, the link plan and the catalogs, each new file built under a
///      temporary name; the closure index and, with packs, the packs and their index,
///      written in place (their names are their content);
///   4. boot.qva, the catalogs and manifest.json renamed into place, one right after the
///      other, each only when its bytes change (manifest.json: apart from its generation
///      time, and only when nothing else changed);
///   5. the links: made where missing or pointing elsewhere, removed for ids the input
///      no longer has; the links and catalogs of namespaces the tree no longer has.
/// The error is the one the stages would meet first taken one after the other, as
/// store_shards describes for step 2.
[[nodiscard]] ToolResult<ShardReportV2> shard_bundle_v2(const DatShardOptions& options);

}  // namespace quarvel::tools
