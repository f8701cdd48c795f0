// QVA benchmarks.
//
//   qva_write      100,000 records of 64 B to 64 KiB (log-uniform sizes, about half of
//                  them compressible) written with compression on, against
//   zstd_baseline  the same records compressed one by one with the same settings (one
//                  context, level 3) and nothing else. bytes_per_second is input bytes.
//
//   qva_lookup     random get_file_in_namespace over a 100,000-entry archive that sits in
//                  the page cache (index searched in memory, one pread for the data, then
//                  decompression), against
//   sqlite_lookup  the same records in a WITHOUT ROWID table keyed by (namespace, id),
//                  read through one prepared statement. items_per_second is lookups/s.
//
// Inputs are built once, outside the timed loops, in a scratch directory.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "ratios.hpp"

namespace {

using quarvel::dat::QvaReader;
using quarvel::dat::QvaStreamWriter;

constexpr std::size_t kRecords = 100'000;
const char* const kNamespaces[] = {"eor/cell", "eor/local", "eor/portal"};

struct Record {
  const char* ns;
  std::uint32_t file_id;
  std::span<const std::uint8_t> data;  // a slice of the corpus
};

// A corpus of alternating 1 MiB regions: random bytes (incompressible) and structured
// low-entropy bytes (compressible). Records are slices of it, so 100,000 records of up
// to 64 KiB need no more than the corpus in memory.
const std::vector<std::uint8_t>& corpus() {
  static const std::vector<std::uint8_t> bytes = [] {
    constexpr std::size_t kRegion = 1 << 20, kRegions = 16;
    std::vector<std::uint8_t> out(kRegion * kRegions);
    std::mt19937_64 rng(42);
    for (std::size_t r = 0; r < kRegions; ++r) {
      auto* p = out.data() + r * kRegion;
      if (r % 2 == 0) {
        for (std::size_t i = 0; i < kRegion; ++i) p[i] = static_cast<std::uint8_t>(rng());
      } else {
        // Fixed-layout little records with small varying fields, like game data.
        for (std::size_t i = 0; i < kRegion; i += 16) {
          const std::uint32_t v = static_cast<std::uint32_t>(rng() % 64);
          const std::uint8_t rec[16] = {0x01, 0x00, 0x00, 0x0E, static_cast<std::uint8_t>(v), 0, 0,
                                        0,    0x3F, 0x80, 0x00, 0x00, static_cast<std::uint8_t>(i >> 8),
                                        0,    0,    0};
          std::memcpy(p + i, rec, 16);
        }
      }
    }
    return out;
  }();
  return bytes;
}

// `count` records with log-uniform sizes in [min_size, max_size], keys spread over
// three namespaces with distinct ids, in a shuffled add order.
std::vector<Record> make_records(std::size_t count, std::size_t min_size, std::size_t max_size) {
  const auto& c = corpus();
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> log_size(std::log(double(min_size)),
                                                  std::log(double(max_size)));
  std::vector<Record> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<std::size_t>(std::exp(log_size(rng)));
    const std::size_t offset = rng() % (c.size() - size);
    out.push_back({kNamespaces[i % 3], static_cast<std::uint32_t>(0x01000000 + (i / 3) * 7),
                   std::span<const std::uint8_t>(c.data() + offset, size)});
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::size_t total_bytes(const std::vector<Record>& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.data.size();
  return n;
}

const std::vector<Record>& write_records() {
  static const auto records = make_records(kRecords, 64, 64 * 1024);
  return records;
}

quarvel::common::ScratchDir& scratch() {
  static quarvel::common::ScratchDir dir("bench-qva");
  return dir;
}

void write_archive(const std::filesystem::path& path, const std::vector<Record>& records,
                   bool compression) {
  auto writer = QvaStreamWriter::create(path);
  if (!writer) std::abort();
  writer->set_compression(compression);
  for (const auto& r : records) {
    if (!writer->add(r.ns, r.file_id, 0, r.data)) std::abort();
  }
  if (!std::move(*writer).finish()) std::abort();
}

void BM_qva_write(benchmark::State& state) {
  const auto& records = write_records();
  const auto path = scratch() / "write.qva";
  for (auto _ : state) {
    // Dropping the previous run's file is not part of writing an archive.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    write_archive(path, records, true);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(records)));
  state.counters["archive_MB"] = double(std::filesystem::file_size(path)) / 1e6;
}

void BM_zstd_baseline(benchmark::State& state) {
  const auto& records = write_records();
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::vector<std::uint8_t> out(ZSTD_compressBound(64 * 1024));
  std::size_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (const auto& r : records) {
      const std::size_t n =
          ZSTD_compress2(cctx, out.data(), out.size(), r.data.data(), r.data.size());
      if (ZSTD_isError(n)) std::abort();
      compressed += std::min(n, r.data.size());
      benchmark::DoNotOptimize(out.data());
    }
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(records)));
  state.counters["stored_MB"] = double(compressed) / 1e6;
}

// What compression plus writing the stored bytes costs with nothing else: each record
// compressed as the writer does and the shorter of frame and data written to a file.
void BM_zstd_write_baseline(benchmark::State& state) {
  const auto& records = write_records();
  const auto path = scratch() / "baseline.bin";
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  std::vector<std::uint8_t> out(ZSTD_compressBound(64 * 1024));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    auto file = quarvel::common::File::create(path);
    if (!file) std::abort();
    for (const auto& r : records) {
      const std::size_t n =
          ZSTD_compress2(cctx, out.data(), out.size(), r.data.data(), r.data.size());
      if (ZSTD_isError(n)) std::abort();
      const auto stored = n < r.data.size() ? std::span<const std::uint8_t>(out.data(), n) : r.data;
      if (!file->write_all(stored)) std::abort();
    }
    if (!file->close()) std::abort();
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(records)));
}

// ---- lookups ----

struct LookupData {
  std::vector<Record> records;
  std::vector<std::size_t> probes;  // indices into records, random order
  std::filesystem::path raw_qva, zstd_qva, db;
};

void check_sqlite(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite %s: %s\n", what, db ? sqlite3_errmsg(db) : "?");
    std::abort();
  }
}

// Records of 64 B to 4 KiB: resource-sized rows, and about 100 MB in all, so both
// stores fit the page cache comfortably.
const LookupData& lookup_data() {
  static const LookupData data = [] {
    LookupData d;
    d.records = make_records(kRecords, 64, 4096);
    std::mt19937_64 rng(99);
    for (std::size_t i = 0; i < (1 << 20); ++i) d.probes.push_back(rng() % d.records.size());
    d.raw_qva = scratch() / "lookup-raw.qva";
    d.zstd_qva = scratch() / "lookup-zstd.qva";
    d.db = scratch() / "lookup.sqlite";
    write_archive(d.raw_qva, d.records, false);
    write_archive(d.zstd_qva, d.records, true);

    sqlite3* db = nullptr;
    check_sqlite(sqlite3_open(d.db.c_str(), &db), db, "open");
    check_sqlite(sqlite3_exec(db,
                              "CREATE TABLE records (ns TEXT NOT NULL, id INTEGER NOT NULL, "
                              "data BLOB NOT NULL, PRIMARY KEY (ns, id)) WITHOUT ROWID;"
                              "BEGIN;",
                              nullptr, nullptr, nullptr),
                 db, "create");
    sqlite3_stmt* insert = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?1, ?2, ?3)", -1, &insert,
                                    nullptr),
                 db, "prepare insert");
    for (const auto& r : d.records) {
      sqlite3_bind_text(insert, 1, r.ns, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, r.file_id);
      sqlite3_bind_blob(insert, 3, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
      check_sqlite(sqlite3_step(insert), db, "insert");
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check_sqlite(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db, "commit");
    sqlite3_close(db);
    return d;
  }();
  return data;
}

// Reads the whole file once so it is in the page cache before timing.
void warm(const std::filesystem::path& path) {
  auto bytes = quarvel::common::read_file(path);
  if (!bytes) std::abort();
  benchmark::DoNotOptimize(bytes->data());
}

void run_qva_lookups(benchmark::State& state, const QvaReader& reader, const LookupData& d) {
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& r = d.records[d.probes[i++ & (d.probes.size() - 1)]];
    auto data = reader.get_file_in_namespace(r.ns, r.file_id);
    if (!data) std::abort();
    bytes += data->size();
    benchmark::DoNotOptimize(data->data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// The reader as the system opens it: a file read with pread.
void BM_qva_lookup(benchmark::State& state) {
  const auto& d = lookup_data();
  const auto& path = state.range(0) ? d.zstd_qva : d.raw_qva;
  warm(path);
  // Opening reads the whole index: its cost, once per reader, is shown beside the rate.
  const auto start = std::chrono::steady_clock::now();
  auto reader = QvaReader::open(path);
  const std::chrono::duration<double, std::milli> open_time =
      std::chrono::steady_clock::now() - start;
  if (!reader) std::abort();
  run_qva_lookups(state, *reader, d);
  state.counters["open_ms"] = open_time.count();
}

// The same archive loaded whole into a MemorySource: what the reader costs without
// any system call per read.
void BM_qva_lookup_memory(benchmark::State& state) {
  const auto& d = lookup_data();
  const auto& path = state.range(0) ? d.zstd_qva : d.raw_qva;
  auto bytes = quarvel::common::read_file(path);
  if (!bytes) std::abort();
  auto reader =
      QvaReader::from_source(std::make_unique<quarvel::common::MemorySource>(std::move(*bytes)));
  if (!reader) std::abort();
  run_qva_lookups(state, *reader, d);
}

void BM_sqlite_lookup(benchmark::State& state) {
  const auto& d = lookup_data();
  warm(d.db);
  sqlite3* db = nullptr;
  check_sqlite(sqlite3_open_v2(d.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  if (state.range(0) > 0) {
    // Optional: a page cache large enough for the whole database (default is 2 MB).
    const auto pragma = "PRAGMA cache_size = -" + std::to_string(state.range(0) * 1024) + ";";
    check_sqlite(sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr), db, "pragma");
    // Fill that cache with every page before timing.
    sqlite3_stmt* scan = nullptr;
    check_sqlite(sqlite3_prepare_v2(db, "SELECT data FROM records", -1, &scan, nullptr), db,
                 "prepare scan");
    while (sqlite3_step(scan) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(scan, 0));
    sqlite3_finalize(scan);
  }
  sqlite3_stmt* select = nullptr;
  check_sqlite(sqlite3_prepare_v2(db, "SELECT data FROM records WHERE ns = ?1 AND id = ?2", -1,
                                  &select, nullptr),
               db, "prepare select");
  if (state.range(1) != 0) {
    // Optional: one read transaction around every lookup, so SQLite takes its file lock
    // and checks for changes once instead of once per statement.
    check_sqlite(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  }
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    const auto& r = d.records[d.probes[i++ & (d.probes.size() - 1)]];
    sqlite3_bind_text(select, 1, r.ns, -1, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, r.file_id);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    // An owned copy, as get_file_in_namespace returns.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
    std::vector<std::uint8_t> data(p, p + sqlite3_column_bytes(select, 0));
    bytes += data.size();
    benchmark::DoNotOptimize(data.data());
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  if (state.range(1) != 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(BM_zstd_baseline)->Name("zstd_baseline")->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_zstd_write_baseline)->Name("zstd_write_baseline")->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_qva_write)->Name("qva_write")->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(BM_qva_lookup)->Name("qva_lookup")->ArgName("zstd")->Arg(0)->Arg(1);
BENCHMARK(BM_qva_lookup_memory)->Name("qva_lookup_memory")->ArgName("zstd")->Arg(0)->Arg(1);
BENCHMARK(BM_sqlite_lookup)
    ->Name("sqlite_lookup")
    ->ArgNames({"cache_mb", "txn"})
    ->Args({0, 0})
    ->Args({256, 0})
    ->Args({0, 1})
    ->Args({256, 1});

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"qva_write", "zstd_baseline", ">= 0.9"},
       {"qva_write", "zstd_write_baseline", ""},
       {"qva_lookup/zstd:1", "sqlite_lookup/cache_mb:0/txn:0", ">= 1.0"},
       {"qva_lookup/zstd:1", "sqlite_lookup/cache_mb:256/txn:1", ">= 1.0"},
       {"qva_lookup_memory/zstd:1", "sqlite_lookup/cache_mb:256/txn:1", ""}});
}
