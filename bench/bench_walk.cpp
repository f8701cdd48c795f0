// Keep-set walk benchmark.
//
//   walk  the boot keep-set computation (compute_boot_keep_set) over a synthetic
//         neighbourhood: the 9 landblocks around 0xA9B4, each a LandblockInfo with 50
//         objects; every object is a distinct setup model of 10 parts; every part a
//         distinct graphics object with 4 surfaces; every surface names its own surface
//         texture (listing two textures, of which only the last is followed), a
//         palette, and its texture names a default palette. One iteration decodes the 9
//         LandblockInfo records and walks all 450 objects into one fresh set, reading
//         through the pipeline's bundle source, which hands out copies of the bytes.
//         Reported: keep-set walks/s and model walks/s.
//
// Before timing, one keep set is computed and the program stops with a message unless
// it holds exactly the nine essential ids, the 18 terrain and info keys of the
// neighbourhood and every key the walks can reach.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "quarvel/common/binary.hpp"
#include "quarvel/tools/boot_pack.hpp"

namespace {

using quarvel::common::BinWriter;
using quarvel::dat::NamespacedKey;

constexpr std::uint32_t kSpawn = 0xA9B4;
constexpr std::uint32_t kLandblocks = 9;
constexpr std::uint32_t kObjects = 50;
constexpr std::uint32_t kParts = 10;
constexpr std::uint32_t kSurfaces = 4;
// Textures start above the essential ids 0x06005EE5/6: an essential id that is also a
// texture enters the keep set before the walks, which then do not explore it.
constexpr std::uint32_t kTextureBase = 0x06010000;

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

Records build_neighbourhood(std::size_t& reachable) {
  Records records;
  std::uint32_t next_part = 0, next_surface = 0;
  reachable = 0;
  const auto cells = quarvel::tools::spawn_neighborhood_cells(kSpawn);
  for (std::uint32_t lb = 0; lb < kLandblocks; ++lb) {
    BinWriter info;
    const std::uint32_t info_id = (cells.at(lb) << 16) | 0xFFFE;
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
                              texture = kTextureBase + 2 * n, palette = 0x04000000 + 2 * n;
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
  }
  return records;
}

// The pipeline's records map: views of the bytes held in `records`.
quarvel::tools::RecordMap view_of(const Records& records) {
  quarvel::tools::RecordMap view;
  for (const auto& [key, bytes] : records) view.emplace(key, bytes);
  return view;
}

void check_keep_set(const quarvel::tools::RecordMap& records, std::size_t reachable) {
  const auto keep = quarvel::tools::compute_boot_keep_set(records, kSpawn);
  // The palettes have no records, but their keys are reached; every "eor/portal"
  // record is reachable. No essential id is among the records (see kTextureBase).
  const std::size_t expected = quarvel::tools::kEssentialIds.size() + 2 * kLandblocks + reachable;
  std::size_t missing = 0;
  for (const auto& [key, bytes] : records) missing += !keep.contains(key);
  if (keep.size() != expected || missing != 0) {
    std::fprintf(stderr, "keep-set check failed: %zu keys (want %zu), %zu records left out\n",
                 keep.size(), expected, missing);
    std::exit(1);
  }
  std::fprintf(stderr, "keep-set check: %zu keys, every record of the bundle among them\n",
               keep.size());
}

void BM_walk(benchmark::State& state) {
  std::size_t reachable = 0;
  const Records records = build_neighbourhood(reachable);
  const auto view = view_of(records);
  check_keep_set(view, reachable);
  for (auto _ : state) {
    benchmark::DoNotOptimize(quarvel::tools::compute_boot_keep_set(view, kSpawn).size());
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
