// Client benchmarks: verifying a tree, and resolving records over HTTP.
//
//   client_verify/verify      verify_tree over a ~1 GiB layout-2 tree in a directory
//                             (every shard hashed, catalogs, links, boot pack);
//                             bytes_per_second = shard bytes hashed.
//   client_verify/sha256sum   `sha256sum` over the same shard files (one xargs run):
//                             the reference. Both read from a warm page cache.
//   client_http/resolve       RecordResolver over one HTTP fetcher against nginx on
//                             loopback, 2,000 random records of a 20,000-record tree
//                             per iteration; items_per_second = records resolved.
//   client_http/curl          the same 2,000 shard URLs fetched with one reused libcurl
//                             handle (one kept-alive connection): the reference.
//
// All four are timed in wall-clock time: a subprocess, a server and the page cache do
// much of the work, none of it on this process's CPU clock.
//
// After the table each benchmark's rate is printed with its ratio to its reference,
// both measured in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/client/verify.hpp"
#include "nginx_server.hpp"
#include "quarvel/common/scratch_dir.hpp"
#include "ratios.hpp"
#include "tree_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quarvel::tools::testing::TreeWriter;

// Incompressible, distinct content for every record.
void fill(std::vector<std::uint8_t>& out, std::uint64_t seed) {
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
}

struct Tree {
  quarvel::common::ScratchDir dir{"bench-client"};
  fs::path dist;
  fs::path shard_list;  // NUL-separated shard paths, for the reference
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  std::vector<std::string> shard_rels;  // shard path of each key
  std::uint64_t bytes = 0;
};

// Records with sizes log-uniform in [min, max) until `total` bytes, in two namespaces.
std::unique_ptr<Tree> build_tree(std::uint64_t total, std::size_t min, std::size_t max,
                                 std::size_t max_records) {
  auto t = std::make_unique<Tree>();
  t->dist = t->dir / "dist";
  fs::create_directories(t->dist);
  TreeWriter writer(t->dist, 2);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> log_size(std::log(double(min)), std::log(double(max)));
  std::vector<std::uint8_t> bytes;
  std::ofstream list(t->dir / "shards.list", std::ios::binary);
  for (std::uint32_t i = 0; t->bytes < total && t->keys.size() < max_records; ++i) {
    bytes.resize(static_cast<std::size_t>(std::exp(log_size(rng))) & ~std::size_t{7});
    fill(bytes, i);
    const std::string ns = i % 3 == 0 ? "eor/cell" : "eor/portal";
    writer.add(ns, 0x01000000 + i, bytes, i < 16);
    const std::string d = quarvel::manifest::hex_lower(quarvel::manifest::short_digest(bytes));
    const std::string rel = "shards/" + d.substr(0, 2) + "/" + d + ".bin";
    list << (t->dist / rel).string() << '\0';
    t->keys.emplace_back(ns, 0x01000000 + i);
    t->shard_rels.push_back(rel);
    t->bytes += bytes.size();
  }
  if (!writer.finish()) std::abort();
  t->shard_list = t->dir / "shards.list";
  return t;
}

Tree& verify_tree() {
  static auto tree = build_tree(std::uint64_t{1} << 30, 4 << 10, 512 << 10, ~std::size_t{0});
  return *tree;
}

void BM_verify(benchmark::State& state) {
  Tree& t = verify_tree();
  auto fetcher = quarvel::client::make_directory_store(t.dist);
  std::uint64_t hashed = 0;
  (void)quarvel::client::verify_tree(*fetcher);  // warm the page cache
  for (auto _ : state) {
    auto report = quarvel::client::verify_tree(*fetcher);
    if (!report.ok()) state.SkipWithError(report.problems.front().c_str());
    hashed += report.bytes_hashed;
    state.counters["shards"] = static_cast<double>(report.shards);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(hashed));
}

void BM_sha256sum(benchmark::State& state) {
  Tree& t = verify_tree();
  const std::string cmd = "xargs -0 -a '" + t.shard_list.string() + "' sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
}

// ---- HTTP ----

constexpr std::size_t kHttpRecords = 20'000;
constexpr std::size_t kResolvesPerIteration = 2'000;

struct HttpFixture {
  std::unique_ptr<Tree> tree = build_tree(~std::uint64_t{0}, 256, 64 << 10, kHttpRecords);
  quarvel::tools::testing::NginxServer server{tree->dist, /*log_requests=*/false};
  std::vector<std::size_t> picks;  // random record indexes, the same for both benchmarks
  HttpFixture() {
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < kResolvesPerIteration; ++i) picks.push_back(rng() % tree->keys.size());
  }
};

HttpFixture& http() {
  static HttpFixture f;
  return f;
}

void BM_resolve_http(benchmark::State& state) {
  HttpFixture& f = http();
  if (!f.server.error().empty()) return state.SkipWithError(f.server.error().c_str());
  auto fetcher = quarvel::client::make_http_store(f.server.base_url());
  auto manifest = quarvel::client::load_manifest(**fetcher);
  if (!manifest) return state.SkipWithError(manifest.error().message.c_str());
  quarvel::client::RecordResolver resolver(**fetcher, *manifest);
  for (auto _ : state) {
    for (std::size_t i : f.picks) {
      auto bytes = resolver.resolve(f.tree->keys[i].first, f.tree->keys[i].second);
      if (!bytes) return state.SkipWithError(bytes.error().message.c_str());
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.picks.size()));
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(user);
  out->insert(out->end(), data, data + size * count);
  return size * count;
}

void BM_curl(benchmark::State& state) {
  HttpFixture& f = http();
  if (!f.server.error().empty()) return state.SkipWithError(f.server.error().c_str());
  std::vector<std::string> urls;
  for (std::size_t i : f.picks) urls.push_back(f.server.base_url() + "/" + f.tree->shard_rels[i]);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  for (auto _ : state) {
    for (const auto& url : urls) {
      std::vector<std::uint8_t> body;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(h) != CURLE_OK) {
        curl_easy_cleanup(h);
        return state.SkipWithError("curl failed");
      }
      benchmark::DoNotOptimize(body.data());
    }
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}

BENCHMARK(BM_sha256sum)->Name("client_verify/sha256sum")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_verify)->Name("client_verify/verify")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_curl)->Name("client_http/curl")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_resolve_http)->Name("client_http/resolve")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"client_verify/verify", "client_verify/sha256sum", ">= 1.0"},
       {"client_http/resolve", "client_http/curl", ">= 0.8"}});
}
