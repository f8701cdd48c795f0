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
    dat::DatHeader header;
    header.block_size = 256;
    auto w = dat::DatWriter::create(portal_, header);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add(0x06000001, Bytes(40, 7), false));
    ASSERT_TRUE(std::move(*w).finish());
    ASSERT_TRUE(common::write_file(short_, Bytes(10, 0)));
    ASSERT_TRUE(common::write_file(regular_, Bytes{1}));
  }
  common::ScratchDir dir_{"error-line"};
  const std::string dir = dir_.path().string();
  const std::string portal_ = (dir_ / "portal.dat").string();
  const std::string short_ = (dir_ / "short.bin").string();
  const std::string regular_ = (dir_ / "regular").string();
  // A name holding a newline and a tab: shown escaped, and still one line.
  const std::string hostile_ = (dir_ / "new\nline\t.bin").string();
  const std::string missing_ = (dir_ / "missing").string();
};

// (command, careless input) -> exactly `error: "<path>": ...` on one line, exit 1.
TEST_F(ErrorLine, EveryFailureNamesItsFileOnOneLine) {
  const std::string out = (dir_ / "out.qva").string();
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
       "IO error: Is a directory (os error 21)"},
      {{"qva", "pack", "--output", out, "--eor-portal", portal_, "--eor-cell", short_}, short_, ""},
      {{"qva", "pack", "--output", out, "--eor-portal", hostile_}, hostile_, ""},
      {{"qva", "pack", "--output", dir, "--eor-portal", portal_}, dir, "Is a directory (os error 21)"},
      {{"dat", "ls", dir}, dir, "IO error: Is a directory (os error 21)"},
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
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, kFailed);
    // verify lists the problems it found on stdout; the others print nothing there.
    if (c.args[0] != "verify") {
      EXPECT_EQ(r.out, "");
    }
    const std::string prefix = "error: " + common::quoted_form(c.file) + ": ";
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.err, prefix + c.detail + "\n");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A library text that shows a path or label as it is still ends up on one line.
TEST_F(ErrorLine, LibraryTextsWithControlCharactersStayOnOneLine) {
  const std::string missing = (dir_ / "a\nb.dat").string();
  auto r = run_cli({"dat", "ls", missing});
  EXPECT_EQ(r.code, kFailed);
  std::string escaped = missing;
  escaped.replace(escaped.find('\n'), 1, "\\n");
  EXPECT_EQ(r.err, "error: " + common::quoted_form(missing) + ": Failed to open file at " + escaped +
                       ": No such file or directory (os error 2)\n");
}

TEST_F(ErrorLine, UsageErrorsNameTheCommandTyped) {
  const struct {
    std::vector<std::string> args;
    std::string first;  // the error line
    std::string usage;  // the usage line
  } kCases[] = {
      {{"bogus"}, "error: unknown command \"bogus\"",
       "usage: quarvel-tools {gen-world|dat-shard|resolve|verify|prune|mirror|publish|keygen|sign|qva|dat|catalog|deps} ..."},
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
      {{"prune", "--dry-run"}, "", "usage: quarvel-tools prune [--keep UINT in [1 - 1000000]] [--grace DURATION] [--endpoint URL] [--dry-run] DIST"},
      {{"mirror", "a", "b", "--boot", "--namespace", "x"}, "error: --namespace excludes --boot",
       "usage: quarvel-tools mirror [--endpoint TEXT] [--namespace TEXT] [--boot] [--jobs UINT in [1 - 1024]] "
       "[--progress MODE] [--trusted-key PUB] [--state-dir DIR] [--http2-prior-knowledge] SRC DEST"},
      {{"deps", "--input", "x.qva", "--bogus", "1"}, "",
       "usage: quarvel-tools deps --input ARCHIVE [--landblock NUMBER] [--json] MODEL_ID"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_cli(c.args);
    EXPECT_EQ(r.code, kUsage);
    EXPECT_EQ(r.out, "");
    const auto first_end = r.err.find('\n');
    ASSERT_NE(first_end, std::string::npos) << r.err;
    const std::string first = r.err.substr(0, first_end);
    EXPECT_TRUE(first.starts_with("error: ")) << r.err;
    if (!c.first.empty()) {
      EXPECT_EQ(first, c.first);
    }
    const auto usage_end = r.err.find('\n', first_end + 1);
    ASSERT_NE(usage_end, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(first_end + 1, usage_end - first_end - 1), c.usage);
  }
}

// Every command that reads an s3:// tree takes --endpoint: the request goes where it says,
// whatever the environment names.
TEST(EndpointOption, EveryCommandReadingABucketGoesToTheEndpointGiven) {
  ::setenv("AWS_ACCESS_KEY_ID", "quarvel-test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "quarvel-test-secret", 1);
  ::setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:1", 1);
  const std::vector<std::vector<std::string>> commands = {
      {"verify", "s3://quarvel-bkt/p"},
      {"resolve", "s3://quarvel-bkt/p", "eor/portal", "1"},
      {"mirror", "s3://quarvel-bkt/p", "unused-dest"},
  };
  for (auto argv : commands) {
    SCOPED_TRACE(argv.front());
    argv.insert(argv.end(), {"--endpoint", "http://127.0.0.1:9"});
    auto r = run_cli(argv);
    EXPECT_EQ(r.code, 1);
    const std::string said = r.out + r.err;  // verify lists its problems on stdout
    EXPECT_NE(said.find("127.0.0.1 port 9"), std::string::npos) << said;
    EXPECT_EQ(said.find("port 1 "), std::string::npos) << said;
  }
  ::unsetenv("AWS_ENDPOINT_URL");
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  std::error_code ec;
  std::filesystem::remove_all("unused-dest", ec);
}

}  // namespace
}  // namespace quarvel::tools::cli
