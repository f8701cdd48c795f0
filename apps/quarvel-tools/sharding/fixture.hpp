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

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/namespace.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::sharding {

struct FixtureRecord {
  std::string_view namespace_label;
  std::uint32_t file_id;
  std::string_view contents;  // ASCII, no terminator
};

/// The seven records, in the order they are added: 7 records, 2 namespaces, 6 distinct
/// contents (the two models are byte-for-byte equal).
inline constexpr std::array<FixtureRecord, 7> kFixtureRecords = {{
    {"eor/portal", 0x0E000002, "chargen-stub"},          // character-generation table
    {"eor/portal", 0x01000827, "model-a-bytes-XXXXXX"},  // an arbitrary model
    {"eor/portal", 0x01000828, "model-a-bytes-XXXXXX"},  // same bytes as 0x01000827
    {"eor/cell", 0xA9B4FFFF, "cell-a9b4-terrain"},       // spawn landblock terrain
    {"eor/cell", 0xA9B4FFFE, "cell-a9b4-info"},          // spawn landblock info
    {"eor/cell", 0xA8B3FFFF, "cell-a8b3-terrain"},       // adjacent landblock terrain
    {"eor/cell", 0x0000FFFF, "cell-far"},                // far-away landblock terrain
}};
inline constexpr std::size_t kFixtureDistinctContents = 6;
inline constexpr std::uint32_t kFixtureSpawnLandblock = 0xA9B4;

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
