#pragma once
// The fixture bundle every scenario starts from, and the two fixture functions that
// write it into a fresh scratch directory and run one pipeline over it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quarvel/testing/fixture_records.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/namespace.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::sharding {

using testing::FixtureRecord;
using testing::kFixtureDistinctContents;
using testing::kFixtureRecords;
using testing::kFixtureSpawnLandblock;

/// The (namespace, file id) of every fixture record.
std::set<dat::NamespacedKey> fixture_keys();
/// The namespaces of the fixture records.
std::set<std::string> fixture_namespaces();

/// Writes the fixture archive to `path`: compression off, the records added in table
/// order with type id 0. False when it failed; the failure has been recorded.
[[nodiscard]] bool build_fixture_qva(const std::filesystem::path& path);

/// A layout-v1 run over the fixture. The scratch directory, and the tree the pipeline
/// wrote under scratch/dist, is removed when the value is destroyed.
struct ShardFixture {
  common::ScratchDir scratch;
  manifest::Manifest manifest;
};

/// A layout-v2 run over the fixture; `dist` is scratch/dist. Removed like ShardFixture.
struct V2ShardFixture {
  std::filesystem::path dist;
  common::ScratchDir scratch;
  tools::ShardReportV2 report;
};

/// Create a scratch directory ("tempdir"), write fixture.qva into it and run
/// shard_bundle / shard_bundle_v2 into scratch/dist ("shard_bundle" / "shard_bundle_v2"
/// with the pipeline's error). Empty when any step failed; the failure has been recorded.
[[nodiscard]] std::optional<ShardFixture> shard_fixture();
[[nodiscard]] std::optional<V2ShardFixture> v2_shard_fixture();

}  // namespace quarvel::sharding
