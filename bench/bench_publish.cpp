// Publishing a tree to an S3 server: `quarvel-tools publish` against `aws s3 sync` of the
// same tree to the same server, and a republish of the unchanged tree.
//
// The tree: a 20,000-record, 200 MB bundle from ../shared/perf/make_bundle.py
// (--records 20000 --total-bytes 200e6), sharded by `dat-shard --layout 2`. The server:
// the loopback Swift of the s3 tests (scripts/swift/swift.sh), four single-process
// servers, which may well bound both clients: each case reports the CPU seconds the
// servers spent during it (swift_cpu_s, from /proc/PID/stat) beside the wall time.
//
//   publish/quarvel    `quarvel-tools publish DIST s3://BUCKET/t` into a new bucket
//   publish/aws_sync   `aws s3 sync --no-follow-symlinks DIST s3://BUCKET/t` into a new
//                      bucket: the same files, the convention links left out (a bucket
//                      has none, and publish does not upload them)
//   publish/republish  publish_tree of the unchanged tree into the bucket it was published
//                      to: counters shard_puts (must be 0), lists and keys (at most one
//                      list per 1,000 keys)
// bytes_per_second = the tree's bytes (shards, boot pack, catalogs, manifest).
//
// Needs python3, the aws CLI and Swift (scripts/bootstrap.sh). Takes several minutes.
// QUARVEL_MAKE_BUNDLE=PATH names make_bundle.py when the checkout has no ../shared/perf.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/publish/publish.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "ratios.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Fixture {
  quarvel::common::ScratchDir dir{"quarvel-bench-publish"};
  fs::path dist;
  std::string endpoint;
  std::string error;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
  int buckets = 0;

  Fixture() {
    const fs::path bundle = dir / "bundle";
    dist = dir / "dist";
    const std::string source = QUARVEL_SOURCE_DIR;
    // ../shared/perf beside the checkout, or where QUARVEL_MAKE_BUNDLE says.
    const char* env = std::getenv("QUARVEL_MAKE_BUNDLE");
    const std::string make_bundle = env != nullptr ? env : source + "/../shared/perf/make_bundle.py";
    if (!run(fmt::format("/usr/bin/python3 '{}' --records 20000 --total-bytes 200e6 --no-records-dir "
                         "--out '{}' >/dev/null",
                         make_bundle, bundle.string()))) {
      error = "make_bundle.py failed";
      return;
    }
    if (!run(fmt::format("'{}' dat-shard --input '{}' --output-dir '{}' --layout 2 --progress never "
                         ">/dev/null",
                         QUARVEL_TOOLS_BINARY, (bundle / "bundle.qva").string(), dist.string()))) {
      error = "dat-shard failed";
      return;
    }
    fs::remove_all(bundle);
    for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink() || !it->is_regular_file()) continue;
      bytes += it->file_size();
      ++files;
    }
    const fs::path swift = dir / "swift";
    if (!run(fmt::format("'{}/scripts/swift/swift.sh' start '{}' >'{}' 2>&1", source, swift.string(),
                         (dir / "endpoint").string()))) {
      error = "swift did not start: " + read_text(dir / "endpoint");
      return;
    }
    endpoint = read_text(dir / "endpoint");
    ::setenv("AWS_ACCESS_KEY_ID", "test:tester", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::setenv("AWS_ENDPOINT_URL", endpoint.c_str(), 1);
  }
  ~Fixture() {
    if (!endpoint.empty()) {
      run(fmt::format("'{}/scripts/swift/swift.sh' stop '{}' >/dev/null 2>&1", QUARVEL_SOURCE_DIR,
                      (dir / "swift").string()));
    }
  }

  std::string new_bucket() {
    const std::string name = fmt::format("bench-publish-{}", ++buckets);
    if (!run(fmt::format("aws --endpoint-url '{}' s3 mb 's3://{}' >/dev/null", endpoint, name))) return {};
    return name;
  }

  // CPU seconds (user + system) the Swift servers have used so far.
  double swift_cpu() const {
    double total = 0;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    for (const char* name : {"account", "container", "object", "proxy"}) {
      const std::string pid = read_text(dir / "swift" / (std::string(name) + ".pid"));
      std::ifstream in("/proc/" + pid + "/stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      // After "pid (comm) ": state is field 3; utime and stime are fields 14 and 15.
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) total += std::stod(field) / static_cast<double>(ticks);
      }
    }
    return total;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

bool ready(benchmark::State& state) {
  if (!fixture().error.empty()) {
    state.SkipWithError(fixture().error.c_str());
    return false;
  }
  return true;
}

void finish(benchmark::State& state, double cpu) {
  state.SetBytesProcessed(static_cast<std::int64_t>(fixture().bytes * state.iterations()));
  state.counters["files"] = static_cast<double>(fixture().files);
  state.counters["swift_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

// A command per iteration, into a new bucket made outside the timed part.
void BM_command(benchmark::State& state, const std::string& command_template) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bucket = f.new_bucket();
    if (bucket.empty()) return state.SkipWithError("cannot make a bucket");
    std::string command = command_template;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{tools}", QUARVEL_TOOLS_BINARY},
                                   {"{dist}", f.dist.string()},
                                   {"{bucket}", "s3://" + bucket + "/t"}}) {
      if (const auto at = command.find(from); at != std::string::npos) command.replace(at, from.size(), to);
    }
    const double before = f.swift_cpu();
    state.ResumeTiming();
    if (!run(command)) return state.SkipWithError(("failed: " + command).c_str());
    state.PauseTiming();
    cpu += f.swift_cpu() - before;
    state.ResumeTiming();
  }
  finish(state, cpu);
}

void BM_republish(benchmark::State& state) {
  if (!ready(state)) return;
  Fixture& f = fixture();
  const std::string bucket = f.new_bucket();
  if (bucket.empty()) return state.SkipWithError("cannot make a bucket");
  if (!run(fmt::format("'{}' publish '{}' 's3://{}/t' --progress never >/dev/null", QUARVEL_TOOLS_BINARY,
                       f.dist.string(), bucket))) {
    return state.SkipWithError("the first publish failed");
  }
  auto config = quarvel::client::s3_config_from_environment(f.endpoint);
  if (!config) return state.SkipWithError(config.error().message.c_str());
  double cpu = 0;
  quarvel::publish::PublishReport last;
  for (auto _ : state) {
    auto store = quarvel::publish::make_s3_writer({bucket, "t/"}, *config);
    if (!store) return state.SkipWithError(store.error().message.c_str());
    auto src = quarvel::client::make_directory_store(f.dist);
    const double before = f.swift_cpu();
    auto report = quarvel::publish::publish_tree(*src, **store, {});
    cpu += f.swift_cpu() - before;
    if (!report) return state.SkipWithError(report.error().message.c_str());
    last = *report;
  }
  finish(state, cpu);
  state.counters["shard_puts"] = static_cast<double>(last.shards_uploaded);
  state.counters["puts"] = static_cast<double>(last.requests.put);
  state.counters["lists"] = static_cast<double>(last.requests.list);
  state.counters["keys"] = static_cast<double>(last.files_kept);
}

BENCHMARK_CAPTURE(BM_command, aws_sync,
                  "aws s3 sync --only-show-errors --no-follow-symlinks '{dist}' '{bucket}'")
    ->Name("publish/aws_sync")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_command, quarvel, "'{tools}' publish '{dist}' '{bucket}' --progress never >/dev/null")
    ->Name("publish/quarvel")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_republish)->Name("publish/republish")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(argc, argv,
                                         {{"publish/quarvel", "publish/aws_sync", ">= 1.0"},
                                          {"publish/republish", "publish/quarvel", "(unchanged tree)"}});
}
