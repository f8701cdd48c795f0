// Every command that publishes a file removes the temporaries that killed runs left for
// the same target, and only those: a temporary of a process still running, or a name
// that is not one of the command's targets, stays.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using common::ScratchDir;

pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

class StaleTemporaries : public ::testing::Test {
 protected:
  void SetUp() override {
    dat::testing::write_archive(dir_ / "fixture.qva", testing::fixture_entries(), false);
  }
  // Leaves `name` in `at` as a run of process `pid` would have left it.
  static fs::path leave(const fs::path& at, std::string_view target, pid_t pid) {
    fs::create_directories(at);
    const auto path = at / common::temporary_name(target, static_cast<std::uint64_t>(pid), 3);
    EXPECT_TRUE(common::write_file(path, std::vector<std::uint8_t>(4096, 0x55)));
    return path;
  }
  ScratchDir dir_{"stale-tmp"};
};

TEST_F(StaleTemporaries, EachCommandRemovesItsKilledRunsTemporaries) {
  const pid_t gone = gone_pid();
  const pid_t alive = ::getppid();
  const auto world = dir_ / "world";
  const auto dist = dir_ / "dist";
  const auto fetched = dir_ / "fetched";
  const auto packed = dir_ / "packed";
  // A tree for resolve to read.
  ASSERT_EQ(run_cli({"dat-shard", "--output-dir", (dir_ / "tree").string(), "--input",
                     (dir_ / "fixture.qva").string()}).code, 0);
  const struct {
    std::string name;
    std::vector<std::string> args;
    fs::path at;
    std::vector<std::string> targets;  // whose dead temporaries the command removes
    std::string foreign;               // a target the command does not write there
  } kCases[] = {
      {"gen-world", {"gen-world", "--output-dir", world.string(), "--size", "64KiB"}, world,
       {"portal.dat", "cell.dat", "local.dat"}, "notes.dat"},
      {"resolve --output", {"resolve", (dir_ / "tree").string(), "eor/portal", "0x0E000002",
                            "--output", (fetched / "record.bin").string()},
       fetched, {"record.bin"}, "other.bin"},
      {"qva pack", {"qva", "pack", "--output", (packed / "all.qva").string(), "--eor-portal",
                    (world / "portal.dat").string()},
       packed, {"all.qva"}, "portal.dat"},
      {"dat-shard, tree root", {"dat-shard", "--output-dir", dist.string(), "--input",
                                (dir_ / "fixture.qva").string()},
       dist, {"boot.qva", "manifest.json"}, "portal.dat"},
      {"dat-shard, catalogs", {"dat-shard", "--output-dir", dist.string(), "--input",
                               (dir_ / "fixture.qva").string()},
       dist / "manifest", {"eor-portal.bin", "eor-cell.bin", "gone-namespace.bin"}, "notes.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> removed, kept;
    for (const auto& target : c.targets) {
      removed.push_back(leave(c.at, target, gone));
      kept.push_back(leave(c.at, target, alive));
    }
    kept.push_back(leave(c.at, c.foreign, gone));
    auto r = run_cli(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const auto& path : removed) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    // Nothing of this run's own is left behind either.
    std::size_t temporaries = 0;
    for (const auto& entry : fs::directory_iterator(c.at)) {
      temporaries += entry.path().filename().string().find(".tmp-") != std::string::npos;
    }
    EXPECT_EQ(temporaries, kept.size());
  }
}

// A failed publish leaves the target as it was and removes its own temporary.
TEST_F(StaleTemporaries, AFailedPublishLeavesTheTargetUntouched) {
  ASSERT_EQ(run_cli({"dat-shard", "--output-dir", (dir_ / "tree").string(), "--input",
                     (dir_ / "fixture.qva").string()}).code, 0);
  // The target is a non-empty directory: the rename fails after the bytes are written.
  const auto target = dir_ / "out" / "record.bin";
  fs::create_directories(target);
  ASSERT_TRUE(common::write_file(target / "inside", std::vector<std::uint8_t>{1, 2, 3}));
  auto r = run_cli({"resolve", (dir_ / "tree").string(), "eor/portal", "0x0E000002", "--output",
                    target.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: " + common::quoted_form(target.string()) + ": ")) << r.err;
  EXPECT_EQ(common::read_file(target / "inside"), (std::vector<std::uint8_t>{1, 2, 3}));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "out")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace quarvel::tools::cli
