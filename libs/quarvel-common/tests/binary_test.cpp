/*
 * Tests BinReader and BinWriter: little-endian fixed-width reads and writes, end-of-data errors,
 * nested records with field notes, lists bounded by the data, and positions past the end.
 * read_pair and read_outer show the parsing pattern. Each record body runs inside r.record. Each
 * field read is wrapped in annotate, so a failure gains one "While parsing field" note per level.
 */
#include "quarvel/common/binary.hpp"

#include <gtest/gtest.h>

#include "quarvel/common/try.hpp"

namespace quarvel::common {
namespace {

struct Pair {
  std::uint32_t a;
  std::uint16_t b;
};

// Reads a u32 then a u16. annotate adds the field and type name only when the read fails.
BinResult<Pair> read_pair(BinReader& r) {
  return r.record([](BinReader& r) -> BinResult<Pair> {
    QUARVEL_TRY(auto a, annotate(r.u32(), "a", "Pair"));
    QUARVEL_TRY(auto b, annotate(r.u16(), "b", "Pair"));
    return Pair{a, b};
  });
}

struct Outer {
  std::uint8_t tag;
  Pair inner;
};

BinResult<Outer> read_outer(BinReader& r) {
  return r.record([](BinReader& r) -> BinResult<Outer> {
    QUARVEL_TRY(auto tag, annotate(r.u8(), "tag", "Outer"));
    // Nesting read_pair here means a failure in Pair's field b carries Pair's note first and then
    // Outer's.
    QUARVEL_TRY(auto inner, annotate(read_pair(r), "inner", "Outer"));
    return Outer{tag, inner};
  });
}

TEST(BinReader, ReadsLittleEndianFixedWidths) {
  // 15 bytes fill exactly 1 + 2 + 4 + 4 + 4, so nothing remains after the f32. Each value is read
  // low byte first: 0x34 0x12 gives 0x1234.
  const std::vector<std::uint8_t> bytes = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F};
  BinReader r(bytes);
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x1234);
  EXPECT_EQ(*r.u32(), 0x12345678u);
  EXPECT_EQ(*r.i32(), -1);
  EXPECT_EQ(*r.f32(), 1.0f);
  EXPECT_EQ(r.remaining(), 0u);
  auto eof = r.u8();
  ASSERT_FALSE(eof);
  EXPECT_TRUE(eof.error().is_eof());
  EXPECT_EQ(eof.error().to_string(), "failed to fill whole buffer");
}

TEST(BinReader, NestedFailureAnnotatesInnermostFirstAndRestoresPosition) {
  // After the skip, tag takes 0x07 and a takes 1..4. b needs two bytes but only 5 is left.
  const std::vector<std::uint8_t> bytes = {0xAA, 0x07, 1, 2, 3, 4, 5};  // inner.b is one byte short
  BinReader r(bytes);
  ASSERT_TRUE(r.skip(1));
  auto outer = read_outer(r);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error().to_string(),
            "failed to fill whole buffer; While parsing field 'b' in Pair; "
            "While parsing field 'inner' in Outer");
  // The failed record leaves the position at 1, where read_outer began, not where b ran out.
  EXPECT_EQ(r.position(), 1u);
}

TEST(BinReader, ListGrowsWithDataNotWithDeclaredCount) {
  const std::vector<std::uint8_t> bytes = {1, 0, 0, 0, 2, 0, 0, 0};
  BinReader r(bytes);
  auto all = r.list(2, [](BinReader& r) { return r.u32(); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::uint32_t>{1, 2}));

  // A corrupt count far beyond the data fails at end of data instead of allocating.
  r.set_position(0);
  auto huge = r.list(0xFFFFFFFFull, [](BinReader& r) { return r.u32(); });
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is_eof());
}

TEST(BinReader, PositionPastEndReadsNothing) {
  const std::vector<std::uint8_t> bytes = {1, 2};
  BinReader r(bytes);
  r.set_position(5);
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_FALSE(r.u8());
  // A zero-length read past the end may succeed or fail, but it must not move the position off 5.
  EXPECT_FALSE(r.bytes(0) && r.position() != 5);
}

TEST(BinWriter, WritesLittleEndianAtPosition) {
  BinWriter w;
  w.u32(0x11223344);
  w.u16(0xBEEF);
  w.set_position(0);
  // 0x11223344 was stored as 44 33 22 11. Writing at position 0 replaces only the 0x44 byte.
  w.u8(0x99);
  EXPECT_EQ(w.buffer(), (std::vector<std::uint8_t>{0x99, 0x33, 0x22, 0x11, 0xEF, 0xBE}));
  w.set_position(8);
  w.u8(1);
  // Writing at 8 into a 6-byte buffer grows it to 9, and the gap bytes 6 and 7 are zero.
  EXPECT_EQ(w.size(), 9u);
  EXPECT_EQ(w.buffer()[7], 0);
}

}  // namespace
}  // namespace quarvel::common
