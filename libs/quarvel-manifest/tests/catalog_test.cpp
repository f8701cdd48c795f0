/*
 * Tests the catalog codec and its helpers: CRC-32, ULEB128, the exact byte layout of encoded
 * catalogs, every rejection read_from makes in check order, the bounded file reader, error texts
 * and the encoder preconditions that abort. Expected files are assembled by hand from a 16-byte
 * header, entries of id delta, digest and size, and a footer of a little-endian CRC-32 plus the
 * trailing magic. A change to the layout therefore shows up as a byte mismatch, not only as a
 * failed round trip.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/catalog.hpp"

namespace quarvel::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Deterministic digest whose bytes step by 17 from seed, wrapping mod 256, so different seeds give
// different digests.
ShortDigest digest_of(std::uint8_t seed) {
  ShortDigest d;
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(seed + i * 17);
  return d;
}

// Little-endian, the order the header count and footer checksum use.
void store_u32(Bytes& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends the footer to a hand-built header and entries region.
Bytes seal(Bytes body) {
  // The checksum covers the header and entries only.
  const std::uint32_t crc = crc32_ieee(body);
  body.resize(body.size() + 4);
  store_u32(body, body.size() - 4, crc);
  body.insert(body.end(), {'S', 'N', 'V', 'Q'});
  return body;
}

// Recomputes the checksum of a whole file after its body was edited.
Bytes reseal(Bytes file) {
  // Drops the old footer so seal can compute the checksum again.
  file.resize(file.size() - kCatalogFooterSize);
  return seal(std::move(file));
}

// Version 1, with flags and reserved bytes zero and the entry count stored little-endian at offset
// 8.
Bytes header(std::uint32_t count) {
  Bytes h = {'Q', 'V', 'N', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  store_u32(h, 8, count);
  return h;
}

// One entry in the encoder's form: the id's delta from the previous entry, the short digest, then
// the size.
void append_entry(Bytes& out, std::uint64_t delta, const ShortDigest& d, std::uint64_t size) {
  write_uleb128(out, delta);
  out.insert(out.end(), d.begin(), d.end());
  write_uleb128(out, size);
}

TEST(Crc32, MatchesTheIeeeCheckValue) {
  // The standard CRC-32 check value for "123456789"; empty input gives 0.
  EXPECT_EQ(crc32_ieee({}), 0u);
  const std::string check = "123456789";
  EXPECT_EQ(crc32_ieee(std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())),
            0xCBF43926u);
}

TEST(Uleb128, WritesTheShortestForm) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // 0x0E000002 splits into the 7-bit groups 2, 0, 0, 0x70, low group first, with the continuation
  // bit on all but the last. The 64-bit maximum takes nine 0xFF bytes and a final 0x01 for bit 63.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {0x0E000002, {0x82, 0x80, 0x80, 0x70}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A leading 0xAA byte checks that writing appends and that reading starts at pos.
    Bytes out = {0xAA};
    write_uleb128(out, c.value);
    Bytes expected = {0xAA};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(out, expected);
    std::size_t pos = 1;
    EXPECT_EQ(read_uleb128(out, pos), c.value);
    EXPECT_EQ(pos, out.size());
  }
}

TEST(Uleb128, ReadsLongFormsUpToTenBytesAndFailsWithoutMoving) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::uint64_t> value;
    std::size_t consumed;
  };
  // Non-shortest forms are accepted; every failing case expects pos to stay at 0.
  const Case cases[] = {
      {"long zero", {0x80, 0x00, 0x55}, 0, 2},
      {"long 1", {0x81, 0x80, 0x80, 0x00}, 1, 4},
      // The tenth byte gives only bit 63; its other value bits are ignored.
      {"tenth byte 0x7F", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, kMax, 10},
      {"tenth byte 0x02", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 0, 10},
      {"tenth byte continues",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, std::nullopt, 0},
      {"ends inside", {0x80, 0x80}, std::nullopt, 0},
      {"empty", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pos = 0;
    EXPECT_EQ(read_uleb128(c.bytes, pos), c.value);
    EXPECT_EQ(pos, c.consumed);
  }
  // A position at or past the end reads nothing.
  const Bytes one = {0x05};
  std::size_t pos = 1;
  EXPECT_EQ(read_uleb128(one, pos), std::nullopt);
  // A start past the end also leaves pos untouched.
  pos = 7;
  EXPECT_EQ(read_uleb128(one, pos), std::nullopt);
  EXPECT_EQ(pos, 7u);
}

// Values of every bit length, back to back, so that numbers are read both with plenty of
// bytes behind them and right at the end of the buffer.
TEST(Uleb128, RoundTripsEveryLengthInOneBuffer) {
  std::vector<std::uint64_t> values;
  std::mt19937_64 rng(5);
  for (int bits = 0; bits <= 64; ++bits) {
    // For each bit length it takes the value with only its top bit, the value with all its bits
    // set, and a random value with its top bit set; bit length 0 gives 0 three times.
    const std::uint64_t top = bits == 0 ? 0 : std::uint64_t{1} << (bits - 1);
    values.push_back(top);
    values.push_back(bits == 64 ? ~std::uint64_t{0} : (top << 1) - 1 + (bits == 0));
    values.push_back(top | (rng() & (top - (top != 0))));
  }
  Bytes buffer;
  for (std::uint64_t v : values) write_uleb128(buffer, v);
  std::size_t pos = 0;
  for (std::uint64_t v : values) {
    SCOPED_TRACE(v);
    EXPECT_EQ(read_uleb128(buffer, pos), v);
  }
  EXPECT_EQ(pos, buffer.size());
  // The same numbers, each cut short by the end of the data, never read.
  for (std::size_t cut = 1; cut < 10; ++cut) {
    // Eight complete zero numbers come before 1 to 9 continuation bytes that run off the end, so
    // the read from offset 8 fails and stays at 8.
    Bytes b(cut, 0x80);
    b.insert(b.begin(), 8, 0x00);
    std::size_t at = 8;
    EXPECT_EQ(read_uleb128(b, at), std::nullopt);
    EXPECT_EQ(at, 8u);
  }
}

TEST(Catalog, EmptyCatalogIs24Bytes) {
  const NamespaceCatalog catalog("eor/portal", 0, {});
  const Bytes body = catalog.encode_body();
  EXPECT_EQ(body, (Bytes{'Q', 'V', 'N', 'S', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes file = catalog.encode();
  // 16 header bytes plus 8 footer bytes, with no entries.
  ASSERT_EQ(file.size(), 24u);
  EXPECT_EQ(file, seal(body));
  auto back = NamespaceCatalog::read_from(file, "eor/portal");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, catalog);
}

TEST(Catalog, SingleEntryLayout) {
  const ShortDigest d = digest_of(1);
  const NamespaceCatalog catalog("eor/portal", 0, {{0x0E000002, d, 10}});
  const Bytes file = catalog.encode();
  // 16 header + 4 delta + 16 digest + 1 size + 8 footer = 45.
  ASSERT_EQ(file.size(), 45u);
  Bytes expected = header(1);
  expected.insert(expected.end(), {0x82, 0x80, 0x80, 0x70});
  expected.insert(expected.end(), d.begin(), d.end());
  expected.push_back(0x0A);
  EXPECT_EQ(file, seal(expected));
  auto back = NamespaceCatalog::read_from(file, "eor/portal");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, catalog);
}

TEST(Catalog, NewSortsStablyAndEncodesDeltas) {
  const CatalogEntry seven{7, digest_of(7), 1};
  const CatalogEntry five_a{5, digest_of(50), 2};
  const CatalogEntry five_b{5, digest_of(51), 3};
  const NamespaceCatalog catalog("eor/cell", 0, {seven, five_a, five_b});
  // The constructor sorts by file id and keeps equal ids in the order given.
  EXPECT_EQ(catalog.entries, (std::vector<CatalogEntry>{five_a, five_b, seven}));

  Bytes expected = header(3);
  append_entry(expected, 5, five_a.digest, 2);
  append_entry(expected, 0, five_b.digest, 3);
  // Deltas of the sorted ids 5, 5, 7; an equal id gives delta 0.
  append_entry(expected, 2, seven.digest, 1);
  EXPECT_EQ(catalog.encode(), seal(expected));

  // The label is the caller's: two labels give catalogs that differ only in it.
  auto a = NamespaceCatalog::read_from(catalog.encode(), "eor/cell");
  auto b = NamespaceCatalog::read_from(catalog.encode(), "other");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->entries, catalog.entries);
  EXPECT_EQ(b->entries, catalog.entries);
  EXPECT_EQ(a->namespace_label, "eor/cell");
  EXPECT_EQ(b->namespace_label, "other");
}

TEST(Catalog, ExtremeValuesRoundTrip) {
  const std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const NamespaceCatalog catalog(
      "n", 0, {{0, digest_of(0), kMax}, {0xFFFFFFFF, digest_of(9), 0}, {0xFFFFFFFF, digest_of(8), 127}});
  const Bytes body = catalog.encode_body();
  // First entry: delta 0, digest, then ten bytes of size ending in 0x01.
  ASSERT_GE(body.size(), 16u + 1 + 16 + 10);
  EXPECT_EQ(body[16 + 1 + 16 + 9], 0x01);
  EXPECT_EQ(body[16 + 1 + 16 + 8], 0xFF);
  auto back = NamespaceCatalog::read_from(catalog.encode(), "n");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, catalog);
}

TEST(Catalog, WriteToProducesTheEncodedFile) {
  common::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const NamespaceCatalog catalog("eor/portal", 0,
                                 {{3, digest_of(3), 300}, {1, digest_of(1), 100}});
  {
    auto file = common::File::create(dir / "c.bin");
    ASSERT_TRUE(file) << file.error().to_string();
    auto written = catalog.write_to(*file);
    ASSERT_TRUE(written) << written.error().to_string();
  }
  // The scope above has closed the file before it is read back.
  auto bytes = common::read_file(dir / "c.bin");
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(*bytes, catalog.encode());
  auto back = NamespaceCatalog::read_from(*bytes, "eor/portal");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, catalog);
}

// Every check of read_from, in its order: each case breaks one thing of a valid file (or
// several, to show which check comes first).
TEST(Catalog, ReadFailuresInCheckOrder) {
  const NamespaceCatalog two("eor/portal", 0, {{1, digest_of(1), 10}, {0x300, digest_of(2), 500}});
  const Bytes good = two.encode();
  const std::size_t len = good.size();
  // Bytes between the 16-byte header and the 8-byte footer, that is the entries.
  const std::size_t region = len - 24;
  // The checksum the good file stores, taken over everything except the footer.
  const std::uint32_t stored_crc = crc32_ieee(std::span(good).first(len - 8));
  auto edit = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Flips bit 2 of one byte.
  auto flip = [&](std::size_t at) { return edit(at, static_cast<std::uint8_t>(good[at] ^ 0x04)); };
  auto crc_of = [](const Bytes& b) { return crc32_ieee(std::span(b).first(b.size() - 8)); };
  // Changes the declared count and recomputes the checksum, so the count check fails rather than
  // the CRC.
  auto with_count = [&](std::uint32_t count) {
    Bytes b = good;
    store_u32(b, 8, count);
    return reseal(b);
  };

  // A first id of 0xFFFFFFFF plus a delta of 1 reaches 2^32, one past the id range.
  Bytes overflowing = header(2);
  append_entry(overflowing, 0xFFFFFFFF, digest_of(1), 1);
  append_entry(overflowing, 1, digest_of(2), 2);
  overflowing = seal(overflowing);

  // A delta is a whole number: one beyond 32 bits overflows the id space instead of
  // wrapping to a small id.
  Bytes wide_delta = header(1);
  append_entry(wide_delta, (std::uint64_t{1} << 32) + 1, digest_of(1), 1);
  wide_delta = seal(wide_delta);

  // Delta 5 is followed by only 15 of the 16 digest bytes before the footer.
  Bytes short_digest = header(1);
  short_digest.push_back(0x05);
  short_digest.insert(short_digest.end(), 15, 0xEE);
  short_digest = seal(short_digest);

  Bytes cut_size = header(1);
  append_entry(cut_size, 5, digest_of(1), 0);
  cut_size.back() = 0x80;  // the size continues into the footer
  cut_size = seal(cut_size);

  using E = CatalogError;
  struct Case {
    const char* name;
    Bytes bytes;
    CatalogError error;
  };
  // The checks run in this order: length, leading magic, version, flags, trailing magic, CRC, then
  // the entries. Flags 0x03 name only the unknown bit 0x02, and 0x01 is refused even with a valid
  // checksum. Too high a count is truncated at the footer, while a lower count and ids past 32
  // bits report the declared count against the entries' size. The digest cut stops at 17 (header
  // plus one delta byte) and the size cut at 33.
  const Case cases[] = {
      {"23 bytes", Bytes(good.begin(), good.begin() + 23), E::Truncated{23}},
      {"empty", {}, E::Truncated{0}},
      {"24 bytes, no magic", Bytes(24, 0), E::BadMagic{}},
      {"magic bit flipped, version bad too", [&] { auto b = flip(0); b[4] = 9; return b; }(),
       E::BadMagic{}},
      {"version 2", edit(4, 2), E::UnsupportedVersion{2}},
      {"version 0, flags bad too", [&] { auto b = edit(4, 0); b[5] = 0xFF; return b; }(),
       E::UnsupportedVersion{0}},
      {"flags 0x03", edit(5, 0x03), E::UnknownFlags{0x02}},
      {"flags 0x80", edit(5, 0x80), E::UnknownFlags{0x80}},
      {"flags 0x01", edit(5, 0x01), E::UnknownFlags{0x01}},
      {"flags 0x01 with a valid checksum", reseal(edit(5, 0x01)), E::UnknownFlags{0x01}},
      {"last byte cut", Bytes(good.begin(), good.end() - 1), E::BadTrailingMagic{}},
      {"trailing magic changed", edit(len - 1, 'X'), E::BadTrailingMagic{}},
      {"count bit flipped", flip(8), E::CrcMismatch{stored_crc, crc_of(flip(8))}},
      {"reserved byte flipped", flip(6), E::CrcMismatch{stored_crc, crc_of(flip(6))}},
      {"reserved byte flipped", flip(13), E::CrcMismatch{stored_crc, crc_of(flip(13))}},
      {"entry bit flipped", flip(20), E::CrcMismatch{stored_crc, crc_of(flip(20))}},
      {"stored checksum flipped", flip(len - 8), E::CrcMismatch{stored_crc ^ 0x04, stored_crc}},
      {"count one higher", with_count(3), E::Truncated{len - 8}},
      {"count huge", with_count(0xFFFFFFFF), E::Truncated{len - 8}},
      {"count one lower", with_count(1), E::EntryCountOverflow{1, region}},
      {"count zero", with_count(0), E::EntryCountOverflow{0, region}},
      {"ids sum beyond 32 bits", overflowing, E::EntryCountOverflow{2, overflowing.size() - 24}},
      {"delta beyond 32 bits", wide_delta, E::EntryCountOverflow{1, wide_delta.size() - 24}},
      {"digest cut by the footer", short_digest, E::Truncated{17}},
      {"size runs into the footer", cut_size, E::Truncated{16 + 1 + 16}},
  };
  // Each case must fail with exactly its listed error, and the unedited file must still read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = NamespaceCatalog::read_from(c.bytes, "eor/portal");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << result.error().debug_string();
  }
  ASSERT_TRUE(NamespaceCatalog::read_from(good, "eor/portal"));
}

// The bounded file read refuses what it must not read, checks the header before the
// length, and otherwise gives exactly what the decoder gives for the file's bytes. The
// long files are sparse: 1 GiB of length, no data blocks.
TEST(CatalogFile, BoundedReadRefusesBeforeReading) {
  common::ScratchDir dir("catalog-file");
  const auto fifo = dir / "pipe.bin";
  // A named pipe, /dev/zero and a directory must all be refused as not regular files.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::filesystem::path& path : {std::filesystem::path("/dev/zero"), fifo, dir.path()}) {
    auto read = read_catalog_file(path, "eor/portal");
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), CatalogFileError(CatalogFileError::NotRegular{})) << path;
    EXPECT_EQ(read.error().to_string(), "not a regular file");
  }
  auto missing = read_catalog_file(dir / "missing.bin", "eor/portal");
  ASSERT_FALSE(missing);
  // OS errors carry the system message and the error number.
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");

  // Each case writes a short header and extends the file sparsely to 1 GiB, so the header and the
  // length bound decide the error.
  const auto big = dir / "big.bin";
  const struct {
    Bytes head;
    CatalogFileError error;
  } kCases[] = {
      {{'Z', 'I', 'P', 0}, CatalogError(CatalogError::BadMagic{})},
      {{'Q', 'V', 'N', 'S', 9}, CatalogError(CatalogError::UnsupportedVersion{9})},
      // Both unknown bits and the full-digest bit: the unknown ones are named.
      {{'Q', 'V', 'N', 'S', 1, 3}, CatalogError(CatalogError::UnknownFlags{2})},
      {{'Q', 'V', 'N', 'S', 1, 1}, CatalogError(CatalogError::UnknownFlags{1})},
      {{'Q', 'V', 'N', 'S', 1, 0, 0, 0, 2, 0, 0, 0},
       CatalogFileError::TooLong{std::uint64_t{1} << 30, 2, 96}},
      {{'Q', 'V', 'N', 'S', 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       CatalogError(CatalogError::BadTrailingMagic{})},
  };
  // A count of 2 allows at most 96 bytes, far below 1 GiB, hence TooLong. A count of 0xFFFFFFFF
  // allows more than 1 GiB, so the whole file is checked and its zero tail fails the trailing
  // magic.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.to_string());
    ASSERT_TRUE(common::write_file(big, c.head));
    std::filesystem::resize_file(big, std::uint64_t{1} << 30);
    auto read = read_catalog_file(big, "eor/portal");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  EXPECT_EQ(CatalogFileError(CatalogFileError::TooLong{100, 2, 96}).to_string(),
            "100 bytes is more than a catalog of 2 entries can take (at most 96)");
  // The bound is 24 bytes plus 36 per declared entry.
  EXPECT_EQ(max_catalog_length(0), 24u);
  EXPECT_EQ(max_catalog_length(0xFFFFFFFFu), 24u + 0xFFFFFFFFull * 36);
}

TEST(CatalogFile, ReadsWhatTheDecoderReads) {
  common::ScratchDir dir("catalog-file");
  const NamespaceCatalog catalog("eor/portal", 0,
                                 {{7, digest_of(1), 10}, {0xFFFFFFFF, digest_of(2), UINT64_MAX}});
  const Bytes good = catalog.encode();
  Bytes flagged = good;
  flagged[5] = 3;
  // A good file, one with bad flags under a valid checksum, a 23-byte cut and an empty file: the
  // file reader must succeed or fail exactly as the decoder does.
  const Bytes files[] = {good, reseal(flagged), Bytes(good.begin(), good.begin() + 23), Bytes{}};
  for (const auto& bytes : files) {
    SCOPED_TRACE(bytes.size());
    const auto path = dir / "c.bin";
    ASSERT_TRUE(common::write_file(path, bytes));
    auto from_file = read_catalog_file(path, "eor/portal");
    auto decoded = NamespaceCatalog::read_from(bytes, "eor/portal");
    ASSERT_EQ(bool(from_file), bool(decoded));
    if (decoded) {
      EXPECT_EQ(*from_file, *decoded);
      EXPECT_EQ(*from_file, catalog);
    } else {
      EXPECT_EQ(from_file.error(), CatalogFileError(decoded.error()));
    }
  }
}

TEST(CatalogError, MessagesAndDebugForms) {
  using E = CatalogError;
  struct Case {
    CatalogError error;
    std::string message;
    std::string debug;
  };
  // The CrcMismatch message prints the computed value first and the stored one last, as 8
  // lowercase hex digits; flag bits print as two lowercase hex digits.
  const Case cases[] = {
      {E::BadMagic{}, "bad magic \xE2\x80\x94 not a NamespaceCatalog binary", "BadMagic"},
      {E::BadTrailingMagic{}, "bad trailing magic \xE2\x80\x94 file truncated or corrupted",
       "BadTrailingMagic"},
      {E::UnsupportedVersion{2}, "unsupported catalog version 2 (this build expects v1)",
       "UnsupportedVersion(2)"},
      {E::UnknownFlags{0x02}, "unknown flag bits 0x02", "UnknownFlags(2)"},
      {E::UnknownFlags{0xFE}, "unknown flag bits 0xfe", "UnknownFlags(254)"},
      {E::CrcMismatch{0x0A1B2C3D, 0x1}, "crc32 mismatch: header+entries hash to 00000001, footer says 0a1b2c3d",
       "CrcMismatch { expected: 169552957, got: 1 }"},
      {E::EntryCountOverflow{5, 40}, "entry count overflow: declared 5 but only 40 bytes remain",
       "EntryCountOverflow { declared: 5, available: 40 }"},
      {E::Truncated{23}, "truncated input at offset 23", "Truncated(23)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.to_string(), c.message);
    // to_string, the fmt formatter and the stream operator must give the same text; debug_string
    // is a separate structured form.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.message);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(CatalogDeathTest, EncoderPreconditionsStopTheProgram) {
  NamespaceCatalog full_digests("n", 0, {{1, digest_of(1), 1}});
  full_digests.flags = kCatalogFlagFullSha256;
  // Encoding aborts when the full-digest flag is set with entries present, and when ids descend.
  EXPECT_DEATH((void)full_digests.encode_body(),
               "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");

  NamespaceCatalog unsorted("n", 0, {});
  unsorted.entries = {{5, digest_of(1), 1}, {4, digest_of(2), 1}};
  EXPECT_DEATH((void)unsorted.encode_body(), "entries must be sorted ascending by file_id");

  // Flag bit 0 on an empty catalog and equal ids are both fine.
  NamespaceCatalog empty_flagged("n", 0, {});
  empty_flagged.flags = kCatalogFlagFullSha256;
  // With no entries the flag is accepted and only the 16-byte header is written.
  EXPECT_EQ(empty_flagged.encode_body().size(), 16u);
  unsorted.entries = {{5, digest_of(1), 1}, {5, digest_of(2), 1}};
  // Two entries of 1 delta byte, 16 digest bytes and 1 size byte each.
  EXPECT_EQ(unsorted.encode_body().size(), 16u + 2 * 18);
}

}  // namespace
}  // namespace quarvel::manifest
