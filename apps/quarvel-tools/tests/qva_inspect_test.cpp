/*
 * Tests the `qva` inspection commands (`ls`, `cat` and `verify`) by running the command line
 * in-process against a small archive that SetUp writes. Each test checks standard output, standard
 * error and the exit code: 0 for success, 1 for a failed operation and 2 for bad usage. The verify
 * tests damage bytes of the archive on disk and expect a single error line that names the damage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

// Copies the characters as raw bytes, with no terminator.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The worked example archive (raw) plus a compressed entry in a third namespace.
class QvaInspect : public ::testing::Test {
 protected:
  // Entry data is laid out in the order of the add calls: portal at 24 (2 bytes), cell at 26 (3
  // bytes), then local at 29. The `ls` and verify tests depend on these offsets.
  void SetUp() override {
    path_ = (dir_ / "a.qva").string();
    auto writer = dat::QvaStreamWriter::create(path_);
    ASSERT_TRUE(writer);
    // With compression off, the first two entries are stored as given, so their comp_size equals
    // their size and their flags are 0.
    writer->set_compression(false);
    ASSERT_TRUE(writer->add("eor/portal", 2, 7, std::vector<std::uint8_t>{0xAA, 0xBB}));
    ASSERT_TRUE(writer->add("eor/cell", 5, 9, bytes_of("abc")));
    writer->set_compression(true);
    // The 4000 identical bytes compress, so this entry gets flag 1 and a comp_size that no test
    // pins down.
    ASSERT_TRUE(writer->add("eor/local", 0xE000001A, 0, big_));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  common::ScratchDir dir_{"qva-cli"};
  std::string path_;
  const std::vector<std::uint8_t> big_ = std::vector<std::uint8_t>(4000, 'q');
};

TEST_F(QvaInspect, LsListsIndexOrderTabSeparated) {
  auto r = run_cli({"qva", "ls", path_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Index order: eor/cell, eor/local, eor/portal. Data order: portal 24, cell 26, local 29.
  const auto lines = r.out;
  std::istringstream in(lines);
  std::string l1, l2, l3, extra;
  std::getline(in, l1);
  std::getline(in, l2);
  std::getline(in, l3);
  // The fields are namespace, file_id as 8 hex digits, type_id, offset, size, comp_size and flags.
  // For eor/cell that is id 5, type 9, offset 26, and 3 bytes both raw and stored.
  EXPECT_EQ(l1, "eor/cell\t0x00000005\t9\t26\t3\t3\t0");
  // Only the prefix and the trailing flag are checked, because the compressed size depends on the
  // compressor.
  EXPECT_TRUE(l2.starts_with("eor/local\t0xE000001A\t0\t29\t4000\t")) << l2;
  EXPECT_TRUE(l2.ends_with("\t1")) << l2;
  EXPECT_EQ(l3, "eor/portal\t0x00000002\t7\t24\t2\t2\t0");
  // Exactly three records: a fourth line would mean an extra entry or stray output.
  EXPECT_FALSE(std::getline(in, extra));
}

TEST_F(QvaInspect, LsJsonIsOneArrayWithKeysInOrder) {
  auto r = run_cli({"qva", "ls", path_, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // ordered_json keeps the keys in document order, which lets the key sequence below be compared.
  const auto doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"namespace", "file_id", "type_id", "offset", "size",
                                            "comp_size", "flags"}));
  EXPECT_EQ(doc[0]["namespace"], "eor/cell");
  // Index record 1 is eor/local, so the JSON carries file_id as a plain number.
  EXPECT_EQ(doc[1]["file_id"], 0xE000001Au);
  EXPECT_EQ(doc[1]["flags"], 1);
  EXPECT_EQ(doc[2]["offset"], 24);
  EXPECT_EQ(doc[2]["type_id"], 7);
}

TEST_F(QvaInspect, CatWritesDecompressedBytes) {
  auto raw = run_cli({"qva", "cat", path_, "eor/portal", "2"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(raw.out, "\xAA\xBB");
  // File ids are accepted as decimal ("2") or as hex with a 0x prefix in either case.
  auto compressed = run_cli({"qva", "cat", path_, "eor/local", "0xe000001a"});
  ASSERT_EQ(compressed.code, 0) << compressed.err;
  EXPECT_EQ(compressed.out, std::string(4000, 'q'));
}

// Output that stdout refuses (a closed pipe, a full disk) is a failure, not a success.
TEST_F(QvaInspect, UnwritableStdoutFails) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"qva", "cat", path_, "eor/portal", "2"},
        {"qva", "ls", path_},
        {"qva", "verify", path_}}) {
    SCOPED_TRACE(args[1]);
    // A stream with no buffer sets badbit on every write, which stands for a closed pipe or a full
    // disk.
    std::ostream refusing(nullptr);  // every write fails
    auto r = run_cli(args, &refusing);
    EXPECT_EQ(r.code, kFailed);
    EXPECT_EQ(r.err, "error: cannot write to standard output\n");
  }
}

TEST_F(QvaInspect, FailuresPrintOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = (dir_ / "missing.qva").string();
  const std::string archive = "error: " + common::quoted_form(path_) + ": ";
  const std::string not_there = "error: " + common::quoted_form(missing) + ": Failed to open file at " +
                                missing + ": No such file or directory (os error 2)\n";
  // "0x9" parses as a valid id, so the failure is the lookup. The message prints the id as 8 hex
  // digits.
  const Case cases[] = {
      {{"qva", "cat", path_, "eor/portal", "0x9"}, archive + "File ID 00000009 not found in provider\n"},
      {{"qva", "cat", path_, "", "2"}, archive + "Invalid namespace: namespace label cannot be empty\n"},
      {{"qva", "ls", missing}, not_there},
      {{"qva", "verify", missing}, not_there},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(QvaInspect, UsageErrorsExit2) {
  // Each case is rejected while its arguments are parsed: an id that is not hex, a negative id,
  // 2^32 (one past the u32 range), a missing id or path, an unknown option, and `--progress`
  // values outside the accepted set.
  const std::vector<std::vector<std::string>> cases = {
      {"qva", "cat", path_, "eor/portal", "0xZZ"},
      {"qva", "cat", path_, "eor/portal", "-1"},
      {"qva", "cat", path_, "eor/portal", "4294967296"},
      {"qva", "cat", path_, "eor/portal"},
      {"qva", "ls"},
      {"qva", "ls", path_, "--bogus"},
      {"qva", "verify", path_, "--progress", "sometimes"},
      {"qva", "verify", path_, "--progress", "1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

TEST_F(QvaInspect, VerifyCountsEntriesAndShowsProgressOnlyWhenAsked) {
  auto quiet = run_cli({"qva", "verify", path_});
  EXPECT_EQ(quiet.code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "3 entries\n");
  // run_cli reports stderr as not a terminal, so without `--progress` no progress is shown.
  EXPECT_EQ(quiet.err, "");  // stderr is not a terminal here

  auto shown = run_cli({"qva", "verify", path_, "--progress", "always"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "3 entries\n");
  EXPECT_NE(shown.err.find("verify 3/3"), std::string::npos) << shown.err;
}

TEST_F(QvaInspect, VerifyFailsOnTheFirstBadEntry) {
  // Scramble the compressed frame of eor/local (its data starts at offset 29).
  auto bytes = common::read_file(path_);
  ASSERT_TRUE(bytes);
  (*bytes)[29] ^= 0xFF;
  ASSERT_TRUE(common::write_file(path_, *bytes));
  auto r = run_cli({"qva", "verify", path_});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + common::quoted_form(path_) + ": Failed to recover compressed file E000001A\n");
}

// Index damage a lookup would only report as a missing key is named for what it is.
TEST_F(QvaInspect, VerifyNamesRecordsTheIndexCannotServe) {
  // Two records in one namespace, so that their order can be broken.
  const auto two = (dir_ / "two.qva").string();
  {
    auto writer = dat::QvaStreamWriter::create(two);
    ASSERT_TRUE(writer);
    writer->set_compression(false);
    ASSERT_TRUE(writer->add("eor/x", 1, 0, bytes_of("one")));
    ASSERT_TRUE(writer->add("eor/x", 5, 0, bytes_of("five")));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  const auto index_of = [](const std::vector<std::uint8_t>& file) {
    std::size_t at = 0;
    // Reads the little-endian u32 at header byte 12 as the file offset of the index.
    for (int i = 0; i < 4; ++i) at |= std::size_t{file[12 + i]} << (8 * i);
    return at;
  };
  const auto put_u32 = [](std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t v) {
    // Writes v little-endian; at() throws if the write would pass the end of the file.
    for (int i = 0; i < 4; ++i) file.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // Index records are 60 bytes: label [32], file_id @32, ..., size @48, comp_size @52.
  const struct {
    const char* what;
    std::string archive;
    std::function<void(std::vector<std::uint8_t>&, std::size_t)> damage;
    std::string message;
  } kCases[] = {
      {"raw size differs", path_,
       [&](auto& f, std::size_t index) { put_u32(f, index + 48, 4); },  // eor/cell 5, 3 bytes
       "raw entry eor/cell:0x00000005 has size 4 but comp_size 3"},
      {"unsorted", two,
       [&](auto& f, std::size_t index) {
         // Swapping the ids of the two adjacent 60-byte records puts id 5 before id 1 in the same
         // namespace.
         put_u32(f, index + 32, 5);
         put_u32(f, index + 60 + 32, 1);
       },
       "index record 1 (eor/x:0x00000001) is out of order: it follows eor/x:0x00000005"},
      {"outside its span", path_,
       [&](auto& f, std::size_t index) { std::memcpy(&f.at(index), "eor/zzzz", 8); },
       "index record 0 (eor/zzzz:0x00000005) lies in the span of eor/cell"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto original = common::read_file(c.archive);
    ASSERT_TRUE(original);
    auto damaged = *original;
    c.damage(damaged, index_of(damaged));
    ASSERT_TRUE(common::write_file(c.archive, damaged));
    auto r = run_cli({"qva", "verify", c.archive});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + common::quoted_form(c.archive) + ": " + c.message + "\n");
    ASSERT_TRUE(common::write_file(c.archive, *original));
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
