// A copy of a tree brought up to date after some of its records change: the mirror (what
// `quarvel-tools mirror` runs) from nginx over HTTP/1.1 behind a proxy that adds 25 ms per
// round trip, into a copy of the previous tree.
//
//   update/{1,10}pct/{packs,no-packs}
//       Every hundredth (tenth) record of a `gen-world` world (QUARVEL_BENCH_WORLD_SIZE,
//       default 256MiB) gains a byte; the tree is rebuilt with `dat-shard --packs` over
//       the previous one; the copy is brought up to date. `no-packs`: mirror --no-packs,
//       the changed shards one by one. Counters: requests, MB fetched, changed_MB (the
//       changed records' bytes) and bytes_per_changed (fetched over changed).
//
// Everything is kept in $QUARVEL_BENCH_DIR (default /tmp/quarvel-bench-update): the world
// packed into world.qva, the first tree (v1), each update (v2-N), and the copies.
// Wall-clock time of the mirror only; one run each (a copy is used up by its update).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "delay_proxy.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/publish/mirror.hpp"
#include "quarvel/publish/store_writer.hpp"
#include "quarvel/testing/nginx_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace client = quarvel::client;
namespace dat = quarvel::dat;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_update: %s\n", what.c_str());
  std::exit(1);
}

void run(const std::string& command) {
  std::fprintf(stderr, "bench_update: %s\n", command.c_str());
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

fs::path bench_dir() {
  const char* env = std::getenv("QUARVEL_BENCH_DIR");
  return env != nullptr ? fs::path(env) : fs::path("/tmp/quarvel-bench-update");
}

const std::string kTools = QUARVEL_TOOLS_BINARY;

// The world as one archive, and the first tree built from it.
fs::path first_tree() {
  const fs::path dir = bench_dir();
  const fs::path archive = dir / "world.qva";
  if (!fs::exists(archive)) {
    fs::create_directories(dir);
    const char* size_env = std::getenv("QUARVEL_BENCH_WORLD_SIZE");
    const std::string w = (dir / "world").string();
    run(fmt::format("{} gen-world --output-dir {} --size {} --progress never >/dev/null", kTools, w,
                    size_env != nullptr ? size_env : "256MiB"));
    run(fmt::format("{} qva pack --output {} --eor-portal {}/portal.dat --eor-cell {}/cell.dat --eor-local {}/local.dat "
                    ">/dev/null",
                    kTools, archive.string(), w, w, w));
  }
  const fs::path v1 = dir / "v1";
  if (!fs::exists(v1 / "manifest.json")) {
    run(fmt::format("{} dat-shard --output-dir {} --input {} --packs --progress never >/dev/null", kTools, v1.string(),
                    archive.string()));
  }
  return v1;
}

struct Update {
  fs::path tree;
  std::uint64_t changed_bytes = 0;
  std::size_t changed_records = 0;
};

// The world with every `step`-th record one byte longer, rebuilt over a copy of v1.
Update update_of(const fs::path& v1, int step) {
  const fs::path dir = bench_dir();
  const fs::path archive = dir / fmt::format("world-{}.qva", step);
  Update out{dir / fmt::format("v2-{}", step)};
  auto reader = dat::QvaReader::open(dir / "world.qva");
  if (!reader) die(reader.error().to_string());
  const bool build = !fs::exists(out.tree / "manifest.json");
  std::optional<dat::QvaStreamWriter> writer;
  if (build) {
    auto w = dat::QvaStreamWriter::create(archive);
    if (!w) die(w.error().to_string());
    writer.emplace(std::move(*w));
  }
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) die(entry.error().to_string());
    const bool change = i % static_cast<std::uint32_t>(step) == 0;
    if (change) {
      ++out.changed_records;
      out.changed_bytes += entry->size + 1;
    }
    if (!build) continue;
    auto bytes = reader->read_entry_data(*entry);
    auto ns = entry->namespace_id();
    if (!bytes || !ns) die("world.qva does not read");
    if (change) bytes->push_back(0x42);
    if (auto added = writer->add(ns->as_str(), entry->file_id, entry->type_id, *bytes); !added) {
      die(added.error().to_string());
    }
  }
  if (build) {
    if (auto done = std::move(*writer).finish(); !done) die(done.error().to_string());
    run(fmt::format("rm -rf {0} && cp -al {1} {0}", out.tree.string(), v1.string()));
    run(fmt::format("{} dat-shard --output-dir {} --input {} --packs --progress never >/dev/null", kTools,
                    out.tree.string(), archive.string()));
  }
  return out;
}

void BM_update(benchmark::State& state, int step, bool packs) {
  const fs::path v1 = first_tree();
  const Update update = update_of(v1, step);
  quarvel::tools::testing::NginxServer server(update.tree, false, false);
  if (!server.error().empty()) die(server.error());
  quarvel::bench::DelayProxy proxy(server.port(), std::chrono::microseconds(12'500));
  int run_number = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = bench_dir() / fmt::format("copy-{}-{}-{}", step, packs ? "packs" : "shards", run_number++);
    run(fmt::format("rm -rf {0} && cp -a {1} {0}", copy.string(), v1.string()));
    client::CountingStore counted(client::make_http_store(proxy.base_url(), {}).value());
    auto to = quarvel::publish::make_directory_writer(copy);
    quarvel::publish::MirrorOptions options;
    options.use_packs = packs;
    state.ResumeTiming();
    auto report = quarvel::publish::mirror_tree(counted, *to, options);
    state.PauseTiming();
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      break;
    }
    state.counters["requests"] = double(counted.requests());
    state.counters["MB"] = double(counted.bytes()) / 1e6;
    state.counters["changed_MB"] = double(update.changed_bytes) / 1e6;
    state.counters["changed_records"] = double(update.changed_records);
    state.counters["bytes_per_changed"] = double(counted.bytes()) / double(update.changed_bytes);
    fs::remove_all(copy);
    state.ResumeTiming();
  }
}

BENCHMARK_CAPTURE(BM_update, 1pct_packs, 100, true)->Name("update/1pct/packs")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_update, 1pct_no_packs, 100, false)->Name("update/1pct/no-packs")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_update, 10pct_packs, 10, true)->Name("update/10pct/packs")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_update, 10pct_no_packs, 10, false)->Name("update/10pct/no-packs")->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
