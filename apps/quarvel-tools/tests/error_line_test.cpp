// Every command's failure line names the file it concerns, in quoted form, on one line;
// usage errors name the command that was typed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

class ErrorLine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A default header with a 256-byte block size and one 40-byte record, id 0x06000001, so the
    // dat cat case for 0x06000002 opens the database and then misses the record.
    dat::DatHeader header;
    header.block_size = 256;
    auto w = dat::DatWriter::create(portal_, header);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add(0x06000001, Bytes(40, 7), false));
    ASSERT_TRUE(std::move(*w).finish());
    // Ten zero bytes are too short for any header; the ls, cat and deps cases expect this to
    // surface as "failed to fill whole buffer".
    ASSERT_TRUE(common::write_file(short_, Bytes(10, 0)));
    // A plain one-byte file, so gen-world given it (or a path beneath it) as the output directory
    // fails with "Not a directory".
    ASSERT_TRUE(common::write_file(regular_, Bytes{1}));
    // Only the leading bytes matter here: commands that want a DAT database or a tree's directory
    // look at them and report "a QVA archive, not ..." instead.
    ASSERT_TRUE(common::write_file(archive_, Bytes{'Q', 'V', 'A', 0, 2, 0, 0, 0}));
    std::filesystem::create_directories(tree_);
    // A manifest.json holding just "{}" is enough for tree_ to be told apart as a tree's
    // directory, and for sign to name the manifest file itself as the wrong kind of input.
    ASSERT_TRUE(common::write_file(tree_ + "/manifest.json", Bytes{'{', '}'}));
  }
  // Declared before the path members, so it is constructed first and every path below is built
  // from it.
  common::ScratchDir dir_{"error-line"};
  // The scratch directory as a string, used wherever a directory is the wrong kind of input.
  const std::string dir = dir_.path().string();
  const std::string portal_ = (dir_ / "portal.dat").string();
  const std::string short_ = (dir_ / "short.bin").string();
  const std::string regular_ = (dir_ / "regular").string();
  // A name holding a newline and a tab: shown escaped, and still one line.
  const std::string hostile_ = (dir_ / "new\nline\t.bin").string();
  // Never created, so the cases that read it fail to open it.
  const std::string missing_ = (dir_ / "missing").string();
  const std::string archive_ = (dir_ / "world.qva").string();  // an archive by its magic
  const std::string tree_ = (dir_ / "tree").string();          // a directory with manifest.json
  // Never created here; after all cases the test checks that no failing dat-shard left it behind.
  const std::string shard_out_ = (dir_ / "shard-out").string();
};

// (command, careless input) -> exactly `error: "<path>": ...` on one line, exit 1.
TEST_F(ErrorLine, EveryFailureNamesItsFileOnOneLine) {
  // Shared by the pack cases, each of which fails on an input, so this file must not exist once
  // they have all run.
  const std::string out = (dir_ / "out.qva").string();
  // Its parent does not exist, so pack fails on the output path itself (os error 2) before any
  // input matters.
  const std::string no_dir_out = (dir_ / "no-such-dir" / "out.qva").string();
  const struct {
    std::vector<std::string> args;
    std::string file;    // the path the line must start with
    std::string detail;  // what must follow it (empty: anything on the line)
  } kCases[] = {
      {{"qva", "ls", short_}, short_, "IO error: failed to fill whole buffer"},
      {{"qva", "ls", dir}, dir, "IO error: Is a directory (os error 21)"},
      {{"qva", "ls", hostile_}, hostile_, ""},
      {{"qva", "cat", short_, "eor/portal", "1"}, short_, "IO error: failed to fill whole buffer"},
      {{"qva", "cat", missing_, "eor/portal", "1"}, missing_, ""},
      {{"qva", "verify", dir}, dir, "IO error: Is a directory (os error 21)"},
      {{"qva", "verify", hostile_}, hostile_, ""},
      {{"qva", "pack", "--output", no_dir_out, "--eor-portal", portal_}, no_dir_out,
       "No such file or directory (os error 2)"},
      {{"qva", "pack", "--output", out, "--eor-portal", dir}, dir,
       "a directory, not a DAT database (an archive is read as it is; it needs no packing)"},
      {{"qva", "pack", "--output", out, "--eor-portal", archive_}, archive_,
       "a QVA archive, not a DAT database (an archive is read as it is; it needs no packing)"},
      {{"qva", "pack", "--output", out, "--eor-portal", portal_, "--eor-cell", short_}, short_, ""},
      {{"qva", "pack", "--output", out, "--eor-portal", hostile_}, hostile_, ""},
      {{"qva", "pack", "--output", dir, "--eor-portal", portal_}, dir, "Is a directory (os error 21)"},
      {{"dat", "ls", dir}, dir, "a directory, not a DAT database (qva ls lists an archive)"},
      {{"dat", "ls", archive_}, archive_, "a QVA archive, not a DAT database (qva ls lists an archive)"},
      {{"dat", "cat", archive_, "1"}, archive_, "a QVA archive, not a DAT database (qva cat reads an archive)"},
      // Wrong-kind inputs: what the file is and what was expected, in one line.
      {{"dat-shard", "--output-dir", shard_out_, "--eor-portal", archive_}, archive_,
       "a QVA archive, not a DAT database (--eor-portal takes a DAT database; give an archive as --input)"},
      // A run that fails on its input leaves no output directory it created.
      {{"dat-shard", "--output-dir", shard_out_, "--eor-portal", missing_}, missing_, ""},
      {{"dat-shard", "--output-dir", shard_out_, "--input", short_}, short_, ""},
      {{"dat-shard", "--output-dir", shard_out_, "--input", dir}, dir,
       "a directory, not a QVA archive (--input takes an archive, as qva pack writes)"},
      {{"dat-shard", "--output-dir", shard_out_, "--input", tree_}, tree_,
       "a tree's directory, not a QVA archive (--input takes an archive, as qva pack writes)"},
      {{"verify", archive_}, archive_, "a QVA archive, not a tree's directory (qva verify checks an archive)"},
      {{"resolve", archive_, "eor/portal", "1"}, archive_,
       "a QVA archive, not a tree's directory (give the directory that holds manifest.json, or its URL)"},
      {{"sign", archive_, "--key", missing_}, archive_,
       "a QVA archive, not a tree's directory (sign signs the directory that holds manifest.json)"},
      {{"sign", tree_ + "/manifest.json", "--key", missing_}, tree_ + "/manifest.json",
       "a tree's manifest.json, not a tree's directory (sign signs the directory that holds manifest.json)"},
      {{"prune", archive_}, archive_,
       "a QVA archive, not a tree's directory (prune works on the directory that holds manifest.json)"},
      {{"dat", "ls", short_}, short_, ""},
      {{"dat", "ls", hostile_}, hostile_, ""},
      {{"dat", "cat", portal_, "0x06000002"}, portal_, "File ID 06000002 not found in provider"},
      {{"dat", "cat", missing_, "1"}, missing_, ""},
      {{"catalog", "dump", missing_, "--namespace", "eor/portal"}, missing_,
       "No such file or directory (os error 2)"},
      {{"catalog", "dump", short_, "--namespace", "eor/portal"}, short_, ""},
      {{"catalog", "dump", dir, "--namespace", "eor/portal"}, dir, "not a regular file"},
      {{"catalog", "dump", hostile_, "--namespace", "eor/portal"}, hostile_, ""},
      {{"deps", "--input", short_, "1"}, short_, "IO error: failed to fill whole buffer"},
      {{"deps", "--input", dir, "1"}, dir, ""},
      {{"deps", "--input", hostile_, "1"}, hostile_, ""},
      {{"resolve", missing_, "eor/portal", "1"}, missing_ + "/manifest.json",
       "No such file or directory (os error 2)"},
      {{"resolve", hostile_, "eor/portal", "1"}, hostile_ + "/manifest.json", ""},
      {{"verify", hostile_}, hostile_, ""},
      {{"gen-world", "--output-dir", regular_, "--size", "64KiB"}, regular_,
       "Not a directory (os error 20)"},
      {{"gen-world", "--output-dir", regular_ + "/sub\nsub", "--size", "64KiB"},
       regular_ + "/sub\nsub", "Not a directory (os error 20)"},
  };
  // Each case must exit kFailed with stderr holding exactly one newline-terminated line that
  // starts with "error: " and the quoted file; when detail is given, the line must be exactly that
  // text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, kFailed);
    // verify lists the problems it found on stdout; the others print nothing there.
    if (c.args[0] != "verify") {
      EXPECT_EQ(r.out, "");
    }
    // The expected prefix is built with common::quoted_form, so for hostile_ it holds the escaped
    // name; the newline count below then proves that no raw newline or tab reached stderr.
    const std::string prefix = "error: " + common::quoted_form(c.file) + ": ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    // A single '\n' together with the ends_with check means the line break is only the terminator
    // and nothing was split.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    // An empty detail covers messages whose wording comes from the OS or a library; only the
    // prefix and the one-line shape are checked for them.
    if (!c.detail.empty()) {
      EXPECT_EQ(r.err, prefix + c.detail + "\n");
    }
  }
  // These checks run once after all cases: no failing pack left anything at out, and no refused
  // dat-shard created shard_out_.
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_FALSE(std::filesystem::exists(shard_out_)) << "a refused dat-shard left its output directory";
}

// A library text that shows a path or label as it is still ends up on one line.
TEST_F(ErrorLine, LibraryTextsWithControlCharactersStayOnOneLine) {
  // The name of a missing file holds a newline; the library's own text repeats the path, and the
  // path must appear there escaped, not raw.
  const std::string missing = (dir_ / "a\nb.dat").string();
  auto r = run_cli({"dat", "ls", missing});
  EXPECT_EQ(r.code, kFailed);
  std::string escaped = missing;
  // Builds the path as the library's part of the message should show it: the one newline becomes
  // the two characters backslash and n. find always succeeds because the name was built with
  // exactly one newline.
  escaped.replace(escaped.find('\n'), 1, "\\n");
  EXPECT_EQ(r.err, "error: " + common::quoted_form(missing) + ": Failed to open file at " + escaped +
                       ": No such file or directory (os error 2)\n");
}

// Each usage error exits kUsage with empty stdout and at least two stderr lines: an "error: "
// line, then the usage line of the deepest command typed, e.g. "qva cat" rather than "qva".
TEST_F(ErrorLine, UsageErrorsNameTheCommandTyped) {
  const struct {
    std::vector<std::string> args;
    std::string first;  // the error line
    std::string usage;  // the usage line
  } kCases[] = {
      {{"bogus"}, "error: unknown command \"bogus\"",
       "usage: quarvel-tools {gen-world|dat-shard|resolve|verify|prune|mirror|publish|keygen|sign|qva|dat|catalog|deps|fetch} ..."},
      {{"qva", "bogus", "x"}, "error: unknown command \"bogus\"",
       "usage: quarvel-tools qva {ls|cat|verify|pack} ..."},
      {{"qva", "b\nogus"}, "error: unknown command \"b\\nogus\"",
       "usage: quarvel-tools qva {ls|cat|verify|pack} ..."},
      {{"qva", "cat", "x.qva"}, "", "usage: quarvel-tools qva cat ARCHIVE NAMESPACE FILE_ID"},
      {{"qva", "pack", "--output", "x.qva"}, "",
       "usage: quarvel-tools qva pack --output ARCHIVE [--no-compress] --eor-portal DAT "
       "[--eor-cell DAT] [--eor-local DAT] [--progress MODE]"},
      {{"dat", "cat", "x.dat", "0xZZ"}, "", "usage: quarvel-tools dat cat DAT FILE_ID"},
      {{"catalog", "dump", "x.bin"}, "",
       "usage: quarvel-tools catalog dump --namespace NS [--json] CATALOG"},
      {{"prune", "--dry-run"}, "", "usage: quarvel-tools prune [--keep UINT in [1 - 1000000]] [--grace DURATION] [--endpoint URL] [--dry-run] [--no-rebuild-running] DIST"},
      {{"mirror", "a", "b", "--boot", "--namespace", "x"}, "error: --namespace excludes --boot",
       "usage: quarvel-tools mirror [--endpoint TEXT] [--namespace TEXT] [--boot] [--jobs UINT in [1 - 1024]] "
        "[--no-packs] [--progress MODE] [--trusted-key PUB] [--state-dir DIR] [--http2-prior-knowledge] [--cacert FILE] SRC DEST"},
      {{"deps", "--input", "x.qva", "--bogus", "1"}, "",
       "usage: quarvel-tools deps --input ARCHIVE [--landblock NUMBER] [--json] MODEL_ID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, kUsage);
    EXPECT_EQ(r.out, "");
    // The error line is compared with c.first only when that is non-empty; cases with a missing or
    // malformed argument test just the usage line.
    const auto first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.err;
    const std::string first = r.err.substr(0, first_end);
    EXPECT_TRUE(first.starts_with("error: ")) << r.err;
    if (!c.first.empty()) {
      EXPECT_EQ(first, c.first);
    }
    // The usage line is the text between the first and second newlines; if there is no second
    // newline the case stops at the ASSERT.
    const auto usage_end = r.err.find('\n', first_end + 1);
    ASSERT_NE(usage_end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(first_end + 1, usage_end - first_end - 1), c.usage);
  }
}

// Without credentials, every command that goes to a bucket names the bucket that wanted them.
TEST(S3Credentials, MissingOnesNameTheBucket) {
  // HOME points at an empty scratch directory and the AWS variables are unset, so neither a
  // credentials file nor the environment can supply keys.
  common::ScratchDir home("no-credentials");
  // The old value is copied to a string because the pointer getenv returns may not stay valid
  // after setenv; HOME is restored at the end only if it was set before.
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home ? saved_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE"}) {
    ::unsetenv(name);
  }
  // A local tree with a manifest, for the cases that mirror or publish from a local directory to
  // the bucket.
  const std::string tree = (home.path() / "tree").string();
  std::filesystem::create_directories(tree);
  ASSERT_TRUE(common::write_file(std::filesystem::path(tree) / "manifest.json", Bytes{'{', '}'}));
  // Every command must name this exact text, quoted, at the start of its one error line.
  const std::string bucket = "s3://quarvel-bkt/p";
  const std::vector<std::vector<std::string>> commands = {
      {"verify", bucket},
      {"resolve", bucket, "eor/portal", "1"},
      {"mirror", bucket, (home.path() / "copy").string()},
      {"mirror", tree, bucket},
      {"publish", tree, bucket},
      {"prune", bucket, "--keep", "2"},
  };
  // Each command fails with a single line that starts with the quoted bucket followed by "no S3
  // credentials".
  for (const auto& argv : commands) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto r = run_cli(argv);
    EXPECT_EQ(r.code, kFailed);
    EXPECT_TRUE(r.err.starts_with("error: \"" + bucket + "\": no S3 credentials")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  if (saved_home) ::setenv("HOME", home_before.c_str(), 1);
}

// A mistyped option is named (with the option meant), not taken for a missing one.
TEST(UsageErrors, AMistypedOptionIsNamed) {
  const struct {
    std::vector<std::string> args;
    std::string first;  // the error line
  } kCases[] = {
      {{"dat-shard", "--outptu-dir", "dist", "--eor-portal", "p.dat"},
       "error: unknown option --outptu-dir (did you mean --output-dir?)"},
      {{"dat-shard", "--output-dir", "dist", "--eor-protal=p.dat"},
       "error: unknown option --eor-protal (did you mean --eor-portal?)"},
      {{"verify", "dist", "--frobnicate"}, "error: unknown option --frobnicate"},
      {{"resolve", "dist", "eor/portal", "1", "--trusted-kye", "k.pub"},
       "error: unknown option --trusted-kye (did you mean --trusted-key?)"},
  };
  // Only the first stderr line is compared; if there is no newline, find yields npos and substr
  // takes the whole text.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, kUsage);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first) << r.err;
  }
}

// Small faults a new user meets: each refused (or warned of) in one line that names the
// way out, and nothing left behind.
TEST_F(ErrorLine, SmallFaultsSayTheWayOut) {
  // A tree with a boot pack, and its catalog.
  const std::string dist = (dir_ / "dist").string();
  {
    // Packs the fixture's DAT and shards the archive into dist, giving a real tree with a boot
    // pack and a catalog for the fault cases below.
    auto r = run_cli({"qva", "pack", "--output", (dir_ / "in.qva").string(), "--eor-portal", portal_});
    ASSERT_EQ(r.code, kOk) << r.err;
    r = run_cli({"dat-shard", "--output-dir", dist, "--input", (dir_ / "in.qva").string()});
    ASSERT_EQ(r.code, kOk) << r.err;
  }
  // The boot pack's bytes are read before the cases, so the refused pack that targets it can be
  // shown to leave it unchanged.
  const std::string boot = dist + "/boot.qva";
  const auto boot_before = common::read_file(boot);
  ASSERT_TRUE(boot_before);
  // The catalog dat-shard wrote for eor/portal; dumping it as eor/cell must be refused, with the
  // right namespace named.
  const std::string catalog = dist + "/manifest/eor-portal.bin";
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of stderr
  } kCases[] = {
      {{"keygen", "--output", dir + "/k/key"}, kFailed,
       "error: \"" + dir + "/k/key\": No such file or directory (os error 2); create the directory \"" + dir +
           "/k\" first\n"},
      {{"catalog", "dump", catalog, "--namespace", "eor/cell"}, kFailed,
       "error: \"" + catalog + "\": the catalog of \"eor/portal\", not of \"eor/cell\" (give --namespace \"eor/portal\")\n"},
      {{"qva", "pack", "--output", boot, "--eor-portal", portal_}, kFailed,
       "error: \"" + boot + "\": lies in the tree \"" + dist +
           "\", whose files dat-shard writes; refusing to write there (give a path outside the tree)\n"},
  };
  // Here stderr is compared whole, so the hint (create the directory, give --namespace, write
  // outside the tree) must be the entire message.
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  // The refused keygen must not have created the missing directory it was pointed into.
  EXPECT_FALSE(std::filesystem::exists(dir + "/k"));
  // value_or yields empty bytes if the boot pack were gone, so a deleted file compares unequal
  // rather than throwing.
  EXPECT_EQ(common::read_file(boot).value_or(Bytes{}), *boot_before);
  // The right namespace still dumps.
  EXPECT_EQ(run_cli({"catalog", "dump", catalog, "--namespace", "eor/portal"}).code, kOk);

  // A signature that has expired when made is made, with a warning.
  ASSERT_EQ(run_cli({"keygen", "--output", dir + "/key"}).code, kOk);
  // An expiry of "0s" is accepted by both sign and dat-shard --sign-key: each exits kOk but prints
  // the already-expired warning.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sign", dist, "--key", dir + "/key", "--expires-in", "0s"},
        std::vector<std::string>{"dat-shard", "--output-dir", dist, "--input", (dir_ / "in.qva").string(),
                                 "--sign-key", dir + "/key", "--expires-in", "0s"}}) {
    SCOPED_TRACE(args.front());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, kOk) << r.err;
    // (dat-shard also warns of this small input's empty boot pack.)
    EXPECT_NE(r.err.find("warning: --expires-in \"0s\": the signature has already expired; clients that check "
                         "it refuse the tree\n"),
              std::string::npos)
        << r.err;
  }
}

// Every command that reads an s3:// tree takes --endpoint: the request goes where it says,
// whatever the environment names.
TEST(EndpointOption, EveryCommandReadingABucketGoesToTheEndpointGiven) {
  ::setenv("AWS_ACCESS_KEY_ID", "quarvel-test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "quarvel-test-secret", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  // The environment supplies credentials and names port 1; every command is also given --endpoint
  // with port 9, and the text must mention port 9 and never port 1, so the option wins over
  // AWS_ENDPOINT_URL.
  const std::vector<std::vector<std::string>> commands = {
      {"verify", "s3://quarvel-bkt/p"},
      {"resolve", "s3://quarvel-bkt/p", "eor/portal", "1"},
      {"mirror", "s3://quarvel-bkt/p", "unused-dest"},
  };
  for (auto argv : commands) {
    SCOPED_TRACE(argv.front());
    // The option goes after the positional arguments.
    argv.insert(argv.end(), {"--endpoint", "http://127.0.0.1:9"});
    auto r = run_cli(argv);
    EXPECT_EQ(r.code, 1);
    // Both streams are searched because verify reports on stdout while the others use stderr.
    const std::string said = r.out + r.err;  // verify lists its problems on stdout
    EXPECT_NE(said.find("127.0.0.1 port 9"), std::string::npos) << said;
    // The trailing space keeps this from matching a port number that merely begins with 1.
    EXPECT_EQ(said.find("port 1 "), std::string::npos) << said;
  }
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // The mirror case names a destination relative to the working directory; an error_code overload
  // is used so removal does not throw if nothing was created.
  std::error_code ec;
  std::filesystem::remove_all("unused-dest", ec);
}

}  // namespace
}  // namespace quarvel::tools::cli
