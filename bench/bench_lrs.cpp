// LRS benchmarks.
//
//   lrs           decompress_lrs of streams made by compress_lrs from resource-like data
//                 (fixed-layout records with small varying fields, text, a tenth noise):
//                 a mix of literals and back-references. Outputs of 1 KiB, 16 KiB,
//                 256 KiB and 1 MiB. bytes_per_second is output bytes.
//   memcpy        the baseline: a fresh buffer of the output size filled by memcpy (as
//                 decompress_lrs returns a fresh buffer). After the table each size's
//                 ratio lrs / memcpy is printed: both measured in the same run.
//   lrs_compress  compress_lrs of the same data; bytes_per_second is input bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarvel/dat/lrs.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes resource_like(std::size_t n, std::uint32_t seed) {
  static const char* const kWords[] = {"surface ", "texture ", "palette ", "landblock ",
                                       "portal ",  "cell ",    "0x0E00 ",  "setup "};
  std::mt19937 rng(seed);
  Bytes out;
  out.reserve(n + 4096);
  while (out.size() < n) {
    switch (rng() % 10) {
      case 0: {  // noise
        for (std::size_t k = 0, len = 64 + rng() % 512; k < len; ++k) {
          out.push_back(static_cast<std::uint8_t>(rng()));
        }
        break;
      }
      case 1:
      case 2:
      case 3: {  // text
        for (std::size_t k = 0, words = 8 + rng() % 64; k < words; ++k) {
          const std::string_view w = kWords[rng() % 8];
          out.insert(out.end(), w.begin(), w.end());
        }
        break;
      }
      default: {  // records: id, a float-ish field, flags
        for (std::size_t k = 0, count = 4 + rng() % 32; k < count; ++k) {
          const std::uint32_t id = 0x06000000u + static_cast<std::uint32_t>(out.size() / 16);
          const std::uint8_t rec[16] = {
              static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), 0x00, 0x06,
              0x00, 0x00, static_cast<std::uint8_t>(rng() % 4), 0x3F,
              static_cast<std::uint8_t>(rng() % 3), 0, 0, 0, 1, 0, 0, 0};
          out.insert(out.end(), rec, rec + 16);
        }
        break;
      }
    }
  }
  out.resize(n);
  return out;
}

struct Sample {
  Bytes plain;
  Bytes packed;
};

const Sample& sample(std::size_t n) {
  static std::map<std::size_t, Sample> samples;
  auto it = samples.find(n);
  if (it == samples.end()) {
    Sample s;
    s.plain = resource_like(n, static_cast<std::uint32_t>(n));
    s.packed = *quarvel::dat::compress_lrs(s.plain);
    if (quarvel::dat::decompress_lrs(s.packed) != s.plain) std::abort();
    it = samples.emplace(n, std::move(s)).first;
  }
  return it->second;
}

void BM_lrs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Sample& s = sample(n);
  for (auto _ : state) {
    auto out = quarvel::dat::decompress_lrs(s.packed);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["stream_bytes"] = static_cast<double>(s.packed.size());
}

void BM_memcpy(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Bytes src = sample(n).plain;
  for (auto _ : state) {
    Bytes dst(n);  // decompress_lrs returns a fresh buffer too
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_lrs_compress(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Sample& s = sample(n);
  for (auto _ : state) {
    auto out = quarvel::dat::compress_lrs(s.plain);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["ratio_out_in"] =
      static_cast<double>(s.packed.size()) / static_cast<double>(s.plain.size());
}

BENCHMARK(BM_lrs)->Name("lrs")->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_memcpy)->Name("memcpy")->Arg(1 << 10)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_lrs_compress)
    ->Name("lrs_compress")
    ->Arg(1 << 10)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20);

// Prints, after the table, each size's decompression rate against memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::string base = name.substr(0, slash);
      const std::string size = slash == std::string::npos ? "" : name.substr(slash + 1);
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      if (base == "lrs") lrs_[size] = it->second.value;
      if (base == "memcpy") memcpy_[size] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [size, rate] : lrs_) {
      auto m = memcpy_.find(size);
      if (m == memcpy_.end()) continue;
      std::printf("lrs/%s: %.1f MB/s output, memcpy %.1f MB/s, ratio %.3f (target >= 0.1)\n",
                  size.c_str(), rate / 1e6, m->second / 1e6, rate / m->second);
    }
  }

 private:
  std::map<std::string, double> lrs_, memcpy_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
