// `dat-shard` end to end through the in-process command line.

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/v2.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

using common::ScratchDir;
using dat::testing::bytes_of;

// Shards one fixture archive twice, once per layout, into separate output directories, and
// compares the whole `--json` line exactly. The summary's sizes are read back from the files
// written, so the expected text follows whatever the writers produced. Only the layout field and
// the layout 2 extras differ between the two runs: 7 records, 6 shards, 2 namespaces and 4 boot
// records in both.
TEST(DatShardCliTest, BothLayoutsWithJsonSummary) {
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  // The layout stays a string because it goes both into argv and, unquoted, into the expected JSON
  // as `"layout":1` or `"layout":2`.
  for (const char* layout : {"1", "2"}) {
    SCOPED_TRACE(layout);
    const auto dist = (dir / (std::string("dist") + layout)).string();
    auto r = run_cli({"dat-shard", "--output-dir", dist, "--input", (dir / "fixture.qva").string(),
                      "--layout", layout, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // stderr is no terminal: no progress
    const std::filesystem::path root(dist);
    // The boot pack's size is taken from disk rather than fixed, so the check tests the summary's
    // agreement with the file and not a particular encoding.
    const auto boot_size = std::filesystem::file_size(root / "boot.qva");
    // Layout 2 adds the bytes of its catalogs and of its closure index, as on disk.
    std::string sizes;
    if (std::string_view(layout) == "2") {
      std::uintmax_t catalogs = 0, closure = 0;
      // The directory iterators are not recursive, so only files directly inside manifest/ and
      // closure/ are summed.
      for (const auto& e : std::filesystem::directory_iterator(root / "manifest")) catalogs += e.file_size();
      for (const auto& e : std::filesystem::directory_iterator(root / "closure")) closure += e.file_size();
      // The leading comma lets these fields be spliced in right after boot_size. For layout 1 the
      // string stays empty, so its JSON must lack both keys.
      sizes = fmt::format(",\"catalogs_size\":{},\"closure_index_size\":{}", catalogs, closure);
    }
    // Doubled braces are literal braces for fmt. The comparison is exact, so key order and the
    // single trailing newline are part of the contract.
    EXPECT_EQ(r.out, fmt::format("{{\"layout\":{},\"records\":7,\"shards\":6,\"namespaces\":2,"
                                 "\"boot_records\":4,\"boot_size\":{}{}}}\n",
                                 layout, boot_size, sizes));
  }
  // Default layout 2, a human summary; a far spawn landblock in decimal.
  auto r = run_cli({"dat-shard", "--output-dir", (dir / "dist3").string(), "--input",
                    (dir / "fixture.qva").string(), "--spawn-landblock", "255"});
  // No `--layout` is given, yet the summary must say layout 2, which makes 2 the default.
  ASSERT_EQ(r.code, 0) << r.err;
  // The JSON runs above used the default spawn landblock and got 4 boot records. With spawn
  // landblock 255 the boot pack holds only 1 record.
  EXPECT_NE(r.out.find("layout 2: 7 records, 6 shards, 2 namespaces; boot pack 1 records"),
            std::string::npos)
      << r.out;
  // Byte counts vary with the encoding, so only the surrounding words are matched.
  EXPECT_NE(r.out.find(" bytes; catalogs "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" bytes, closure index "), std::string::npos) << r.out;
  // Layout 2 writes one catalog per namespace under manifest/, named after the namespace with its
  // slash turned into a dash.
  EXPECT_TRUE(std::filesystem::exists(dir / "dist3/manifest/eor-cell.bin"));
}

TEST(DatShardCliTest, DatInputKeepsIterationsAndDecompresses) {
  ScratchDir dir("pipe-cli");
  // 400 repeated bytes plus a 4-byte tail, 404 bytes in all, so any content that comes back must
  // still be exactly this text.
  const auto text = bytes_of(std::string(400, 'q') + "tail");
  dat::DatHeader header;
  header.block_size = 128;
  // The master map id is what the manifest reports as the portal database's iteration; it is
  // checked as 12 below.
  header.master_map_id = 12;
  auto w = dat::DatWriter::create(dir / "portal.dat", header);
  ASSERT_TRUE(w);
  // The record is stored with the writer's flag set. Every read below must still return the plain
  // text, so the pipeline decompresses it on input.
  ASSERT_TRUE(w->add(0x0E000002, text, true));
  // finish() is called on an rvalue and ends the writer. It must run before the database is read
  // by the pipeline.
  ASSERT_TRUE(std::move(*w).finish());

  const auto dist = dir / "dist";
  auto r = run_cli({"dat-shard", "--output-dir", dist.string(), "--eor-portal",
                    (dir / "portal.dat").string(), "--layout", "1", "--spawn-landblock", "0xa9b4"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string json = testing::read_text(dist / "manifest.json");
  auto doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc["source"]["portal_dat_iteration"], 12);
  // No cell database is given, so its iteration is reported as 0.
  EXPECT_EQ(doc["source"]["cell_dat_iteration"], 0);
  const std::string digest = manifest::sha256_hex(text);
  // Layout 1 keys shards by "namespace:0xID", with the id in uppercase hex. The digest is of the
  // decompressed bytes.
  EXPECT_EQ(doc["shards"]["eor/portal:0x0E000002"]["sha256"], digest);
  // In layout 1 a shard file is named by the full hex digest, directly under shards/.
  EXPECT_EQ(common::read_file(dist / "shards" / (digest + ".bin")), text);
  // The essential record is in the boot pack, decompressed.
  auto boot = dat::QvaReader::open(dist / "boot.qva");
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->get_file_in_namespace("eor/portal", 0x0E000002), text);
}

// Runtime and validation failures exit 1 with a single "error: " line on stderr. Malformed
// arguments exit 2.
TEST(DatShardCliTest, FailuresAndUsage) {
  ScratchDir dir("pipe-cli");
  auto none = run_cli({"dat-shard", "--output-dir", (dir / "d").string()});
  EXPECT_EQ(none.code, 1);
  // Neither input option is given, so the run fails before anything is opened and prints nothing
  // on stdout.
  EXPECT_EQ(none.err, "error: --eor-portal or --input required\n");
  EXPECT_EQ(none.out, "");

  const auto missing = (dir / "missing.qva").string();
  auto open = run_cli({"dat-shard", "--output-dir", (dir / "d").string(), "--input", missing});
  EXPECT_EQ(open.code, 1);
  // The path is quoted and then repeated inside the system's message; `{0}` fills both places.
  EXPECT_EQ(open.err, fmt::format("error: \"{0}\": Failed to open file at {0}: No such "
                                  "file or directory (os error 2)\n",
                                  missing));

  // Each bad argument set is appended to a command whose input does not exist. All of them exit 2,
  // not the 1 of a failed open, so argument checks come before the input is opened. The last case
  // is `--pack-size` without `--packs`.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--spawn-landblock", "zz"}, {"--spawn-landblock", "-1"},
        {"--layout", "3"}, {"--packs", "--pack-size", "0"}, {"--packs", "--pack-size", "2GiB"},
        {"--packs", "--pack-size", "lots"}, {"--pack-size", "1MiB"}}) {
    std::vector<std::string> args = {"dat-shard", "--output-dir", (dir / "d").string(), "--input",
                                     missing};
    args.insert(args.end(), bad.begin(), bad.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 2) << bad[1];
  }
}

TEST(DatShardCliTest, PacksBesideTheShards) {
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  const auto dist = dir / "dist";
  // A pack size of 1 byte closes each pack as soon as it holds any content.
  std::vector<std::string> args = {"dat-shard", "--output-dir", dist.string(), "--input",
                                   (dir / "fixture.qva").string(), "--packs", "--pack-size", "1", "--json"};
  auto r = run_cli(args);
  ASSERT_EQ(r.code, 0) << r.err;
  auto json = nlohmann::json::parse(r.out);
  // A pack closes once it holds a byte: one pack per distinct content.
  std::uint64_t packs_size = 0, shards_size = 0;
  std::size_t packs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dist / "packs")) {
    // Only .qva files are counted; any other file in packs/ is left out of both the count and the
    // size.
    if (e.path().extension() == ".qva") packs_size += e.file_size(), ++packs;
  }
  std::set<std::string> seen;
  for (const auto& e : testing::fixture_entries()) {
    // The set deduplicates by digest, so content shared by two records adds its size once, as a
    // single shard would.
    if (seen.insert(manifest::sha256_hex(e.data)).second) shards_size += e.data.size();
  }
  const auto doc = manifest::parse_manifest_v2(testing::read_text(dist / "manifest.json"));
  ASSERT_TRUE(doc && doc->packs);
  EXPECT_EQ(packs, quarvel::testing::kFixtureDistinctContents);
  EXPECT_EQ(json["shards_size"], shards_size);
  EXPECT_EQ(json["packs"], packs);
  EXPECT_EQ(json["packs_size"], packs_size);
  // The pack index size in the summary must equal the size the manifest records for it.
  EXPECT_EQ(json["pack_index_size"], doc->packs->size);
  // On a first run into an empty directory every pack is new, and nothing is repacked.
  EXPECT_EQ(json["new_packs"], packs);
  EXPECT_EQ(json["repacked"], false);

  // A rerun: nothing new; the human summary says so beside the shards' bytes.
  args.pop_back();
  r = run_cli(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // The packs from the first run are already in place, so the rerun reports 0 new with the same
  // counts and sizes.
  EXPECT_NE(r.out.find(fmt::format("; packs {} (0 new), {} bytes beside {} bytes of shards, index {} bytes\n",
                                   packs, packs_size, shards_size, doc->packs->size)),
            std::string::npos)
      << r.out;

  r = run_cli({"dat-shard", "--output-dir", (dir / "v1").string(), "--input", (dir / "fixture.qva").string(),
               "--layout", "1", "--packs"});
  // Packs need layout 2. Asking for them with layout 1 parses as valid arguments, so it fails with
  // 1 rather than 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: --packs needs layout 2\n");
}

// A user reads ToolError's to_string(); its debug form stays the scenarios' own.
TEST(DatShardCliTest, ToolErrorMessagesAreWordsAndTextFormsStay) {
  // to_string() is what the user sees; debug_string() spells the variant and its quoted fields. A
  // path holding a newline, `a` newline `b.qva`, comes out as `"a\nb.qva"` with the newline
  // escaped in both forms.
  const struct {
    ToolError error;
    std::string message;
    std::string text_form;
  } kCases[] = {
      {ToolError::validation("--eor-portal or --input required"),
       "--eor-portal or --input required", "Validation(\"--eor-portal or --input required\")"},
      {ToolError::DatOpen{"a\nb.qva", "Invalid magic for format: QVA"},
       "\"a\\nb.qva\": Invalid magic for format: QVA",
       "DatOpen(\"a\\nb.qva\", \"Invalid magic for format: QVA\")"},
      {ToolError::QvaWrite{"out/boot.qva", "write error: No space left on device (os error 28)"},
       "\"out/boot.qva\": write error: No space left on device (os error 28)",
       "QvaWrite(\"out/boot.qva\", \"write error: No space left on device (os error 28)\")"},
      {ToolError::DatRead{0x0E000007, dat::DatError::not_found(0x0E000007)},
       "record 0x0E000007: File ID 0E000007 not found in provider", ""},
      {ToolError::Io{common::IoError::write_zero()}, "failed to write whole buffer", ""},
      {ToolError::AssetDerivation{"no palette"}, "no palette", "AssetDerivation(\"no palette\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.to_string(), c.message);
    // DatRead and Io carry an empty text form, so only their user message is checked.
    if (!c.text_form.empty()) {
      EXPECT_EQ(c.error.debug_string(), c.text_form);
    }
  }
}

// A run that succeeds but probably missed its aim says so, one warning line each, and
// still exits 0.
TEST(DatShardCliTest, WarnsAboutRunsThatProbablyMissed) {
  ScratchDir dir("pipe-cli");
  const auto archive = (dir / "fixture.qva").string();
  dat::testing::write_archive(archive, testing::fixture_entries(), false);
  // A cell database: its landblock records, given where the portal database belongs.
  const auto cell = (dir / "cell.dat").string();
  {
    dat::DatHeader header;
    header.block_size = 256;
    auto w = dat::DatWriter::create(cell, header);
    ASSERT_TRUE(w);
    // These are the landblock records of spawn 0xA9B4, that is 0xA9B4 << 16 | 0xFFFF and | 0xFFFE.
    // Passed as `--eor-portal`, they land in eor/portal, so eor/cell lacks them and the boot pack
    // gets none of its records.
    ASSERT_TRUE(w->add(0xA9B4FFFF, bytes_of("terrain"), false));
    ASSERT_TRUE(w->add(0xA9B4FFFE, bytes_of("info"), false));
    ASSERT_TRUE(std::move(*w).finish());
  }
  // The warning names the default spawn landblock 0xA9B4 and both cell ids derived from it; for
  // 0x1234 they become 0x1234FFFF and 0x1234FFFE.
  const std::string kSpawn =
      "warning: spawn landblock 0xA9B4 has no records in the input (eor/cell 0xA9B4FFFF and "
      "0xA9B4FFFE are absent)\n";
  const std::string kEmpty = "warning: boot pack is empty: the input holds none of its records\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } kCases[] = {
      {{"--input", archive}, ""},
      {{"--eor-portal", cell}, kSpawn + kEmpty},
      {{"--input", archive, "--eor-cell", cell, "--eor-local", cell},
       "warning: --eor-cell, --eor-local ignored: --input is given\n"},
      {{"--input", archive, "--spawn-landblock", "0x1234"},
       "warning: spawn landblock 0x1234 has no records in the input (eor/cell 0x1234FFFF and "
       "0x1234FFFE are absent)\n"},
  };
  // A counter shared across cases and layouts gives each of the 8 runs its own fresh directory,
  // dist0 to dist7.
  int n = 0;
  for (const auto& c : kCases) {
    for (const char* layout : {"1", "2"}) {
      SCOPED_TRACE(::testing::PrintToString(c.args) + " layout " + layout);
      std::vector<std::string> args = {"dat-shard", "--output-dir",
                                       (dir / fmt::format("dist{}", n++)).string(), "--layout",
                                       layout};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = run_cli(args);
      // Warnings never change the exit code.
      EXPECT_EQ(r.code, 0);
      // Stderr is compared exactly: the plain archive run must print no warning in either layout.
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// A run that would replace its own input is refused before anything is written: the
// input inside the tree (by path, through a symbolic link, or as the tree's directory
// itself seen through another name), or a hard link to a file of the tree.
TEST(DatShardCliTest, RefusesAnInputTheRunWouldReplace) {
  namespace fs = std::filesystem;
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  const auto out = dir / "out";
  // Builds a tree in layout 1 and then layout 2 in the same directory, so it holds boot.qva and
  // manifest.json to aim inputs at.
  for (const char* layout : {"1", "2"}) {
    ASSERT_EQ(run_cli({"dat-shard", "--output-dir", out.string(), "--input",
                       (dir / "fixture.qva").string(), "--layout", layout}).code, 0);
  }
  // Four ways to reach the tree: a copy inside it, a symlink from outside to its boot pack, a hard
  // link to the same file, and a symlink to the directory itself.
  fs::copy_file(dir / "fixture.qva", out / "kept.qva");
  fs::create_symlink(out / "boot.qva", dir / "link.qva");
  fs::create_hard_link(out / "boot.qva", dir / "hard.qva");
  fs::create_symlink(out, dir / "alias");
  // Paths are quoted the way the tool quotes them, so the expected messages match byte for byte.
  const auto quoted = [](const fs::path& p) { return common::quoted_form(p.string()); };
  const std::string tail = "; refusing to write the tree over it\n";
  const struct {
    std::vector<std::string> inputs;
    std::string err;
  } kCases[] = {
      {{"--input", (out / "boot.qva").string()},
       "error: input " + quoted(out / "boot.qva") + " is inside the output directory " + quoted(out) + tail},
      {{"--input", (out / "kept.qva").string()},
       "error: input " + quoted(out / "kept.qva") + " is inside the output directory " + quoted(out) + tail},
      {{"--input", (dir / "link.qva").string()},
       "error: input " + quoted(dir / "link.qva") + " is inside the output directory " + quoted(out) + tail},
      {{"--input", (dir / "alias" / "boot.qva").string()},
       "error: input " + quoted(dir / "alias" / "boot.qva") + " is inside the output directory " + quoted(out) + tail},
      {{"--input", (dir / "hard.qva").string()},
       "error: input " + quoted(dir / "hard.qva") + " is the same file as " + quoted(out / "boot.qva") + tail},
      {{"--eor-portal", (out / "manifest.json").string()},
       "error: input " + quoted(out / "manifest.json") + " is inside the output directory " + quoted(out) + tail},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    // The listing and the bytes of both published files are snapshotted before each run, to show
    // that the refusal writes nothing.
    const auto before = testing::list_tree(out);
    const auto boot = common::read_file(out / "boot.qva");
    const auto manifest = common::read_file(out / "manifest.json");
    std::vector<std::string> args = {"dat-shard", "--output-dir", out.string()};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Each refused run must leave the tree listing, the boot pack and the manifest byte for byte
    // as they were.
    EXPECT_EQ(testing::list_tree(out), before);
    EXPECT_EQ(common::read_file(out / "boot.qva"), boot);
    EXPECT_EQ(common::read_file(out / "manifest.json"), manifest);
  }
  // The library refuses as well: the command line only reports.
  DatShardOptions options{.output_dir = out, .input = dir / "hard.qva"};
  auto v1 = shard_bundle(options);
  ASSERT_FALSE(v1);
  EXPECT_TRUE(v1.error().is<ToolError::Validation>());
  auto v2 = shard_bundle_v2(options);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), v1.error());
  // An input beside the tree, with a name that starts like it, is fine.
  fs::copy_file(dir / "fixture.qva", dir / "out.qva");
  EXPECT_EQ(run_cli({"dat-shard", "--output-dir", out.string(), "--input",
                     (dir / "out.qva").string()}).code, 0);
}

// `--progress always` prints progress on stderr even though it is not a terminal, where the first
// test saw no progress.
TEST(DatShardCliTest, ProgressWhenForced) {
  ScratchDir dir("pipe-cli");
  dat::testing::write_archive(dir / "fixture.qva", testing::fixture_entries(), false);
  auto r = run_cli({"dat-shard", "--output-dir", (dir / "dist").string(), "--input",
                    (dir / "fixture.qva").string(), "--progress", "always", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Each stage ends at its full count: 7 loaded records, 7 shard steps (one per record, not per
  // distinct content) and the 4 boot records.
  for (const char* line : {"loading 7/7\n", "shards 7/7\n", "boot pack 4/4\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  // No carriage return reaches stdout, so all progress output stays on stderr.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);  // stdout holds only the summary
}

}  // namespace
}  // namespace quarvel::tools::cli
