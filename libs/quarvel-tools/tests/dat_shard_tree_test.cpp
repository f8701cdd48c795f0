// The distribution trees both layouts write, and their failures.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/closure_index.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

using common::ScratchDir;
using dat::testing::bytes_of;
using dat::testing::write_archive;
using testing::fixture_entries;
using testing::list_tree;
using testing::read_text;

// Writes the given entries, by default the shared fixture, uncompressed to fixture.qva. It then
// points the options at that archive with dist as the output. Each Fixture owns its own scratch
// directory.
struct Fixture {
  ScratchDir dir{"pipe"};
  DatShardOptions options;
  explicit Fixture(const std::vector<dat::testing::TestEntry>& entries = fixture_entries()) {
    write_archive(dir / "fixture.qva", entries, false);
    options.output_dir = dir / "dist";
    options.input = dir / "fixture.qva";
  }
  std::filesystem::path dist() const { return options.output_dir; }
};

// The keys the fixture's boot pack is expected to cover, in sorted order. Cell 0x0000FFFF and
// portal ids 0x01000827 and 0x01000828 are not among them.
const std::vector<std::string> kFixtureCovers = {
    "eor/cell:0xA8B3FFFF", "eor/cell:0xA9B4FFFE", "eor/cell:0xA9B4FFFF", "eor/portal:0x0E000002"};

void expect_generated_at(const std::string& text) {
  // Only the shape of an ISO 8601 UTC time is matched, because the value depends on when the test
  // runs.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << text;
}

// The generation time is the one member that may differ between runs.
template <class M>
M without_time(M manifest) {
  // The manifest is taken by value, so the caller's copy keeps its time.
  manifest.generated_at.clear();
  return manifest;
}

TEST(ShardBundleV1Test, FixtureTree) {
  Fixture f;
  // The first layout writes content-addressed files flat under shards/, named by full SHA-256 hex.
  // Its manifest maps each key to a digest, a size and a path.
  auto result = shard_bundle(f.options);
  ASSERT_TRUE(result) << result.error();

  manifest::Manifest want;
  std::map<std::string, std::string> want_tree = {
      {"boot.qva", "f"}, {"manifest.json", "f"}, {"shards", "d"}};
  // Each record expects a shard named by its SHA-256. Records with equal bytes map to the same
  // path, so want_tree gains one entry for both.
  for (const auto& e : fixture_entries()) {
    const std::string digest = manifest::sha256_hex(e.data);
    want.shards[manifest::format_shard_key(e.ns, e.file_id)] = {digest, e.data.size(),
                                                                "shards/" + digest + ".bin"};
    want_tree["shards/" + digest + ".bin"] = "f";
    EXPECT_EQ(common::read_file(f.dist() / "shards" / (digest + ".bin")), e.data);
  }
  EXPECT_EQ(list_tree(f.dist()), want_tree);  // six shard files: two records share one
  // The tree holds three top-level names plus six shard files for seven records.
  EXPECT_EQ(want_tree.size(), 3u + 6u);

  auto boot = common::read_file(f.dist() / "boot.qva");
  ASSERT_TRUE(boot);
  // The boot pack entry holds its path, the byte size and SHA-256 of the written file, and the
  // keys it covers.
  want.boot_pack = {"boot.qva", boot->size(), manifest::sha256_hex(*boot), kFixtureCovers};
  EXPECT_EQ(without_time(*result), want);
  expect_generated_at(result->generated_at);
  // manifest.json holds exactly the to_json text of the returned manifest, time included.
  EXPECT_EQ(read_text(f.dist() / "manifest.json"), manifest::to_json(*result));
  EXPECT_EQ(testing::file_mode(f.dist() / "manifest.json"), testing::default_file_mode());

  // A rerun into the same tree writes the same files.
  auto again = shard_bundle(f.options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(without_time(*again), want);
  EXPECT_EQ(list_tree(f.dist()), want_tree);
  EXPECT_EQ(common::read_file(f.dist() / "boot.qva"), boot);
}

TEST(ShardBundleV2Test, FixtureTree) {
  Fixture f;
  auto report = shard_bundle_v2(f.options);
  ASSERT_TRUE(report) << report.error();
  // Seven records make six shards because two of them share bytes. The four boot records match
  // kFixtureCovers.
  EXPECT_EQ(report->record_count, 7u);
  EXPECT_EQ(report->shard_count, 6u);
  EXPECT_EQ(report->namespace_count, 2u);
  EXPECT_EQ(report->boot_record_count, 4u);

  // list_tree reports "f" for a file, "d" for a directory and "l " followed by the target for a
  // symlink.
  std::map<std::string, std::string> want_tree = {
      {"boot.qva", "f"},         {"manifest.json", "f"},    {"manifest", "d"},
      {"manifest/eor-cell.bin", "f"}, {"manifest/eor-portal.bin", "f"}, {"shards", "d"},
      {"shards/eor-cell", "d"},  {"shards/eor-portal", "d"}};
  std::map<std::string, std::vector<manifest::CatalogEntry>> want_entries;
  // The closure index of the fixture's landblocks, built over the records themselves.
  testing::OwnedRecords owned;
  std::vector<std::uint32_t> cell_ids;
  for (const auto& e : fixture_entries()) {
    owned.add(e.ns, e.file_id, e.data);
    if (e.ns == "eor/cell") cell_ids.push_back(e.file_id);
  }
  const BuiltClosureIndex closure = build_closure_index(BundleSource(owned.records), landblocks_of(cell_ids));
  want_tree["closure"] = "d";
  want_tree[closure.directory_rel] = "f";
  for (const auto& part : closure.parts) want_tree[part.rel] = "f";
  for (const auto& e : fixture_entries()) {
    // This layout names shards by short_digest in lower-case hex and stores them under
    // shards/<first two digits>/. Each record also gets a link in its namespace directory, named
    // by its file id as eight upper-case hex digits and pointing back at the shard.
    const auto digest = manifest::short_digest(e.data);
    const std::string text = manifest::hex_lower(digest);
    const std::string slug = manifest::namespace_slug(e.ns);
    want_tree["shards/" + text.substr(0, 2)] = "d";
    want_tree["shards/" + text.substr(0, 2) + "/" + text + ".bin"] = "f";
    want_tree[fmt::format("shards/{}/0x{:08X}.bin", slug, e.file_id)] =
        "l ../" + text.substr(0, 2) + "/" + text + ".bin";
    // Catalog entries gather per namespace in fixture order, each as file id, digest and size.
    want_entries[e.ns].push_back({e.file_id, digest, e.data.size()});
    // Through the link, the record's bytes.
    EXPECT_EQ(common::read_file(f.dist() / fmt::format("shards/{}/0x{:08X}.bin", slug, e.file_id)),
              e.data);
  }
  EXPECT_EQ(list_tree(f.dist()), want_tree);

  for (const auto& [label, entries] : want_entries) {
    const auto path = f.dist() / "manifest" / (manifest::namespace_slug(label) + ".bin");
    // Each catalog file must equal a NamespaceCatalog built from that label's entries and then
    // encoded.
    EXPECT_EQ(common::read_file(path), manifest::NamespaceCatalog(label, 0, entries).encode()) << label;
    EXPECT_EQ(testing::file_mode(path), testing::default_file_mode());
  }

  auto boot = common::read_file(f.dist() / "boot.qva");
  ASSERT_TRUE(boot);
  manifest::ManifestV2 want;
  want.boot_pack = {"boot.qva", boot->size(), manifest::sha256_hex(*boot)};
  want.namespaces = {"eor/cell", "eor/portal"};
  // This manifest does not list each shard as the first layout does. Instead its templates rebuild
  // the shard and catalog paths checked above.
  want.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  want.catalog_url_template = "manifest/{namespace_slug}.bin";
  want.closure_index = closure.ref();
  EXPECT_EQ(without_time(report->manifest), want);
  expect_generated_at(report->manifest.generated_at);
  const std::string text = read_text(f.dist() / "manifest.json");
  EXPECT_EQ(text, manifest::to_json(report->manifest));
  // The written JSON parses back into the same manifest, time included.
  EXPECT_EQ(manifest::parse_manifest_v2(text), report->manifest);

  // A rerun replaces the links and rewrites the same catalogs and shards.
  auto again = shard_bundle_v2(f.options);
  // A rerun must replace the existing links without error.
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(without_time(again->manifest), want);
  EXPECT_EQ(list_tree(f.dist()), want_tree);
}

TEST(ShardBundleTest, EmptyBundle) {
  Fixture f(std::vector<dat::testing::TestEntry>{});
  auto v1 = shard_bundle(f.options);
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_TRUE(v1->shards.empty());
  EXPECT_TRUE(v1->boot_pack.covers.empty());
  // shards/ is still created, only empty.
  EXPECT_TRUE(std::filesystem::is_empty(f.dist() / "shards"));
  auto reader = dat::QvaReader::open(f.dist() / "boot.qva");
  ASSERT_TRUE(reader) << reader.error().to_string();
  // boot.qva is written even with nothing to cover, and it is a readable archive with zero
  // entries.
  EXPECT_EQ(reader->header().entry_count, 0u);
  EXPECT_EQ(v1->boot_pack.size, std::filesystem::file_size(f.dist() / "boot.qva"));

  auto v2 = shard_bundle_v2(f.options);
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(v2->record_count, 0u);
  EXPECT_EQ(v2->shard_count, 0u);
  EXPECT_EQ(v2->namespace_count, 0u);
  EXPECT_TRUE(v2->manifest.namespaces.empty());
  // Both layouts build the same empty boot pack, so the two digests match.
  EXPECT_EQ(v2->manifest.boot_pack.sha256, v1->boot_pack.sha256);
}

TEST(ShardBundleTest, FailureMessages) {
  // Output directory occupied by a file.
  {
    Fixture f;
    // A file at the output path makes creating the directory fail with EEXIST (17), and both
    // layouts give the same message.
    ASSERT_TRUE(common::write_file(f.dist(), bytes_of("x")));
    for (bool v2 : {false, true}) {
      const auto error = v2 ? shard_bundle_v2(f.options).error() : shard_bundle(f.options).error();
      EXPECT_EQ(error, ToolError::validation(fmt::format(
                           "create output dir \"{}\": File exists (os error 17)", f.dist().string())));
    }
  }
  // shards/ occupied by a file: no manifest is written.
  {
    Fixture f;
    std::filesystem::create_directories(f.dist());
    // Here the output directory exists, but shards/ is a file.
    ASSERT_TRUE(common::write_file(f.dist() / "shards", bytes_of("x")));
    for (bool v2 : {false, true}) {
      const auto error = v2 ? shard_bundle_v2(f.options).error() : shard_bundle(f.options).error();
      EXPECT_EQ(error, ToolError::validation(
                           fmt::format("create shards dir \"{}/shards\": File exists (os error 17)",
                                       f.dist().string())));
    }
    // The run fails before any manifest is written.
    EXPECT_FALSE(std::filesystem::exists(f.dist() / "manifest.json"));
  }
  // Missing archive; neither input.
  {
    Fixture f;
    // A missing archive fails in shard_bundle as DatOpen, with the same text read_input_bundle
    // gives.
    f.options.input = f.dir / "missing.qva";
    const std::string missing = (f.dir / "missing.qva").string();
    EXPECT_EQ(shard_bundle(f.options).error(),
              ToolError(ToolError::DatOpen{f.dir / "missing.qva",
                                           "Failed to open file at " + missing +
                                               ": No such file or directory (os error 2)"}));
    f.options.input.reset();
    EXPECT_EQ(shard_bundle_v2(f.options).error().debug_string(),
              R"(Validation("--eor-portal or --input required"))");
  }
  // A path with a quote and a backslash shows in quoted form.
  {
    Fixture f;
    // The directory name a"b\c appears in the message as a\"b\\c: inside the quoted path, each
    // quote and each backslash is escaped.
    const auto odd = f.dir / "a\"b\\c";
    ASSERT_TRUE(common::write_file(odd, bytes_of("x")));
    f.options.output_dir = odd;
    EXPECT_EQ(shard_bundle(f.options).error(),
              ToolError::validation(fmt::format("create output dir \"{}/a\\\"b\\\\c\": File exists (os error 17)",
                                                f.dir.path().string())));
  }
}

// ---- boot pack ----

TEST(BootPackTest, NeighbourhoodCells) {
  // 0xA9B4 splits into high byte 0xA9 and low byte 0xB4. The neighbourhood is every landblock
  // whose two bytes each differ by at most one, listed in ascending order. Bits above the low 16
  // are ignored, so 0x1A9B4 gives the same cells as 0xA9B4. Bytes do not wrap at 0x00 or 0xFF, so
  // a corner yields four cells and an edge six.
  const struct {
    std::uint32_t landblock;
    std::vector<std::uint32_t> cells;
  } cases[] = {
      {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x1A9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
      {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
      {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
      {0xFF80, {0xFE7F, 0xFE80, 0xFE81, 0xFF7F, 0xFF80, 0xFF81}},
      {0x0080, {0x007F, 0x0080, 0x0081, 0x017F, 0x0180, 0x0181}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spawn_neighborhood_cells(c.landblock), c.cells) << std::hex << c.landblock;
  }
}

// Builds landblock info bytes in this order: a leading id and a zero, the object count, and each
// object id with a frame. Then come a 16-bit building count, a zero 16-bit field, and each
// building's id and frame with no leaves or portals.
std::vector<std::uint8_t> landblock_info(const std::vector<std::uint32_t>& objects,
                                         const std::vector<std::uint32_t>& buildings) {
  common::BinWriter w;
  w.u32(0xA9B4FFFE);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(objects.size()));
  for (auto id : objects) {
    w.u32(id);
    dat::testing::put_frame(w);
  }
  w.u16(static_cast<std::uint16_t>(buildings.size()));
  w.u16(0);
  for (auto id : buildings) {
    w.u32(id);
    dat::testing::put_frame(w);
    w.u32(0);  // leaves
    w.u32(0);  // portals
  }
  return std::move(w).take();
}

TEST(BootPackTest, WalksTheModelsOfTheNeighbourhood) {
  using namespace dat::testing;
  testing::OwnedRecords r;
  // The spawn landblock places a setup model and a building (a graphics object); its
  // neighbour's info lists the same model again.
  r.add("eor/cell", 0xA9B4FFFE, landblock_info({0x02000001}, {0x01000020}));
  r.add("eor/cell", 0xA9B4FFFF, bytes_of("terrain"));
  r.add("eor/cell", 0xAAB5FFFE, landblock_info({0x02000001}, {}));
  r.add("eor/cell", 0xB0B0FFFE, landblock_info({0x02000099}, {}));  // far away: not walked
  // From here each record embeds the ids the walk follows. The model names 0x01000010, that object
  // names 0x08000001, and that names 0x05000001 and 0x04000001. Every id reached this way appears
  // in the expected covers.
  r.add("eor/portal", 0x02000001, setup_model_bytes(0x02000001, {0x01000010}));
  r.add("eor/portal", 0x02000099, setup_model_bytes(0x02000099, {}));
  r.add("eor/portal", 0x01000010, gfx_obj_bytes({0x08000001}));
  r.add("eor/portal", 0x01000020, gfx_obj_bytes({0x08000002}));
  r.add("eor/portal", 0x08000001, surface_bytes(0x05000001, 0x04000001));
  r.add("eor/portal", 0x08000002, colour_surface_bytes(0xFF00FF));
  r.add("eor/portal", 0x05000001, surface_texture_bytes(0x05000001, {0x06000001, 0x06000002}));
  // Of the surface texture's two ids, only 0x06000002 is among the covers.
  r.add("eor/portal", 0x06000001, bytes_of("first texture: not followed"));
  r.add("eor/portal", 0x06000002, texture_bytes(0x06000002, 0x65, {1, 2, 3}, 0x04000002));
  r.add("eor/portal", 0x04000001, bytes_of("palette of the surface"));
  r.add("eor/portal", 0x04000002, bytes_of("palette of the texture"));
  // 0x0E000007 is covered although no landblock reaches it, while 0x0E000003 is not covered.
  r.add("eor/portal", 0x0E000007, bytes_of("essential"));
  r.add("eor/portal", 0x0E000003, bytes_of("not essential"));

  ScratchDir dir("pipe");
  auto pack = write_boot_pack(r.records, 0xA9B4, dir.path());
  ASSERT_TRUE(pack) << pack.error();
  // Covers are sorted by namespace label and then file id. Each key appears once, even model
  // 0x02000001, which two landblocks reach.
  const std::vector<std::string> want = {
      "eor/cell:0xA9B4FFFE",   "eor/cell:0xA9B4FFFF",   "eor/cell:0xAAB5FFFE",
      "eor/portal:0x01000010", "eor/portal:0x01000020", "eor/portal:0x02000001",
      "eor/portal:0x04000001", "eor/portal:0x04000002", "eor/portal:0x05000001",
      "eor/portal:0x06000002", "eor/portal:0x08000001", "eor/portal:0x08000002",
      "eor/portal:0x0E000007"};
  EXPECT_EQ(pack->covers, want);

  // The archive holds exactly those records, in that order, with their bytes.
  auto reader = dat::QvaReader::open(dir / "boot.qva");
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_EQ(reader->header().entry_count, want.size());
  for (std::uint32_t i = 0; i < want.size(); ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry);
    auto ns = entry->namespace_id();
    ASSERT_TRUE(ns);
    EXPECT_EQ(manifest::format_shard_key(ns->as_str(), entry->file_id), want[i]);
    // Each entry is either flagged compressed or stored at its full size.
    EXPECT_TRUE(entry->is_compressed() || entry->size == entry->comp_size);
    auto data = reader->read_entry_data(*entry);
    ASSERT_TRUE(data);
    // The decoded bytes must equal the input record under the same key.
    const auto& stored = r.records.at({std::string(ns->as_str()), entry->file_id});
    EXPECT_TRUE(std::equal(data->begin(), data->end(), stored.begin(), stored.end()));
  }
  auto bytes = common::read_file(dir / "boot.qva");
  ASSERT_TRUE(bytes);
  // The result's size and sha256 describe the file as it was written.
  EXPECT_EQ(pack->size, bytes->size());
  EXPECT_EQ(pack->sha256, manifest::sha256_hex(*bytes));

  // Deterministic: a second pack is byte-identical.
  auto again = write_boot_pack(r.records, 0xA9B4, dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pack);
  EXPECT_EQ(common::read_file(dir / "boot.qva"), bytes);

  // The keep set names what the bundle lacks too (the palette ids never fetched, the
  // missing essentials and terrain), and nothing of the far landblock.
  const auto keep = compute_boot_keep_set(r.records, 0xA9B4);
  // Portal 0x0E000002 and cell 0xA8B3FFFF are kept although the input holds neither.
  EXPECT_TRUE(keep.contains({"eor/portal", 0x0E000002}));
  EXPECT_TRUE(keep.contains({"eor/cell", 0xA8B3FFFF}));
  // The far landblock's model and the texture that is not followed stay out.
  EXPECT_FALSE(keep.contains({"eor/portal", 0x02000099}));
  EXPECT_FALSE(keep.contains({"eor/portal", 0x06000001}));
  EXPECT_EQ(keep.size(), 9u + 18u + 9u);
}

TEST(BootPackTest, WriteFailureIsQvaWrite) {
  ScratchDir dir("pipe");
  testing::OwnedRecords r;
  // The parent directories of this path do not exist.
  const auto missing_dir = dir / "no" / "such";
  auto pack = write_boot_pack(r.records, 0xA9B4, missing_dir);
  ASSERT_FALSE(pack);
  const auto* qva = pack.error().get_if<ToolError::QvaWrite>();
  ASSERT_NE(qva, nullptr) << pack.error();
  // The error carries the full boot.qva path under the given directory.
  EXPECT_EQ(qva->path, missing_dir / "boot.qva");
  EXPECT_EQ(qva->message, "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvel::tools
