// What checking a signature costs a client per tree open.
//
//   trust_open/signed:0|1       Client::open of a layout-2 tree in a directory (boot pack
//                               on: its digest is checked either way), without and with a
//                               trusted key: the signed open adds reading manifest.sig,
//                               one Ed25519 verification, the manifest's SHA-256 and the
//                               state file.
//   trust_ed25519_verify        one signature verification, for scale.
//   trust_open_get/signed:0|1   the same plus the first record outside the boot pack: its
//                               catalog is fetched (and, signed, hashed as it is read).
//
// The tree: 3 namespaces of 20,000 records each (catalogs of about 480 KB), a 64 KiB boot
// pack. Timed in wall-clock time. After the table, the signed and unsigned times are
// printed with their difference, which should be at most 1 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace {

namespace fs = std::filesystem;

struct SignedTree {
  quarvel::common::ScratchDir dir{"bench-trust"};
  fs::path dist;
  fs::path pub;
  fs::path state;
  bool ok = false;

  SignedTree() {
    dist = dir.path() / "dist";
    state = dir.path() / "state";
    fs::create_directories(dist);
    quarvel::tools::testing::TreeWriter tree(dist, 2);
    std::vector<std::uint8_t> bytes(256);
    std::uint64_t x = 88172645463325252ull;
    for (const char* ns : {"eor/cell", "eor/local", "eor/portal"}) {
      for (std::uint32_t id = 0; id < 20'000; ++id) {
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          std::memcpy(bytes.data() + i, &x, 8);
        }
        tree.add(ns, 0x01000000 + id, bytes, /*boot=*/id < 250 && std::string_view(ns) == "eor/portal");
      }
    }
    if (!tree.finish()) return;
    if (!quarvel::publish::write_new_key(dir.path() / "key")) return;
    pub = dir.path() / "key.pub";
    auto key = quarvel::publish::load_private_key(dir.path() / "key");
    if (!key) return;
    ok = quarvel::publish::sign_directory(dist, *key, std::chrono::days(1)).has_value();
  }
};

SignedTree& tree() {
  static SignedTree t;
  return t;
}

quarvel::client::ClientOptions options_for(bool with_key) {
  quarvel::client::ClientOptions options;
  if (with_key) {
    static const auto key = quarvel::client::load_public_key(tree().pub);
    options.trusted_keys = {*key};
    options.state_dir = tree().state;
  }
  return options;
}

void run(benchmark::State& state, bool get) {
  if (!tree().ok) {
    state.SkipWithError("could not build and sign the tree");
    return;
  }
  const auto options = options_for(state.range(0) != 0);
  for (auto _ : state) {
    auto client = quarvel::client::Client::open(tree().dist.string(), options);
    if (!client) {
      state.SkipWithError(client.error().message.c_str());
      return;
    }
    if (get) {
      auto record = (*client)->get("eor/cell", 0x01000000 + 12345);
      if (!record) {
        state.SkipWithError(record.error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize(record->data());
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void trust_open(benchmark::State& state) { run(state, false); }
void trust_open_get(benchmark::State& state) { run(state, true); }

// The verification alone: one Ed25519 signature over a payload of the size a tree's has.
void trust_ed25519_verify(benchmark::State& state) {
  auto key = quarvel::publish::PrivateKey::generate();
  const std::vector<std::uint8_t> message(600, 0x5A);
  auto sig = key->sign(message);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarvel::client::verify_signature(key->public_key(), message, *sig));
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(trust_ed25519_verify)->Unit(benchmark::kMicrosecond);
BENCHMARK(trust_open)->ArgName("signed")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(trust_open_get)->ArgName("signed")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// After the table: each benchmark's signed and unsigned time per open and the difference.
class DifferenceReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // One run, or the median of repetitions (--benchmark_repetitions).
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      const double seconds = r.real_accumulated_time / static_cast<double>(r.iterations);
      auto& slot = times_[r.run_name.function_name][r.run_name.args];
      if (median || slot == 0) slot = seconds;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, by_arg] : times_) {
      const auto unsigned_time = by_arg.find("signed:0");
      const auto signed_time = by_arg.find("signed:1");
      if (unsigned_time == by_arg.end() || signed_time == by_arg.end()) continue;
      const double diff_ms = (signed_time->second - unsigned_time->second) * 1e3;
      std::printf("%s: unsigned %.3f ms, signed %.3f ms, difference %.3f ms (target <= 1 ms)\n", name.c_str(),
                  unsigned_time->second * 1e3, signed_time->second * 1e3, diff_ms);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  DifferenceReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
