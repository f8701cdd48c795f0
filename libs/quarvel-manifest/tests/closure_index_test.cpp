/*
 * Tests the closure index's two binary forms. A ClosurePart holds a region's shared key groups
 * and, for each landblock, the groups it uses and its own keys. A ClosureDirectory lists parts by
 * region with landblock counts, sizes and digests. Encoding then reading must give an equal value
 * and the same bytes again. closure_of must merge the implied cell keys, the referenced groups and
 * the own keys into one sorted list. Cut, bit-flipped and hand-built inputs must fail with exact,
 * offset-bearing messages, or decode to a part that re-encodes to itself. The path helpers name
 * the files from a digest.
 */
#include "quarvel/manifest/closure_index.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarvel/manifest/keys.hpp"

namespace quarvel::manifest {
namespace {

// "eor/cell" sorts before "eor/portal", which is why the cell keys come first in the expected
// closures below.
ClosureKey portal(std::uint32_t id) { return ClosureKey{"eor/portal", id}; }
ClosureKey cell(std::uint32_t id) { return ClosureKey{"eor/cell", id}; }

// Two landblocks of region 0xA9B4 >> 4 sharing one model's closure, one taking it with
// keys of its own, one with no model at all.
ClosurePart shared_part() {
  ClosurePart part;
  // All three landblocks below must fall in this region, the one holding 0xA9B4 at the default
  // shift.
  part.region = closure_region(0xA9B4, kDefaultRegionShift);
  // Landblocks refer to these groups by index: group 0 has two keys and group 1 has one.
  part.groups = {{portal(0x01000001), portal(0x08000001)}, {portal(0x02000005)}};
  // Each entry is {landblock, group indices, own keys}. 0xA9B3 takes both groups, 0xA9B4 takes
  // group 0 plus keys of its own, and 0xA9B5 takes nothing.
  part.landblocks = {
      {0xA9B3, {0, 1}, {}},
      {0xA9B4, {0}, {cell(0xA9B40100), portal(0x0100FFFF), portal(0xFFFFFFFF)}},
      {0xA9B5, {}, {}},
  };
  return part;
}

// Covers a default part and both shift extremes. At shift 0 the region 0xFF00 holds the one
// landblock 0xFF00. At shift 8, region 0 holds the corner landblocks 0x0000 and 0xFFFF.
TEST(ClosurePart, RoundTripsATableOfParts) {
  ClosurePart empty;
  empty.region = 0x0000;
  ClosurePart shift0;
  shift0.region_shift = 0;
  shift0.region = 0xFF00;
  shift0.landblocks = {{0xFF00, {}, {portal(0)}}};
  ClosurePart shift8;
  shift8.region_shift = 8;
  shift8.region = 0;
  shift8.groups = {{}};  // an empty group is allowed
  shift8.landblocks = {{0x0000, {0}, {}}, {0xFFFF, {0}, {ClosureKey{"a", 7}, ClosureKey{"b", 7}}}};
  const struct {
    const char* name;
    ClosurePart part;
  } cases[] = {{"empty", empty}, {"shared models", shared_part()}, {"one landblock", shift0}, {"whole grid", shift8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = c.part.encode();
    auto back = ClosurePart::read_from(bytes);
    ASSERT_TRUE(back) << back.error().message;
    // Reading must give an equal value, and re-encoding must reproduce the bytes exactly, so each
    // part has one encoding.
    EXPECT_EQ(*back, c.part);
    EXPECT_EQ(back->encode(), bytes);
  }
}

// For 0xA9B4, the implied cells 0xA9B4FFFE and 0xA9B4FFFF join group 0's two portals and the three
// own keys. The result is sorted by namespace, then id, so cell 0xA9B40100 comes first and portal
// 0x0100FFFF falls between 0x01000001 and 0x08000001.
TEST(ClosurePart, ClosureOfJoinsImpliedKeysGroupsAndOwnKeysSorted) {
  const ClosurePart part = shared_part();
  EXPECT_EQ(part.closure_of(0xA9B4),
            (std::vector<ClosureKey>{cell(0xA9B40100), cell(0xA9B4FFFE), cell(0xA9B4FFFF), portal(0x01000001),
                                     portal(0x0100FFFF), portal(0x08000001), portal(0xFFFFFFFF)}));
  EXPECT_EQ(part.closure_of(0xA9B3),
            (std::vector<ClosureKey>{cell(0xA9B3FFFE), cell(0xA9B3FFFF), portal(0x01000001), portal(0x02000005),
                                     portal(0x08000001)}));
  // A landblock listed with no groups or keys still gets its two implied cell keys.
  EXPECT_EQ(part.closure_of(0xA9B5), (std::vector<ClosureKey>{cell(0xA9B5FFFE), cell(0xA9B5FFFF)}));
  // 0xA9B6 is not listed in the part, so there is no closure at all, not even the implied cells.
  EXPECT_FALSE(part.closure_of(0xA9B6));
}

TEST(ClosurePart, SharedClosuresAreStoredOnce) {
  // The same part with the group's keys written out in each landblock is larger.
  ClosurePart shared;
  ClosurePart repeated;
  std::vector<ClosureKey> model;
  // Forty distinct portal ids, 7 apart.
  for (std::uint32_t i = 0; i < 40; ++i) model.push_back(portal(0x01000000 + 7 * i));
  shared.groups = {model};
  for (std::uint16_t lb = 0; lb < 16; ++lb) {
    shared.landblocks.push_back({lb, {0}, {}});
    // Each of the 16 landblocks either refers to group 0 or writes out all 40 keys itself.
    repeated.landblocks.push_back({lb, {}, model});
  }
  // The shared form must be less than a quarter of the repeated form's size.
  EXPECT_LT(shared.encode().size() * 4, repeated.encode().size());
  // Both forms must give landblock 5 the same closure, so sharing changes only the size.
  EXPECT_EQ(ClosurePart::read_from(shared.encode())->closure_of(5),
            ClosurePart::read_from(repeated.encode())->closure_of(5));
}

TEST(ClosurePart, EveryTruncationFailsCleanly) {
  const auto bytes = shared_part().encode();
  // Every proper prefix of a valid encoding must be refused.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(ClosurePart::read_from(cut)) << n;
    // With the trailing magic put back, the body itself is cut short.
    if (n >= 12) {
      // Dropping 4 bytes and appending the 4-byte trailing magic keeps the length at `n`. The
      // ending then looks right, and the reader must notice the short body itself.
      cut.resize(n - 4);
      cut.insert(cut.end(), kClosurePartTrailingMagic.begin(), kClosurePartTrailingMagic.end());
      EXPECT_FALSE(ClosurePart::read_from(cut)) << n;
    }
  }
}

// A corruption that still decodes gives a part that meets every precondition of the
// encoder (which would stop the program otherwise) and reads back the same.
TEST(ClosurePart, EveryCorruptedByteFailsOrStillDescribesAValidPart) {
  const auto bytes = shared_part().encode();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Each byte gets three corruptions: the lowest bit, the highest bit and all eight bits
    // flipped.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      auto bad = bytes;
      bad[i] ^= flip;
      auto part = ClosurePart::read_from(bad);
      if (part) {
        // Whatever decodes must survive encode and read back unchanged. Reaching this comparison
        // at all means encode accepted the decoded part.
        EXPECT_EQ(ClosurePart::read_from(part->encode()), part) << i;
      }
    }
  }
}

TEST(ClosurePart, RefusesWhatTheEncoderNeverWrites) {
  // The header is "QVCP", version 1, the shift, then the region with its low byte first: 8 bytes
  // in all. Body offsets in the messages therefore start at 8, and the header fields sit at
  // offsets 0, 4, 5 and 6.
  auto with_body = [](std::vector<std::uint8_t> body, std::uint8_t shift = 4, std::uint16_t region = 0) {
    std::vector<std::uint8_t> out{'Q', 'V', 'C', 'P', 1, shift, static_cast<std::uint8_t>(region),
                                  static_cast<std::uint8_t>(region >> 8)};
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), kClosurePartTrailingMagic.begin(), kClosurePartTrailingMagic.end());
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      {"bad magic", {'Q', 'V', 'C', 'X', 1, 4, 0, 0, 0, 0, 0, 'P', 'C', 'V', 'Q'}, "closure part: bad magic at offset 0"},
      {"version 2", {'Q', 'V', 'C', 'P', 2, 4, 0, 0, 0, 0, 0, 'P', 'C', 'V', 'Q'},
       "closure part: unsupported version 2 (this build reads 1) at offset 4"},
      {"shift 9", with_body({0, 0, 0}, 9), "closure part: region shift 9 is above 8 at offset 5"},
      {"region outside the grid", with_body({0, 0, 0}, 4, 0x0010),
       "closure part: region 0x0010 is outside the grid at offset 6"},
      {"namespaces out of order", with_body({2, 1, 'b', 1, 'a', 0, 0}), "closure part: namespaces out of order at offset 11"},
      {"empty namespace", with_body({1, 0, 0, 0}), "closure part: an empty namespace at offset 9"},
      {"repeated id", with_body({1, 1, 'a', 1, 1, 0, 2, 5, 0, 0}), "closure part: a repeated file id at offset 16"},
      {"id beyond 32 bits", with_body({1, 1, 'a', 1, 1, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 1, 0}),
       "closure part: file id beyond 32 bits at offset 20"},
      {"namespace out of range", with_body({1, 1, 'a', 1, 1, 1, 1, 5, 0}), "closure part: namespace number 1 out of order or range at offset 13"},
      {"group out of range", with_body({0, 0, 1, 3, 1, 0, 0}), "closure part: group number out of range at offset 13"},
      {"landblock outside region", with_body({0, 0, 1, 0x80, 0x20, 0, 0}),
       "closure part: landblock 0x1000 is not in region 0x0000 at offset 11"},
      {"repeated landblock", with_body({0, 0, 2, 1, 0, 0, 0, 0, 0}), "closure part: a repeated landblock at offset 14"},
      {"trailing bytes", with_body({0, 0, 0, 0}), "closure part: bytes after the last landblock at offset 11"},
      {"count beyond the data", with_body({0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "closure part: key run count does not read at offset 14"},
  };
  // Each input must fail with exactly this message, including the offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto part = ClosurePart::read_from(c.bytes);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().message, c.message);
  }
}

TEST(ClosureDirectory, RoundTripsAndFindsTheRegionOfALandblock) {
  ClosureDirectory dir;
  // The header's landblock count must equal the sum of the parts' counts, 1 + 2 here.
  dir.landblocks = 3;
  dir.parts = {{closure_region(0x1020, 4), 1, 100, sha256(std::string_view("a"))},
               {closure_region(0xA9B4, 4), 2, 1u << 20, sha256(std::string_view("b"))}};
  const auto bytes = dir.encode();
  auto back = ClosureDirectory::read_from(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, dir);
  // 0xAABF shares a region with 0xA9B4 and finds the 1 MiB part. 0x1F2F finds the part for 0x1020.
  // 0x0000 and 0xB0B4 fall in no listed region and give nullptr.
  ASSERT_NE(back->part_of(0xAABF), nullptr);
  EXPECT_EQ(back->part_of(0xAABF)->size, 1u << 20);
  EXPECT_EQ(back->part_of(0x1F2F)->size, 100u);
  EXPECT_EQ(back->part_of(0x0000), nullptr);
  EXPECT_EQ(back->part_of(0xB0B4), nullptr);

  ClosureDirectory empty;
  // A default directory with no parts round-trips too.
  EXPECT_EQ(ClosureDirectory::read_from(empty.encode()), empty);
}

TEST(ClosureDirectory, TruncatedOrCorruptedFailsCleanly) {
  ClosureDirectory dir;
  dir.landblocks = 2;
  dir.parts = {{0x0102, 1, 5, {}}, {0x0103, 1, 6, {}}};
  const auto bytes = dir.encode();
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Every proper prefix must be refused.
    EXPECT_FALSE(ClosureDirectory::read_from(std::span(bytes.data(), n))) << n;
  }
  // Regions out of order, and counts that disagree.
  auto swapped = bytes;
  // The second index is one part entry (2 + 1 + 1 + 32 bytes) past the first. The regions' low
  // bytes trade places, so 0x0102 now follows 0x0103 and is reported at offset 46.
  std::swap(swapped[10], swapped[10 + 2 + 1 + 1 + 32]);
  auto r = ClosureDirectory::read_from(swapped);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "closure directory: region 0x0102 out of order at offset 46");
  auto miscounted = bytes;
  // Byte 8 is read as the header's landblock count. Setting it to 3 disagrees with the parts' 1 +
  // 1.
  miscounted[8] = 3;
  r = ClosureDirectory::read_from(miscounted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "closure directory: parts list 2 landblocks, the header 3 at offset 8");
}

TEST(ClosureIndexNames, AreTheShortDigestBesideTheDirectory) {
  const Sha256Digest d = sha256(std::string_view("x"));
  // The short name is the digest's first 16 bytes as 32 lowercase hex characters.
  const std::string hex = hex_lower(std::span(d.data(), 16));
  EXPECT_EQ(closure_directory_path(d), "closure/index-" + hex + ".bin");
  // closure_part_path replaces the directory file's name with that hex but keeps its folder, and
  // gives a bare name when there is no folder.
  EXPECT_EQ(closure_part_path("versions/0123/closure/index-ab.bin", d), "versions/0123/closure/" + hex + ".bin");
  EXPECT_EQ(closure_part_path("index.bin", d), hex + ".bin");
}

}  // namespace
}  // namespace quarvel::manifest
