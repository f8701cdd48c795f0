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
//   client_boot/client_get     Client::get of random records held by the boot pack of a
//                              directory tree (100,000 records of 64 B to 4 KiB, half
//                              compressible); items_per_second = records.
//   client_boot/sqlite_lookup  the same records from SQLite tuned as in bench_qva
//                              (sqlite_lookup/cache_mb:256/txn:1): the reference.
//   client_cache/client_get    Client::get of random records (64 B to 4 KiB) whose shards
//                              are all in the client's cache, boot pack off.
//   client_cache/read_shard    the same shard files read whole straight from the tree
//                              (sha256:1 also hashes them): the reference.
//
// The HTTP and verify benchmarks are timed in wall-clock time: a subprocess, a server
// and the page cache do much of the work, none of it on this process's CPU clock.
//
// After the table each benchmark's rate is printed with its ratio to its reference,
// both measured in the same run.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarvel/client/client.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/v2.hpp"
#include "ratios.hpp"
#include "quarvel/testing/tree_writer.hpp"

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
  (void)quarvel::publish::verify_tree(*fetcher);  // warm the page cache
  for (auto _ : state) {
    auto report = quarvel::publish::verify_tree(*fetcher);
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

// ---- boot pack lookups ----

constexpr std::size_t kBootRecords = 100'000;
const char* const kNamespaces[] = {"eor/cell", "eor/local", "eor/portal"};

struct BootRecord {
  const char* ns;
  std::uint32_t file_id;
  std::vector<std::uint8_t> data;
};

// 100,000 records of 64 B to 4 KiB (log-uniform), every other one compressible, all in
// the boot pack of a layout-2 tree (no shards: none is read), and the same records in
// the SQLite table the archive benchmarks compare with.
struct BootFixture {
  quarvel::common::ScratchDir dir{"bench-client-boot"};
  fs::path dist = dir / "dist";
  fs::path db = dir / "lookup.sqlite";
  std::vector<BootRecord> records;
  std::vector<std::size_t> probes;  // random record indexes

  BootFixture() {
    fs::create_directories(dist);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> log_size(std::log(64.0), std::log(4096.0));
    for (std::size_t i = 0; i < kBootRecords; ++i) {
      std::vector<std::uint8_t> data(static_cast<std::size_t>(std::exp(log_size(rng))) & ~std::size_t{7});
      if (i % 2 == 0) {
        fill(data, i);
      } else {
        for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>((k % 16 == 4) ? rng() % 64 : k % 7);
      }
      records.push_back({kNamespaces[i % 3], static_cast<std::uint32_t>(0x01000000 + (i / 3) * 7),
                         std::move(data)});
    }
    for (std::size_t i = 0; i < (1 << 20); ++i) probes.push_back(rng() % records.size());

    auto writer = quarvel::dat::QvaStreamWriter::create(dist / "boot.qva");
    if (!writer) std::abort();
    for (const auto& r : records) {
      if (!writer->add(r.ns, r.file_id, 0, r.data)) std::abort();
    }
    if (!std::move(*writer).finish()) std::abort();
    auto boot = quarvel::common::read_file(dist / "boot.qva");
    if (!boot) std::abort();
    quarvel::manifest::ManifestV2 m;
    m.generated_at = "2025-01-01T00:00:00Z";
    m.boot_pack = {"boot.qva", boot->size(), quarvel::manifest::sha256_hex(*boot)};
    m.namespaces = {"eor/cell", "eor/local", "eor/portal"};
    m.shard_url_template = std::string(quarvel::manifest::kShardUrlTemplate);
    m.catalog_url_template = std::string(quarvel::manifest::kCatalogUrlTemplate);
    const std::string text = quarvel::manifest::to_json(m);
    if (!quarvel::common::write_file(dist / "manifest.json",
                                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))) {
      std::abort();
    }

    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h,
                 "CREATE TABLE records (ns TEXT NOT NULL, id INTEGER NOT NULL, data BLOB NOT NULL, "
                 "PRIMARY KEY (ns, id)) WITHOUT ROWID; BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(h, "INSERT INTO records VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
    for (const auto& r : records) {
      sqlite3_bind_text(insert, 1, r.ns, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert, 2, r.file_id);
      sqlite3_bind_blob(insert, 3, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    if (sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(h);
  }
};

BootFixture& boot() {
  static BootFixture f;
  return f;
}

void BM_boot_client(benchmark::State& state) {
  BootFixture& f = boot();
  auto client = quarvel::client::Client::open(f.dist.string());
  if (!client) return state.SkipWithError(client.error().message.c_str());
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = f.records[f.probes[i++ & (f.probes.size() - 1)]];
    auto bytes = (*client)->get(r.ns, r.file_id);
    if (!bytes) return state.SkipWithError(bytes.error().message.c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations());
}

// SQLite tuned as in the archive benchmarks (sqlite_lookup/cache_mb:256/txn:1): a page
// cache holding the whole database, filled before timing, and one read transaction.
void BM_boot_sqlite(benchmark::State& state) {
  BootFixture& f = boot();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(f.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
  sqlite3_exec(db, "PRAGMA cache_size = -262144;", nullptr, nullptr, nullptr);
  sqlite3_stmt* scan = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM records", -1, &scan, nullptr);
  while (sqlite3_step(scan) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(scan, 0));
  sqlite3_finalize(scan);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT data FROM records WHERE ns = ?1 AND id = ?2", -1, &select, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& r = f.records[f.probes[i++ & (f.probes.size() - 1)]];
    sqlite3_bind_text(select, 1, r.ns, -1, SQLITE_STATIC);
    sqlite3_bind_int64(select, 2, r.file_id);
    if (sqlite3_step(select) != SQLITE_ROW) std::abort();
    // An owned copy, as the client returns.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(select, 0));
    std::vector<std::uint8_t> data(p, p + sqlite3_column_bytes(select, 0));
    benchmark::DoNotOptimize(data.data());
    sqlite3_reset(select);
  }
  sqlite3_finalize(select);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// ---- resolving from a warm cache ----

struct CacheFixture {
  std::unique_ptr<Tree> tree = build_tree(~std::uint64_t{0}, 64, 4096, 20'000);
  quarvel::common::ScratchDir cache{"bench-client-cache"};
  std::vector<std::size_t> picks;
  CacheFixture() {
    std::mt19937 rng(11);
    for (std::size_t i = 0; i < (1 << 16); ++i) picks.push_back(rng() % tree->keys.size());
  }
};

CacheFixture& cache_fixture() {
  static CacheFixture f;
  return f;
}

// Records of 64 B to 4 KiB resolved through a client whose cache holds them all (the
// boot pack is off): the catalog lookup, the cache file read and hashed.
void BM_cache_client(benchmark::State& state) {
  CacheFixture& f = cache_fixture();
  quarvel::client::ClientOptions options;
  options.use_boot_pack = false;
  options.cache_dir = f.cache.path();
  auto client = quarvel::client::Client::open(f.tree->dist.string(), options);
  if (!client) return state.SkipWithError(client.error().message.c_str());
  for (const auto& [ns, id] : f.tree->keys) {  // fills the cache
    if (!(*client)->get(ns, id)) return state.SkipWithError("warm-up failed");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [ns, id] = f.tree->keys[f.picks[i++ & (f.picks.size() - 1)]];
    auto bytes = (*client)->get(ns, id);
    if (!bytes) return state.SkipWithError(bytes.error().message.c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The same shard files read straight from the tree (open, read, close); with `hash`, also
// hashed, as anything that checks them must.
void BM_cache_direct(benchmark::State& state) {
  CacheFixture& f = cache_fixture();
  std::vector<std::string> paths;
  for (const auto& rel : f.tree->shard_rels) paths.push_back((f.tree->dist / rel).string());
  std::size_t i = 0;
  for (auto _ : state) {
    auto bytes = quarvel::common::read_file(paths[f.picks[i++ & (f.picks.size() - 1)]]);
    if (!bytes) return state.SkipWithError("read failed");
    if (state.range(0)) benchmark::DoNotOptimize(quarvel::manifest::sha256(*bytes));
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_boot_sqlite)->Name("client_boot/sqlite_lookup");
BENCHMARK(BM_boot_client)->Name("client_boot/client_get");
BENCHMARK(BM_cache_direct)->Name("client_cache/read_shard")->ArgName("sha256")->Arg(0)->Arg(1);
BENCHMARK(BM_cache_client)->Name("client_cache/client_get");

BENCHMARK(BM_sha256sum)->Name("client_verify/sha256sum")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_verify)->Name("client_verify/verify")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_curl)->Name("client_http/curl")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_resolve_http)->Name("client_http/resolve")->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"client_verify/verify", "client_verify/sha256sum", ">= 1.0"},
       {"client_http/resolve", "client_http/curl", ">= 0.8"},
       {"client_boot/client_get", "client_boot/sqlite_lookup", ">= 1.0"},
       {"client_cache/client_get", "client_cache/read_shard/sha256:0", ">= 0.8"},
       {"client_cache/client_get", "client_cache/read_shard/sha256:1", ""}});
}
