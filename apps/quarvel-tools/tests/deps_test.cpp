#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/common/binary.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

Outcome run_deps(std::vector<std::string> args) {
  args.insert(args.begin(), "deps");
  return run_cli(std::move(args));
}

// A setup model with only its part list; every other list empty.
std::vector<std::uint8_t> setup_model(std::uint32_t id, const std::vector<std::uint32_t>& parts) {
  common::BinWriter w;
  w.u32(id);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(parts.size()));
  for (auto p : parts) w.u32(p);
  w.zeros(5 * 4);       // locations_a, locations_b, placements, cyl_spheres, spheres
  w.zeros(4 * 4 + 32);  // four values, two spheres
  w.zeros(4 + 5 * 4);   // lights, five refs
  return std::move(w).take();
}

// Model 0x02000001 has a graphics object and a part the archive lacks; the graphics
// object has one surface whose chain ends in a texture with a palette.
class Deps : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "deps.qva").string();
    auto writer = dat::QvaStreamWriter::create(path_);
    ASSERT_TRUE(writer);
    auto add = [&](std::string_view ns, std::uint32_t id, std::vector<std::uint8_t> bytes) {
      ASSERT_TRUE(writer->add(ns, id, 0, bytes));
    };
    add("eor/portal", 0x02000001, setup_model(0x02000001, {0x01000001, 0x02000009}));
    common::BinWriter gfx;
    gfx.zeros(8);
    gfx.u8(1);
    gfx.u32(0x08000001);
    add("eor/portal", 0x01000001, std::move(gfx).take());
    common::BinWriter surface;
    for (std::uint32_t v : {0x2u, 0x05000001u, 0x04000001u, 0u, 0u, 0u}) surface.u32(v);
    add("eor/portal", 0x08000001, std::move(surface).take());
    common::BinWriter surface_texture;
    surface_texture.u32(0x05000001);
    surface_texture.u32(0);
    surface_texture.u8(0);
    surface_texture.i32(1);
    surface_texture.u32(0x06000001);
    add("eor/portal", 0x05000001, std::move(surface_texture).take());
    common::BinWriter texture;
    for (std::uint32_t v : {0x06000001u, 0u, 1u, 1u, 0x65u, 0u, 0x04000002u}) texture.u32(v);
    add("eor/portal", 0x06000001, std::move(texture).take());
    // Only "eor/portal" is walked: this model in another namespace is never read.
    add("eor/cell", 0x02000002, setup_model(0x02000002, {0x01000001}));
    ASSERT_TRUE(std::move(*writer).finish());
  }
  common::ScratchDir dir_{"deps-cli"};
  std::string path_;
};

TEST_F(Deps, PrintsEveryReachedKeySorted) {
  auto r = run_deps({"--input", path_, "0x02000001"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "eor/portal:0x01000001\n"
            "eor/portal:0x02000001\n"
            "eor/portal:0x02000009\n"
            "eor/portal:0x04000001\n"
            "eor/portal:0x04000002\n"
            "eor/portal:0x05000001\n"
            "eor/portal:0x06000001\n"
            "eor/portal:0x08000001\n");

  auto cell_only = run_deps({"--input", path_, "33554434"});  // 0x02000002, decimal
  ASSERT_EQ(cell_only.code, 0) << cell_only.err;
  EXPECT_EQ(cell_only.out, "eor/portal:0x02000002\n");
}

// A landblock the archive has no records of: its terrain and info keys alone (the walk
// adds them whether or not they exist). Only the low 16 bits name the landblock.
TEST_F(Deps, LandblockWithoutRecordsIsItsTwoKeys) {
  for (const std::string lb : {"0xA9B4", "0x1A9B4", "43444"}) {
    auto r = run_deps({"--input", path_, "--landblock", lb});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "eor/cell:0xA9B4FFFE\neor/cell:0xA9B4FFFF\n");
  }
}

TEST_F(Deps, JsonIsOneSortedArray) {
  auto r = run_deps({"--input", path_, "0x01000001", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out),
            nlohmann::json::array({"eor/portal:0x01000001", "eor/portal:0x04000001",
                                   "eor/portal:0x04000002", "eor/portal:0x05000001",
                                   "eor/portal:0x06000001", "eor/portal:0x08000001"}));
}

TEST_F(Deps, FailuresAndUsageErrors) {
  auto missing = run_deps({"--input", (dir_ / "absent.qva").string(), "1"});
  EXPECT_EQ(missing.code, kFailed);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--input", path_, "0xZZ"},
        {"--input", path_},
        {"1"},
        {"--input", path_, "1", "--landblock", "0xA9B4"},
        {"--input", path_, "--landblock", "north"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = run_deps(args);
    EXPECT_EQ(r.code, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

// deps --landblock prints, for each landblock of a generated world, exactly the keys the
// tree dat-shard builds from the same archive lists in its closure index.
TEST(DepsLandblock, PrintsWhatTheTreesClosureIndexLists) {
  common::ScratchDir dir("deps-landblock");
  const std::string world = (dir / "world").string();
  const std::string archive = (dir / "world.qva").string();
  const std::string dist = (dir / "dist").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gen-world", "--output-dir", world, "--size", "1"},
        {"qva", "pack", "--output", archive, "--eor-portal", world + "/portal.dat", "--eor-cell",
         world + "/cell.dat", "--eor-local", world + "/local.dat"},
        {"dat-shard", "--output-dir", dist, "--input", archive}}) {
    auto r = run_cli(args);
    ASSERT_EQ(r.code, 0) << args[0] << ": " << r.err;
  }
  auto store = client::make_directory_store(dist);
  auto m = client::load_manifest(*store);
  ASSERT_TRUE(m) << m.error().message;
  auto index = client::fetch_closure_directory(*store, *client::closure_directory_of(*m));
  ASSERT_TRUE(index) << index.error().message;
  std::size_t landblocks = 0;
  for (const auto& ref : index->directory.parts) {
    auto part = client::fetch_closure_part(*store, *index, ref);
    ASSERT_TRUE(part) << part.error().message;
    for (const auto& lb : part->landblocks) {
      SCOPED_TRACE(fmt::format("landblock 0x{:04X}", lb.landblock));
      std::string listed;
      const auto keys = part->closure_of(lb.landblock);
      ASSERT_TRUE(keys);
      for (const auto& key : *keys) {
        listed += manifest::format_shard_key(key.ns, key.file_id) + "\n";
      }
      auto r = run_deps({"--input", archive, "--landblock", fmt::format("0x{:04X}", lb.landblock)});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, listed);
      ++landblocks;
    }
  }
  EXPECT_EQ(landblocks, index->directory.landblocks);
  EXPECT_EQ(landblocks, 9u);  // the core world: the spawn and its eight neighbours
}

}  // namespace
}  // namespace quarvel::tools::cli
