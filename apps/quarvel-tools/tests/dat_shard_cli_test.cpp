// `dat-shard` end to end through the in-process command line.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive_test_util.hpp"
#include "pipeline_test_util.hpp"
#include "quarvel/common/scratch_dir.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/v2.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

using common::ScratchDir;
using dat::testing::bytes_of;

TEST(DatShardCliTest, BothLayoutsWithJsonSummary) {
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  for (const char* layout : {"1", "2"}) {
    SCOPED_TRACE(layout);
    const auto dist = (dir / (std::string("dist") + layout)).string();
    auto r = run_cli({"dat-shard", "--output-dir", dist, "--input", (dir / "fixture.qva").string(),
                      "--layout", layout, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress
    const auto boot_size = std::filesystem::file_size(std::filesystem::path(dist) / "boot.qva");
    EXPECT_EQ(r.out, fmt::format("{{\"layout\":{},\"records\":7,\"shards\":6,\"namespaces\":2,"
                                 "\"boot_records\":4,\"boot_size\":{}}}\n",
                                 layout, boot_size));
  }
  // Default layout 2, a human summary; a far spawn landblock in decimal.
  auto r = run_cli({"dat-shard", "--output-dir", (dir / "dist3").string(), "--input",
                    (dir / "fixture.qva").string(), "--spawn-landblock", "255"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("layout 2: 7 records, 6 shards, 2 namespaces; boot pack 1 records"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "dist3/manifest/eor-cell.bin"));
}

TEST(DatShardCliTest, DatInputKeepsIterationsAndDecompresses) {
  ScratchDir dir("pipe-cli");
  const auto text = bytes_of(std::string(400, 'q') + "tail");
  dat::DatHeader header;
  header.block_size = 128;
  header.master_map_id = 12;
  auto w = dat::DatWriter::create(dir / "portal.dat", header);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add(0x0E000002, text, true));
  ASSERT_TRUE(std::move(*w).finish());

  const auto dist = dir / "dist";
  auto r = run_cli({"dat-shard", "--output-dir", dist.string(), "--eor-portal",
                    (dir / "portal.dat").string(), "--layout", "1", "--spawn-landblock", "0xa9b4"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string json = testing::read_text(dist / "manifest.json");
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["source"]["portal_dat_iteration"], 12);
  EXPECT_EQ(doc["source"]["cell_dat_iteration"], 0);
  const std::string digest = manifest::sha256_hex(text);
  EXPECT_EQ(doc["shards"]["eor/portal:0x0E000002"]["sha256"], digest);
  EXPECT_EQ(common::read_file(dist / "shards" / (digest + ".bin")), text);
  // The essential record is in the boot pack, decompressed.
  auto boot = dat::QvaReader::open(dist / "boot.qva");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->get_file_in_namespace("eor/portal", 0x0E000002), text);
}

TEST(DatShardCliTest, FailuresAndUsage) {
  ScratchDir dir("pipe-cli");
  auto none = run_cli({"dat-shard", "--output-dir", (dir / "d").string()});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "error: Validation(\"--eor-portal or --input required\")\n");
  EXPECT_EQ(none.out, "");

  const auto missing = (dir / "missing.qva").string();
  auto open = run_cli({"dat-shard", "--output-dir", (dir / "d").string(), "--input", missing});
  EXPECT_EQ(open.code, 1);
  EXPECT_EQ(open.err, fmt::format("error: DatOpen(\"{0}\", \"Failed to open file at {0}: No such "
                                  "file or directory (os error 2)\")\n",
                                  missing));

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--spawn-landblock", "zz"}, {"--spawn-landblock", "-1"},
        {"--layout", "3"}}) {
    std::vector<std::string> args = {"dat-shard", "--output-dir", (dir / "d").string(), "--input",
                                     missing};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 2) << bad[1];
  }
}

TEST(DatShardCliTest, ProgressWhenForced) {
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  auto r = run_cli({"dat-shard", "--output-dir", (dir / "dist").string(), "--input",
                    (dir / "fixture.qva").string(), "--progress", "always", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line : {"loading 7/7\n", "shards 7/7\n", "boot pack 4/4\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.out.find('\r'), std::string::npos);  // stdout holds only the summary
}

}  // namespace
}  // namespace quarvel::tools::cli
