// Swift killed (SIGKILL on all four of its servers, as a crash or a power cut ends them) in
// the middle of a publish and of a bucket prune, then started again: the command fails in
// one line, the version the bucket served before is still served whole, and a rerun
// completes with a tree that verifies. The kill comes when the object server's directory
// shows the command halfway, not after a sleep. The server is one of this test's own: the
// program's shared one serves the other bucket tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/testing/child_run.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/swift_server.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::SwiftServer;
using Records = std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>;

// The files under `dir` whose name ends in `suffix`.
std::size_t count_files(const fs::path& dir, std::string_view suffix) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) ++n;
  }
  return n;
}

// Every record of the tree at `dist` (a directory or s3://), or the first error.
std::expected<Records, std::string> all_records(const std::string& dist, const std::string& endpoint) {
  client::ClientOptions options;
  options.use_boot_pack = false;
  options.s3_endpoint = endpoint;
  auto opened = client::Client::open(dist, options);
  if (!opened) return std::unexpected(opened.error().message);
  Records out;
  for (const char* ns : {"eor/portal", "eor/cell"}) {
    auto files = (*opened)->list(ns);
    if (!files) return std::unexpected(files.error().message);
    std::vector<client::RecordKey> keys;
    for (const auto& f : *files) keys.push_back({ns, f.file_id});
    std::string failure;
    (*opened)->get_many(keys, [&](std::size_t i, client::RecordResult r) {
      if (r) {
        out[{keys[i].namespace_label, keys[i].file_id}] = std::move(*r);
      } else if (failure.empty()) {
        failure = r.error().message;
      }
    });
    if (!failure.empty()) return std::unexpected(failure);
  }
  return out;
}

class KilledSwift : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SwiftServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    bucket_ = server_->new_bucket();
    ASSERT_FALSE(bucket_.empty());
    server_->export_environment();
  }

  // Runs `args` as a child, kills the server once `halfway()` holds, waits for the child
  // (a minute at most) and starts the server again. The child's outcome.
  template <class Halfway>
  testing::ChildRun run_killed(const std::vector<std::string>& args, Halfway halfway) {
    const fs::path err_file = scratch_ / "child.err";
    const pid_t child = testing::start_tools_child(args, err_file);
    EXPECT_GT(child, 0);
    bool reached = false;
    for (int i = 0; i < 60'000 && !reached; ++i) {
      reached = halfway();
      if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_->kill();
    const auto finished = testing::finish_tools_child(child, err_file, std::chrono::seconds(60));
    EXPECT_TRUE(reached) << "the command did not get halfway: " << finished.run.err;
    EXPECT_FALSE(finished.hung) << "the command still ran a minute after the server died";
    server_->restart();
    EXPECT_EQ(server_->error(), "");
    return finished.run;
  }

  static SwiftServer* server_;
  std::string bucket_;
  common::ScratchDir scratch_{"killed-swift"};
};
SwiftServer* KilledSwift::server_ = nullptr;

TEST_F(KilledSwift, APublishAndAPruneKilledLeaveTheServedVersionWholeAndARerunCompletes) {
  // Two trees from two worlds: "a" published whole first, then "b" over it.
  for (const char* name : {"a", "b"}) {
    const fs::path world = scratch_ / fmt::format("world-{}", name);
    auto made = run_cli({"gen-world", "--output-dir", world.string(), "--size", "256KB", "--seed",
                         name == std::string("a") ? "1" : "2"});
    ASSERT_EQ(made.code, 0) << made.err;
    auto built = run_cli({"dat-shard", "--output-dir", (scratch_ / name).string(), "--eor-portal",
                          (world / "portal.dat").string(), "--eor-cell", (world / "cell.dat").string(), "--jobs",
                          "2"});
    ASSERT_EQ(built.code, 0) << built.err;
  }
  const auto want_a = all_records((scratch_ / "a").string(), "");
  const auto want_b = all_records((scratch_ / "b").string(), "");
  ASSERT_TRUE(want_a && want_b);
  const std::string url = fmt::format("s3://{}/tree", bucket_);
  const std::string endpoint = server_->endpoint();
  auto publish = [&](const char* name) {
    return std::vector<std::string>{"publish", (scratch_ / name).string(), url, "--endpoint", endpoint,
                                    "--jobs", "2", "--progress", "never"};
  };
  auto served_whole = [&](const Records& want) {
    const auto got = all_records(url, endpoint);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->size(), want.size());
    EXPECT_TRUE(*got == want);
  };
  auto verified = [&] {
    auto r = run_cli({"verify", url, "--endpoint", endpoint});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  };
  auto one_line_naming_the_bucket = [&](const testing::ChildRun& run) {
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(bucket_), std::string::npos) << run.err;
  };

  auto first = run_cli(publish("a"));
  ASSERT_EQ(first.code, 0) << first.err;
  const std::size_t objects_a = count_files(server_->objects_dir(), ".data");

  // A publish of "b" killed a third of the way through its shards.
  const std::size_t shards_b = count_files(scratch_ / "b" / "shards", ".bin");
  const auto killed_publish = run_killed(publish("b"), [&] {
    return count_files(server_->objects_dir(), ".data") >= objects_a + shards_b / 3;
  });
  one_line_naming_the_bucket(killed_publish);
  {
    SCOPED_TRACE("after the killed publish");
    served_whole(*want_a);
    verified();
  }
  auto rerun = run_cli(publish("b"));
  ASSERT_EQ(rerun.code, 0) << rerun.err;
  {
    SCOPED_TRACE("after the publish's rerun");
    served_whole(*want_b);
    verified();
  }

  // A prune of what only "a" used, killed once a tenth of it is deleted.
  const std::size_t shards_a = count_files(scratch_ / "a" / "shards", ".bin");
  const std::vector<std::string> prune = {"prune", url, "--keep", "1", "--grace", "0s", "--endpoint", endpoint};
  const auto killed_prune =
      run_killed(prune, [&] { return count_files(server_->objects_dir(), ".ts") >= shards_a / 10; });
  one_line_naming_the_bucket(killed_prune);
  {
    SCOPED_TRACE("after the killed prune");
    served_whole(*want_b);
    verified();
  }
  auto pruned = run_cli(prune);
  ASSERT_EQ(pruned.code, 0) << pruned.err;
  {
    SCOPED_TRACE("after the prune's rerun");
    served_whole(*want_b);
    verified();
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
