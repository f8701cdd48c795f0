#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

// Three files: a raw one, an LRS-compressed one and an empty one; block size 64.
class DatCli : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "portal.dat").string();
    dat::DatHeader header;
    header.block_size = 64;
    header.master_map_id = 2072;
    auto w = dat::DatWriter::create(path_, header);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add(0x0E000002, raw_, false));
    ASSERT_TRUE(w->add(0x06000001, text_, true));
    ASSERT_TRUE(w->add(7, {}, false));
    ASSERT_TRUE(std::move(*w).finish());
  }
  common::ScratchDir dir_{"dat-cli"};
  std::string path_;
  const std::vector<std::uint8_t> raw_ = {0xAA, 0xBB, 0x00, 0x0A};
  const std::vector<std::uint8_t> text_ = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "surface texture palette ";
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }();
};

TEST_F(DatCli, LsListsHeaderThenEntriesByAscendingId) {
  auto r = run_cli({"dat", "ls", path_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Blocks from 448 (the first multiple of 64 after the header): the raw file takes
  // one block, the compressed one follows.
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "block_size\t64");
  EXPECT_EQ(lines[1], "master_map_id\t2072");
  EXPECT_EQ(lines[2], "0x00000007\t0\t0\t0");
  EXPECT_EQ(lines[3].rfind("0x06000001\t512\t", 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].substr(lines[3].size() - 2), "\t1");
  EXPECT_EQ(lines[4], "0x0E000002\t448\t4\t0");

  auto j = run_cli({"dat", "ls", path_, "--json"});
  ASSERT_EQ(j.code, 0) << j.err;
  const auto doc = nlohmann::ordered_json::parse(j.out);
  EXPECT_EQ(doc.begin().key(), "block_size");
  EXPECT_EQ(doc["block_size"], 64);
  EXPECT_EQ(doc["master_map_id"], 2072);
  ASSERT_EQ(doc["files"].size(), 3u);
  EXPECT_EQ(doc["files"][2].dump(), R"({"id":234881026,"offset":448,"size":4,"bit_flags":0})");
  EXPECT_EQ(doc["files"][1]["bit_flags"], 1);
  EXPECT_LT(doc["files"][1]["size"].get<std::size_t>(), text_.size());
}

TEST_F(DatCli, CatWritesTheFileDecompressed) {
  auto r = run_cli({"dat", "cat", path_, "0x0E000002"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(raw_.begin(), raw_.end()));
  r = run_cli({"dat", "cat", path_, "0x06000001"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(text_.begin(), text_.end()));
  r = run_cli({"dat", "cat", path_, "7"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(DatCli, Failures) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // whole stderr for exit 1; a prefix for usage errors
  } kCases[] = {
      {{"dat", "cat", path_, "42"},
       1,
       "error: " + common::quoted_form(path_) + ": File ID 0000002A not found in provider\n"},
      {{"dat", "ls", (dir_ / "none.dat").string()},
       1,
       "error: " + common::quoted_form((dir_ / "none.dat").string()) + ": Failed to open file at " +
           (dir_ / "none.dat").string() + ": No such file or directory (os error 2)\n"},
      {{"dat", "cat", path_, "0xZZ"}, 2, ""},
      {{"dat", "cat", path_, "-1"}, 2, ""},
      {{"dat", "ls"}, 2, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.code == 1) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
    }
  }

  // A database shorter than its header.
  const auto short_path = (dir_ / "short.dat").string();
  ASSERT_TRUE(common::write_file(short_path, std::vector<std::uint8_t>(330)));
  auto r = run_cli({"dat", "ls", short_path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: " + common::quoted_form(short_path) +
                ": Binary read error: failed to fill whole buffer; While parsing field "
            "'file_size' in DatHeader\n");
}

// A database whose file 0x06000001 is flagged LRS-compressed with the given stored
// bytes (written as they are, not compressed again).
std::string write_lrs_dat(const common::ScratchDir& dir, const std::vector<std::uint8_t>& stored) {
  const auto path = (dir / "lrs.dat").string();
  dat::DatHeader header;
  header.block_size = 64;
  auto w = dat::DatWriter::create(path, header);
  EXPECT_TRUE(w);
  dat::DatDirectoryNode root;
  dat::DatFileEntry entry;
  entry.bit_flags = dat::kDatFlagCompressed;
  entry.id = 0x06000001;
  entry.offset = *w->write_chain(stored);
  entry.size = static_cast<std::uint32_t>(stored.size());
  root.entries.push_back(entry);
  const std::uint32_t root_at = *w->write_node(root);
  EXPECT_TRUE(std::move(*w).finish_with_root(root_at));
  return path;
}

// The LRS decoder stops quietly where its stream ends; a stream that ends before the
// size its prefix declares is a damaged file, and our commands say so rather than pass
// the short bytes on as the file.
TEST(DatLrs, StreamShorterThanItsSizePrefixFails) {
  common::ScratchDir dir("dat-cli");
  // Size prefix 100000, then one flag byte of eight literals, of which three are there.
  const auto path = write_lrs_dat(dir, {0xA0, 0x86, 0x01, 0x00, 0x00, 'a', 'b', 'c'});
  const std::string expected_error =
      "error: " + common::quoted_form(path) +
      ": file 0x06000001: LRS stream decodes to 3 bytes, its size prefix says 100000\n";

  auto r = run_cli({"dat", "cat", path, "0x06000001"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected_error);

  const auto out = (dir / "out.qva").string();
  r = run_cli({"qva", "pack", "--output", out, "--eor-portal", path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected_error);
  EXPECT_FALSE(std::filesystem::exists(out));

  // A compressed file too short to hold its size prefix is damaged the same way.
  const auto tiny = write_lrs_dat(dir, {0x05, 0x00});
  r = run_cli({"dat", "cat", tiny, "0x06000001"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + common::quoted_form(tiny) +
                       ": file 0x06000001: 2 stored bytes cannot hold an LRS size prefix\n");
}

}  // namespace
}  // namespace quarvel::tools::cli
