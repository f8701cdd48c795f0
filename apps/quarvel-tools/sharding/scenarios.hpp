#pragma once
// The checks of the nine scenarios, each a function over the result of its group's
// fixture function. A check that does not hold records a GoogleTest fatal failure with
// its message and ends the function (check.hpp); the caller owns the fixture result, so
// the scratch directory goes when the caller releases it, whatever happened here.

#include "fixture.hpp"

namespace quarvel::sharding {

// Layout v1 and the boot pack, over shard_fixture().
void boot_qva_round_trips_via_qvareader(const ShardFixture& fixture);
void boot_pack_covers_spawn_landblock_and_essentials(const ShardFixture& fixture);
void duplicate_records_collapse_to_one_shard_url(const ShardFixture& fixture);
void manifest_lists_every_record_in_source(const ShardFixture& fixture);

// Layout v2, over v2_shard_fixture().
void v2_catalogs_round_trip_via_read_from(const V2ShardFixture& fixture);
void v2_convention_symlinks_point_at_sha256_keyed_shards(const V2ShardFixture& fixture);
void v2_every_source_record_reachable_via_manifest(const V2ShardFixture& fixture);
void v2_per_namespace_catalogs_exist_for_every_namespace(const V2ShardFixture& fixture);
void v2_top_level_manifest_under_5kb(const V2ShardFixture& fixture);

/// DIST/manifest/SLUG.bin, where a namespace's catalog lives.
std::filesystem::path catalog_path(const std::filesystem::path& dist, std::string_view ns);
/// DIST/shards/SLUG/0xNNNNNNNN.bin, the convention link of one record.
std::filesystem::path link_path(const std::filesystem::path& dist, std::string_view ns,
                                std::uint32_t file_id);

}  // namespace quarvel::sharding
