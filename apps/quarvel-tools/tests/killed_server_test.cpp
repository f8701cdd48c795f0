// A real nginx killed (SIGKILL, as a crash or a power cut ends it) in the middle of a mirror
// and of a client batch, then started again: what the operation reported, what it left
// behind, and what a rerun makes of it. The moment of the kill is chosen by watching the
// server's access log, not by sleeping.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/testing/child_run.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_records.hpp"
#include "quarvel/testing/verify_util.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::NginxServer;
using testing::all_records;

// nginx sending each response at 1 MB/s: a pack's transfer lasts long enough to be cut.
constexpr const char* kSlowly = "limit_rate 1m;";

// Whether the child `pid` has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until `reached()`; false when `ended()` says the work ended first or 60 s passed.
template <class Reached, class Ended>
bool wait_until(Reached reached, Ended ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) return true;
    if (ended()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The regular files under `dir` (links not counted).
std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_symlink(e) && it->is_regular_file(e)) ++n;
  }
  return n;
}

std::string read_bytes(const fs::path& path) {
  auto bytes = common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

// The files of `dir` that a reader could take for something they are not: a temporary, a
// file whose bytes are those of the same path in none of `sources`, or a link to another
// target than theirs.
std::vector<std::string> foreign_files(const fs::path& dir, const std::vector<fs::path>& sources) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(dir);
    const std::string name = it->path().filename().string();
    if (name.find(".tmp") != std::string::npos) {
      out.push_back(rel.string() + " (a temporary)");
      continue;
    }
    if (it->is_symlink()) {
      const fs::path target = fs::read_symlink(it->path());
      const bool known = std::any_of(sources.begin(), sources.end(), [&](const fs::path& s) {
        std::error_code e;
        return fs::is_symlink(s / rel, e) && fs::read_symlink(s / rel, e) == target;
      });
      if (!known) out.push_back(rel.string() + " (a link to " + target.string() + ")");
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string bytes = read_bytes(it->path());
    const bool known = std::any_of(sources.begin(), sources.end(), [&](const fs::path& s) {
      std::error_code e;
      return fs::is_regular_file(s / rel, e) && read_bytes(s / rel) == bytes;
    });
    if (!known) out.push_back(rel.string());
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

// Two trees from two worlds, "a" and "b", with packs, side by side under one served root.
class KilledNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new common::ScratchDir("killed-nginx");
    for (const char* name : {"a", "b"}) {
      const fs::path world = *root_ / fmt::format("world-{}", name);
      auto made = run_cli({"gen-world", "--output-dir", world.string(), "--size", "2MB", "--seed",
                           name == std::string("a") ? "1" : "2"});
      ASSERT_EQ(made.code, 0) << made.err;
      auto built = run_cli({"dat-shard", "--output-dir", (*root_ / "www" / name).string(), "--eor-portal",
                            (world / "portal.dat").string(), "--eor-cell", (world / "cell.dat").string(),
                            "--packs", "--jobs", "2"});
      ASSERT_EQ(built.code, 0) << built.err;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path tree(const char* name) { return *root_ / "www" / name; }
  // The shard files two trees both have.
  static std::size_t files_shared_by(const char* x, const char* y) {
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(tree(x) / "shards"), end; it != end; ++it) {
      if (!it->is_symlink() && it->is_regular_file() &&
          fs::exists(tree(y) / it->path().lexically_relative(tree(x)))) {
        ++n;
      }
    }
    return n;
  }

  static common::ScratchDir* root_;
  common::ScratchDir scratch_{"killed-nginx-run"};
};
common::ScratchDir* KilledNginx::root_ = nullptr;

// A mirror from http:// into a directory, fresh or holding the previous tree, with packs
// and shard by shard: killed, it fails with one line naming the server's URL and leaves
// nothing a reader could take for part of either tree; the previous tree still verifies.
// After a restart the rerun completes, keeps what the killed run copied, and verifies.
TEST_F(KilledNginx, AMirrorFailsInOneLineLeavesNoPartialFileAndARerunCompletes) {
  struct Case {
    const char* name;
    bool previous;  // DEST holds tree "a" already
    bool packs;
  };
  const Case cases[] = {
      {"fresh, packs", false, true},
      {"fresh, shards", false, false},
      {"over the previous tree, packs", true, true},
      {"over the previous tree, shards", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer server(*root_ / "www", false, false, kSlowly);
    ASSERT_EQ(server.error(), "");
    const fs::path dest = scratch_ / c.name;
    std::vector<std::string> args = {"mirror", "", dest.string(), "--jobs", "2", "--progress", "never"};
    if (!c.packs) args.push_back("--no-packs");
    if (c.previous) {
      args[1] = server.base_url() + "/a";
      auto first = run_cli(args);
      ASSERT_EQ(first.code, 0) << first.err;
    }
    args[1] = server.base_url() + "/b";
    // Killed once a third of the shards that "b" adds are in DEST.
    const std::size_t before = files_in(dest / "shards");
    const std::size_t adds = files_in(tree("b") / "shards") - (c.previous ? files_shared_by("a", "b") : 0);
    const fs::path err_file = scratch_ / "mirror.err";
    const pid_t child = testing::start_tools_child(args, err_file);
    ASSERT_GT(child, 0);
    const bool midway = wait_until([&] { return files_in(dest / "shards") >= before + adds / 3; },
                                   [&] { return has_ended(child); });
    server.kill();
    const auto finished = testing::finish_tools_child(child, err_file, std::chrono::seconds(60));
    ASSERT_FALSE(finished.hung) << "the mirror still ran a minute after the server died";
    ASSERT_TRUE(midway) << "the mirror ended before the server was killed: " << finished.run.err;
    const std::string& err = finished.run.err;
    EXPECT_EQ(finished.run.code, 1) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_TRUE(err.starts_with("error: ")) << err;
    EXPECT_NE(err.find(server.base_url() + "/b"), std::string::npos) << err;

    std::vector<fs::path> sources = {tree("b")};
    if (c.previous) sources.push_back(tree("a"));
    EXPECT_EQ(foreign_files(dest, sources), std::vector<std::string>{}) << joined(foreign_files(dest, sources));
    if (c.previous) {
      const auto report = testing::verify_dir(dest);
      EXPECT_TRUE(report.ok()) << testing::problems_of(report);
      EXPECT_EQ(read_bytes(dest / "manifest.json"), read_bytes(tree("a") / "manifest.json"));
    } else {
      EXPECT_FALSE(fs::exists(dest / "manifest.json"));
    }

    server.start();
    ASSERT_EQ(server.error(), "");
    auto rerun = run_cli(args);
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    // What the killed run copied is kept, not fetched again.
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(rerun.out, kept, std::regex(R"(, (\d+) kept,)"))) << rerun.out;
    EXPECT_GT(std::stoul(kept[1].str()), 0u) << rerun.out;
    const auto report = testing::verify_dir(dest);
    EXPECT_TRUE(report.ok()) << testing::problems_of(report);
    EXPECT_EQ(read_bytes(dest / "manifest.json"), read_bytes(tree("b") / "manifest.json"));
    EXPECT_EQ(foreign_files(dest, sources), std::vector<std::string>{});
  }
}


// The files of a cache directory whose bytes do not hash to their name, and temporaries.
std::vector<std::string> unchecked_cache_files(const fs::path& cache) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string name = it->path().filename().string();
    const std::string stem = it->path().stem().string();
    auto bytes = common::read_file(it->path());
    if (!name.ends_with(".bin") || !bytes) {
      out.push_back(name);
      continue;
    }
    const auto full = manifest::sha256(*bytes);
    const std::string digest =
        stem.size() == 64 ? manifest::hex_lower(full)
                          : manifest::hex_lower(std::span<const std::uint8_t>(full.data(), manifest::kShortDigestSize));
    if (digest != stem) out.push_back(name);
  }
  return out;
}

// A client batch, through get_many and through submitted requests polled: the server killed in the middle, every request ends (in bounded time)
// with an error or the right bytes, and the cache holds only checked files. After a
// restart the same client gets every record.
TEST_F(KilledNginx, AClientBatchEndsEveryRequestAndTheSameClientGetsAllAfterARestart) {
  const auto expected = all_records(tree("b"));
  ASSERT_GT(expected.size(), 50u);
  std::vector<client::RecordKey> keys;
  for (const auto& [key, bytes] : expected) keys.push_back({key.first, key.second});
  // Shard by shard: a pack's ranges reach the client's socket before any moment a test
  // can see, so a kill there cuts nothing.
  struct Case {
    const char* name;
    bool submitted;  // submit() and poll() rather than get_many()
  };
  const Case cases[] = {
      {"get_many", false},
      {"submitted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxServer server(*root_ / "www", false);
    ASSERT_EQ(server.error(), "");
    const fs::path cache = scratch_ / c.name / "cache";
    client::ClientOptions options;
    options.cache_dir = cache;
    options.use_boot_pack = false;
    options.use_packs = false;
    options.parallel = 2;
    options.state_dir = scratch_ / c.name / "state";
    auto opened = client::Client::open(server.base_url() + "/b", options);
    ASSERT_TRUE(opened) << opened.error();
    client::Client& client = **opened;

    // Each key's outcome: its bytes, or the error. `completed` counts them as they come.
    std::atomic<std::size_t> completed{0};
    auto batch = [&] {
      std::vector<client::RecordResult> results(keys.size(), std::unexpected(client::ClientError{}));
      if (!c.submitted) {
        client.get_many(keys, [&](std::size_t i, client::RecordResult r) {
          results[i] = std::move(r);
          ++completed;
        });
        return results;
      }
      std::map<client::RequestId, std::size_t> index;
      for (std::size_t i = 0; i < keys.size(); ++i) index[client.submit(keys[i])] = i;
      for (std::size_t left = keys.size(); left > 0;) {
        for (auto& done : client.poll(64, std::chrono::milliseconds(100))) {
          const std::size_t i = index.at(done.id);
          if (done.status == client::CompletionStatus::Ok) {
            results[i] = std::move(done.bytes);
          } else {
            results[i] = std::unexpected(done.error.value_or(client::ClientError{}));
          }
          --left;
          ++completed;
        }
      }
      return results;
    };
    // Killed once a tenth of the records are in the cache.
    auto running = std::async(std::launch::async, batch);
    const bool midway = wait_until([&] { return files_in(cache) >= keys.size() / 10; }, [&] {
      return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    server.kill();
    if (running.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
      ADD_FAILURE() << "the batch still ran 90 s after the server died";
      std::_Exit(1);  // a thread that never returns cannot be joined
    }
    ASSERT_TRUE(midway) << "the batch ended before the server was killed";
    const auto results = running.get();
    std::size_t ok = 0, failed = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& want = expected.at({keys[i].namespace_label, keys[i].file_id});
      if (results[i]) {
        ++ok;
        EXPECT_TRUE(*results[i] == want) << keys[i].namespace_label << " " << keys[i].file_id;
      } else {
        ++failed;
        EXPECT_FALSE(results[i].error().message.empty());
        EXPECT_EQ(results[i].error().message.find('\n'), std::string::npos) << results[i].error().message;
      }
    }
    EXPECT_GT(failed, 0u) << "the kill came too late to fail any request";
    EXPECT_EQ(unchecked_cache_files(cache), std::vector<std::string>{});

    server.start();
    ASSERT_EQ(server.error(), "");
    completed = 0;
    const auto again = batch();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(again[i]) << keys[i].namespace_label << " " << keys[i].file_id << ": " << again[i].error();
      EXPECT_TRUE(*again[i] == expected.at({keys[i].namespace_label, keys[i].file_id}));
    }
    EXPECT_EQ(unchecked_cache_files(cache), std::vector<std::string>{});
    std::cerr << c.name << ": " << ok << " records before the kill, " << failed << " failed\n";
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
