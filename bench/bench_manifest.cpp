// Manifest library benchmarks, each against the cheapest thing that does the same core work.
//
//   sha256_hex          sha256_hex of a 16 KiB buffer, against
//   sha256_evp_baseline OpenSSL's EVP digest of the same buffer with one reused context
//                       and no text form. Target: sha256_hex at >= 0.95 of its throughput.
//
//   manifest_v1         serialising a layout-v1 manifest of 1,000,000 records into a reused
//                       string, against
//   fmt_v1_baseline     fmt-formatting the same text (every line of every record) into a
//                       reused fmt::memory_buffer, with no escaping. Target: <= 2x the time.
//
//   catalog_encode      encoding a catalog of 1,000,000 entries (whole file, checksum
//                       included),
//   catalog_decode      NamespaceCatalog::read_from of that file, against
//   crc32_baseline      one crc32_ieee pass over the same bytes. Target: decode <= 4x.
//
// Inputs are built once, outside the timed loops.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "ratios.hpp"

namespace {

using namespace quarvel::manifest;

// Both SHA-256 benchmarks hash this many bytes per iteration, so their bytes_per_second figures
// can be compared directly.
constexpr std::size_t kShaBuffer = 16 * 1024;
// Shared by the manifest and the catalog; the catalog benchmarks report items as iterations times
// this count.
constexpr std::size_t kRecords = 1'000'000;

// Built on the first call from a fixed seed, so sha256_hex and the EVP baseline hash identical
// bytes in every run.
const std::vector<std::uint8_t>& sha_input() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> out(kShaBuffer);
    std::mt19937_64 rng(1);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
  }();
  return bytes;
}

// Each iteration also builds and returns the hex string, work the EVP baseline leaves out.
void BM_sha256_hex(benchmark::State& state) {
  const auto& input = sha_input();
  for (auto _ : state) {
    std::string hex = sha256_hex(input);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
}

// The context and the digest are created once, outside the timed loop, so the loop measures only
// init, update and final.
void BM_sha256_evp_baseline(benchmark::State& state) {
  const auto& input = sha_input();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[32];
  unsigned int length = 0;
  for (auto _ : state) {
    // Resets the reused context for SHA-256 before each update/final pair, since the previous
    // final left it finished.
    EVP_DigestInit_ex2(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), input.data(), input.size());
    // digest receives the 32 raw bytes and is never turned into text, unlike sha256_hex.
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  // Freed after the loop because it was fetched only once.
  EVP_MD_free(md);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
}

// A manifest shaped like a real one: keys in three namespaces, content digests of
// distinct records, a short covers list.
const Manifest& big_manifest() {
  // Built on first use: ids 0x01000000 onward, rotating through the three namespaces, so each
  // namespace gets about a third of the 1,000,000 records.
  static const Manifest m = [] {
    Manifest out;
    out.generated_at = "2025-01-01T00:00:00Z";
    out.boot_pack = BootPack{"boot.qva", 123456, std::string(64, 'b'), {}};
    const char* const namespaces[] = {"eor/cell", "eor/local", "eor/portal"};
    std::mt19937_64 rng(2);
    for (std::size_t i = 0; i < kRecords; ++i) {
      const std::uint32_t id = 0x01000000u + static_cast<std::uint32_t>(i);
      std::uint8_t seed[8];
      for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
      // The SHA-256 of 8 random bytes gives a distinct 64-character lowercase hex digest per
      // record; the url reuses it.
      std::string sha = hex_lower(sha256(std::span<const std::uint8_t>(seed, 8)));
      std::string url = "shards/" + sha + ".bin";
      // Sizes fall in [0, 100000).
      out.shards.emplace(format_shard_key(namespaces[i % 3], id),
                         ShardEntry{std::move(sha), rng() % 100000, std::move(url)});
    }
    // The covers list holds 20 portal keys, with ids 0 to 19.
    for (int i = 0; i < 20; ++i) out.boot_pack.covers.push_back(format_shard_key("eor/portal", i));
    return out;
  }();
  return m;
}

// clear() keeps the string's capacity, so after the first pass the loop measures serialising
// rather than growth; the byte count uses the final document, which is the same every time.
void BM_manifest_v1(benchmark::State& state) {
  const Manifest& m = big_manifest();
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json(out, m);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
  state.counters["doc_MB"] = double(out.size()) / 1e6;
}

// Writes the same JSON shape by hand: the header fields, then the covers, then the shards in map
// order. Doubled braces are fmt's escapes for literal braces.
void BM_fmt_v1_baseline(benchmark::State& state) {
  const Manifest& m = big_manifest();
  fmt::memory_buffer buf;
  for (auto _ : state) {
    buf.clear();
    auto it = std::back_inserter(buf);
    fmt::format_to(it,
                   "{{\n  \"version\": {},\n  \"generated_at\": \"{}\",\n  \"source\": {{\n"
                   "    \"portal_dat_iteration\": {},\n    \"cell_dat_iteration\": {},\n"
                   "    \"local_dat_iteration\": {}\n  }},\n  \"boot_pack\": {{\n"
                   "    \"url\": \"{}\",\n    \"size\": {},\n    \"sha256\": \"{}\",\n"
                   "    \"covers\": [",
                   m.version, m.generated_at, m.source.portal_dat_iteration,
                   m.source.cell_dat_iteration, m.source.local_dat_iteration, m.boot_pack.url,
                   m.boot_pack.size, m.boot_pack.sha256);
    // sep puts a bare newline before the first item and a comma plus newline before each later
    // one, so no trailing comma appears.
    const char* sep = "\n";
    for (const auto& key : m.boot_pack.covers) {
      fmt::format_to(it, "{}      \"{}\"", sep, key);
      sep = ",\n";
    }
    fmt::format_to(it, "\n    ]\n  }},\n  \"shards\": {{");
    sep = "\n";
    for (const auto& [key, e] : m.shards) {
      fmt::format_to(it,
                     "{}    \"{}\": {{\n      \"sha256\": \"{}\",\n      \"size\": {},\n"
                     "      \"url\": \"{}\"\n    }}",
                     sep, key, e.sha256, e.size, e.url);
      sep = ",\n";
    }
    fmt::format_to(it, "\n  }}\n}}");
    benchmark::DoNotOptimize(buf.data());
  }
  // Uses the last iteration's size, which every iteration reproduces.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buf.size()));
  state.counters["doc_MB"] = double(buf.size()) / 1e6;
}

// Ids with small random gaps (mostly one- to three-byte deltas) and log-spread sizes, as
// a namespace of real records would have.
const NamespaceCatalog& big_catalog() {
  // Ids start at 0x0E000000 and grow by 1 to 300 each, so they strictly increase and stay below
  // 2^32: at most 300,000,000 is added to 234,881,024.
  static const NamespaceCatalog c = [] {
    std::vector<CatalogEntry> entries;
    entries.reserve(kRecords);
    std::mt19937_64 rng(3);
    std::uint32_t id = 0x0E000000u;
    for (std::size_t i = 0; i < kRecords; ++i) {
      id += 1 + static_cast<std::uint32_t>(rng() % 300);
      CatalogEntry e;
      e.file_id = id;
      for (auto& b : e.digest) b = static_cast<std::uint8_t>(rng());
      // A 64-bit draw shifted right by 14 to 63 bits: sizes spread on a log scale, from up to 2^50
      // down to 0 or 1.
      e.size = rng() >> (rng() % 50 + 14);
      entries.push_back(e);
    }
    return NamespaceCatalog("eor/portal", 0, std::move(entries));
  }();
  return c;
}

const std::vector<std::uint8_t>& big_catalog_file() {
  // Encoded once, so catalog_decode and crc32_baseline read exactly the same bytes.
  static const std::vector<std::uint8_t> bytes = big_catalog().encode();
  return bytes;
}

void BM_catalog_encode(benchmark::State& state) {
  const NamespaceCatalog& c = big_catalog();
  std::size_t size = 0;
  for (auto _ : state) {
    // Each pass encodes from scratch; the last size feeds the file_MB counter.
    auto bytes = c.encode();
    size = bytes.size();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kRecords));
  state.counters["file_MB"] = double(size) / 1e6;
}

void BM_catalog_decode(benchmark::State& state) {
  const auto& bytes = big_catalog_file();
  for (auto _ : state) {
    // Uses the namespace name the catalog was built with.
    auto c = NamespaceCatalog::read_from(bytes, "eor/portal");
    // A decode that returns fewer or more than kRecords entries is reported as a failure too.
    if (!c || c->entries.size() != kRecords) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c->entries.data());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kRecords));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

void BM_crc32_baseline(benchmark::State& state) {
  const auto& bytes = big_catalog_file();
  for (auto _ : state) {
    // A single checksum pass over the whole file is the cheapest full read of those bytes that
    // decode is measured against.
    std::uint32_t crc = crc32_ieee(bytes);
    benchmark::DoNotOptimize(crc);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(kRecords));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes.size()));
}

}  // namespace

// Registration order is run order, and each baseline precedes the benchmark it is compared with,
// except that catalog_encode runs after catalog_decode. MinTime gives each at least that many
// seconds.
BENCHMARK(BM_sha256_evp_baseline)->Name("sha256_evp_baseline")->MinTime(2);
BENCHMARK(BM_sha256_hex)->Name("sha256_hex")->MinTime(2);
BENCHMARK(BM_fmt_v1_baseline)->Name("fmt_v1_baseline")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_manifest_v1)->Name("manifest_v1")->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_crc32_baseline)->Name("crc32_baseline")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_catalog_decode)->Name("catalog_decode")->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_catalog_encode)->Name("catalog_encode")->Unit(benchmark::kMillisecond)->MinTime(2);

int main(int argc, char** argv) {
  // Each entry names a benchmark, its baseline and a target text; catalog_encode's target is
  // empty.
  return quarvel::bench::run_with_ratios(
      argc, argv,
      {{"sha256_hex", "sha256_evp_baseline", ">= 0.95"},
       {"manifest_v1", "fmt_v1_baseline", ">= 0.5 (time <= 2x)"},
       {"catalog_decode", "crc32_baseline", ">= 0.25 (time <= 4x)"},
       {"catalog_encode", "crc32_baseline", ""}});
}
