// The pipeline's shared pieces and its input stage: error text forms, time and digest
// text, reading an archive (including indexes a key lookup could not trust) and the
// DAT databases.

#include <gtest/gtest.h>

#include <sstream>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

using common::ScratchDir;
using dat::testing::bytes_of;
using dat::testing::get_u32;
using dat::testing::write_archive;
using testing::fixture_entries;

// Each case pairs an error with its debug_string form. Most variants print their name and then
// their fields in parentheses, with texts quoted and inner quotes, backslashes and newlines
// escaped. DatRead instead prints a braced form that holds the nested DatError's own debug form.
TEST(ToolErrorTest, TextFormNamesTheVariantAndQuotesTexts) {
  const struct {
    ToolError error;
    std::string text;
  } cases[] = {
      {ToolError::validation("--eor-portal or --input required"),
       R"(Validation("--eor-portal or --input required"))"},
      {ToolError::validation("a \"q\" \\ b\nc"), R"(Validation("a \"q\" \\ b\nc"))"},
      {ToolError::DatOpen{"dir/b.qva", "Invalid magic for format: QVA"},
       R"(DatOpen("dir/b.qva", "Invalid magic for format: QVA"))"},
      {ToolError::QvaWrite{"o\\boot.qva", "IO error: x"}, R"(QvaWrite("o\\boot.qva", "IO error: x"))"},
      {ToolError::DatRead{1, dat::DatError::not_found(1)}, "DatRead { id: 1, source: NotFound(1) }"},
      {ToolError::Io{common::IoError::unexpected_eof()}, "Io(UnexpectedEof)"},
      {ToolError::ProgressTemplate{"bad {"}, R"(ProgressTemplate("bad {"))"},
      {ToolError::AssetDerivation{"x"}, R"(AssetDerivation("x"))"},
  };
  // SCOPED_TRACE tags any failure with the expected text, so a failing case inside the loop can be
  // told apart from the others.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.debug_string(), c.text);
    // fmt and operator<< write the message, as for every error type.
    EXPECT_EQ(fmt::format("{}", c.error), c.error.to_string());
    // The stream form must give the to_string message, not the debug form checked above.
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.error.to_string());
  }
}

TEST(TextHelpersTest, Iso8601CountsLeapYearsAndHex16) {
  // Zero seconds is the Unix epoch itself.
  EXPECT_EQ(iso_8601_at(0), "1970-01-01T00:00:00Z");
  // 951782400 seconds is 11016 days, and 2000 begins 10957 days after 1970. That leaves day 59 of
  // a leap year, which is 29 February, so the 400-year leap rule is exercised.
  EXPECT_EQ(iso_8601_at(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(iso_8601_at(951782400 + 86400), "2000-03-01T00:00:00Z");
  // 4107542400 seconds is 47541 days, and 2100 begins after 47482 days. Day 59 of 2100 lands on 1
  // March because 2100 is not a leap year.
  EXPECT_EQ(iso_8601_at(4107542400), "2100-03-01T00:00:00Z");
  EXPECT_EQ(iso_8601_at(1709967900), "2024-03-09T07:05:00Z");
  // 1704067199 is one second before 2024 begins, so the carry at a year's last second is checked.
  EXPECT_EQ(iso_8601_at(1704067199), "2023-12-31T23:59:59Z");
  // "YYYY-MM-DDTHH:MM:SSZ" always has 20 characters, so only the length of the current time can be
  // checked.
  EXPECT_EQ(iso_8601_now().size(), 20u);

  std::array<std::uint8_t, 16> bytes{};
  // Each byte becomes two lower-case hex digits with its leading zero kept, so 16 bytes give 32
  // characters.
  EXPECT_EQ(hex_encode_16(bytes), std::string(32, '0'));
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i * 0x11 ^ 0x0F);
  // Only the first two bytes are pinned and only the first four digits are compared, so the values
  // the loop filled in do not matter to the check.
  bytes[0] = 0x00;
  bytes[1] = 0xAB;
  EXPECT_EQ(hex_encode_16(bytes).substr(0, 4), "00ab");
  std::array<std::uint8_t, 16> seq{};
  for (std::size_t i = 0; i < 16; ++i) seq[i] = static_cast<std::uint8_t>(i);
  // Counting bytes 0 to 15 shows that byte order is kept and that the digits a to f are lower
  // case.
  EXPECT_EQ(hex_encode_16(seq), "000102030405060708090a0b0c0d0e0f");
}

// A key prints as its namespace, a colon, 0x and eight upper-case hex digits. The list below shows
// records sorted by namespace label first and then by file id. Two ids holding equal bytes stay
// separate records.
TEST(ReadInputBundleTest, ArchiveGivesEveryRecordInKeyOrder) {
  ScratchDir dir("pipe");
  write_archive(dir / "fixture.qva", fixture_entries(), false);
  // The archive wins over DAT paths, which need not exist.
  DatShardOptions options{.output_dir = dir / "dist", .input = dir / "fixture.qva",
                          .eor_portal = dir / "absent.dat"};
  auto bundle = read_input_bundle(options);
  ASSERT_TRUE(bundle) << bundle.error();
  // An archive input carries no DAT iterations, so the source metadata stays at its default.
  EXPECT_EQ(bundle->source, manifest::SourceMeta{});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [key, bytes] : bundle->records) {
    got.emplace_back(manifest::format_shard_key(key.namespace_label, key.file_id),
                     std::string(bytes.begin(), bytes.end()));
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"eor/cell:0x0000FFFF", "cell-far"},
      {"eor/cell:0xA8B3FFFF", "cell-a8b3-terrain"},
      {"eor/cell:0xA9B4FFFE", "cell-a9b4-info"},
      {"eor/cell:0xA9B4FFFF", "cell-a9b4-terrain"},
      {"eor/portal:0x01000827", "model-a-bytes-XXXXXX"},
      {"eor/portal:0x01000828", "model-a-bytes-XXXXXX"},
      {"eor/portal:0x0E000002", "chargen-stub"},
  };
  EXPECT_EQ(got, want);

  // BundleSource answers key lookups from the bundle's record map. A key that is not in the map
  // fails with a DatError::Other whose message names the key.
  BundleSource source(bundle->records);
  auto found = source.get_file_by_key({"eor/portal", 0x0E000002});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, bytes_of("chargen-stub"));
  auto missing = source.get_file_by_key({"eor/portal", 0x0E000007});
  ASSERT_FALSE(missing);
  const auto* other = missing.error().get_if<dat::DatError::Other>();
  ASSERT_NE(other, nullptr) << missing.error().debug_string();
  EXPECT_EQ(other->message, "BundleSource: missing eor/portal:0x0E000007");
}

TEST(ReadInputBundleTest, CompressedEmptyAndSkippedRecords) {
  ScratchDir dir("pipe");
  // Compressed records come back decompressed; an empty archive gives an empty bundle.
  const auto big = std::vector<std::uint8_t>(5000, 'z');
  // The third argument of write_archive turns compression on, and record 8 has no bytes at all.
  write_archive(dir / "c.qva", {{"eor/portal", 7, big}, {"eor/portal", 8, {}}}, true);
  auto bundle = read_input_bundle({.output_dir = dir / "o", .input = dir / "c.qva"});
  ASSERT_TRUE(bundle) << bundle.error();
  ASSERT_EQ(bundle->records.size(), 2u);
  const auto& stored = bundle->records.at({"eor/portal", 7});
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), big.begin(), big.end()));
  // An empty record stays in the bundle under its key with empty bytes; it is not dropped.
  EXPECT_TRUE(bundle->records.at({"eor/portal", 8}).empty());

  // An archive with no entries is still accepted as input.
  write_archive(dir / "empty.qva", {}, true);
  auto empty = read_input_bundle({.output_dir = dir / "o", .input = dir / "empty.qva"});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->records.empty());

  // A record flagged skip is left out unexamined, even with an invalid label.
  {
    auto writer = dat::QvaStreamWriter::create(dir / "skip.qva");
    ASSERT_TRUE(writer);
    // The last argument of write_entry is the skip flag, and only record 2 sets it.
    ASSERT_TRUE(writer->write_entry("eor/portal", 1, 0, bytes_of("kept"), false));
    ASSERT_TRUE(writer->write_entry("eor/portal", 2, 0, bytes_of("skipped"), true));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  auto file = common::read_file(dir / "skip.qva");
  ASSERT_TRUE(file);
  // The u32 at byte 12 gives the index's offset, and each index record is 60 bytes wide, so byte
  // index + 60 + 3 lies inside the second record.
  const std::size_t index = get_u32(*file, 12);
  (*file)[index + 60 + 3] = 0xFF;  // second record's label: no longer UTF-8
  ASSERT_TRUE(common::write_file(dir / "skip.qva", *file));
  auto skipped = read_input_bundle({.output_dir = dir / "o", .input = dir / "skip.qva"});
  ASSERT_TRUE(skipped) << skipped.error();
  // Only the unskipped record arrives, so the bad label was never decoded.
  ASSERT_EQ(skipped->records.size(), 1u);
  EXPECT_TRUE(skipped->records.contains({"eor/portal", 1}));
}

// Indexes that pass the reader's open checks but would file one record's bytes under
// another record's key if trusted.
TEST(ReadInputBundleTest, RefusesIndexesThatKeyLookupsCouldNotTrust) {
  ScratchDir dir("pipe");
  // The entries are sorted by label and then id, with the cell record first. The index's first
  // record is therefore eor/cell's and the next three are eor/portal's.
  const std::vector<dat::testing::TestEntry> entries = {
      {"eor/cell", 1, bytes_of("cell one")},
      {"eor/portal", 1, bytes_of("portal one")},
      {"eor/portal", 2, bytes_of("portal two")},
      {"eor/portal", 3, bytes_of("portal three")},
  };
  write_archive(dir / "good.qva", entries, false);
  auto good = common::read_file(dir / "good.qva");
  ASSERT_TRUE(good);
  const std::size_t index = get_u32(*good, 12);
  // record(f, i) points at the start of the i-th 60-byte index record in f.
  auto record = [&](std::vector<std::uint8_t>& f, int i) { return f.begin() + index + 60 * i; };

  // "unsorted" swaps records 1 and 2, so portal 1 follows portal 2. "duplicate" copies record 1
  // over record 2, so portal 1 appears twice. "outside its span" copies record 1's first 32 bytes
  // over record 0, so record 0 reads as eor/portal:0x00000001 while sitting where eor/cell's
  // records lie.
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    std::string message;
  } cases[] = {
      {"unsorted",
       [&](auto& f) { std::swap_ranges(record(f, 1), record(f, 2), record(f, 2)); },
       "QVA entry read: index record 2 (eor/portal:0x00000001) does not ascend after file id "
       "0x00000002"},
      {"duplicate", [&](auto& f) { std::copy(record(f, 1), record(f, 2), record(f, 2)); },
       "QVA entry read: index record 2 (eor/portal:0x00000001) does not ascend after file id "
       "0x00000001"},
      {"outside its span",
       [&](auto& f) { std::copy(record(f, 1), record(f, 1) + 32, record(f, 0)); },
       "QVA entry read: index record 0 (eor/portal:0x00000001) lies in the span of namespace "
       "eor/cell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case corrupts a fresh copy of the good archive, so the corruptions never stack.
    auto bytes = *good;
    c.corrupt(bytes);
    ASSERT_TRUE(common::write_file(dir / "bad.qva", bytes));
    // The reader still opens the file, so the refusal below comes from read_input_bundle's own key
    // checks.
    ASSERT_TRUE(dat::QvaReader::open(dir / "bad.qva")) << "the reader's own checks must pass";
    auto bundle = read_input_bundle({.output_dir = dir / "o", .input = dir / "bad.qva"});
    ASSERT_FALSE(bundle);
    // The expected message counts records from zero and names both the offending key and the id it
    // failed to ascend after.
    EXPECT_EQ(bundle.error(), ToolError::validation(c.message)) << bundle.error();
  }
}

TEST(ReadInputBundleTest, InputErrors) {
  ScratchDir dir("pipe");
  // Neither input nor eor_portal is set.
  auto none = read_input_bundle({.output_dir = dir / "o"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug_string(), R"(Validation("--eor-portal or --input required"))");

  const auto missing = dir / "missing.qva";
  auto open = read_input_bundle({.output_dir = dir / "o", .input = missing});
  ASSERT_FALSE(open);
  // The open error keeps the path and carries the system's text with errno 2 for a missing file.
  EXPECT_EQ(open.error(),
            ToolError(ToolError::DatOpen{missing, "Failed to open file at " + missing.string() +
                                                      ": No such file or directory (os error 2)"}));
}

// ---- DAT databases ----

void write_dat(const std::filesystem::path& path, std::uint32_t iteration,
               const std::vector<std::tuple<std::uint32_t, std::vector<std::uint8_t>, bool>>& files) {
  // Each database gets 64-byte blocks and stores the given iteration as master_map_id. The tests
  // below expect these iterations in the source metadata.
  dat::DatHeader header;
  header.block_size = 64;
  header.master_map_id = iteration;
  auto writer = dat::DatWriter::create(path, header);
  ASSERT_TRUE(writer) << writer.error().to_string();
  // Each tuple is a file id, its bytes and whether to compress them.
  for (const auto& [id, bytes, compress] : files) {
    auto added = writer->add(id, bytes, compress);
    ASSERT_TRUE(added) << added.error().to_string();
  }
  // finish consumes the writer, so the writer is moved into it.
  auto done = std::move(*writer).finish();
  ASSERT_TRUE(done) << done.error().to_string();
}

TEST(ReadFromCanonicalDatsTest, NamespacesIterationsAndDecompression) {
  ScratchDir dir("pipe");
  std::vector<std::uint8_t> long_text;
  // 300 bytes cycling through "abcab" make a repetitive payload for the compressed record.
  for (int i = 0; i < 300; ++i) long_text.push_back(static_cast<std::uint8_t>("abcab"[i % 5]));
  write_dat(dir / "portal.dat", 41,
            {{0x0E000002, bytes_of("chargen"), false}, {0x06000001, long_text, true}});
  // This record uses the same file id as the portal's chargen record. Keys join namespace and id,
  // so both records survive.
  write_dat(dir / "cell.dat", 7, {{0x0E000002, bytes_of("same id, other namespace"), false}});
  // An empty local database still reports its iteration but adds no records.
  write_dat(dir / "local.dat", 3, {});

  auto all = read_from_canonical_dats(dir / "portal.dat", dir / "cell.dat", dir / "local.dat");
  ASSERT_TRUE(all) << all.error();
  // SourceMeta holds the portal, cell and local iterations in that order.
  EXPECT_EQ(all->source, (manifest::SourceMeta{41, 7, 3}));
  // The bundle has two portal records and one cell record, and none from the empty local database.
  ASSERT_EQ(all->records.size(), 3u);
  const auto& lrs = all->records.at({"eor/portal", 0x06000001});
  EXPECT_TRUE(std::equal(lrs.begin(), lrs.end(), long_text.begin(), long_text.end()));
  const auto& cell = all->records.at({"eor/cell", 0x0E000002});
  EXPECT_EQ(std::string(cell.begin(), cell.end()), "same id, other namespace");

  // Through the options: the portal alone.
  auto portal = read_input_bundle({.output_dir = dir / "o", .eor_portal = dir / "portal.dat"});
  ASSERT_TRUE(portal) << portal.error();
  EXPECT_EQ(portal->source, (manifest::SourceMeta{41, 0, 0}));
  EXPECT_EQ(portal->records.size(), 2u);

  // A missing cell database fails after the portal was read, naming the cell path.
  auto missing = read_from_canonical_dats(dir / "portal.dat", dir / "nope.dat", std::nullopt);
  ASSERT_FALSE(missing);
  const auto* open = missing.error().get_if<ToolError::DatOpen>();
  ASSERT_NE(open, nullptr) << missing.error();
  EXPECT_EQ(open->path, dir / "nope.dat");
  EXPECT_NE(open->message.find("No such file or directory (os error 2)"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::tools
