// The client's request engine against a distant server: nginx on loopback behind a proxy
// that holds every byte 25 ms in each direction (50 ms more per round trip), serving a
// `gen-world --size 1GiB` world sharded in layout 2 with its closure index.
//
//   closure/{h1,h2}/{near,far}/{index,walk}
//       What a landblock needs, from a cold client (opened, empty cache): submit_landblock
//       until its completion. `index`: keys from the tree's closure index, then one
//       parallel batch; `walk`: the level-by-level walk over records as they arrive.
//       `near` is the spawn landblock (its closure is in the boot pack); `far` the
//       landblock farthest from it. h1: 64 transfers at once over HTTP/1.1; h2: 256
//       streams over one h2c connection. Counters: round_trips (wall time / 50 ms),
//       requests (what the store was asked for, the closure only), records, MB.
//   priority/h2
//       500 cold low-priority records submitted, then one high-priority record: the
//       time until the high one completes, in round trips. Target: <= 2 plus its transfer.
//   poll_outstanding
//       poll(64, 0) with 1,000 requests outstanding (a store that never completes them):
//       the median time of a call. Target: <= 50 us.
//
// The world (a few minutes the first time) is kept in $QUARVEL_BENCH_DIR (default
// /tmp/quarvel-bench-engine) for later runs. Wall-clock times; medians of 5 runs.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "delay_proxy.hpp"
#include "quarvel/client/client.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/testing/nginx_server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quarvel::bench::DelayProxy;
namespace client = quarvel::client;

constexpr auto kOneWay = std::chrono::microseconds(25'000);
constexpr double kRoundTripSeconds = 0.050;
constexpr std::uint32_t kSpawn = 0xA9B4;

fs::path bench_dir() {
  const char* env = std::getenv("QUARVEL_BENCH_DIR");
  return env != nullptr ? fs::path(env) : fs::path("/tmp/quarvel-bench-engine");
}

// The world, made once: gen-world 1GiB, then dat-shard (layout 2, closure index).
fs::path world_tree() {
  const fs::path dir = bench_dir();
  const fs::path dist = dir / "dist";
  if (fs::exists(dist / "manifest.json")) return dist;
  fs::create_directories(dir);
  const std::string tools = QUARVEL_TOOLS_BINARY;
  const std::string gen = fmt::format("{} gen-world --output-dir {} --size 1GiB --progress never >/dev/null", tools,
                                      (dir / "world").string());
  const std::string shard = fmt::format(
      "{} dat-shard --output-dir {} --eor-portal {}/portal.dat --eor-cell {}/cell.dat --eor-local {}/local.dat "
      "--progress never >/dev/null",
      tools, dist.string(), (dir / "world").string(), (dir / "world").string(), (dir / "world").string());
  for (const std::string& command : {gen, shard}) {
    std::fprintf(stderr, "bench_engine: %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "bench_engine: failed: %s\n", command.c_str());
      std::exit(1);
    }
  }
  ::chmod(dir.c_str(), 0755);
  return dist;
}

struct Servers {
  fs::path dist = world_tree();
  quarvel::tools::testing::NginxServer h1{dist, false, false};
  quarvel::tools::testing::NginxServer h2{dist, false, true};
  DelayProxy proxy_h1{h1.port(), kOneWay};
  DelayProxy proxy_h2{h2.port(), kOneWay};
  std::uint32_t far = kSpawn;

  Servers() {
    if (!h1.error().empty() || !h2.error().empty()) {
      std::fprintf(stderr, "bench_engine: nginx: %s %s\n", h1.error().c_str(), h2.error().c_str());
      std::exit(1);
    }
    // The landblock farthest from the spawn point, from the cell catalog.
    auto local = client::Client::open(dist.string(), {});
    if (!local) {
      std::fprintf(stderr, "bench_engine: %s\n", local.error().message.c_str());
      std::exit(1);
    }
    auto cells = (*local)->list(quarvel::dat::kCellNamespace);
    int best = -1;
    for (const auto& file : cells ? *cells : std::vector<client::NamespaceFile>{}) {
      if ((file.file_id & 0xFFFF) != 0xFFFE) continue;
      const std::uint32_t lb = file.file_id >> 16;
      const int dx = std::abs(int(lb >> 8) - int(kSpawn >> 8));
      const int dy = std::abs(int(lb & 0xFF) - int(kSpawn & 0xFF));
      if (std::max(dx, dy) > best) {
        best = std::max(dx, dy);
        far = lb;
      }
    }
    std::fprintf(stderr, "bench_engine: spawn 0x%04X, far 0x%04X (%d landblocks away)\n", kSpawn, far, best);
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

// The tree's boot pack, to tell which records a cold client still has to fetch.
const quarvel::dat::QvaReader& boot() {
  static quarvel::dat::QvaReader reader = [] {
    auto r = quarvel::dat::QvaReader::open((servers().dist / "boot.qva").string());
    if (!r) {
      std::fprintf(stderr, "bench_engine: boot.qva does not open\n");
      std::exit(1);
    }
    return std::move(*r);
  }();
  return reader;
}

enum class Proto { h1, h2 };
enum class Where { near, far };
enum class Keys { index, walk };

struct Opened {
  std::unique_ptr<client::Client> client;
  client::CountingStore* counter = nullptr;
};

Opened open_cold(Proto proto, std::size_t parallel, bool use_index) {
  Servers& s = servers();
  client::HttpOptions http;
  http.http2_prior_knowledge = proto == Proto::h2;
  auto store = client::make_http_store(proto == Proto::h2 ? s.proxy_h2.base_url() : s.proxy_h1.base_url(), http);
  if (!store) {
    std::fprintf(stderr, "bench_engine: %s\n", store.error().message.c_str());
    std::exit(1);
  }
  auto counting = std::make_unique<client::CountingStore>(std::move(*store));
  Opened opened;
  opened.counter = counting.get();
  client::ClientOptions options;
  options.http = http;
  options.parallel = parallel;
  options.use_closure_index = use_index;
  auto c = client::Client::open(std::move(counting), std::move(options));
  if (!c) {
    std::fprintf(stderr, "bench_engine: %s\n", c.error().message.c_str());
    std::exit(1);
  }
  opened.client = std::move(*c);
  return opened;
}

void BM_closure(benchmark::State& state, Proto proto, Where where, Keys keys) {
  const std::uint32_t lb = where == Where::near ? kSpawn : servers().far;
  double requests = 0, records = 0, bytes = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Opened opened = open_cold(proto, proto == Proto::h2 ? 256 : 64, keys == Keys::index);
    const std::uint64_t before = opened.counter->requests();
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
    requests = double(opened.counter->requests() - before);
    records = double(done.front().records.size());
    bytes = 0;
    for (const auto& r : done.front().records) bytes += r.bytes ? double(r.bytes->size()) : 0;
    opened.client.reset();
    state.ResumeTiming();
  }
  state.counters["round_trips"] = seconds / kRoundTripSeconds;
  state.counters["requests"] = requests;
  state.counters["records"] = records;
  state.counters["MB"] = bytes / 1e6;
}

void BM_priority(benchmark::State& state) {
  double seconds = 0, rts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Opened opened = open_cold(Proto::h2, 16, true);
    auto files = opened.client->list("eor/portal");
    if (!files || files->size() < 1000) {
      state.SkipWithError("too few records");
      break;
    }
    // Records the boot pack does not hold: 500 low ones, then the high one.
    std::vector<std::uint32_t> cold;
    for (std::size_t i = files->size(); i-- > 0 && cold.size() < 501;) {
      if (!boot().find_entry("eor/portal", (*files)[i].file_id)) cold.push_back((*files)[i].file_id);
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < 500; ++i) (void)opened.client->submit({"eor/portal", cold[i]}, {0, 0});
    const auto start = Clock::now();
    const auto high = opened.client->submit({"eor/portal", cold[500]}, {10, 1});
    bool got = false;
    while (!got) {
      for (const auto& c : opened.client->poll(1024, std::chrono::milliseconds(1000))) {
        if (c.id == high) got = true;
      }
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rts = seconds / kRoundTripSeconds;
    state.PauseTiming();
    opened.client.reset();
    state.ResumeTiming();
  }
  state.counters["round_trips"] = rts;
  state.counters["ms"] = seconds * 1e3;
}

// A store whose batches never take a request: every request stays outstanding.
class StuckStore final : public client::Store {
 public:
  explicit StuckStore(std::unique_ptr<client::Store> inner) : inner_(std::move(inner)) {}
  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max) override {
    return inner_->fetch(rel, max);
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    return inner_->stream(rel, sink);
  }
  void fetch_fed(client::FetchFeed& feed, std::size_t) override {
    while (!feed.ending()) {
      feed.service();
      feed.wait(std::chrono::milliseconds(50));
    }
  }

 private:
  std::unique_ptr<client::Store> inner_;
};

void BM_poll_outstanding(benchmark::State& state) {
  auto store = std::make_unique<StuckStore>(client::make_directory_store(servers().dist));
  client::ClientOptions options;
  options.use_boot_pack = false;
  auto c = client::Client::open(std::move(store), options);
  if (!c) return state.SkipWithError(c.error().message.c_str());
  auto files = (*c)->list("eor/portal");
  if (!files || files->size() < 1000) return state.SkipWithError("too few records");
  for (std::size_t i = 0; i < 1000; ++i) (void)(*c)->submit({"eor/portal", (*files)[i].file_id});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the engine has taken them in
  std::vector<double> calls;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = (*c)->poll(64, std::chrono::milliseconds(0));
    calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    benchmark::DoNotOptimize(done);
  }
  std::sort(calls.begin(), calls.end());
  if (!calls.empty()) {
    state.counters["median_us"] = calls[calls.size() / 2];
    state.counters["p99_us"] = calls[calls.size() * 99 / 100];
  }
}

void closure_cases() {
  for (Proto proto : {Proto::h1, Proto::h2}) {
    for (Where where : {Where::near, Where::far}) {
      for (Keys keys : {Keys::index, Keys::walk}) {
        const std::string name = fmt::format("closure/{}/{}/{}", proto == Proto::h1 ? "h1" : "h2",
                                             where == Where::near ? "near" : "far",
                                             keys == Keys::index ? "index" : "walk");
        benchmark::RegisterBenchmark(name.c_str(), BM_closure, proto, where, keys)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1)
            ->Repetitions(5)
            ->ReportAggregatesOnly(true);
      }
    }
  }
  benchmark::RegisterBenchmark("priority/h2", BM_priority)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("poll_outstanding", BM_poll_outstanding)->Unit(benchmark::kMicrosecond);
}

// After the table: each figure against its target, and the closure index against the
// walk on the same client (medians).
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (!median && !single) continue;
      for (const auto& [name, counter] : run.counters) figures_[run.run_name.function_name][name] = counter.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto figure = [&](const std::string& bench, const std::string& counter) -> double {
      auto b = figures_.find(bench);
      if (b == figures_.end()) return -1;
      auto c = b->second.find(counter);
      return c == b->second.end() ? -1 : c->second;
    };
    for (const char* proto : {"h1", "h2"}) {
      for (const char* where : {"near", "far"}) {
        const std::string index = fmt::format("closure/{}/{}/index", proto, where);
        const std::string walk = fmt::format("closure/{}/{}/walk", proto, where);
        const double a = figure(index, "round_trips"), b = figure(walk, "round_trips");
        if (a < 0 || b < 0) continue;
        std::printf("%s: %.1f round trips (%.0f requests), target <= 8 plus transfer: ratio %.2f; the walk: %.1f "
                    "round trips (%.0f requests), %.2fx the time\n",
                    index.c_str(), a, figure(index, "requests"), a / 8, b, figure(walk, "requests"), b / a);
      }
    }
    if (const double p = figure("priority/h2", "round_trips"); p >= 0) {
      std::printf("priority/h2: %.1f round trips, target <= 2 plus its transfer: ratio %.2f\n", p, p / 2);
    }
    if (const double p = figure("poll_outstanding", "median_us"); p >= 0) {
      std::printf("poll_outstanding: median %.2f us a call, target <= 50 us: ratio %.3f\n", p, p / 50);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  closure_cases();
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
