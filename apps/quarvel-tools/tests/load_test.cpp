// Load: many processes sharing one cache directory near its byte limit, and many clients
// reading a served tree while it is rebuilt in place and pruned under them. What the
// design promises: no wrong byte reaches a caller, no process fails but for the reasons
// it documents, and the cache keeps within its bound (with the slack its design allows).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/manifest/keys.hpp"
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
using Key = std::pair<std::string, std::uint32_t>;
using Records = testing::TreeRecords;


// A world of gen-world and its tree, built into `dist` (in place over what is there).
void build_world(const fs::path& scratch, int seed, const char* size, const fs::path& dist,
                 const std::vector<std::string>& extra = {}) {
  const fs::path world = scratch / fmt::format("world-{}", seed);
  if (!fs::exists(world / "portal.dat")) {
    auto made = run_cli({"gen-world", "--output-dir", world.string(), "--size", size, "--seed", std::to_string(seed)});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  std::vector<std::string> args = {"dat-shard",  "--output-dir", dist.string(), "--eor-portal",
                                   (world / "portal.dat").string(), "--eor-cell", (world / "cell.dat").string(),
                                   "--jobs", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto built = run_cli(args);
  ASSERT_EQ(built.code, 0) << built.err;
}

struct CacheState {
  std::uint64_t bytes = 0;    // in files under their final names
  std::size_t temporaries = 0;
  std::vector<std::string> unchecked;  // files whose bytes do not hash to their name
};

CacheState cache_state(const fs::path& cache, bool check_bytes) {
  CacheState out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".bin") || name.starts_with(".")) {
      ++out.temporaries;
      continue;
    }
    const std::uint64_t size = it->file_size(e);
    if (e) continue;  // evicted meanwhile
    out.bytes += size;
    if (!check_bytes) continue;
    auto bytes = common::read_file(it->path());
    if (!bytes) continue;
    const auto full = manifest::sha256(*bytes);
    const std::string stem = it->path().stem().string();
    const std::string digest =
        stem.size() == 64 ? manifest::hex_lower(full)
                          : manifest::hex_lower(std::span<const std::uint8_t>(full.data(), manifest::kShortDigestSize));
    if (digest != stem) out.unchecked.push_back(name);
  }
  return out;
}

// Eight processes share one cache directory whose byte limit is a tenth of what they
// fetch, each fetching an overlapping seven eighths of the tree twice over (the second
// pass meets entries the others evict under it). No process fails, every record handed
// over is right, the directory never holds more than its bound plus the slack below, no
// temporary is left and every file left hashes to its name.
TEST(SharedCacheLoad, EightProcessesNearTheLimitGetRightBytesAndKeepTheBound) {
  common::ScratchDir scratch("cache-load");
  const fs::path dist = scratch / "www" / "dist";
  build_world(scratch.path(), 1, "2MB", dist);
  const Records expected = all_records(dist);
  // The records of 16 KiB or less: the bound is then many times the largest.
  std::vector<client::RecordKey> keys;
  std::uint64_t total = 0, largest = 0;
  for (const auto& [key, bytes] : expected) {
    if (bytes.size() > 16 * 1024) continue;
    keys.push_back({key.first, key.second});
    total += bytes.size();
    largest = std::max<std::uint64_t>(largest, bytes.size());
  }
  NginxServer server(scratch / "www", false);
  ASSERT_EQ(server.error(), "");
  const fs::path cache = scratch / "cache";
  const std::uint64_t limit = total / 10;
  ASSERT_GT(keys.size(), 400u);
  ASSERT_GT(limit, 4 * largest);
  constexpr int kProcesses = 8;

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child: its keys in an order of its own, twice; the exit code says how it went.
      std::vector<client::RecordKey> mine;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (static_cast<int>(i % kProcesses) != p) mine.push_back(keys[i]);
      }
      std::shuffle(mine.begin(), mine.end(), std::mt19937(static_cast<unsigned>(p)));
      client::ClientOptions options;
      options.cache_dir = cache;
      options.cache_max_bytes = limit;
      options.use_boot_pack = false;
      options.parallel = 4;
      options.state_dir = scratch / fmt::format("state-{}", p);
      std::ofstream report(scratch / fmt::format("child-{}.txt", p));
      int wrong = 0, failed = 0;
      {
        auto opened = client::Client::open(server.base_url() + "/dist", options);
        if (!opened) {
          report << "open: " << opened.error() << "\n";
          report.close();
          std::_Exit(3);
        }
        for (int pass = 0; pass < 2; ++pass) {
          (*opened)->get_many(mine, [&](std::size_t i, client::RecordResult r) {
            if (!r) {
              if (++failed < 5) report << "failed: " << r.error() << "\n";
            } else if (*r != expected.at({mine[i].namespace_label, mine[i].file_id})) {
              if (++wrong < 5) report << "wrong bytes: " << mine[i].namespace_label << " " << mine[i].file_id << "\n";
            }
          });
        }
      }
      report.close();
      std::_Exit(wrong > 0 ? 1 : failed > 0 ? 2 : 0);
    }
    children.push_back(pid);
  }
  // Watches the directory until every child has ended.
  std::uint64_t peak = 0;
  std::size_t samples = 0;
  std::vector<int> codes;
  while (codes.size() < children.size()) {
    peak = std::max(peak, cache_state(cache, false).bytes);
    ++samples;
    for (auto& pid : children) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pid = -1;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (int p = 0; p < kProcesses; ++p) {
    std::ifstream in(scratch / fmt::format("child-{}.txt", p));
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(text, "") << "process " << p;
  }
  EXPECT_EQ(codes, std::vector<int>(kProcesses, 0));
  const CacheState after = cache_state(cache, true);
  EXPECT_EQ(after.temporaries, 0u);
  EXPECT_EQ(after.unchecked, std::vector<std::string>{});
  // The slack the design allows: each process looks at the directory again once it has
  // added an eighth of the bound, so each may take it that much and one file over.
  const std::uint64_t slack = kProcesses * (limit / 8 + largest);
  std::cerr << "shared cache: " << kProcesses << " processes, " << total << " bytes in the tree, bound " << limit
            << ", peak seen " << peak << " over " << samples << " looks, left " << after.bytes << "\n";
  EXPECT_LE(peak, limit + slack);
  EXPECT_LE(after.bytes, limit + slack);
}


const char* kind_name(client::ClientError::Kind kind) {
  using K = client::ClientError::Kind;
  switch (kind) {
    case K::NotFound: return "not found";
    case K::TooLarge: return "too large";
    case K::Failed: return "failed";
    case K::Integrity: return "integrity";
    case K::Untrusted: return "untrusted";
    case K::Transport: return "transport";
    case K::Malformed: return "malformed";
  }
  return "?";
}

// 32 clients, each in a thread of its own opening the tree again and again and fetching a
// few records each time, read an nginx-served tree while it is rebuilt in place five
// times from other worlds, unsigned and then signed (the clients trusting the key), and
// pruned after each rebuild. A record comes with bytes some world has under its key, or
// fails as not found (its version was pruned, or it is not in the version read), or, for
// a signed client opened before a switch, with a catalog that does not match its
// envelope; nothing else fails, and nothing crashes.
TEST(RepublishLoad, ThirtyTwoClientsGetRightBytesOrNotFoundWhileTheTreeIsRebuiltAndPruned) {
  common::ScratchDir scratch("republish-load");
  constexpr int kWorlds = 3;
  std::map<Key, std::vector<std::vector<std::uint8_t>>> known;
  std::vector<client::RecordKey> keys;
  for (int seed = 1; seed <= kWorlds; ++seed) {
    const fs::path alone = scratch / fmt::format("alone-{}", seed);
    build_world(scratch.path(), seed, "1MB", alone);
    for (auto& [key, bytes] : all_records(alone)) {
      if (known[key].empty()) keys.push_back({key.first, key.second});
      known[key].push_back(std::move(bytes));
    }
  }
  ASSERT_GT(keys.size(), 50u);
  auto keygen = run_cli({"keygen", "--output", (scratch / "publisher").string()});
  ASSERT_EQ(keygen.code, 0) << keygen.err;
  const fs::path dist = scratch / "www" / "dist";
  NginxServer server(scratch / "www", false);
  ASSERT_EQ(server.error(), "");
  constexpr int kClients = 32;
  constexpr int kRebuilds = 5;

  for (const bool sign : {false, true}) {
    SCOPED_TRACE(sign ? "signed" : "unsigned");
    const std::vector<std::string> sign_args =
        sign ? std::vector<std::string>{"--sign-key", (scratch / "publisher").string()} : std::vector<std::string>{};
    build_world(scratch.path(), 1, "1MB", dist, sign_args);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> opens{0}, records{0}, wrong{0};
    std::mutex mutex;
    std::map<std::string, std::uint64_t> failures;  // by kind
    std::vector<std::string> unexpected;
    auto failed = [&](const client::ClientError& e) {
      std::lock_guard lock(mutex);
      ++failures[kind_name(e.kind)];
      // A signed client holds the envelope it opened with: a catalog it first reads after
      // a switch no longer matches it (reopening serves the new tree).
      const bool allowed = e.kind == client::ClientError::Kind::NotFound ||
                           (sign && e.kind == client::ClientError::Kind::Integrity &&
                            e.message.ends_with(" does not match the envelope") &&
                            e.message.find("/manifest/") != std::string::npos);
      if (!allowed && unexpected.size() < 5) unexpected.push_back(e.message);
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::mt19937 random(static_cast<unsigned>(c));
        client::ClientOptions options;
        options.use_boot_pack = false;
        options.parallel = 2;
        options.state_dir = scratch / fmt::format("state-{}-{}", sign, c);
        if (sign) options.trusted_key_files = {scratch / "publisher.pub"};
        // Each at least once, and on until the rebuilds end.
        for (bool first = true; first || !done.load(); first = false) {
          auto opened = client::Client::open(server.base_url() + "/dist", options);
          ++opens;
          if (!opened) {
            failed(opened.error());
            continue;
          }
          std::vector<client::RecordKey> some;
          for (int i = 0; i < 6; ++i) some.push_back(keys[random() % keys.size()]);
          (*opened)->get_many(some, [&](std::size_t i, client::RecordResult r) {
            if (!r) {
              failed(r.error());
              return;
            }
            ++records;
            const auto& candidates = known.at({some[i].namespace_label, some[i].file_id});
            if (std::find(candidates.begin(), candidates.end(), *r) == candidates.end()) ++wrong;
          });
        }
      });
    }
    std::vector<std::string> rebuild_failures;
    for (int round = 1; round <= kRebuilds; ++round) {
      build_world(scratch.path(), 1 + round % kWorlds, "1MB", dist, sign_args);
      auto pruned = run_cli({"prune", dist.string(), "--no-rebuild-running"});
      if (pruned.code != 0) rebuild_failures.push_back(pruned.err);
    }
    done = true;
    for (auto& t : clients) t.join();

    std::string counts;
    std::uint64_t failed_total = 0;
    for (const auto& [kind, n] : failures) {
      counts += fmt::format(", {} {}", n, kind);
      failed_total += n;
    }
    std::cerr << (sign ? "signed" : "unsigned") << " rebuilds under " << kClients << " clients: " << kRebuilds
              << " rebuilds and prunes, " << opens.load() << " opens, " << records.load() << " records right, "
              << wrong.load() << " wrong, " << failed_total << " failed" << counts << "\n";
    EXPECT_EQ(rebuild_failures, std::vector<std::string>{});
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_GT(records.load(), 0u);
    EXPECT_GE(opens.load(), static_cast<std::uint64_t>(kClients));
    // The last tree is whole.
    const auto report = testing::verify_dir(dist);
    EXPECT_TRUE(report.ok()) << testing::problems_of(report);
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
