/*
 * Tests world generation, which writes portal.dat, cell.dat and local.dat into an output directory
 * from a target size, a seed and a spawn landblock. The tests cover byte-for-byte determinism, the
 * total size on disk, that every record decodes and names only existing portal records, compressed
 * records, repeated filler contents, size parsing and the gen-world command line. The
 * GeneratedWorld fixture builds one world per suite, and its read-only tests open those databases
 * by name. Those tests index the summary's databases as portal, cell, local. PortalSource lets the
 * dependency walk read from the portal database.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/gen/world_gen.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/file_type/setup_model.hpp"
#include "quarvel/dat/file_type/surface.hpp"
#include "quarvel/dat/file_type/surface_texture.hpp"
#include "quarvel/dat/file_type/texture.hpp"
#include "quarvel/dat/landblock.hpp"
#include "quarvel/dat/walk.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::gen_world {
namespace {

using dat::DatDatabase;
using dat::NamespacedKey;

// Target total size in bytes for the worlds most tests generate, passed as the size option.
constexpr std::uint64_t kSmallWorld = 1'500'000;

// A failed read is recorded as a non-fatal failure and yields an empty vector, so the caller's
// comparisons still run; the determinism test also checks for non-empty bytes so that two failed
// reads cannot compare equal.
std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  auto data = common::read_file(path);
  EXPECT_TRUE(data) << path;
  return data ? *data : std::vector<std::uint8_t>{};
}

// Collects bare file names, not paths, of the directory's direct entries, so a whole listing can
// be compared against an expected set and any leftover temporary file shows up.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

// One small world shared by the read-only tests.
class GeneratedWorld : public ::testing::Test {
 protected:
  // Runs once before the fixture's tests; the directory and summary live in static pointers so
  // every test reads the same generated world, and TearDownTestSuite frees both.
  static void SetUpTestSuite() {
    dir_ = new common::ScratchDir("gen-world");
    WorldOptions options;
    options.output_dir = dir_->path();
    options.size = kSmallWorld;
    // The spawn landblock is left at its default; the tests below expect landblock 0xA9B4 and its
    // eight neighbours to be present.
    options.seed = 7;
    auto summary = generate_world(options);
    ASSERT_TRUE(summary) << summary.error();
    summary_ = new WorldSummary(*summary);
  }
  static void TearDownTestSuite() {
    delete summary_;
    delete dir_;
  }

  // The database is moved out of the expected result and returned by value.
  static DatDatabase open(const char* name) {
    auto db = DatDatabase::create(dir_->path() / name);
    EXPECT_TRUE(db) << name << ": " << db.error().to_string();
    return std::move(*db);
  }

  static common::ScratchDir* dir_;
  static WorldSummary* summary_;
};
common::ScratchDir* GeneratedWorld::dir_ = nullptr;
WorldSummary* GeneratedWorld::summary_ = nullptr;

// Answers "eor/portal" keys from the portal database, as the pipeline's bundle would.
class PortalSource final : public dat::ResourceSource {
 public:
  explicit PortalSource(const DatDatabase& db) : db_(db) {}
  // Only keys in the "eor/portal" namespace are answered; any other namespace gets a not-found
  // error carrying the key's file id.
  dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const NamespacedKey& key) const override {
    if (key.namespace_label != "eor/portal") return std::unexpected(dat::DatError::not_found(key.file_id));
    return db_.get_file(key.file_id);
  }

 private:
  // Held by reference, so the database must outlive this source; in the walk test both are locals
  // of the same scope.
  const DatDatabase& db_;
};

TEST(GenWorld, SameSeedAndSizeGiveIdenticalFilesAndAnotherSeedDoesNot) {
  common::ScratchDir a("gen-a"), b("gen-b"), c("gen-c");
  for (auto* dir : {&a, &b}) {
    // Fields go in order: output directory, size, seed, then 0xA9B4. Directories a and b share
    // seed 42, so their files must match byte for byte. Directory c changes only the seed, to 43,
    // so its files must differ.
    ASSERT_TRUE(generate_world({dir->path(), kSmallWorld, 42, 0xA9B4}));
  }
  ASSERT_TRUE(generate_world({c.path(), kSmallWorld, 43, 0xA9B4}));
  for (const char* name : {"portal.dat", "cell.dat", "local.dat"}) {
    SCOPED_TRACE(name);
    const auto bytes = read_all(a / name);
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == read_all(b / name));
    EXPECT_FALSE(bytes == read_all(c / name));
  }
  // Only the three databases are left: no temporaries.
  EXPECT_EQ(names_in(a.path()), (std::set<std::string>{"cell.dat", "local.dat", "portal.dat"}));
}

TEST(GenWorld, SizeOptionSetsTheTotalOnDisk) {
  for (std::uint64_t size : {3'000'000ull, 12'000'000ull}) {
    SCOPED_TRACE(size);
    common::ScratchDir dir("gen-size");
    auto summary = generate_world({dir.path(), size, 1, 0xA9B4});
    ASSERT_TRUE(summary) << summary.error();
    std::uint64_t on_disk = 0;
    for (const auto& db : summary->databases) {
      // Each reported byte count must equal the real file size, and their sum must equal the
      // summary's total.
      EXPECT_EQ(db.bytes, std::filesystem::file_size(dir / db.file)) << db.file;
      on_disk += db.bytes;
    }
    EXPECT_EQ(on_disk, summary->bytes());
    // The total must fall strictly within 5% of the request: for 3,000,000 that is between
    // 2,850,000 and 3,150,000.
    EXPECT_GT(on_disk, size * 95 / 100);
    EXPECT_LT(on_disk, size * 105 / 100);
  }
}

// Every record decodes with the project's decoders by its kind, and every id it names
// is a record of portal.dat (palettes included).
TEST_F(GeneratedWorld, EveryRecordDecodesAndNamesRecordsThatExist) {
  const DatDatabase portal = open("portal.dat");
  const DatDatabase cell = open("cell.dat");
  const DatDatabase local = open("local.dat");
  ASSERT_EQ(summary_->databases.size(), 3u);
  // Record counts in the summary must match each database's directory entries.
  EXPECT_EQ(portal.files().size(), summary_->databases[0].records);
  EXPECT_EQ(cell.files().size(), summary_->databases[1].records);
  EXPECT_EQ(local.files().size(), summary_->databases[2].records);
  auto in_portal = [&](std::uint32_t id) { return portal.files().contains(id); };

  std::map<std::uint32_t, int> kinds;  // top byte -> records
  std::set<std::uint32_t> formats, count_bytes;
  int paletted = 0, nested_setups = 0;
  for (const auto& [id, entry] : portal.files()) {
    SCOPED_TRACE(testing::Message() << "portal 0x" << std::hex << id);
    auto bytes = portal.get_file(id);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // The top byte of an id names the record kind; kinds without a case are only counted.
    ++kinds[id >> 24];
    switch (id >> 24) {
      case 0x01: {
        auto surfaces = dat::read_gfx_obj_surfaces(*bytes);
        ASSERT_TRUE(surfaces);
        EXPECT_FALSE(surfaces->empty());
        // The top two bits of byte 8 are collected. After the loop, the test expects exactly 0x00,
        // 0x80 and 0xC0 to have appeared across all graphics objects.
        count_bytes.insert((*bytes)[8] & 0xC0);
        for (auto s : *surfaces) EXPECT_EQ(s >> 24, 0x08u) << s;
        for (auto s : *surfaces) EXPECT_TRUE(in_portal(s)) << s;
        break;
      }
      case 0x02: {
        auto model = dat::SetupModel::unpack(*bytes);
        ASSERT_TRUE(model) << model.error().to_string();
        EXPECT_EQ(model->id, id);
        EXPECT_FALSE(model->parts.empty());
        for (auto p : model->parts) EXPECT_TRUE(in_portal(p)) << p;
        // Counts setups with at least one part that is itself a setup, so nesting must occur
        // somewhere in the world.
        nested_setups += std::any_of(model->parts.begin(), model->parts.end(),
                                     [](std::uint32_t p) { return p >> 24 == 0x02; });
        break;
      }
      case 0x05: {
        auto st = dat::SurfaceTexture::unpack(*bytes);
        ASSERT_TRUE(st) << st.error().to_string();
        EXPECT_FALSE(st->textures.empty());
        for (auto t : st->textures) EXPECT_TRUE(in_portal(t)) << t;
        break;
      }
      case 0x06: {
        auto texture = dat::Texture::unpack(*bytes);
        ASSERT_TRUE(texture) << texture.error().to_string();
        // The stored pixel data must be exactly as long as the texture's declared length.
        EXPECT_EQ(texture->source_data.size(), static_cast<std::size_t>(texture->length));
        formats.insert(texture->format_raw);
        if (texture->default_palette_id) {
          ++paletted;
          EXPECT_TRUE(in_portal(*texture->default_palette_id));
        }
        break;
      }
      case 0x08: {
        auto surface = dat::Surface::unpack(*bytes);
        ASSERT_TRUE(surface) << surface.error().to_string();
        if (surface->texture_refs) {
          EXPECT_TRUE(in_portal(surface->texture_refs->orig_texture_id));
          const auto palette = surface->texture_refs->orig_palette_id;
          // A palette id of 0 means none, so only nonzero ids must exist.
          if (palette != 0) {
            EXPECT_TRUE(in_portal(palette)) << palette;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  // Kind 0x04 is not decoded above but must still appear at least eight times, like the decoded
  // kinds.
  for (std::uint32_t kind : {0x01u, 0x02u, 0x04u, 0x05u, 0x06u, 0x08u}) {
    EXPECT_GE(kinds[kind], 8) << "kind " << kind;
  }
  EXPECT_GE(formats.size(), 5u);
  EXPECT_GT(paletted, 0);
  EXPECT_GT(nested_setups, 0);
  EXPECT_EQ(count_bytes, (std::set<std::uint32_t>{0x00, 0x80, 0xC0}));  // every count form
  // Fixed ids that the generated portal database must contain.
  for (std::uint32_t id : {0x0E000002u, 0x0E000007u, 0x0E000004u, 0x0E00000Eu, 0x0E000018u,
                           0x4D4F544Bu, 0x40000000u, 0x06005EE5u, 0x06005EE6u}) {
    EXPECT_TRUE(in_portal(id)) << std::hex << id;
  }

  int infos = 0;
  for (const auto& [id, entry] : cell.files()) {
    SCOPED_TRACE(testing::Message() << "cell 0x" << std::hex << id);
    auto bytes = cell.get_file(id);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    // Low half 0xFFFE marks a landblock info record; the terrain of the same landblock has low
    // half 0xFFFF, found as id | 1.
    if ((id & 0xFFFF) == 0xFFFE) {
      ++infos;
      auto info = dat::LandblockInfo::unpack(*bytes);
      ASSERT_TRUE(info) << info.error().to_string();
      EXPECT_FALSE(info->objects.empty());
      for (const auto& o : info->objects) EXPECT_TRUE(in_portal(o.id)) << o.id;
      for (const auto& b : info->buildings) EXPECT_TRUE(in_portal(b.model_id)) << b.model_id;
      EXPECT_TRUE(cell.files().contains(id | 1)) << "terrain of the same landblock";
    }
  }
  EXPECT_GE(infos, 9);
  // The spawn landblock and its eight neighbours.
  for (std::uint32_t x : {0xA8u, 0xA9u, 0xAAu}) {
    for (std::uint32_t y : {0xB3u, 0xB4u, 0xB5u}) {
      // For x = 0xA9 and y = 0xB4 the key is (0xA9B4 << 16) | 0xFFFE = 0xA9B4FFFE, and the terrain
      // record is 0xA9B4FFFF.
      EXPECT_TRUE(cell.files().contains((((x << 8) | y) << 16) | 0xFFFE)) << x << "," << y;
      EXPECT_TRUE(cell.files().contains((((x << 8) | y) << 16) | 0xFFFF)) << x << "," << y;
    }
  }
}

// The keep-set walk from the spawn landblock's objects and buildings reaches every kind
// of record, only records that exist, and stops short of models past the depth limit.
TEST_F(GeneratedWorld, WalkFromSpawnReachesRealClosuresWithinTheDepthLimit) {
  const DatDatabase portal = open("portal.dat");
  const DatDatabase cell = open("cell.dat");
  auto bytes = cell.get_file((0xA9B4u << 16) | 0xFFFE);
  ASSERT_TRUE(bytes);
  auto info = dat::LandblockInfo::unpack(*bytes);
  ASSERT_TRUE(info);
  std::vector<std::uint32_t> roots;
  for (const auto& o : info->objects) roots.push_back(o.id);
  for (const auto& b : info->buildings) roots.push_back(b.model_id);
  // Requiring buildings makes sure some roots come from building models, not only objects.
  ASSERT_FALSE(info->buildings.empty());

  PortalSource source(portal);
  dat::VisitedKeys visited;
  // Every root starts at depth 0 and all roots share one visited set.
  for (auto id : roots) dat::walk_model(source, id, visited, 0);

  std::map<std::uint32_t, int> kinds;
  for (const auto& key : visited) {
    // Since PortalSource answers only the portal namespace, any other namespace here would mean
    // the walk recorded a key it could not read.
    EXPECT_EQ(key.namespace_label, "eor/portal");
    EXPECT_TRUE(portal.files().contains(key.file_id)) << std::hex << key.file_id;
    ++kinds[key.file_id >> 24];
  }
  for (std::uint32_t kind : {0x01u, 0x02u, 0x04u, 0x05u, 0x06u, 0x08u}) {
    EXPECT_GT(kinds[kind], 0) << "kind " << kind;
  }

  // Without a depth limit the same roots reach setup models the walk leaves out.
  std::set<std::uint32_t> unlimited;
  // Follows setup parts with no depth limit to build the full set of reachable setup models for
  // comparison.
  std::vector<std::uint32_t> pending = roots;
  while (!pending.empty()) {
    const std::uint32_t id = pending.back();
    pending.pop_back();
    // Non-setup ids and setups already inserted are skipped, which also ends cycles where setups
    // contain each other.
    if (id >> 24 != 0x02 || !unlimited.insert(id).second) continue;
    auto model = dat::SetupModel::unpack(*portal.get_file(id));
    ASSERT_TRUE(model);
    pending.insert(pending.end(), model->parts.begin(), model->parts.end());
  }
  int cut_off = 0;
  // Counts setups reachable without a limit that the walk never visited; at least one shows the
  // depth limit cut the walk short.
  for (auto id : unlimited) cut_off += !visited.contains(NamespacedKey{"eor/portal", id});
  EXPECT_GT(cut_off, 0);
}

TEST_F(GeneratedWorld, CompressedRecordsDecompressToTheirDeclaredSize) {
  for (const char* name : {"portal.dat", "cell.dat"}) {
    SCOPED_TRACE(name);
    const DatDatabase db = open(name);
    int compressed = 0;
    for (const auto& [id, entry] : db.files()) {
      if (!entry.is_compressed()) continue;
      ++compressed;
      // Reads the bytes as stored, still compressed, rather than through get_file.
      auto stored = db.read_file_data(entry.offset, entry.size);
      ASSERT_TRUE(stored);
      ASSERT_GE(stored->size(), 4u);
      // The first four stored bytes are the little-endian decompressed size: 00 10 00 00 gives
      // 0x1000, or 4096. Byte 3 is widened to unsigned before the 24-bit shift, so a value of 0x80
      // or more does not land in the sign bit of int.
      const std::uint32_t declared = (*stored)[0] | (*stored)[1] << 8 | (*stored)[2] << 16 |
                                     std::uint32_t((*stored)[3]) << 24;
      auto data = db.get_file(id);
      ASSERT_TRUE(data);
      EXPECT_EQ(data->size(), declared) << std::hex << id;
      EXPECT_GT(declared, 0u);
    }
    EXPECT_GT(compressed, 0);
  }
  // The portal summary must also report compressed records, matching what was found on disk.
  EXPECT_GT(summary_->databases[0].compressed, 0u);
}

TEST_F(GeneratedWorld, AShareOfFillerRecordsRepeatsEarlierContents) {
  // A repeat may copy a record of an earlier database: contents are compared across all.
  std::uint64_t repeated = 0, claimed = 0;
  // Keyed by the contents as text: g++ 12 at -O3 warns falsely inside std::less of byte vectors.
  std::unordered_map<std::string, int> seen;
  // The map persists across all three databases, in summary order, so a record copying one from an
  // earlier database still counts as a repeat.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& summary = summary_->databases[i];
    const DatDatabase db = open(summary.file.c_str());
    for (const auto& [id, entry] : db.files()) {
      auto data = db.get_file(id);
      ASSERT_TRUE(data);
      // Post-increment yields 0 for the first occurrence of some contents and 1 for each later
      // copy: three identical records add 2.
      repeated += seen[std::string(data->begin(), data->end())]++ > 0;
    }
    claimed += summary.duplicates;
  }
  EXPECT_GT(claimed, 0u);
  // Any identical contents count as a repeat, not only the ones the summary claims, so the count
  // may exceed the claim.
  EXPECT_GE(repeated, claimed);
}

TEST(GenWorld, ParseSize) {
  // Decimal units are powers of 1000 and "iB" units powers of 1024, in any case. "17179869184GiB"
  // is 2^34 · 2^30 = 2^64, one past UINT64_MAX. Signs, fractions, spaces, hex and unknown units
  // are refused.
  const struct {
    const char* text;
    std::optional<std::uint64_t> value;
  } kCases[] = {
      {"0", 0},
      {"2000000", 2'000'000},
      {"2MB", 2'000'000},
      {"2mb", 2'000'000},
      {"500MiB", 500ull << 20},
      {"1GiB", 1ull << 30},
      {"3gb", 3'000'000'000},
      {"17B", 17},
      {"4KiB", 4096},
      {"1TiB", 1ull << 40},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"17179869184GiB", std::nullopt},  // overflows with the unit
      {"", std::nullopt},
      {"MB", std::nullopt},
      {"1.5GiB", std::nullopt},
      {"-1", std::nullopt},
      {" 1MB", std::nullopt},
      {"1 MB", std::nullopt},
      {"1XB", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_size(c.text), c.value);
  }
}

TEST(GenWorldCli, WritesTheWorldAndSummarisesItAsJson) {
  common::ScratchDir dir("gen-cli");
  // The nested directories do not exist yet, so the command must create them.
  const std::string out = (dir / "nested" / "world").string();
  auto r = cli::run_cli({"gen-world", "--output-dir", out, "--size", "1MB", "--seed", "0x10",
                         "--spawn-landblock", "0x0000", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  // "--seed 0x10" is read as hexadecimal, so the JSON reports 16.
  EXPECT_EQ(doc["seed"], 16);
  EXPECT_EQ(doc["spawn_landblock"], 0);
  std::uint64_t bytes = 0, records = 0;
  for (const auto& db : doc["databases"]) {
    const std::string file = db["file"];
    EXPECT_EQ(db["bytes"].get<std::uint64_t>(), std::filesystem::file_size(dir / "nested" / "world" / file));
    bytes += db["bytes"].get<std::uint64_t>();
    records += db["records"].get<std::uint64_t>();
  }
  EXPECT_EQ(doc["bytes"], bytes);
  EXPECT_EQ(doc["records"], records);
  // A corner spawn landblock: the grid starts at the corner and holds its neighbours.
  auto cell = DatDatabase::create(dir / "nested" / "world" / "cell.dat");
  ASSERT_TRUE(cell);
  // The high byte is x and the low byte y; at corner 0x0000 the only neighbours are 0x0001, 0x0100
  // and 0x0101.
  for (std::uint32_t lb : {0x0000u, 0x0001u, 0x0100u, 0x0101u}) {
    EXPECT_TRUE(cell->files().contains((lb << 16) | 0xFFFE)) << lb;
  }
}

TEST(GenWorldCli, MalformedOptionsAreUsageErrors) {
  common::ScratchDir dir("gen-usage");
  const std::string out = (dir / "w").string();
  // Unknown unit, fraction, empty size, size above the largest world, negative seed, trailing junk
  // in a hex landblock, unknown progress mode, missing output directory, and a size with no value.
  const std::vector<std::vector<std::string>> kCases = {
      {"gen-world", "--output-dir", out, "--size", "12XB"},
      {"gen-world", "--output-dir", out, "--size", "1.5GiB"},
      {"gen-world", "--output-dir", out, "--size", ""},
      {"gen-world", "--output-dir", out, "--size", "7GiB"},  // above the largest world
      {"gen-world", "--output-dir", out, "--seed", "-1"},
      {"gen-world", "--output-dir", out, "--spawn-landblock", "0xA9B4Z"},
      {"gen-world", "--output-dir", out, "--progress", "sometimes"},
      {"gen-world", "--size", "2MB"},
      {"gen-world", "--output-dir", out, "--size"},
  };
  for (const auto& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = cli::run_cli(args);
    EXPECT_EQ(r.code, cli::kUsage) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No usage error may create the output directory.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(GenWorldCli, FailureLeavesExistingFilesAndNoTemporaries) {
  common::ScratchDir dir("gen-fail");
  // The output directory is a file.
  const auto file = dir / "plain";
  ASSERT_TRUE(common::write_file(file, std::vector<std::uint8_t>{'x'}));
  // The output directory is a regular file; the error names it with the system's not-a-directory
  // message.
  auto r = cli::run_cli({"gen-world", "--output-dir", file.string()});
  EXPECT_EQ(r.code, cli::kFailed);
  EXPECT_EQ(r.err, "error: \"" + file.string() + "\": Not a directory (os error 20)\n");
  EXPECT_EQ(r.out, "");

  // A directory where local.dat goes: refused before portal.dat is touched.
  const auto world = dir / "world";
  // A directory where local.dat goes must be refused before portal.dat is touched. The old portal
  // contents and the directory listing are checked afterwards to prove nothing was written or left
  // behind.
  std::filesystem::create_directories(world / "local.dat");
  const std::vector<std::uint8_t> old = {'o', 'l', 'd'};
  ASSERT_TRUE(common::write_file(world / "portal.dat", old));
  r = cli::run_cli({"gen-world", "--output-dir", world.string()});
  EXPECT_EQ(r.code, cli::kFailed);
  EXPECT_EQ(r.err, "error: \"" + (world / "local.dat").string() + "\": Is a directory (os error 21)\n");
  EXPECT_EQ(read_all(world / "portal.dat"), old);
  EXPECT_EQ(names_in(world), (std::set<std::string>{"local.dat", "portal.dat"}));
}

}  // namespace
}  // namespace quarvel::tools::gen_world
