/*
 * Checks LandblockInfo::unpack against records assembled with BinWriter. The records cover a full
 * layout with objects, a building with portals and a restriction table, plus edge cases and
 * truncated inputs. Failure messages must list each enclosing field from innermost out. header
 * writes the fixed start of a record, and put_portal writes the padded portal layout that the
 * reader must step over.
 */
#include "quarvel/dat/landblock.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quarvel/testing/dat_record_builders.hpp"

namespace quarvel::dat {
namespace {

using testing::put_frame;

// Record start: id, num_cells fixed at 3, then the object count that decides how many Stab records
// follow.
std::vector<std::uint8_t> header(std::uint32_t num_objects) {
  common::BinWriter w;
  w.u32(0xA9B4FFFE);
  w.u32(3);
  w.u32(num_objects);
  return std::move(w).take();
}

// Writes flags, other_cell_id 0x0100, other_portal_id 0x0002, the stab count and the stabs, padded
// to a multiple of four bytes; one stab gives 8 + 2 + 2 filler = 12 bytes.
void put_portal(common::BinWriter& w, std::uint16_t flags, const std::vector<std::uint16_t>& stabs) {
  w.u16(flags);
  w.u16(0x0100);
  w.u16(0x0002);
  w.u16(static_cast<std::uint16_t>(stabs.size()));
  for (auto s : stabs) w.u16(s);
  if (stabs.size() % 2 != 0) w.u16(0xDDDD);  // alignment filler, skipped by the reader
}

// Two objects, one building with an odd and an even portal, a restriction table that
// repeats key 5, then trailing bytes.
std::vector<std::uint8_t> full_record() {
  common::BinWriter w(header(2));
  w.u32(0x02000010);
  put_frame(w, 10);
  w.u32(0x01000020);
  put_frame(w, 20);
  w.u16(1);       // num_buildings
  w.u16(0x0003);  // pack_mask: bit 0 selects the restriction table
  w.u32(0x01000030);
  put_frame(w, 30);
  w.u32(7);  // num_leaves
  w.u32(2);  // num_portals
  put_portal(w, 0x11, {0x0101});
  put_portal(w, 0x22, {0x0201, 0x0202});
  w.u16(3);  // count
  w.u16(8);  // _bucket_size
  // Key 5 comes twice; unpack keeps the later value 9, as the expected map shows.
  for (auto [k, v] : {std::pair{5u, 1u}, std::pair{6u, 2u}, std::pair{5u, 9u}}) {
    w.u32(k);
    w.u32(v);
  }
  return std::move(w).take();
}

TEST(LandblockInfo, DecodesEveryFieldOfAFullRecord) {
  auto bytes = full_record();
  const std::size_t record_size = bytes.size();
  // record_size is taken before this, so the prefix loop below only cuts real record data.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF});  // trailing bytes are ignored
  auto info = LandblockInfo::unpack(bytes);
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->id, 0xA9B4FFFEu);
  EXPECT_EQ(info->num_cells, 3u);
  ASSERT_EQ(info->objects.size(), 2u);
  EXPECT_EQ(info->objects[0].id, 0x02000010u);
  EXPECT_EQ(info->objects[1].id, 0x01000020u);
  EXPECT_EQ(info->objects[1].frame.origin.x, 20.0f);
  EXPECT_EQ(info->pack_mask, 3u);
  ASSERT_EQ(info->buildings.size(), 1u);
  const BuildInfo& b = info->buildings[0];
  EXPECT_EQ(b.model_id, 0x01000030u);
  EXPECT_EQ(b.frame.origin.y, 31.0f);
  EXPECT_EQ(b.num_leaves, 7u);
  ASSERT_EQ(b.portals.size(), 2u);
  EXPECT_EQ(b.portals[0].flags, 0x11u);
  EXPECT_EQ(b.portals[0].other_cell_id, 0x0100u);
  EXPECT_EQ(b.portals[0].other_portal_id, 0x0002u);
  EXPECT_EQ(b.portals[0].stab_list, (std::vector<std::uint16_t>{0x0101}));
  // The second portal is read from after the first one's two skipped bytes.
  EXPECT_EQ(b.portals[1].flags, 0x22u);
  EXPECT_EQ(b.portals[1].stab_list, (std::vector<std::uint16_t>{0x0201, 0x0202}));
  ASSERT_TRUE(info->restriction_tables);
  EXPECT_EQ(info->restriction_tables->tables,
            (std::unordered_map<std::uint32_t, std::uint32_t>{{5, 9}, {6, 2}}));

  // Every shorter prefix fails, as an error value.
  for (std::size_t len = 0; len < record_size; ++len) {
    SCOPED_TRACE(len);
    // Each length from 0 up to one short of the full record must fail as a BinRead error,
    // including cuts that fall between fields.
    auto cut = LandblockInfo::unpack(std::span(bytes).first(len));
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is<DatError::BinRead>());
  }
}

TEST(LandblockInfo, PortalOccupiesAMultipleOfFourBytes) {
  // Counts 0 to 3 cover both even and odd stab lists.
  for (std::uint16_t num_stabs : {0, 1, 2, 3}) {
    SCOPED_TRACE(num_stabs);
    common::BinWriter w;
    put_portal(w, 0, std::vector<std::uint16_t>(num_stabs, 0x0A0B));
    // Sentinel right after the portal; reading it back shows the reader stopped exactly at the
    // aligned end.
    w.u32(0xCAFEF00D);
    const auto bytes = std::move(w).take();
    common::BinReader r(bytes);
    auto portal = PortalInternal::read(r);
    ASSERT_TRUE(portal);
    EXPECT_EQ(portal->stab_list.size(), num_stabs);
    // 8 fixed bytes plus stabs rounded up to pairs: 0 gives 8, 1 gives 12, 2 gives 12, 3 gives 16.
    EXPECT_EQ(r.position(), 8u + 4u * ((num_stabs + 1u) / 2u));
    EXPECT_EQ(*r.u32(), 0xCAFEF00Du);
  }
}

TEST(LandblockInfo, OddStabListMayEndTheData) {
  // The last portal's stab list is the last thing in the data; its alignment bytes are
  // not there, and the table is off (pack_mask 0xFFFE has bit 0 clear).
  common::BinWriter w(header(0));
  w.u16(1);
  w.u16(0xFFFE);
  w.u32(0x01000030);
  put_frame(w);
  // num_leaves 0, then one portal with flags, other cell and other portal all 0, then a single
  // stab with no filler after it.
  w.u32(0);
  w.u32(1);
  w.u16(0);
  w.u16(0);
  w.u16(0);
  w.u16(1);
  w.u16(0x0707);
  auto info = LandblockInfo::unpack(std::move(w).take());
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(info->buildings.at(0).portals.at(0).stab_list, (std::vector<std::uint16_t>{0x0707}));
  EXPECT_FALSE(info->restriction_tables);
}

TEST(LandblockInfo, EmptyRecordHasNoTable) {
  common::BinWriter w(header(0));
  // num_buildings 0 and pack_mask 0 are the only bytes after the header.
  w.u16(0);
  w.u16(0);
  auto info = LandblockInfo::unpack(std::move(w).take());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->objects.empty());
  EXPECT_TRUE(info->buildings.empty());
  EXPECT_FALSE(info->restriction_tables);
}

TEST(LandblockInfo, FailuresNameEveryEnclosingField) {
  const std::string eof = "Binary read error: failed to fill whole buffer";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  {
    common::BinWriter w(header(0));
    w.u16(0);
    // pack_mask 1 with nothing after it, so the table's count is the first read to fail.
    w.u16(1);
    cases.push_back({"table bit without a table", std::move(w).take(),
                     eof + "; While parsing field 'count' in RestrictionTable; "
                           "While parsing field 'restriction_tables' in LandblockInfo"});
  }
  {
    common::BinWriter w(header(0));
    w.u16(0);
    w.u16(1);
    // count 2 and bucket size 0, then one whole pair.
    w.u16(2);
    w.u16(0);
    w.u32(1);
    w.u32(2);
    w.u32(3);  // second pair cut after its key
    cases.push_back({"table pair cut short", std::move(w).take(),
                     eof + "; While parsing field 'tables' in RestrictionTable; "
                           "While parsing field 'restriction_tables' in LandblockInfo"});
  }
  {
    common::BinWriter w(header(1));
    w.u32(0x02000010);
    // Only 4 of the frame's 28 bytes, so origin.y is the first field short.
    w.f32(1);  // origin.x only
    cases.push_back({"object frame cut short", std::move(w).take(),
                     eof + "; While parsing field 'y' in Vector3; While parsing field 'origin' in "
                           "Frame; While parsing field 'frame' in Stab; While parsing field "
                           "'objects' in LandblockInfo"});
  }
  {
    common::BinWriter w(header(0));
    w.u16(1);
    w.u16(0);
    w.u32(0x01000030);
    put_frame(w);
    w.u32(0);
    w.u32(1);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    // The stab count says 2, but only one stab follows.
    w.u16(2);
    w.u16(0x0707);  // one stab of two
    cases.push_back({"portal stab list cut short", std::move(w).take(),
                     eof + "; While parsing field 'stab_list' in PortalInternal; While parsing "
                           "field 'portals' in BuildInfo; While parsing field 'buildings' in "
                           "LandblockInfo"});
  }
  {
    common::BinWriter w(header(0));
    // One byte where num_buildings needs two.
    w.u8(0);
    cases.push_back({"num_buildings cut short", std::move(w).take(),
                     eof + "; While parsing field 'num_buildings' in LandblockInfo"});
  }
  {
    // The placeholder text some bundles store in place of a real record.
    const std::string text = "cell-a9b4-info";
    // Fourteen bytes fill the 12-byte header and leave two, too few for the first object's
    // four-byte id.
    cases.push_back({"placeholder text", std::vector<std::uint8_t>(text.begin(), text.end()),
                     eof + "; While parsing field 'id' in Stab; While parsing field 'objects' "
                           "in LandblockInfo"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = LandblockInfo::unpack(c.bytes);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace quarvel::dat
