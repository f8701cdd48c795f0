// An interrupted rebuild in place (Ctrl-C, SIGTERM) leaves the served tree as it was:
// the temporaries the run had staged beside manifest.json and the catalogs go with it,
// and the process still ends by the signal, as a shell expects.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"

// Passed to posix_spawn so the child runs with the test's own environment.
extern char** environ;

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;

// Every path under `root` whose name carries `mark`.
std::vector<std::string> marked_files(const fs::path& root, const std::string& mark) {
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code form ends the walk quietly instead of throwing, so a file renamed away during a
  // poll cuts the list short rather than failing the test.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Only the last path component is matched, so a directory name carrying `mark` does not make
    // its children match.
    if (it->path().filename().string().find(mark) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

std::string read_text(const fs::path& path) {
  auto bytes = common::read_file(path);
  // A file that cannot be read compares as an empty string, so before and after still agree when
  // it is absent both times.
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

TEST(DatShardInterrupt, AnInterruptedRebuildInPlaceLeavesNoTemporary) {
  common::ScratchDir dir("interrupt");
  // Seeds 1 and 2 give different input, so the second rebuild has new files to stage over the
  // first tree.
  const fs::path worlds[] = {dir / "world-a", dir / "world-b"};
  for (int i = 0; i < 2; ++i) {
    const auto made = run_cli({"gen-world", "--output-dir", worlds[i].string(), "--size", "24MB", "--seed",
                               std::to_string(i + 1)});
    ASSERT_EQ(made.code, kOk) << made.err;
  }
  const fs::path dist = dir / "dist";
  auto args_for = [&](int i) {
    return std::vector<std::string>{"dat-shard", "--output-dir", dist.string(), "--eor-portal",
                                    (worlds[i] / "portal.dat").string(), "--eor-cell", (worlds[i] / "cell.dat").string(),
                                    "--eor-local", (worlds[i] / "local.dat").string(), "--jobs", "1",
                                    "--progress", "never"};
  };
  // This build from world-a is the served tree that each interrupted run must leave as it was.
  const auto built = run_cli(args_for(0));
  ASSERT_EQ(built.code, kOk) << built.err;

  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    const std::string manifest_before = read_text(dist / "manifest.json");
    const std::string boot_before = read_text(dist / "boot.qva");
    // The rebuild from the other world, interrupted once its boot pack is being staged.
    std::vector<std::string> args = args_for(1);
    std::vector<char*> argv = {const_cast<char*>(QUARVEL_TOOLS_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Spawned directly rather than through run_cli, so the test holds the pid to poll and signal
    // while the run works.
    ASSERT_EQ(::posix_spawn(&pid, QUARVEL_TOOLS_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With pid 4321 the mark is ".tmp-4321-", so only this run's temporaries match, such as
    // ".boot.qva.tmp-4321-" below.
    const std::string mark = ".tmp-" + std::to_string(pid) + "-";
    bool seen = false;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      // A child that ends on its own leaves `seen` false, and the assertion below reports it.
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (!marked_files(dist, ".boot.qva" + mark).empty()) {
        seen = true;
        ::kill(pid, sig);
        // The blocking wait collects the status that the checks below read.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        break;
      }
      // Poll every 500 µs; the two-minute deadline bounds a child that never stages its boot pack.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ASSERT_TRUE(seen) << "the run ended before its boot pack was staged; the world is too small to catch it";
    // Death by the same signal, not an exit code, is what lets a shell see the interruption.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_EQ(marked_files(dist, mark), std::vector<std::string>{});
    EXPECT_EQ(read_text(dist / "manifest.json"), manifest_before);
    EXPECT_EQ(read_text(dist / "boot.qva"), boot_before);
    // verify checks that the kept tree is still whole, not only that two files kept their bytes.
    const auto verified = run_cli({"verify", dist.string()});
    EXPECT_EQ(verified.code, kOk) << verified.out << verified.err;
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
