// Fetching a whole tree's shards over a network with latency: the HTTP store's
// fetch_many against curl's own parallel transfers, and against fetching one at a time.
//
// The tree: 10,000 records, each its own shard, sized like the records of the pipeline
// benchmark's 1 GiB / 100,000-record bundle (70% 256 B-8 KiB, 27% 8-32 KiB, 3% 64-256 KiB;
// about 130 MB in all), written straight as a layout-2 tree rather than sharded from that
// bundle, which would take minutes for a tenth of it. nginx serves it on loopback, behind
// a proxy that holds every byte 12.5 ms in each direction: 25 ms more per round trip.
//
//   mirror_h1/fetch_many    fetch_many of every shard URL, 16 at once, HTTP/1.1 (a new
//                           store each iteration: connections are not carried over)
//   mirror_h1/curl          `curl --parallel --parallel-max 16` over the same URLs from a
//                           config file, bodies to /dev/null: the reference
//   mirror_h1/one_at_a_time `fetch` of the first 300 URLs, one after another over one
//                           kept-alive connection; the rate stands for all of them
//   mirror_h2/...           fetch_many and one_at_a_time with HTTP/2 spoken without TLS
//                           (h2c), and fetch_many_64 with 64 streams at once. There is
//                           no curl reference: curl 7.88 fails every h2c transfer after
//                           the first on a connection.
// items_per_second = shards fetched. Everything is timed in wall-clock time.
//
// Over HTTP/2, libcurl 7.88 waits about 200 ms at the end of a transfer when no other
// transfer shares the connection: one_at_a_time over h2c shows it; https fetches one at
// a time therefore ask for HTTP/1.1.
//
// With 25 ms per round trip a client with N requests in flight fetches at most N / 25 ms:
// 16 at once is at most 16 times one at a time, whatever the client.
//
// Another program run against the same proxy is one more case: BM_command runs a shell
// command with "{url}" replaced by the proxy's base URL and "{dest}" by an empty
// directory, e.g.
//   BENCHMARK_CAPTURE(BM_command, mirror, Proto::h1, "{tools} mirror {url} {dest}")
// ("{tools}" is the built quarvel-tools).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/keys.hpp"
#include "delay_proxy.hpp"
#include "ratios.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quarvel::bench::DelayProxy;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRecords = 10'000;
constexpr std::size_t kParallel = 16;
constexpr std::size_t kOneAtATime = 300;
constexpr auto kOneWayDelay = std::chrono::microseconds(12'500);

// ---- the tree ----

void fill(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  if (out.size() >= 8) std::memcpy(out.data(), &seed, 8);
}

struct Tree {
  quarvel::common::ScratchDir dir{"bench-mirror"};
  fs::path dist;
  std::vector<std::string> shard_rels;
  std::uint64_t bytes = 0;
};

std::unique_ptr<Tree> build_tree() {
  auto t = std::make_unique<Tree>();
  t->dist = t->dir / "dist";
  fs::create_directories(t->dist);
  quarvel::tools::testing::TreeWriter writer(t->dist, 2);
  std::mt19937_64 rng(7);
  std::vector<std::uint8_t> bytes;
  const char* labels[] = {"eor/portal", "eor/cell", "eor/local"};
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    const std::uint64_t band = rng() % 100;
    std::size_t size = band < 70   ? 256 + rng() % (8192 - 256)
                       : band < 97 ? 8192 + rng() % (32768 - 8192)
                                   : 65536 + rng() % (262144 - 65536);
    bytes.resize(size);
    fill(bytes, i + 1);
    writer.add(labels[i % 3], 0x01000000 + i, bytes, i < 8);
    const std::string d = quarvel::manifest::hex_lower(quarvel::manifest::short_digest(bytes));
    t->shard_rels.push_back("shards/" + d.substr(0, 2) + "/" + d + ".bin");
    t->bytes += size;
  }
  if (!writer.finish()) std::abort();
  std::fprintf(stderr, "tree: %zu shards, %.1f MB\n", t->shard_rels.size(), static_cast<double>(t->bytes) / 1e6);
  return t;
}

enum class Proto { h1, h2 };

struct Fixture {
  std::unique_ptr<Tree> tree = build_tree();
  quarvel::tools::testing::NginxServer h1{tree->dist, /*log_requests=*/false, /*http2=*/false};
  quarvel::tools::testing::NginxServer h2{tree->dist, /*log_requests=*/false, /*http2=*/true};
  DelayProxy proxy_h1{h1.port(), kOneWayDelay};
  DelayProxy proxy_h2{h2.port(), kOneWayDelay};

  const quarvel::tools::testing::NginxServer& server(Proto p) const { return p == Proto::h2 ? h2 : h1; }
  std::string url(Proto p) const { return (p == Proto::h2 ? proxy_h2 : proxy_h1).base_url(); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool ready(benchmark::State& state, Proto p) {
  const auto& error = fixture().server(p).error();
  if (error.empty()) return true;
  state.SkipWithError(error.c_str());
  return false;
}

void finish(benchmark::State& state, std::size_t shards, std::uint64_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shards));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_fetch_many(benchmark::State& state, Proto p, std::size_t parallel) {
  if (!ready(state, p)) return;
  Fixture& f = fixture();
  std::vector<quarvel::client::FetchRequest> requests;
  for (const auto& rel : f.tree->shard_rels) requests.push_back({rel, 1 << 20});
  quarvel::client::HttpOptions options;
  options.http2_prior_knowledge = p == Proto::h2;
  for (auto _ : state) {
    auto store = quarvel::client::make_http_store(f.url(p), options);
    std::size_t failed = 0;
    std::uint64_t got = 0;
    (*store)->fetch_many(requests, parallel, [&](std::size_t, const quarvel::client::FetchResult& r) {
      if (r) got += r->size(); else ++failed;
    });
    if (failed != 0 || got != f.tree->bytes) return state.SkipWithError("fetch_many failed");
  }
  finish(state, requests.size(), f.tree->bytes);
}

void BM_one_at_a_time(benchmark::State& state, Proto p) {
  if (!ready(state, p)) return;
  Fixture& f = fixture();
  quarvel::client::HttpOptions options;
  options.http2_prior_knowledge = p == Proto::h2;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto store = quarvel::client::make_http_store(f.url(p), options);
    bytes = 0;
    for (std::size_t i = 0; i < kOneAtATime; ++i) {
      auto r = (*store)->fetch(f.tree->shard_rels[i], 1 << 20);
      if (!r) return state.SkipWithError(r.error().message.c_str());
      bytes += r->size();
    }
  }
  finish(state, kOneAtATime, bytes);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Runs a command against the proxy once per iteration: "{url}" is the proxy's base URL,
// "{dest}" an empty directory (made afresh, outside the timed part), "{tools}" the built
// quarvel-tools. Counts every shard of the tree as fetched.
void BM_command(benchmark::State& state, Proto p, std::string command) {
  if (!ready(state, p)) return;
  Fixture& f = fixture();
  const fs::path dest = f.tree->dir / "dest";
  command = replace_all(replace_all(replace_all(std::move(command), "{url}", f.url(p)), "{dest}", dest.string()),
                        "{tools}", QUARVEL_TOOLS_BINARY);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) return state.SkipWithError(("failed: " + command).c_str());
  }
  finish(state, f.tree->shard_rels.size(), f.tree->bytes);
}

// curl's own parallel transfers over the shard URLs: a config file of url/output pairs.
void BM_curl(benchmark::State& state, Proto p) {
  if (!ready(state, p)) return;
  Fixture& f = fixture();
  const fs::path config = f.tree->dir / (p == Proto::h2 ? "curl-h2.config" : "curl-h1.config");
  {
    std::ofstream out(config);
    for (const auto& rel : f.tree->shard_rels) {
      out << "url = \"" << f.url(p) << "/" << rel << "\"\noutput = \"/dev/null\"\n";
    }
  }
  BM_command(state, p,
             fmt::format("curl --silent --no-progress-meter --show-error --fail --parallel --parallel-max {} {}--config '{}'",
                         kParallel, p == Proto::h2 ? "--http2-prior-knowledge " : "", config.string()));
}

BENCHMARK_CAPTURE(BM_curl, h1, Proto::h1)->Name("mirror_h1/curl")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_fetch_many, h1, Proto::h1, kParallel)->Name("mirror_h1/fetch_many")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_one_at_a_time, h1, Proto::h1)->Name("mirror_h1/one_at_a_time")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_command, mirror_16, Proto::h1, "{tools} mirror --jobs 16 --progress never {url} {dest} > /dev/null")->Name("mirror_h1/mirror_16")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_command, mirror, Proto::h1, "{tools} mirror --progress never {url} {dest} > /dev/null")->Name("mirror_h1/mirror")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_fetch_many, h2, Proto::h2, kParallel)->Name("mirror_h2/fetch_many")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_fetch_many, h2_64, Proto::h2, 64)->Name("mirror_h2/fetch_many_64")->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_one_at_a_time, h2, Proto::h2)->Name("mirror_h2/one_at_a_time")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"mirror_h1/fetch_many", "mirror_h1/curl", ">= 1.0"},
       {"mirror_h1/mirror_16", "mirror_h1/curl", ">= 1.0"},
       {"mirror_h1/mirror", "mirror_h1/one_at_a_time", ">= 50"},
       {"mirror_h1/fetch_many", "mirror_h1/one_at_a_time", ">= 50 (at most 16 with 16 at once)"},
       {"mirror_h2/fetch_many", "mirror_h2/one_at_a_time", ">= 50 (at most 16 with 16 at once)"},
       {"mirror_h2/fetch_many_64", "mirror_h2/one_at_a_time", ">= 50"}});
}
