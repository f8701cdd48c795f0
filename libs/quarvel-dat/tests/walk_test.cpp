/*
 * Checks two functions: walk_model, which follows a model's references through a ResourceSource
 * and records each key it reaches in a VisitedKeys set, and read_gfx_obj_surfaces, which reads a
 * graphics object's packed surface list. CountingSource serves records by id and counts every
 * fetch, so tests can tell fetched keys from keys that were only recorded. The walk helper runs
 * walk_model from each root at depth 0 with one shared set and returns the file ids. The tests
 * cover what the walk follows, which keys it keeps when a record is missing or undecodable, its
 * depth limit, and fetching each key once.
 */
#include "quarvel/dat/walk.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "quarvel/testing/dat_record_builders.hpp"

namespace quarvel::dat {
namespace {

using testing::gfx_obj_bytes;
using testing::setup_model_bytes;
using testing::surface_bytes;
using testing::surface_texture_bytes;
using testing::texture_bytes;

// "eor/portal" records by id; counts every fetch so tests can see what was read.
class CountingSource final : public ResourceSource {
 public:
  void put(std::uint32_t id, std::vector<std::uint8_t> bytes) { records_[id] = std::move(bytes); }

  DatResult<std::vector<std::uint8_t>> get_file_by_key(const NamespacedKey& key) const override {
    // The fetch is counted before the lookup, so misses and keys in another namespace count too.
    ++fetches_[key];
    auto it = records_.find(key.file_id);
    if (key.namespace_label != kWalkNamespace || it == records_.end()) {
      // Any key outside kWalkNamespace fails, even if its id is stored.
      return std::unexpected(DatError::other("missing"));
    }
    return it->second;
  }

  int fetches(std::uint32_t id) const {
    auto it = fetches_.find(NamespacedKey{std::string(kWalkNamespace), id});
    return it == fetches_.end() ? 0 : it->second;
  }
  std::size_t distinct_fetches() const { return fetches_.size(); }

 private:
  std::map<std::uint32_t, std::vector<std::uint8_t>> records_;
  // mutable because get_file_by_key is const but must still count.
  mutable std::map<NamespacedKey, int> fetches_;
};

std::set<std::uint32_t> walk(const CountingSource& source, std::vector<std::uint32_t> roots) {
  // One set serves all roots, so a key reached from an earlier root is not visited again.
  VisitedKeys visited;
  for (auto id : roots) walk_model(source, id, visited, 0);
  std::set<std::uint32_t> ids;
  for (const auto& key : visited) {
    EXPECT_EQ(key.namespace_label, kWalkNamespace);
    ids.insert(key.file_id);
  }
  return ids;
}

// A graphics object: 8 filler bytes, the packed count bytes, then `list_items` ids
// 0x08000000 | i.
std::vector<std::uint8_t> gfx_record(const std::vector<std::uint8_t>& count_bytes,
                                     std::size_t list_items) {
  common::BinWriter w;
  w.zeros(8);
  for (auto b : count_bytes) w.u8(b);
  // Only the low byte of i enters the id, so lists past 256 items repeat ids; the check in
  // ThreeCountEncodings uses the same expression.
  for (std::size_t i = 0; i < list_items; ++i) w.u32(0x08000000u | static_cast<std::uint8_t>(i));
  return std::move(w).take();
}

TEST(ReadGfxObjSurfaces, ThreeCountEncodings) {
  const auto record = gfx_record;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::size_t> count;
  };
  // 0x81, 0x02 packs (0x01 << 8) | 0x02 = 0x102, so a list of 0x101 items is one short and the
  // read fails. Four 0xFF bytes declare 0x3FFFFFFF, far beyond the one item that follows.
  const Case cases[] = {
      {"too short for the count", std::vector<std::uint8_t>(8, 0), std::nullopt},
      {"one-byte count zero", record({0x00}, 0), 0},
      {"one-byte count", record({0x02}, 2), 2},
      {"one-byte count, list short", record({0x03}, 2), std::nullopt},
      {"two-byte count missing its second byte", record({0x81}, 0), std::nullopt},
      {"two-byte count 0x102, list short", record({0x81, 0x02}, 0x101), std::nullopt},
      {"two-byte count 0x102", record({0x81, 0x02}, 0x102), 0x102},
      {"four-byte count header short", record({0xC0, 0x00, 0x01}, 0), std::nullopt},
      // (0xC0 & 0x3F) << 24 | 0x00 << 16 | u16(0x03, 0x00): 3 surfaces.
      {"four-byte count", record({0xC0, 0x00, 0x03, 0x00}, 3), 3},
      {"four-byte count huge", record({0xFF, 0xFF, 0xFF, 0xFF}, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto surfaces = read_gfx_obj_surfaces(c.bytes);
    ASSERT_EQ(surfaces.has_value(), c.count.has_value());
    if (!surfaces) continue;
    ASSERT_EQ(surfaces->size(), *c.count);
    for (std::size_t i = 0; i < surfaces->size(); ++i) {
      EXPECT_EQ((*surfaces)[i], 0x08000000u | static_cast<std::uint8_t>(i));
    }
  }
  // Trailing bytes after the list are ignored.
  auto trailing = record({0x01}, 2);
  // A count of 1 over two ids returns one id; the second is never read.
  EXPECT_EQ(read_gfx_obj_surfaces(trailing)->size(), 1u);
}

TEST(WalkModel, FollowsSurfacesToTheLastTextureAndRecordsPalettes) {
  CountingSource source;
  source.put(0x01000001, gfx_obj_bytes({0x08000001, 0x08000002}));
  source.put(0x08000001, surface_bytes(0x05000001, 0x04000001));
  source.put(0x05000001, surface_texture_bytes(0x05000001, {0x06000001, 0x06000002, 0x06000003}));
  source.put(0x06000003, texture_bytes(0x06000003, 0x29, {1, 2}, 0));  // palette id 0
  source.put(0x08000002, surface_bytes(0x05000002, 0));                  // no palette
  source.put(0x05000002, surface_texture_bytes(0x05000002, {0x06000004}));
  source.put(0x06000004, texture_bytes(0x06000004, 0x14, {}, std::nullopt));
  source.put(0x04000001, {});  // present, but palettes are never fetched

  // Only the last texture in each surface texture is fetched. Palette ids are recorded without a
  // fetch: 0x04000001 comes from surface 0x08000001 and 0 from texture 0x06000003. Surface
  // 0x08000002's palette id 0 adds nothing, since the zero-palette surfaces in the next test add
  // no 0.
  EXPECT_EQ(walk(source, {0x01000001}),
            (std::set<std::uint32_t>{0x01000001, 0x08000001, 0x04000001, 0x05000001, 0x06000003,
                                     0x00000000, 0x08000002, 0x05000002, 0x06000004}));
  // The earlier textures in 0x05000001's list are skipped.
  EXPECT_EQ(source.fetches(0x06000001), 0);
  EXPECT_EQ(source.fetches(0x06000002), 0);
  EXPECT_EQ(source.fetches(0x04000001), 0);
  EXPECT_EQ(source.fetches(0x00000000), 0);
}

TEST(WalkModel, MissingAndUndecodableRecordsKeepTheirKeys) {
  CountingSource source;
  // Surface A names a palette, but its surface texture is missing.
  source.put(0x08000001, surface_bytes(0x05000001, 0x04000001));
  // Surface B is cut short; surface C has no texture refs; surface texture D is empty.
  auto cut = surface_bytes(0x05000009, 0x04000009);
  cut.resize(6);
  source.put(0x08000002, cut);
  source.put(0x08000003, testing::colour_surface_bytes(0xFF00FF));
  source.put(0x08000004, surface_bytes(0x05000004, 0));
  source.put(0x05000004, surface_texture_bytes(0x05000004, {}));
  // Surface E leads to a texture that does not decode.
  source.put(0x08000005, surface_bytes(0x05000005, 0));
  source.put(0x05000005, surface_texture_bytes(0x05000005, {0x06000005}));
  source.put(0x06000005, texture_bytes(0x06000005, 0x65, {1}, std::nullopt));
  source.put(0x01000001,
             gfx_obj_bytes({0x08000001, 0x08000002, 0x08000003, 0x08000004, 0x08000005}));
  // A setup model that does not decode, and one naming a model the source lacks.
  auto bad_setup = setup_model_bytes(0x02000001, {0x01000001});
  bad_setup.resize(bad_setup.size() - 1);
  source.put(0x02000001, bad_setup);
  source.put(0x02000002, setup_model_bytes(0x02000002, {0x01000009}));

  // A missing root, an undecodable setup model and a model naming an absent part each still record
  // the keys they reached.
  EXPECT_EQ(walk(source, {0x0100FFFF}), (std::set<std::uint32_t>{0x0100FFFF}));
  EXPECT_EQ(walk(source, {0x02000001}), (std::set<std::uint32_t>{0x02000001}));
  EXPECT_EQ(walk(source, {0x02000002}), (std::set<std::uint32_t>{0x02000002, 0x01000009}));
  // Each surface key is kept whatever follows. 0x08000001's palette and its missing surface
  // texture are both recorded. The cut 0x08000002 and the colour surface 0x08000003 add only
  // themselves. An empty surface texture ends its path. Texture 0x06000005 lacks the palette id
  // its format needs but is still recorded.
  EXPECT_EQ(walk(source, {0x01000001}),
            (std::set<std::uint32_t>{0x01000001, 0x08000001, 0x04000001, 0x05000001, 0x08000002,
                                     0x08000003, 0x08000004, 0x05000004, 0x08000005, 0x05000005,
                                     0x06000005}));

  // A graphics object whose list is absent, or empty, adds only itself.
  CountingSource short_gfx;
  // Nine zero bytes give a one-byte count of zero, an empty list.
  short_gfx.put(0x01000002, std::vector<std::uint8_t>(9, 0));
  short_gfx.put(0x01000003, gfx_record({0x81, 0x02}, 0x101));  // declares 0x102
  EXPECT_EQ(walk(short_gfx, {0x01000002}), (std::set<std::uint32_t>{0x01000002}));
  EXPECT_EQ(walk(short_gfx, {0x01000003}), (std::set<std::uint32_t>{0x01000003}));
}

TEST(WalkModel, DepthLimitCutsASixModelChain) {
  CountingSource source;
  for (std::uint32_t i = 0; i < 6; ++i) {
    source.put(0x02000000 + i, setup_model_bytes(0x02000000 + i, {0x02000000 + i + 1}));
  }
  // Models at depths 0 to 4 are recorded; 0x02000005 would be at depth 5 and is neither fetched
  // nor recorded.
  EXPECT_EQ(walk(source, {0x02000000}),
            (std::set<std::uint32_t>{0x02000000, 0x02000001, 0x02000002, 0x02000003, 0x02000004}));
  EXPECT_EQ(source.fetches(0x02000005), 0);
}

TEST(WalkModel, ResultDependsOnTheDepthAModelIsFirstMetAt) {
  // S (0x02000050) has part P (0x01000060). The root R lists first a chain
  // C1 -> C2 -> C3 -> S (S at depth 4, so P would be depth 5), then S itself.
  CountingSource source;
  const std::uint32_t s = 0x02000050, p = 0x01000060;
  source.put(s, setup_model_bytes(s, {p}));
  source.put(p, gfx_obj_bytes({}));
  source.put(0x02000011, setup_model_bytes(0x02000011, {0x02000012}));
  source.put(0x02000012, setup_model_bytes(0x02000012, {0x02000013}));
  source.put(0x02000013, setup_model_bytes(0x02000013, {s}));

  source.put(0x02000001, setup_model_bytes(0x02000001, {0x02000011, s}));
  // Here S is first met at depth 4 through the chain and marked visited. It is then skipped when R
  // names it directly, so P, at depth 5, is never reached.
  auto long_first = walk(source, {0x02000001});
  EXPECT_TRUE(long_first.contains(s));
  EXPECT_FALSE(long_first.contains(p));

  // Listing S first meets it at depth 1, so P is reached at depth 2; the chain's later S is
  // already visited.
  source.put(0x02000001, setup_model_bytes(0x02000001, {s, 0x02000011}));
  auto direct_first = walk(source, {0x02000001});
  EXPECT_TRUE(direct_first.contains(s));
  EXPECT_TRUE(direct_first.contains(p));
}

TEST(WalkModel, SharedResourcesAreFetchedOnce) {
  CountingSource source;
  source.put(0x02000001, setup_model_bytes(0x02000001, {0x01000001, 0x01000001, 0x01000002}));
  source.put(0x01000001, gfx_obj_bytes({0x08000001}));
  source.put(0x01000002, gfx_obj_bytes({0x08000001, 0x08000002}));
  source.put(0x08000001, surface_bytes(0x05000001, 0x04000001));
  source.put(0x08000002, surface_bytes(0x05000001, 0x04000001));  // same surface texture
  source.put(0x05000001, surface_texture_bytes(0x05000001, {0x06000001}));
  source.put(0x06000001, texture_bytes(0x06000001, 0x65, {}, 0x04000002));

  // Duplicate parts, duplicate roots and the two surfaces sharing 0x05000001 are each fetched
  // once. Palettes 0x04000001 and 0x04000002 are recorded without a fetch, which leaves 7 distinct
  // fetches.
  EXPECT_EQ(walk(source, {0x02000001, 0x02000001}),
            (std::set<std::uint32_t>{0x02000001, 0x01000001, 0x01000002, 0x08000001, 0x08000002,
                                     0x05000001, 0x06000001, 0x04000001, 0x04000002}));
  for (std::uint32_t id :
       {0x02000001u, 0x01000001u, 0x01000002u, 0x08000001u, 0x08000002u, 0x05000001u, 0x06000001u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(source.fetches(id), 1);
  }
  EXPECT_EQ(source.distinct_fetches(), 7u);
}

}  // namespace
}  // namespace quarvel::dat
