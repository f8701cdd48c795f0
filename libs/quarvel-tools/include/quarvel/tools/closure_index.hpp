#pragma once
// The closure index of a layout-2 tree (quarvel/manifest/closure_index.hpp): for every
// landblock with records in eor/cell, the keys dat::walk_landblock reaches (the walk the
// boot pack runs around the spawn), stored so that a client fetches one landblock's in
// two small requests.
//
//   OUTPUT/closure/index-<short digest>.bin   the directory, named by the manifest
//   OUTPUT/closure/<short digest>.bin         one part per region of landblocks
//
// Each landblock's keys are exactly the walk's. What landblocks share is stored once per
// part: the closure of each model (walk_model from it alone) that a landblock places
// becomes a group, which the landblock lists when every key of it is among its own
// (the walks of one landblock share one set and stop at a depth limit, so a model's
// closure alone may hold keys the landblock's walk never reached); the rest of its keys
// it lists itself. The same input gives the same bytes and names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarvel/dat/resource_source.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/error.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

struct BuiltClosureIndex {
  manifest::ClosureDirectory directory;
  std::vector<std::uint8_t> directory_bytes;
  std::string directory_rel;  // closure/index-<short digest>.bin
  struct Part {
    std::string rel;  // closure/<short digest>.bin
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Part> parts;  // in the directory's order

  /// The manifest's "closure_index" member.
  [[nodiscard]] manifest::ClosureIndexRef ref() const;
  /// Bytes of the directory and every part.
  [[nodiscard]] std::uint64_t total_size() const;
};

/// The landblocks (x << 8 | y) of every record id in eor/cell, ascending, once each.
[[nodiscard]] std::vector<std::uint32_t> landblocks_of(std::span<const std::uint32_t> cell_ids);

/// Builds the index of `landblocks` (ascending, below 0x10000), reading every record the
/// walks need through `source`. Never fails: the walks skip what they cannot read.
/// Regions are 2^region_shift landblocks a side; without a shift, the largest from
/// manifest::kDefaultRegionShift down to kMinPreferredRegionShift whose parts all fit
/// manifest::kMaxClosurePartSize (the smallest when none does).
[[nodiscard]] BuiltClosureIndex build_closure_index(const dat::ResourceSource& source,
                                                    std::span<const std::uint32_t> landblocks,
                                                    std::optional<std::uint8_t> region_shift = std::nullopt);

/// The index of the input's landblocks, read through the input index.
[[nodiscard]] BuiltClosureIndex build_closure_index(const InputIndex& index);

/// Writes the directory and the parts under OUTPUT/closure/, each under a temporary name
/// renamed into place, keeping a file that already holds its bytes. Returns the paths
/// (in the tree) of the files it wrote, the parts before the directory. Errors:
/// Validation "create closure dir {}: {}", "write closure index {}: {}".
[[nodiscard]] ToolResult<std::vector<std::string>> write_closure_index(const BuiltClosureIndex& built,
                                                                       const std::filesystem::path& output_dir);

}  // namespace quarvel::tools
