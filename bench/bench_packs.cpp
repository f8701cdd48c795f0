// The client with packs against a distant server: nginx on loopback behind a proxy that
// holds every byte half a round trip in each direction (25 ms and 50 ms per round trip),
// serving a `gen-world` world (QUARVEL_BENCH_WORLD_SIZE, default 256MiB) sharded in
// layout 2 with its closure index, and packs of 32 MiB whose records are ordered by
// landblock closures from the spawn point outward.
//
//   closure/{h1,h2}/{0,25,50}ms/{packs,index}
//       The far landblock's closure from a client opened cold that has read the manifest,
//       the catalogs, the pack index (a warm-up batch of two records) and the closure
//       index's directory (the spawn's closure, from the boot pack): submit_landblock
//       until its completion. `packs`: ranges of the packs; `index`: the closure index's
//       batch of shards, packs off. Counters: round_trips (wall time / round trip),
//       requests, range_requests, records, MB (the records' bytes), range_MB (received for
//       ranges), planned_waste (bytes the planner fetches and nobody wants, over the
//       wanted stored bytes, for the records this closure fetched). 0ms: nginx without
//       the proxy, what the client's own work costs on this machine.
//   install/{h1,h2}/{0,25,50}ms
//       Client::install into an empty cache, beside one `curl` of a file of the packs'
//       total size through the same proxy (install/curl/...); 0ms: nginx without the
//       proxy. Counters: MB/s, requests.
//
// The world and its tree are kept in $QUARVEL_BENCH_DIR (default /tmp/quarvel-bench-packs).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "delay_proxy.hpp"
#include "pack_plan.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/packs.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/testing/nginx_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarvel::bench::DelayProxy;
namespace client = quarvel::client;

constexpr std::uint32_t kSpawn = 0xA9B4;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_packs: %s\n", what.c_str());
  std::exit(1);
}

fs::path bench_dir() {
  const char* env = std::getenv("QUARVEL_BENCH_DIR");
  return env != nullptr ? fs::path(env) : fs::path("/tmp/quarvel-bench-packs");
}

int distance(std::uint32_t lb) {
  return std::max(std::abs(int(lb >> 8) - int(kSpawn >> 8)), std::abs(int(lb & 0xFF) - int(kSpawn & 0xFF)));
}

// The landblocks of the tree, from the cell catalog.
std::vector<std::uint32_t> landblocks(client::Client& c) {
  std::vector<std::uint32_t> out;
  auto cells = c.list(quarvel::dat::kCellNamespace);
  if (!cells) die(cells.error().message);
  for (const auto& f : *cells) {
    if ((f.file_id & 0xFFFF) == 0xFFFE) out.push_back(f.file_id >> 16);
  }
  return out;
}

// The world, sharded with its packs (closures from the spawn point outward).
fs::path world_tree() {
  const fs::path dir = bench_dir();
  const fs::path dist = dir / "dist";
  if (!fs::exists(dist / "manifest.json")) {
    fs::create_directories(dir);
    const char* size_env = std::getenv("QUARVEL_BENCH_WORLD_SIZE");
    const std::string size = size_env != nullptr ? size_env : "256MiB";
    const std::string tools = QUARVEL_TOOLS_BINARY;
    const std::string w = (dir / "world").string();
    for (const std::string& command :
         {fmt::format("{} gen-world --output-dir {} --size {} --progress never >/dev/null", tools, w, size),
          fmt::format("{} dat-shard --output-dir {} --eor-portal {}/portal.dat --eor-cell {}/cell.dat "
                      "--eor-local {}/local.dat --packs --progress never >/dev/null",
                      tools, dist.string(), w, w, w)}) {
      std::fprintf(stderr, "bench_packs: %s\n", command.c_str());
      if (std::system(command.c_str()) != 0) die("failed: " + command);
    }
  }
  auto store = client::make_directory_store(dist);
  auto m = client::load_manifest(*store);
  if (!m) die(m.error().message);
  if (!client::pack_index_of(*m)) die(dist.string() + " has no packs: remove it, or rebuild it with dat-shard --packs");
  ::chmod(dir.c_str(), 0755);
  return dist;
}

struct Proxied {
  Proxied(int h1_port, int h2_port, std::chrono::microseconds one_way) : h1(h1_port, one_way), h2(h2_port, one_way) {}
  DelayProxy h1;
  DelayProxy h2;
};

struct Servers {
  fs::path dist = world_tree();
  quarvel::tools::testing::NginxServer h1{dist, false, false};
  quarvel::tools::testing::NginxServer h2{dist, false, true};
  // By round trip in ms.
  std::map<int, std::unique_ptr<Proxied>> proxies;
  std::uint32_t far = kSpawn;
  std::uint64_t packs_bytes = 0;
  std::shared_ptr<const quarvel::manifest::PackIndex> index;
  std::map<std::pair<std::string, std::uint32_t>, bool> boot;

  Servers() {
    if (!h1.error().empty() || !h2.error().empty()) die("nginx: " + h1.error() + " " + h2.error());
    for (int rt : {25, 50}) {
      const auto one_way = std::chrono::microseconds(rt * 500);
      proxies[rt] = std::make_unique<Proxied>(h1.port(), h2.port(), one_way);
    }
    auto local = client::Client::open(dist.string(), {});
    if (!local) die(local.error().message);
    int best = -1;
    for (std::uint32_t lb : landblocks(**local)) {
      if (distance(lb) > best) {
        best = distance(lb);
        far = lb;
      }
    }
    auto store = client::make_directory_store(dist);
    auto m = client::load_manifest(*store);
    auto at = client::pack_index_of(*m);
    auto read = client::fetch_pack_index(*store, *at);
    if (!read) die(read.error().message);
    index = std::make_shared<const quarvel::manifest::PackIndex>(std::move(*read));
    for (const auto& p : index->packs) packs_bytes += p.size;
    std::fprintf(stderr, "bench_packs: spawn 0x%04X, far 0x%04X (%d landblocks away); %zu packs, %.1f MB\n", kSpawn,
                 far, best, index->packs.size(), double(packs_bytes) / 1e6);
  }
  // rt 0: nginx itself, no proxy (what the client's own work costs).
  std::string url(bool h2, int rt) const {
    if (rt == 0) return h2 ? this->h2.base_url() : h1.base_url();
    return h2 ? proxies.at(rt)->h2.base_url() : proxies.at(rt)->h1.base_url();
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

const quarvel::dat::QvaReader& boot() {
  static quarvel::dat::QvaReader reader = [] {
    auto r = quarvel::dat::QvaReader::open((servers().dist / "boot.qva").string());
    if (!r) die("boot.qva does not open");
    return std::move(*r);
  }();
  return reader;
}

struct Opened {
  std::unique_ptr<client::Client> client;
  client::CountingStore* counter = nullptr;
};

Opened open_cold(bool h2, int rt, bool packs, const fs::path& cache = {}) {
  client::HttpOptions http;
  http.http2_prior_knowledge = h2;
  auto store = client::make_http_store(servers().url(h2, rt), http);
  if (!store) die(store.error().message);
  auto counting = std::make_unique<client::CountingStore>(std::move(*store));
  Opened opened;
  opened.counter = counting.get();
  client::ClientOptions options;
  options.http = http;
  options.parallel = h2 ? 256 : 64;
  options.use_packs = packs;
  options.cache_dir = cache;
  auto c = client::Client::open(std::move(counting), std::move(options));
  if (!c) die(c.error().message);
  opened.client = std::move(*c);
  return opened;
}

void BM_closure(benchmark::State& state, bool h2, int rt, bool packs) {
  const std::uint32_t lb = servers().far;
  double requests = 0, range_requests = 0, records = 0, bytes = 0, range_bytes = 0, seconds = 0, waste = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Opened opened = open_cold(h2, rt, packs);
    // The catalogs and the pack index, as a client that has been running has them: two
    // records not in the boot pack, then the listings of the closure's namespaces.
    auto locals = opened.client->list("eor/local");
    if (!locals || locals->size() < 2) die("too few records");
    std::vector<client::RecordKey> warm;
    for (const auto& f : *locals) {
      if (warm.size() < 2 && !boot().find_entry("eor/local", f.file_id)) warm.push_back({"eor/local", f.file_id});
    }
    for (const auto& key : warm) (void)opened.client->submit(key);
    for (std::size_t got = 0; got < warm.size();) got += opened.client->poll(8, std::chrono::milliseconds(1000)).size();
    (void)opened.client->list("eor/cell");
    (void)opened.client->list("eor/portal");
    // And the closure index's directory, read with the spawn's closure (boot pack records).
    (void)opened.client->submit_landblock(kSpawn);
    for (std::vector<client::Completion> warmed; warmed.empty();) {
      warmed = opened.client->poll(1, std::chrono::milliseconds(1000));
    }
    const std::uint64_t before = opened.counter->requests();
    const std::uint64_t range_before = opened.counter->range_requests();
    const std::uint64_t range_bytes_before = opened.counter->range_bytes();
    state.ResumeTiming();
    const auto start = Clock::now();
    const auto id = opened.client->submit_landblock(lb);
    std::vector<client::Completion> done;
    while (done.empty()) done = opened.client->poll(1, std::chrono::milliseconds(1000));
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (done.front().id != id || done.front().status != client::CompletionStatus::Ok) {
      state.SkipWithError(done.front().error ? done.front().error->message.c_str() : "not ok");
      break;
    }
    // A store call counts its ranges when it returns, which may be just after the
    // completion came: wait for the counters to settle.
    for (std::uint64_t last = ~std::uint64_t{0}; last != opened.counter->requests();) {
      last = opened.counter->requests();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    requests = double(opened.counter->requests() - before);
    range_requests = double(opened.counter->range_requests() - range_before);
    range_bytes = double(opened.counter->range_bytes() - range_bytes_before);
    records = double(done.front().records.size());
    bytes = 0;
    // The planner's waste for the records this closure fetched (not the boot pack's).
    std::vector<quarvel::manifest::PackLocation> wanted;
    for (const auto& r : done.front().records) {
      if (!r.bytes) continue;
      if (boot().find_entry(r.key.namespace_label, r.key.file_id)) continue;
      bytes += double(r.bytes->size());
      if (auto where = servers().index->locate(r.key.namespace_label, r.key.file_id)) wanted.push_back(*where);
    }
    const auto plan = client::detail::plan_pack_ranges(wanted);
    waste = plan.wanted ? double(plan.fetched - plan.wanted) / double(plan.wanted) : 0;
    opened.client.reset();
    state.ResumeTiming();
  }
  if (rt > 0) state.counters["round_trips"] = seconds / (rt / 1000.0);
  state.counters["requests"] = requests;
  state.counters["range_requests"] = range_requests;
  state.counters["records"] = records;
  state.counters["MB"] = bytes / 1e6;
  state.counters["range_MB"] = range_bytes / 1e6;
  state.counters["planned_waste"] = waste;
}

void BM_install(benchmark::State& state, bool h2, int rt) {
  double seconds = 0, requests = 0, mb = 0, from_packs = 0, from_shards = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path cache = bench_dir() / "install-cache";
    fs::remove_all(cache);
    Opened opened = open_cold(h2, rt, true, cache);
    const std::uint64_t before = opened.counter->requests();
    state.ResumeTiming();
    const auto start = Clock::now();
    auto report = opened.client->install();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      break;
    }
    requests = double(opened.counter->requests() - before);
    mb = double(opened.counter->bytes()) / 1e6;
    from_packs = double(report->from_packs);
    from_shards = double(report->from_shards);
    opened.client.reset();
    fs::remove_all(cache);
    state.ResumeTiming();
  }
  state.counters["MB/s"] = mb / seconds;
  state.counters["requests"] = requests;
  state.counters["from_packs"] = from_packs;
  state.counters["from_shards"] = from_shards;
}

// One file of the packs' total size, fetched by curl through the same proxy.
void BM_curl(benchmark::State& state, bool h2, int rt) {
  const fs::path big = servers().dist / "one-file.bin";
  if (!fs::exists(big) || fs::file_size(big) != servers().packs_bytes) {
    std::ofstream out(big, std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (std::uint64_t left = servers().packs_bytes; left > 0;) {
      const auto n = std::min<std::uint64_t>(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
  const std::string command = fmt::format("curl --silent --show-error --fail {} -o /dev/null {}/one-file.bin",
                                          h2 ? "--http2-prior-knowledge" : "--http1.1", servers().url(h2, rt));
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["MB/s"] = double(servers().packs_bytes) / 1e6 / seconds;
}

// The planner alone over the closures of the 20 landblocks farthest from the spawn point
// (records not in the boot pack): ranges and bytes fetched and not wanted, by largest
// gap, within the budget of a tenth of the wanted bytes and without a budget.
void BM_gaps(benchmark::State& state, std::uint64_t gap, double share) {
  static const std::vector<std::vector<quarvel::manifest::PackLocation>> closures = [] {
    auto store = client::make_directory_store(servers().dist);
    auto m = client::load_manifest(*store);
    auto dir = client::fetch_closure_directory(*store, *client::closure_directory_of(*m));
    if (!dir) die(dir.error().message);
    auto local = client::Client::open(servers().dist.string(), {});
    std::vector<std::uint32_t> lbs = landblocks(**local);
    std::sort(lbs.begin(), lbs.end(), [](auto a, auto b) { return distance(a) > distance(b); });
    lbs.resize(std::min<std::size_t>(lbs.size(), 20));
    std::vector<std::vector<quarvel::manifest::PackLocation>> out;
    for (std::uint32_t lb : lbs) {
      auto keys = client::fetch_landblock_closure(*store, *dir, lb);
      if (!keys) continue;
      std::vector<quarvel::manifest::PackLocation> wanted;
      for (const auto& k : *keys) {
        if (boot().find_entry(k.ns, k.file_id)) continue;
        if (auto where = servers().index->locate(k.ns, k.file_id)) wanted.push_back(*where);
      }
      out.push_back(std::move(wanted));
    }
    return out;
  }();
  double ranges = 0, waste = 0, max_ranges = 0;
  for (auto _ : state) {
    ranges = waste = max_ranges = 0;
    for (const auto& wanted : closures) {
      const auto plan = client::detail::plan_pack_ranges(wanted, {gap, share});
      ranges += double(plan.ranges);
      max_ranges = std::max(max_ranges, double(plan.ranges));
      waste += plan.wanted ? double(plan.fetched - plan.wanted) / double(plan.wanted) : 0;
    }
  }
  state.counters["mean_ranges"] = ranges / double(closures.size());
  state.counters["max_ranges"] = max_ranges;
  state.counters["mean_waste"] = waste / double(closures.size());
}

void cases() {
  for (bool h2 : {false, true}) {
    for (bool packs : {true, false}) {
      const std::string name = fmt::format("closure/{}/0ms/{}", h2 ? "h2" : "h1", packs ? "packs" : "index");
      benchmark::RegisterBenchmark(name.c_str(), BM_closure, h2, 0, packs)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1)
          ->Repetitions(5)
          ->ReportAggregatesOnly(true);
    }
  }
  for (std::uint64_t gap : {0, 1 << 10, 4 << 10, 16 << 10, 64 << 10, 256 << 10}) {
    for (double share : {0.10, 1e9}) {
      benchmark::RegisterBenchmark(
          fmt::format("gaps/{}KiB/{}", gap >> 10, share < 1 ? "budget10" : "nobudget").c_str(), BM_gaps, gap, share)
          ->Iterations(1);
    }
  }
  for (int rt : {25, 50}) {
    for (bool h2 : {false, true}) {
      for (bool packs : {true, false}) {
        const std::string name =
            fmt::format("closure/{}/{}ms/{}", h2 ? "h2" : "h1", rt, packs ? "packs" : "index");
        benchmark::RegisterBenchmark(name.c_str(), BM_closure, h2, rt, packs)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      }
    }
  }
  for (int rt : {0, 25, 50}) {
    for (bool h2 : {false, true}) {
      benchmark::RegisterBenchmark(fmt::format("install/{}/{}ms", h2 ? "h2" : "h1", rt).c_str(), BM_install, h2, rt)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
      benchmark::RegisterBenchmark(fmt::format("install/curl/{}/{}ms", h2 ? "h2" : "h1", rt).c_str(), BM_curl, h2,
                                   rt)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  cases();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
