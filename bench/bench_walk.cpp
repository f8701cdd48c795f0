// Keep-set walk benchmark.
//
//   walk  the boot keep-set walk over a synthetic neighbourhood: 9 landblocks, each a
//         LandblockInfo with 50 objects; every object is a distinct setup model of 10
//         parts; every part a distinct graphics object with 4 surfaces; every surface
//         names its own surface texture (listing two textures, of which only the last
//         is followed), a palette, and its texture names a default palette. One
//         iteration decodes the 9 LandblockInfo records and walks all 450 objects into
//         one fresh set, reading through an ordered in-memory map that hands out copies
//         of the bytes, as the pipeline's bundle source does. Reported: keep-set
//         walks/s and model walks/s.
//
// Before timing, one walk runs over a counting source and the program stops with a
// message unless every reachable key was fetched exactly once and nothing else was.
// The walk decodes a record only right after fetching it, so fetch counts are decode
// counts.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "quarvel/common/binary.hpp"
#include "quarvel/dat/landblock.hpp"
#include "quarvel/dat/walk.hpp"

namespace {

using quarvel::common::BinWriter;
using quarvel::dat::DatError;
using quarvel::dat::DatResult;
using quarvel::dat::NamespacedKey;
using quarvel::dat::ResourceSource;

constexpr std::uint32_t kLandblocks = 9;
constexpr std::uint32_t kObjects = 50;
constexpr std::uint32_t kParts = 10;
constexpr std::uint32_t kSurfaces = 4;

using Records = std::map<NamespacedKey, std::vector<std::uint8_t>>;

NamespacedKey portal(std::uint32_t id) { return {"eor/portal", id}; }

void put_frame(BinWriter& w) {
  for (float v : {1.0f, 2.0f, 3.0f, 1.0f, 0.0f, 0.0f, 0.0f}) w.f32(v);
}

std::vector<std::uint8_t> setup_model(std::uint32_t id, const std::vector<std::uint32_t>& parts) {
  BinWriter w;
  w.u32(id);
  w.u32(0x3);
  w.u32(static_cast<std::uint32_t>(parts.size()));
  for (auto p : parts) w.u32(p);
  for (std::size_t i = 0; i < parts.size(); ++i) w.u32(0);  // part_values
  for (std::size_t i = 0; i < parts.size(); ++i) {
    w.f32(1);
    w.f32(1);
    w.f32(1);
  }
  w.u32(0);  // locations_a
  w.u32(0);  // locations_b
  w.i32(1);  // one placement: a frame per part and two hooks
  w.u32(0);
  for (std::size_t i = 0; i < parts.size(); ++i) put_frame(w);
  w.u32(2);
  w.u32(5);
  w.u32(0);
  w.u8(1);
  w.u16(0x8001);
  w.u16(0);
  w.zeros(3);
  w.u32(1);
  w.u32(0);
  w.u32(7);
  w.u32(0);  // cyl_spheres
  w.u32(1);  // spheres
  w.zeros(16);
  w.zeros(16 + 32);
  w.u32(0);  // lights
  w.zeros(20);
  return std::move(w).take();
}

Records build_neighbourhood(std::vector<std::uint32_t>& landblock_ids,
                            std::size_t& reachable) {
  Records records;
  std::uint32_t next_part = 0, next_surface = 0;
  reachable = 0;
  for (std::uint32_t lb = 0; lb < kLandblocks; ++lb) {
    BinWriter info;
    const std::uint32_t info_id = ((0xA8B3u + lb) << 16) | 0xFFFE;
    info.u32(info_id);
    info.u32(0);
    info.u32(kObjects);
    for (std::uint32_t o = 0; o < kObjects; ++o) {
      const std::uint32_t model = 0x02000000 + lb * kObjects + o;
      info.u32(model);
      put_frame(info);
      std::vector<std::uint32_t> parts;
      for (std::uint32_t p = 0; p < kParts; ++p) {
        const std::uint32_t gfx = 0x01000000 + next_part++;
        parts.push_back(gfx);
        BinWriter g;
        g.zeros(8);
        g.u8(kSurfaces);
        for (std::uint32_t s = 0; s < kSurfaces; ++s) {
          const std::uint32_t n = next_surface++;
          const std::uint32_t surface = 0x08000000 + n, surface_texture = 0x05000000 + n,
                              texture = 0x06000000 + 2 * n, palette = 0x04000000 + 2 * n;
          g.u32(surface);
          BinWriter sw;
          for (std::uint32_t v : {0x2u, surface_texture, palette, 0u, 0u, 0u}) sw.u32(v);
          records[portal(surface)] = std::move(sw).take();
          BinWriter st;
          st.u32(surface_texture);
          st.u32(0);
          st.u8(0);
          st.i32(2);
          st.u32(texture + 1);  // not followed: only the last texture is
          st.u32(texture);
          records[portal(surface_texture)] = std::move(st).take();
          BinWriter t;
          for (std::uint32_t v : {texture, 0u, 32u, 32u, 0x65u, 1024u}) t.u32(v);
          t.zeros(1024);
          t.u32(palette + 1);
          records[portal(texture)] = std::move(t).take();
          reachable += 5;  // surface, surface texture, texture, two palettes
        }
        records[portal(gfx)] = std::move(g).take();
        ++reachable;
      }
      records[portal(model)] = setup_model(model, parts);
      ++reachable;
    }
    info.u16(0);
    info.u16(0);
    records[{"eor/cell", info_id}] = std::move(info).take();
    landblock_ids.push_back(info_id);
  }
  return records;
}

// Answers from the ordered map with a copy of the bytes, like the pipeline's source.
class MapSource final : public ResourceSource {
 public:
  explicit MapSource(const Records& records) : records_(records) {}
  DatResult<std::vector<std::uint8_t>> get_file_by_key(const NamespacedKey& key) const override {
    auto it = records_.find(key);
    if (it == records_.end()) return std::unexpected(DatError::other("missing"));
    return it->second;
  }

 private:
  const Records& records_;
};

class CountingSource final : public ResourceSource {
 public:
  explicit CountingSource(const Records& records) : inner_(records) {}
  DatResult<std::vector<std::uint8_t>> get_file_by_key(const NamespacedKey& key) const override {
    ++counts_[key];
    return inner_.get_file_by_key(key);
  }
  const std::map<NamespacedKey, int>& counts() const { return counts_; }

 private:
  MapSource inner_;
  mutable std::map<NamespacedKey, int> counts_;
};

// The keep-set walk of the boot pack: decode each landblock's info, walk its objects.
std::size_t keep_set_walk(const Records& records, const ResourceSource& source,
                          const std::vector<std::uint32_t>& landblock_ids) {
  quarvel::dat::VisitedKeys visited;
  for (std::uint32_t id : landblock_ids) {
    auto it = records.find({"eor/cell", id});
    if (it == records.end()) continue;
    auto info = quarvel::dat::LandblockInfo::unpack(it->second);
    if (!info) continue;
    for (const auto& stab : info->objects) quarvel::dat::walk_model(source, stab.id, visited, 0);
    for (const auto& b : info->buildings) quarvel::dat::walk_model(source, b.model_id, visited, 0);
  }
  return visited.size();
}

void check_fetched_once(const Records& records, const std::vector<std::uint32_t>& ids,
                        std::size_t reachable) {
  CountingSource counting(records);
  const std::size_t visited = keep_set_walk(records, counting, ids);
  std::size_t portal_records = 0;
  for (const auto& [key, bytes] : records) portal_records += key.namespace_label == "eor/portal";
  // Every "eor/portal" record is reachable and fetched once. The unfollowed first
  // textures and the palettes have no records; a fetch of either would add a key.
  const std::size_t expected_fetches = portal_records;
  bool ok = visited == reachable && counting.counts().size() == expected_fetches;
  for (const auto& [key, count] : counting.counts()) ok = ok && count == 1;
  if (!ok) {
    std::fprintf(stderr, "walk check failed: visited %zu (want %zu), fetched %zu keys (want %zu)\n",
                 visited, reachable, counting.counts().size(), expected_fetches);
    std::exit(1);
  }
  std::fprintf(stderr, "walk check: %zu keys reached, %zu fetched, each exactly once\n", visited,
               counting.counts().size());
}

void BM_walk(benchmark::State& state) {
  std::vector<std::uint32_t> ids;
  std::size_t reachable = 0;
  const Records records = build_neighbourhood(ids, reachable);
  check_fetched_once(records, ids, reachable);
  MapSource source(records);
  for (auto _ : state) {
    benchmark::DoNotOptimize(keep_set_walk(records, source, ids));
  }
  state.counters["walks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["model_walks/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kLandblocks * kObjects, benchmark::Counter::kIsRate);
  state.counters["keys"] = static_cast<double>(reachable);
}
BENCHMARK(BM_walk)->Name("walk")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
