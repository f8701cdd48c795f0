// The closure index the layout-2 pipeline writes: every landblock's keys are exactly what
// dat::walk_landblock reaches over the input, stored compactly and named by content.

#include "quarvel/tools/closure_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "quarvel/common/file.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/gen/record_encoders.hpp"
#include "quarvel/gen/world_gen.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

using common::ScratchDir;
using manifest::ClosureKey;

std::vector<ClosureKey> walked(const dat::ResourceSource& source, std::uint32_t landblock) {
  dat::VisitedKeys visited;
  dat::walk_landblock(source, landblock, visited);
  std::vector<ClosureKey> keys;
  for (const auto& k : visited) keys.push_back({k.namespace_label, k.file_id});
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

// Every landblock of the index a tree holds, read from its files as a client would, each
// file checked against the digest that names it.
struct ReadIndex {
  manifest::ClosureDirectory directory;
  std::map<std::uint32_t, std::vector<ClosureKey>> closures;
  std::size_t groups = 0;
  std::size_t group_refs = 0;
};

ReadIndex read_index(const std::filesystem::path& dist) {
  ReadIndex out;
  const std::string text = testing::read_text(dist / "manifest.json");
  auto doc = manifest::parse_manifest_v2(text);
  EXPECT_TRUE(doc) << text;
  if (!doc || !doc->closure_index) {
    ADD_FAILURE() << "no closure_index in " << text;
    return out;
  }
  const auto dir_bytes = read_bytes(dist / doc->closure_index->url);
  EXPECT_EQ(dir_bytes.size(), doc->closure_index->size);
  EXPECT_EQ(manifest::sha256_hex(dir_bytes), doc->closure_index->sha256);
  auto dir = manifest::ClosureDirectory::read_from(dir_bytes);
  if (!dir) {
    ADD_FAILURE() << dir.error().message;
    return out;
  }
  out.directory = *dir;
  for (const auto& ref : dir->parts) {
    const auto bytes = read_bytes(dist / manifest::closure_part_path(doc->closure_index->url, ref.sha256));
    EXPECT_EQ(manifest::sha256(bytes), ref.sha256);
    auto part = manifest::ClosurePart::read_from(bytes);
    if (!part) {
      ADD_FAILURE() << part.error().message;
      continue;
    }
    EXPECT_EQ(part->region, ref.region);
    out.groups += part->groups.size();
    for (const auto& lb : part->landblocks) {
      out.group_refs += lb.groups.size();
      out.closures[lb.landblock] = *part->closure_of(lb.landblock);
    }
  }
  return out;
}

// The landblocks with records in eor/cell, and the walk over the same input.
void expect_index_is_the_walk(const DatShardOptions& options) {
  auto bundle = read_input_bundle(options);
  ASSERT_TRUE(bundle) << bundle.error();
  std::set<std::uint32_t> landblocks;
  for (const auto& [key, bytes] : bundle->records) {
    if (key.namespace_label == "eor/cell") landblocks.insert(key.file_id >> 16);
  }
  const ReadIndex index = read_index(options.output_dir);
  EXPECT_EQ(index.directory.landblocks, landblocks.size());
  ASSERT_EQ(index.closures.size(), landblocks.size());
  const BundleSource source(bundle->records);
  for (const std::uint32_t lb : landblocks) {
    SCOPED_TRACE(fmt::format("landblock 0x{:04X}", lb));
    ASSERT_TRUE(index.closures.contains(lb));
    EXPECT_EQ(index.closures.at(lb), walked(source, lb));
  }
}

TEST(ClosureIndexPipeline, GeneratedWorldIndexIsTheWalkOfEveryLandblock) {
  ScratchDir dir("closure-world");
  gen_world::WorldOptions world;
  world.output_dir = dir / "world";
  world.size = 1;  // the fixed core: every kind of record, chains deeper than the walk
  auto summary = gen_world::generate_world(world);
  ASSERT_TRUE(summary) << summary.error();
  DatShardOptions options;
  options.output_dir = dir / "dist";
  options.eor_portal = world.output_dir / "portal.dat";
  options.eor_cell = world.output_dir / "cell.dat";
  options.eor_local = world.output_dir / "local.dat";
  auto report = shard_bundle_v2(options);
  ASSERT_TRUE(report) << report.error();
  expect_index_is_the_walk(options);

  // Neighbouring landblocks place the same models: their closures are stored once.
  const ReadIndex index = read_index(options.output_dir);
  EXPECT_GT(index.group_refs, index.groups);
  EXPECT_GT(report->closure_index_size, 0u);
  EXPECT_GT(report->catalogs_size, 0u);
}

TEST(ClosureIndexPipeline, FixtureIndexIsTheWalkAndARerunWritesTheSameFiles) {
  ScratchDir dir("closure-fixture");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  DatShardOptions options;
  options.output_dir = dir / "dist";
  options.input = dir / "fixture.qva";
  auto first = shard_bundle_v2(options);
  ASSERT_TRUE(first) << first.error();
  expect_index_is_the_walk(options);

  auto files = [&] {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const auto& e : std::filesystem::directory_iterator(options.output_dir / "closure")) {
      out[e.path().filename().string()] = read_bytes(e.path());
    }
    return out;
  };
  const auto before = files();
  // Three landblocks (0x0000, 0xA8B3, 0xA9B4) in two regions: a directory and two parts.
  EXPECT_EQ(before.size(), 3u);
  auto second = shard_bundle_v2(options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(files(), before);
  EXPECT_EQ(second->manifest.closure_index, first->manifest.closure_index);
}

// Records for a hand-made world, written with the generator's encoders.
struct SmallWorld {
  testing::OwnedRecords records;
  void info(std::uint32_t lb, std::vector<std::uint32_t> objects, std::vector<std::uint32_t> buildings = {}) {
    gen_world::LandblockInfoRecord info;
    info.id = dat::landblock_info_id(lb);
    for (auto id : objects) info.objects.push_back({id, {}});
    for (auto id : buildings) info.buildings.push_back({id, {}, 0, {}});
    records.add("eor/cell", dat::landblock_info_id(lb), gen_world::encode_landblock_info(info));
  }
  void setup(std::uint32_t id, std::vector<std::uint32_t> parts) {
    records.add("eor/portal", id, dat::testing::setup_model_bytes(id, parts));
  }
};

TEST(ClosureIndexBuild, AModelWhoseClosureTheLandblockDoesNotReachWholeIsNotShared) {
  SmallWorld w;
  // Object C0 reaches S through C1..C3, at depth 4: the walk stops there, and S's part P
  // is not reached when S, placed as a building too, is met again. S alone reaches P.
  w.setup(0x02000010, {0x02000011});
  w.setup(0x02000011, {0x02000012});
  w.setup(0x02000012, {0x02000013});
  w.setup(0x02000013, {0x02000020});
  w.setup(0x02000020, {0x01000030});
  w.records.add("eor/portal", 0x01000030, dat::testing::gfx_obj_bytes({}));
  w.info(0x1010, {0x02000010}, {0x02000020});
  // Its neighbour places S alone (its closure whole) and C0 as well.
  w.info(0x1011, {0x02000020, 0x02000010});
  w.info(0x1012, {0x02000020});
  w.records.add("eor/cell", 0x1013FFFF, {1});  // terrain only: no info
  const BundleSource source(w.records.records);
  const std::vector<std::uint32_t> landblocks = {0x1010, 0x1011, 0x1012, 0x1013};
  const BuiltClosureIndex built = build_closure_index(source, landblocks);
  ASSERT_EQ(built.parts.size(), 1u);
  auto part = manifest::ClosurePart::read_from(built.parts[0].bytes);
  ASSERT_TRUE(part) << part.error().message;
  for (const std::uint32_t lb : landblocks) {
    SCOPED_TRACE(fmt::format("landblock 0x{:04X}", lb));
    EXPECT_EQ(part->closure_of(lb), walked(source, lb));
  }
  const auto& first = part->landblocks[0];
  const auto without_part = part->closure_of(0x1010);
  EXPECT_FALSE(std::binary_search(without_part->begin(), without_part->end(), ClosureKey{"eor/portal", 0x01000030}));
  // S's closure is shared by 0x1011 and 0x1012 but not taken by 0x1010.
  EXPECT_EQ(part->groups.size(), 2u);
  EXPECT_EQ(first.groups, std::vector<std::uint32_t>{0});  // C0's closure, which it reaches whole
  EXPECT_EQ(part->landblocks[2].groups, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(part->landblocks[2].keys.empty());

  // One landblock per region: four self-contained parts, each with the closures it needs.
  const BuiltClosureIndex single = build_closure_index(source, landblocks, 0);
  ASSERT_EQ(single.parts.size(), 4u);
  EXPECT_EQ(single.directory.landblocks, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    auto one = manifest::ClosurePart::read_from(single.parts[i].bytes);
    ASSERT_TRUE(one) << one.error().message;
    ASSERT_EQ(one->landblocks.size(), 1u);
    EXPECT_EQ(one->closure_of(landblocks[i]), walked(source, landblocks[i]));
  }
  EXPECT_EQ(manifest::sha256(single.parts[3].bytes), single.directory.part_of(0x1013)->sha256);
}

// Four landblocks in one 16 x 16 region place 40,000 distinct models each: one part of
// theirs would be larger than a client takes from a server, so the regions shrink until
// each part fits.
TEST(ClosureIndexBuild, RegionsShrinkUntilEveryPartIsSmallEnough) {
  SmallWorld w;
  const std::vector<std::uint32_t> landblocks = {0x0000, 0x0008, 0x0800, 0x0808};
  std::uint32_t next = 0x01000000;
  for (const std::uint32_t lb : landblocks) {
    std::vector<std::uint32_t> models;
    for (int i = 0; i < 40000; ++i) models.push_back(next += 3);
    w.info(lb, models);
  }
  const BundleSource source(w.records.records);
  const BuiltClosureIndex at4 = build_closure_index(source, landblocks, manifest::kDefaultRegionShift);
  ASSERT_EQ(at4.parts.size(), 1u);
  EXPECT_GT(at4.parts[0].bytes.size(), manifest::kMaxClosurePartSize);

  const BuiltClosureIndex built = build_closure_index(source, landblocks);
  EXPECT_EQ(built.directory.region_shift, 3);
  ASSERT_EQ(built.parts.size(), 4u);
  for (const auto& part : built.parts) EXPECT_LE(part.bytes.size(), manifest::kMaxClosurePartSize);
  auto part = manifest::ClosurePart::read_from(built.parts[3].bytes);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->closure_of(0x0808), walked(source, 0x0808));
}

TEST(ClosureIndexBuild, EmptyInputHasAnEmptyDirectory) {
  testing::OwnedRecords none;
  const BundleSource source(none.records);
  const BuiltClosureIndex built = build_closure_index(source, {});
  EXPECT_TRUE(built.parts.empty());
  EXPECT_EQ(manifest::ClosureDirectory::read_from(built.directory_bytes), built.directory);
  EXPECT_EQ(built.ref().size, built.directory_bytes.size());
  EXPECT_EQ(landblocks_of(std::vector<std::uint32_t>{0xA9B4FFFF, 0x0000FFFE, 0xA9B40100, 0x0000FFFF}),
            (std::vector<std::uint32_t>{0x0000, 0xA9B4}));
}

}  // namespace
}  // namespace quarvel::tools
