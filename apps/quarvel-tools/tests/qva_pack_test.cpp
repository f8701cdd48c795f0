#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes repeated(std::string_view text, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), text.begin(), text.end());
  return out;
}

struct DatItem {
  std::uint32_t id;
  Bytes data;
  bool compress;
};

std::string write_dat(const common::ScratchDir& dir, const char* name,
                      const std::vector<DatItem>& items) {
  const auto path = (dir / name).string();
  dat::DatHeader header;
  header.block_size = 256;
  auto w = dat::DatWriter::create(path, header);
  EXPECT_TRUE(w);
  for (const auto& item : items) EXPECT_TRUE(w->add(item.id, item.data, item.compress));
  EXPECT_TRUE(std::move(*w).finish());
  return path;
}

class QvaPack : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same id in portal and cell: one record per namespace.
    portal_ = write_dat(dir_, "portal.dat",
                        {{0x06000001, repeated("gfx ", 500), true}, {0x0E000002, Bytes{1, 2, 3}, false}});
    cell_ = write_dat(dir_, "cell.dat", {{0x06000001, repeated("cell", 3), false}});
    local_ = write_dat(dir_, "local.dat", {});
  }
  common::ScratchDir dir_{"qva-pack"};
  std::string portal_, cell_, local_;
  std::string out_ = (dir_ / "out.qva").string();
};

TEST_F(QvaPack, PacksEveryFileUnderItsDatabasesNamespace) {
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    std::vector<std::string> args = {"qva", "pack", "--output", out_, "--eor-portal", portal_,
                                     "--eor-cell", cell_, "--eor-local", local_};
    if (!compress) args.push_back("--no-compress");
    auto r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "3 records\n");
    EXPECT_EQ(r.err, "");  // stderr is not a terminal: no progress

    auto reader = dat::QvaReader::open(out_);
    ASSERT_TRUE(reader) << reader.error().to_string();
    ASSERT_EQ(reader->header().entry_count, 3u);
    // Index order: eor/cell before eor/portal.
    const struct {
      const char* ns;
      std::uint32_t id;
      Bytes data;
    } kExpected[] = {{"eor/cell", 0x06000001, repeated("cell", 3)},
                     {"eor/portal", 0x06000001, repeated("gfx ", 500)},
                     {"eor/portal", 0x0E000002, Bytes{1, 2, 3}}};
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto entry = reader->read_entry_at(i);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->namespace_id()->as_str(), kExpected[i].ns);
      EXPECT_EQ(entry->file_id, kExpected[i].id);
      EXPECT_EQ(entry->type_id, 0u);
      // The DAT file's LRS compression is undone; zstd is the archive's own choice.
      EXPECT_EQ(*reader->read_entry_data(*entry), kExpected[i].data);
      // The 2000-byte repetitive file is the one zstd shrinks.
      EXPECT_EQ(entry->is_compressed(), compress && i == 1);
    }
  }
}

TEST_F(QvaPack, ProgressGoesToStderrOnly) {
  auto r = run_cli({"qva", "pack", "--output", out_, "--eor-portal", portal_, "--progress",
                    "always"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "2 records\n");
  EXPECT_NE(r.err.find("pack 2/2"), std::string::npos) << r.err;
}

TEST_F(QvaPack, Failures) {
  // Usage: the portal database and the output are required.
  auto r = run_cli({"qva", "pack", "--output", out_});
  EXPECT_EQ(r.code, 2);
  r = run_cli({"qva", "pack", "--eor-portal", portal_});
  EXPECT_EQ(r.code, 2);

  // A cell database that cannot be opened fails after the portal opened, and leaves
  // no output behind.
  const auto missing = (dir_ / "missing.dat").string();
  r = run_cli({"qva", "pack", "--output", out_, "--eor-portal", portal_, "--eor-cell", missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + common::quoted_form(missing) + ": Failed to open file at " +
                       missing + ": No such file or directory (os error 2)\n");
  EXPECT_FALSE(std::filesystem::exists(out_));

  // A file that cannot be read (its stored size is beyond the database): the partial
  // archive is removed.
  Bytes bad = *common::read_file(portal_);
  {
    auto db = dat::DatDatabase::create(portal_);
    ASSERT_TRUE(db);
    const auto& root = db->header().root_offset;
    // Leaf root: entries from node byte 252; the first is the lower id, 0x06000001.
    // Node byte 264 (its size) lies in the second 256-byte block, 12 bytes into its
    // 252-byte payload.
    const std::size_t size_at = root + 256 + 4 + 12;
    for (int k = 0; k < 4; ++k) bad.at(size_at + k) = 0xFF;
  }
  const auto bad_path = (dir_ / "bad.dat").string();
  ASSERT_TRUE(common::write_file(bad_path, bad));
  r = run_cli({"qva", "pack", "--output", out_, "--eor-portal", bad_path});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("error: " + common::quoted_form(bad_path) +
                            ": Corruption detected: file at offset ",
                        0),
            0u)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(out_));
}

std::size_t files_in(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// An output that is one of the inputs is refused before anything is written: under its
// own name, another spelling, or a hard link.
TEST_F(QvaPack, OutputThatIsAnInputIsRefused) {
  const Bytes original = *common::read_file(portal_);
  const auto link = (dir_ / "link.dat").string();
  std::filesystem::create_hard_link(cell_, link);
  const struct {
    std::string output;
    std::vector<std::string> inputs;
    const char* option;
  } kCases[] = {
      {portal_, {"--eor-portal", portal_}, "--eor-portal"},
      {(dir_.path() / "." / "portal.dat").string(), {"--eor-portal", portal_}, "--eor-portal"},
      {link, {"--eor-portal", portal_, "--eor-cell", cell_}, "--eor-cell"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.output);
    std::vector<std::string> args = {"qva", "pack", "--output", c.output};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    const std::size_t before = files_in(dir_.path());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + common::quoted_form(c.output) +
                         ": the output is the input of " + c.option + "; refusing to overwrite it\n");
    EXPECT_EQ(files_in(dir_.path()), before);
  }
  EXPECT_EQ(*common::read_file(portal_), original);
  EXPECT_TRUE(dat::DatDatabase::create(cell_));
}

// The archive is written under a temporary name and renamed into place when complete:
// a failing pack leaves what stood at --output, a successful one replaces it, and
// neither leaves a temporary behind.
TEST_F(QvaPack, ExistingOutputSurvivesAFailedPack) {
  const Bytes precious = {'k', 'e', 'e', 'p'};
  ASSERT_TRUE(common::write_file(out_, precious));
  // The database opens, but its first file claims more bytes than it holds, so the
  // pack fails after the archive was begun.
  Bytes bad = *common::read_file(portal_);
  {
    auto db = dat::DatDatabase::create(portal_);
    ASSERT_TRUE(db);
    const std::size_t size_at = db->header().root_offset + 256 + 4 + 12;
    for (int k = 0; k < 4; ++k) bad.at(size_at + k) = 0xFF;
  }
  const auto bad_path = (dir_ / "bad.dat").string();
  ASSERT_TRUE(common::write_file(bad_path, bad));
  const std::size_t before = files_in(dir_.path());

  auto r = run_cli({"qva", "pack", "--output", out_, "--eor-portal", bad_path});
  ASSERT_EQ(r.code, 1) << r.out;
  auto kept = common::read_file(out_);
  ASSERT_TRUE(kept) << "the failed pack removed the archive that stood at --output";
  EXPECT_EQ(*kept, precious);
  EXPECT_EQ(files_in(dir_.path()), before);

  r = run_cli({"qva", "pack", "--output", out_, "--eor-portal", portal_});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(files_in(dir_.path()), before);
  auto reader = dat::QvaReader::open(out_);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->header().entry_count, 2u);
}

}  // namespace
}  // namespace quarvel::tools::cli
