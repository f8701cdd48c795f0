#pragma once
// The generator's fixed core world (gen-world at its smallest size) as archive entries:
// every kind of record, a few hundred of them, for tests that need a world with real
// dependencies between records. The test program links quarvel_gen and quarvel_tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "quarvel/gen/world_gen.hpp"
#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools::testing {

/// Generates the core world's DAT files into `dir` and returns their records.
inline std::vector<dat::testing::TestEntry> core_world_entries(const std::filesystem::path& dir) {
  gen_world::WorldOptions world;
  world.output_dir = dir;
  world.size = 1;
  auto summary = gen_world::generate_world(world);
  EXPECT_TRUE(summary) << summary.error();
  DatShardOptions options;
  options.eor_portal = dir / "portal.dat";
  options.eor_cell = dir / "cell.dat";
  options.eor_local = dir / "local.dat";
  auto bundle = read_input_bundle(options);
  EXPECT_TRUE(bundle) << bundle.error();
  std::vector<dat::testing::TestEntry> entries;
  if (!bundle) return entries;
  for (const auto& [key, bytes] : bundle->records) {
    entries.push_back({key.namespace_label, key.file_id, {bytes.begin(), bytes.end()}});
  }
  return entries;
}

}  // namespace quarvel::tools::testing
