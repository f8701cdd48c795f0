// DAT database benchmarks.
//
//   dat_read/open        DatDatabase::create on a written database of 50,000 files:
//                        header and the whole directory load. items_per_second = files.
//   dat_read/get_raw     get_file of every uncompressed file; bytes_per_second = stored
//                        bytes (equal to the file bytes here).
//   dat_read/get_lrs     get_file of every LRS-compressed file; bytes_per_second = stored
//                        bytes, the counter out_bytes = decompressed bytes per pass.
//   dat_read/get_all     get_file of every file.
//   dat_read/sequential  one sequential read of the whole database file (1 MiB reads):
//                        the baseline. After the table, each get_* rate is printed with
//                        its ratio to this one, both measured in the same run.
//
// The database: 50,000 files, sizes log-uniform from 16 B to 256 KiB, every third one
// LRS-compressed, block size 1024, built once in a scratch directory and read once
// before timing so the page cache is warm. Files are read in directory-map order.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "ratios.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/common/file.hpp"

namespace {

using quarvel::dat::DatDatabase;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFiles = 50'000;
constexpr std::size_t kMaxSize = 256u << 10;

// 8 MiB of resource-like bytes: fixed-layout records with small varying fields, text
// and some noise. Files are slices of it.
Bytes corpus() {
  static const char* const kWords[] = {"surface ", "texture ", "palette ", "landblock ",
                                       "portal ",  "cell ",    "setup ",   "frame "};
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < (8u << 20)) {
    const auto kind = rng() % 10;
    if (kind == 0) {
      for (int k = 0; k < 256; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
    } else if (kind < 4) {
      for (int k = 0; k < 32; ++k) {
        const std::string_view w = kWords[rng() % 8];
        out.insert(out.end(), w.begin(), w.end());
      }
    } else {
      for (int k = 0; k < 16; ++k) {
        const std::uint8_t rec[16] = {static_cast<std::uint8_t>(out.size() >> 4), 0, 0, 6, 0, 0,
                                      static_cast<std::uint8_t>(rng() % 4), 0x3F,
                                      static_cast<std::uint8_t>(rng() % 3), 0, 0, 0, 1, 0, 0, 0};
        out.insert(out.end(), rec, rec + 16);
      }
    }
  }
  return out;
}

struct Fixture {
  quarvel::common::ScratchDir dir{"bench-dat"};
  std::filesystem::path path;
  std::vector<std::uint32_t> raw_ids, lrs_ids, all_ids;
  std::uint64_t raw_stored = 0, lrs_stored = 0, lrs_out = 0, file_len = 0;

  Fixture() {
    path = dir / "bench.dat";
    const Bytes pool = corpus();
    quarvel::dat::DatHeader header;
    header.block_size = 1024;
    header.master_map_id = 1;
    auto w = quarvel::dat::DatWriter::create(path, header);
    if (!w) std::abort();
    std::mt19937 rng(9);
    const double log_min = std::log(16.0), log_max = std::log(double(kMaxSize));
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto size = static_cast<std::size_t>(
          std::exp(log_min + (log_max - log_min) * (rng() / double(rng.max()))));
      const std::size_t from = rng() % (pool.size() - size);
      const std::span<const std::uint8_t> data(pool.data() + from, size);
      const auto id = static_cast<std::uint32_t>(0x06000000u + i * 3);
      const bool compress = i % 3 == 0;
      if (!w->add(id, data, compress)) std::abort();
      const auto stored = w->entries().back().size;
      (compress ? lrs_ids : raw_ids).push_back(id);
      (compress ? lrs_stored : raw_stored) += stored;
      if (compress) lrs_out += size;
    }
    if (!std::move(*w).finish()) std::abort();
    // Directory-map order, as the pipeline's ingestion reads.
    auto db = DatDatabase::create(path);
    if (!db) std::abort();
    file_len = db->file_len();
    for (const auto& [id, entry] : db->files()) all_ids.push_back(id);
    auto order = [&](std::vector<std::uint32_t>& ids) {
      std::vector<std::uint32_t> sorted;
      for (std::uint32_t id : all_ids) {
        if (std::binary_search(ids.begin(), ids.end(), id)) sorted.push_back(id);
      }
      ids = std::move(sorted);
    };
    order(raw_ids);
    order(lrs_ids);
    if (!quarvel::common::read_file(path)) std::abort();  // warm the page cache
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_open(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto db = DatDatabase::create(f.path);
    if (!db) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(db->files().size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFiles));
}

void read_all(benchmark::State& state, const std::vector<std::uint32_t>& ids,
              std::uint64_t stored) {
  auto& f = fixture();
  auto db = DatDatabase::create(f.path);
  if (!db) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    for (std::uint32_t id : ids) {
      auto bytes = db->get_file(id);
      if (!bytes) state.SkipWithError("get_file failed");
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stored));
  state.counters["files"] = static_cast<double>(ids.size());
}

void BM_get_raw(benchmark::State& state) {
  read_all(state, fixture().raw_ids, fixture().raw_stored);
}
void BM_get_lrs(benchmark::State& state) {
  read_all(state, fixture().lrs_ids, fixture().lrs_stored);
  state.counters["out_bytes"] = static_cast<double>(fixture().lrs_out);
}
void BM_get_all(benchmark::State& state) {
  read_all(state, fixture().all_ids, fixture().raw_stored + fixture().lrs_stored);
}

void BM_sequential(benchmark::State& state) {
  auto& f = fixture();
  auto file = quarvel::common::File::open_read(f.path);
  if (!file) {
    state.SkipWithError("open failed");
    return;
  }
  Bytes buf(1u << 20);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < f.file_len; at += buf.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), f.file_len - at));
      if (!file->read_exact_at(std::span(buf.data(), n), at)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.file_len));
}

BENCHMARK(BM_sequential)->Name("dat_read/sequential")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_open)->Name("dat_read/open")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_get_raw)->Name("dat_read/get_raw")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_get_lrs)->Name("dat_read/get_lrs")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_get_all)->Name("dat_read/get_all")->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"dat_read/get_raw", "dat_read/sequential", ">= 0.5"},
       {"dat_read/get_lrs", "dat_read/sequential", ""},
       {"dat_read/get_all", "dat_read/sequential", ""}});
}
