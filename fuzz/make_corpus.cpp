// Writes the seed corpora of the fuzz targets with the project's own writers:
//   quarvel_fuzz_corpus <dir>   creates <dir>/<target>/<seed> for every target.
// The seeds are committed under fuzz/corpus; each is a few KiB at most.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/testing/dat_record_builders.hpp"
#include "quarvel/common/binary.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/dat/lrs.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/closure_index.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/changed_files.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/publish/signing.hpp"

using namespace quarvel;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

// Output root from the command line; the seeds and the writers' scratch files all go under it.
fs::path g_root;

// Prints to stderr and exits with status 1, so any writer or reader failure ends the run instead
// of leaving a seed out.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "quarvel_fuzz_corpus: %s\n", what.c_str());
  std::exit(1);
}

// The characters of a text as bytes, with no terminator.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Writes one seed at <root>/<target>/<name>, creating the target's directory first.
void seed(std::string_view target, std::string_view name, const Bytes& bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  if (!common::write_file(dir / name, bytes)) die("cannot write " + (dir / name).string());
}

// One archive resource: namespace text, file id and content bytes.
struct Resource {
  std::string ns;
  std::uint32_t id;
  Bytes data;
};

// Writes the resources through the stream writer into a scratch file, reads the finished file back
// and removes it. Every call uses the same scratch name, so calls must not overlap.
Bytes archive(const std::vector<Resource>& resources, bool compression) {
  const fs::path path = g_root / ".archive.tmp";
  auto writer = dat::QvaStreamWriter::create(path);
  if (!writer) die(writer.error().to_string());
  writer->set_compression(compression);
  for (const auto& r : resources) {
    // The type passed is the id's top byte: 0x02000001 gives 2.
    if (auto added = writer->add(r.ns, r.id, r.id >> 24, r.data); !added) {
      die(added.error().to_string());
    }
  }
  // `finish` is called on a moved writer; the file is read only after it succeeds.
  if (auto done = std::move(*writer).finish(); !done) die(done.error().to_string());
  auto bytes = common::read_file(path);
  if (!bytes) die(bytes.error().to_string());
  fs::remove(path);
  return *bytes;
}

// Builds a DAT database of the given block size by the same write, read back and remove cycle as
// `archive`. The master map id is always 7.
Bytes dat_database(std::uint32_t block_size, const std::vector<std::pair<std::uint32_t, Bytes>>& files,
                   bool compress) {
  const fs::path path = g_root / ".dat.tmp";
  dat::DatHeader header;
  header.block_size = block_size;
  header.master_map_id = 7;
  auto writer = dat::DatWriter::create(path, header);
  if (!writer) die(writer.error().to_string());
  // With `compress` the files alternate, starting compressed: `flip` runs true, false, true for
  // three files. Without it, `flip` stays false for every file.
  bool flip = compress;
  for (const auto& [id, data] : files) {
    if (auto added = writer->add(id, data, flip); !added) die(added.error().to_string());
    flip = compress && !flip;
  }
  if (auto done = std::move(*writer).finish(); !done) die(done.error().to_string());
  auto bytes = common::read_file(path);
  if (!bytes) die(bytes.error().to_string());
  fs::remove(path);
  return *bytes;
}

// LRS-compressed form of `data`; a failed compression stops the program.
Bytes lrs(const Bytes& data) {
  auto packed = dat::compress_lrs(data);
  if (!packed) die(packed.error().to_string());
  return *packed;
}

// Twenty lines of "the quick brown fox " plus a digit cycling 0, 1, 2, then a newline: 20 × 22 =
// 440 bytes with many repeats.
Bytes text_pattern() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "the quick brown fox " + std::to_string(i % 3) + "\n";
  return bytes_of(s);
}

// A landblock record built field by field. With buildings, the two 16-bit fields are 1 and one
// building with its restriction table follows. Without, both are 0 and the record ends there.
Bytes landblock(bool with_buildings) {
  common::BinWriter w;
  w.u32(0xA9B4FFFE);
  w.u32(3);
  w.u32(1);
  w.u32(0x02000010);
  dat::testing::put_frame(w, 10);
  w.u16(with_buildings ? 1 : 0);
  w.u16(with_buildings ? 1 : 0);  // pack_mask bit 0: a restriction table follows
  if (with_buildings) {
    w.u32(0x01000030);
    dat::testing::put_frame(w, 30);
    w.u32(7);  // num_leaves
    w.u32(2);  // num_portals
    // Two portals with one and two stab ids. An odd count gets a zero u16 after it, so each portal
    // takes 12 bytes, a multiple of four.
    for (std::uint16_t stabs : {1, 2}) {
      w.u16(0x11);
      w.u16(0x0100);
      w.u16(0x0002);
      w.u16(stabs);
      for (std::uint16_t s = 0; s < stabs; ++s) w.u16(0x0101 + s);
      if (stabs % 2 != 0) w.u16(0);
    }
    // The restriction table that pack_mask bit 0 announces: two pairs of 32-bit values, (5, 15)
    // and (6, 18).
    w.u16(2);
    w.u16(8);
    for (std::uint32_t k : {5u, 6u}) {
      w.u32(k);
      w.u32(k * 3);
    }
  }
  // `take` needs the writer as an rvalue, hence the move.
  return std::move(w).take();
}

// A setup model with part values and vectors, one location, one placement with a hook,
// a cylinder sphere, a sphere, a light and two references.
Bytes rich_setup_model() {
  common::BinWriter w;
  w.u32(0x02000002);
  w.u32(0x3);
  w.u32(2);
  w.u32(0x01000001);
  w.u32(0x01000002);
  w.u32(10);
  w.u32(11);
  dat::testing::put_vector3(w, 1, 2, 3);
  dat::testing::put_vector3(w, 4, 5, 6);
  w.u32(1);  // locations_a
  w.u32(9);
  w.u32(0x01000001);
  dat::testing::put_frame(w, 1);
  w.u32(0);  // locations_b
  // The placement count is the one count written signed.
  w.i32(1);  // placements
  w.u32(0);
  dat::testing::put_frame(w, 2);  // one frame per part
  dat::testing::put_frame(w, 3);
  w.u32(1);  // hooks
  w.u32(1);  // hook_type
  w.u32(0);  // hook_param
  w.u32(0x12345678);
  w.u32(1);  // cyl_spheres
  dat::testing::put_vector3(w, 0, 0, 0);
  w.f32(1);
  w.f32(2);
  w.u32(1);  // spheres
  dat::testing::put_sphere(w, 3);
  for (int i = 0; i < 4; ++i) w.f32(static_cast<float>(i));
  dat::testing::put_sphere(w, 1);
  dat::testing::put_sphere(w, 2);
  w.u32(1);  // lights
  w.u32(4);
  dat::testing::put_frame(w, 4);
  w.u32(0xFFFFFF);
  w.f32(1);
  w.f32(2);
  w.f32(0.5f);
  // Five trailing ids, two nonzero; 0x01000001 is also one of the model's parts.
  for (std::uint32_t ref : {0x01000001u, 0u, 0x03000001u, 0u, 0u}) w.u32(ref);
  return std::move(w).take();
}

// A model tree: setup 0x02000001 -> setup 0x02000002 and gfx 0x01000001 -> surfaces ->
// surface texture -> textures (the last one is followed), palettes recorded.
std::vector<Resource> model_world() {
  using namespace dat::testing;
  // 0x06000001 is listed by the surface texture but has no resource here, so the walk meets a
  // reference that does not resolve. The cell entry's id matches the first word `landblock`
  // writes.
  return {
      {"eor/portal", 0x02000001, setup_model_bytes(0x02000001, {0x01000001, 0x02000002})},
      {"eor/portal", 0x02000002, setup_model_bytes(0x02000002, {0x01000002})},
      {"eor/portal", 0x01000001, gfx_obj_bytes({0x08000001, 0x08000002})},
      {"eor/portal", 0x01000002, gfx_obj_bytes({0x08000001})},
      {"eor/portal", 0x08000001, surface_bytes(0x05000001, 0x04000001)},
      {"eor/portal", 0x08000002, colour_surface_bytes(0xFF00FF)},
      {"eor/portal", 0x05000001, surface_texture_bytes(0x05000001, {0x06000001, 0x06000002})},
      {"eor/portal", 0x06000002, texture_bytes(0x06000002, 0x65, Bytes(64, 0x11), 0x04000002)},
      {"eor/cell", 0xA9B4FFFE, landblock(true)},
  };
}

}  // namespace

// Takes exactly one argument, the output directory, which is created with any missing parents.
int main(int argc, char** argv) {
  if (argc != 2) die("usage: quarvel_fuzz_corpus <dir>");
  g_root = argv[1];
  fs::create_directories(g_root);
  using namespace dat::testing;

  // Archives.
  const std::vector<Resource> mixed = {
      {"eor/portal", 1, bytes_of("hello")},
      {"eor/portal", 2, text_pattern()},
      {"eor/cell", 0x12340001, Bytes(100, 0)},
      {"eor/local", 7, {}},
  };
  // The reader and walk targets share four archives: each resource set is written once raw and
  // once compressed.
  for (std::string_view target : {"fuzz_qva_reader", "fuzz_walk"}) {
    seed(target, "mixed-raw.qva", archive(mixed, false));
    seed(target, "mixed-zstd.qva", archive(mixed, true));
    seed(target, "models-raw.qva", archive(model_world(), false));
    seed(target, "models-zstd.qva", archive(model_world(), true));
  }
  // An archive with no resources, seeded for the reader only.
  seed("fuzz_qva_reader", "empty.qva", archive({}, true));

  // DAT databases: a small one-node directory, and a two-level tree.
  seed("fuzz_dat_database", "small.dat",
       dat_database(64, {{0x06000001, text_pattern()}, {0x06000002, bytes_of("abc")},
                         {0x06000003, {}}},
                    true));
  // Seventy files with ids three apart from 0x01000000 and lengths cycling 0 to 4, written with
  // 32-byte blocks for the seed named two-level.
  std::vector<std::pair<std::uint32_t, Bytes>> many;
  for (std::uint32_t i = 0; i < 70; ++i) many.push_back({0x01000000 + i * 3, Bytes(i % 5, 'x')});
  seed("fuzz_dat_database", "two-level.dat", dat_database(32, many, false));
  // A database of no files with 256-byte blocks.
  seed("fuzz_dat_database", "empty.dat", dat_database(256, {}, false));

  // Records.
  seed("fuzz_landblock", "objects.bin", landblock(false));
  // The same record `model_world` stores in "eor/cell".
  seed("fuzz_landblock", "buildings.bin", landblock(true));
  seed("fuzz_setup_model", "parts.bin", setup_model_bytes(0x02000001, {0x01000001, 0x01000002}));
  seed("fuzz_setup_model", "rich.bin", rich_setup_model());
  seed("fuzz_surface", "textured.bin", surface_bytes(0x05000001, 0x04000001));
  seed("fuzz_surface", "colour.bin", colour_surface_bytes(0x00FF00));
  seed("fuzz_surface_texture", "two.bin", surface_texture_bytes(0x05000001, {0x06000001, 0x06000002}));
  seed("fuzz_surface_texture", "none.bin", surface_texture_bytes(0x05000002, {}));
  seed("fuzz_texture", "paletted.bin", texture_bytes(0x06000001, 0x65, Bytes(32, 3), 0x04000001));
  seed("fuzz_texture", "plain.bin", texture_bytes(0x06000002, 0x15, Bytes(48, 9), std::nullopt));
  // Built by the same builder as the graphics objects in `model_world`.
  seed("fuzz_gfx_obj_surfaces", "one-byte-count.bin", gfx_obj_bytes({0x08000001, 0x08000002}));
  {
    // Eight zero bytes come before the count.
    Bytes two_byte(8, 0);  // count 0x80 | 0, 3: the two-byte form
    for (std::uint8_t b : {0x80, 0x03}) two_byte.push_back(b);
    for (std::uint32_t s = 0; s < 3; ++s) {
      // Each id is pushed low byte first, i = 0 to 3, so the three ids 0x08000010 to 0x08000012
      // are little-endian.
      for (int i = 0; i < 4; ++i) two_byte.push_back(static_cast<std::uint8_t>((0x08000010 + s) >> (8 * i)));
    }
    seed("fuzz_gfx_obj_surfaces", "two-byte-count.bin", two_byte);
  }

  // LRS.
  seed("fuzz_lrs_decompress", "text.lrs", lrs(text_pattern()));
  // A 300-byte run of one value.
  seed("fuzz_lrs_decompress", "run.lrs", lrs(Bytes(300, 'a')));
  seed("fuzz_lrs_decompress", "landblock.lrs", lrs(landblock(true)));
  seed("fuzz_lrs_roundtrip", "text.bin", text_pattern());
  seed("fuzz_lrs_roundtrip", "landblock.bin", landblock(true));

  // Catalogs.
  const manifest::NamespaceCatalog catalog(
      "eor/portal", 0,
      {{0x01000001, manifest::short_digest(bytes_of("a")), 5},
       {0x01000001, manifest::short_digest(bytes_of("b")), 0},
       {0x0600FFFF, manifest::short_digest(bytes_of("c")), 1u << 20}});
  // The catalog holds id 0x01000001 twice with different digests, and sizes 0 and 1u << 20
  // (1048576).
  for (std::string_view target : {"fuzz_catalog", "fuzz_catalog_resealed"}) {
    seed(target, "three.bin", catalog.encode());
    seed(target, "empty.bin", manifest::NamespaceCatalog("eor/portal", 0, {}).encode());
  }
  // The round trips take structured inputs cut from arbitrary bytes.
  for (std::string_view target : {"fuzz_catalog_roundtrip", "fuzz_archive_roundtrip",
                                  "fuzz_manifest_v2_roundtrip", "fuzz_shard_key_roundtrip"}) {
    // These targets cut their fields out of arbitrary bytes, so seeds made for other targets serve
    // them.
    seed(target, "text.bin", text_pattern());
    seed(target, "catalog.bin", catalog.encode());
    seed(target, "setup.bin", rich_setup_model());
  }

  // The closure index: a directory of two parts, a part sharing a group, an empty one.
  {
    // A part for the region of 0xA9B4 under the default shift: two groups of keys, and two
    // landblocks, one with an empty key list.
    manifest::ClosurePart part;
    part.region = manifest::closure_region(0xA9B4, manifest::kDefaultRegionShift);
    part.groups = {{{"eor/portal", 0x01000001}, {"eor/portal", 0x08000001}}, {{"eor/portal", 0x02000005}}};
    part.landblocks = {{0xA9B3, {0, 1}, {}}, {0xA9B4, {0}, {{"eor/cell", 0xA9B40100}, {"eor/portal", 0x0100FFFF}}}};
    const Bytes part_bytes = part.encode();
    manifest::ClosureDirectory dir;
    // Only the second directory entry describes bytes seeded here, with the part's real size and
    // digest. The first uses a made-up length of 30 and the digest of "far".
    dir.landblocks = 3;
    dir.parts = {{0x0000, 1, 30, manifest::sha256(bytes_of("far"))},
                 {part.region, 2, part_bytes.size(), manifest::sha256(part_bytes)}};
    seed("fuzz_closure_index", "part.bin", part_bytes);
    seed("fuzz_closure_index", "directory.bin", dir.encode());
    seed("fuzz_closure_index", "empty-part.bin", manifest::ClosurePart{}.encode());
  }

  // The pack index: two packs (a raw and a compressed content, then one shared by two
  // records), two namespaces; and an index of no packs.
  {
    manifest::PackIndex index;
    // Each pack size is 24 plus its stored lengths: 24 + 10 + 7 = 41 and 24 + 5 = 29.
    index.packs = {{24 + 10 + 7, manifest::sha256(bytes_of("pack one")), {{10, 10, 0}, {7, 30, manifest::kPackContentZstd}}},
                   {24 + 5, manifest::sha256(bytes_of("pack two")), {{5, 5, 0}}}};
    // Records name contents by a running number across packs: 0 and 1 in pack one, 2 in pack two,
    // which two records share.
    index.namespaces = {{"eor/cell", {{0xA9B40100, 0}, {0xA9B40101, 2}}},
                        {"eor/portal", {{0x01000001, 1}, {0x0100FFFF, 2}}}};
    seed("fuzz_pack_index", "two-packs.bin", index.encode());
    seed("fuzz_pack_index", "empty.bin", manifest::PackIndex{}.encode());
  }

  // The changed files of an update: a catalog, a closure part and an empty boot pack; and
  // none.
  {
    const auto catalog = bytes_of("catalog bytes");
    const auto part = bytes_of("part");
    const std::vector<manifest::ChangedFile> files = {
        {"manifest/eor-cell.bin", catalog}, {"closure/00112233445566778899aabbccddeeff.bin", part}, {"boot.qva", {}}};
    // The boot pack entry has no bytes, so an empty file is encoded between the others.
    seed("fuzz_changed_files", "three.bin", manifest::encode_changed_files(files));
    seed("fuzz_changed_files", "empty.bin", manifest::encode_changed_files({}));
  }

  // Shard keys and manifests.
  seed("fuzz_shard_key", "portal.txt", bytes_of(manifest::format_shard_key("eor/portal", 0x0E000002)));
  // A label full of colons and the largest id, formatted by the project's own writer.
  seed("fuzz_shard_key", "colons.txt", bytes_of(manifest::format_shard_key("a:b:c", 0xFFFFFFFF)));
  // Written by hand, not by `format_shard_key`: a sign follows the hex prefix.
  seed("fuzz_shard_key", "plus.txt", bytes_of("eor/cell:0x+00ab"));
  // The first manifest sets every field. The second drops the closure index and catalog template
  // and adds a namespace with UTF-8, a tab and quotes, which the writer must escape.
  manifest::ManifestV2 m;
  m.generated_at = "2024-01-02T03:04:05Z";
  m.source = {1, 2, 3};
  m.boot_pack = {"boot/boot.qva", 1234, manifest::sha256_hex(std::string_view("boot"))};
  m.namespaces = {"eor/cell", "eor/portal"};
  m.shard_url_template = std::string(manifest::kShardUrlTemplate);
  m.catalog_url_template = std::string(manifest::kCatalogUrlTemplate);
  m.closure_index = manifest::ClosureIndexRef{"closure/index-00.bin", 99, manifest::sha256_hex(std::string_view("i"))};
  seed("fuzz_manifest_v2", "full.json", bytes_of(manifest::to_json(m)));
  m.closure_index.reset();
  m.catalog_url_template.reset();
  m.namespaces.push_back("caf\xC3\xA9\t\"q\"");
  seed("fuzz_manifest_v2", "escapes.json", bytes_of(manifest::to_json(m)));

  // Programs of the structure-aware manifest target: byte 0 picks the layout, then
  // (step, argument) pairs; step 7 repeats the one before 64 times the argument.
  seed("fuzz_manifest_memory", "covers.bin", Bytes{0, 0, 5, 0, 0x45, 1, 3, 7, 4});
  // Decoded: layout 1; a shard with a 64-character digest (odd argument); a shard with an empty
  // digest; an unknown value nested three deep; that step repeated 128 times; then a covers text
  // of 138 % 48 = 42 "é" written as UTF-8, since (138 >> 6) & 3 = 2.
  seed("fuzz_manifest_memory", "shards.bin", Bytes{0, 1, 1, 1, 2, 2, 3, 7, 2, 0, 0x8A});
  // Decoded: layout 2; a nine-letter text; four spaces then an empty text, repeated 512 times;
  // then an unknown value nested five deep.
  seed("fuzz_manifest_memory", "namespaces.bin", Bytes{1, 0, 9, 3, 4, 7, 8, 2, 5});

  // Envelopes: one key's signature over payloads with and without catalogs.
  {
    auto key = publish::PrivateKey::generate();
    if (!key) die(key.error().message);
    client::EnvelopePayload payload;
    payload.version = 7;
    payload.tree_id = "0123456789abcdef0123456789abcdef";
    payload.expires = std::chrono::sys_days{std::chrono::year{2030} / 1 / 2};
    payload.manifest = client::pin_of(bytes_of("manifest"));
    payload.boot_pack = client::pin_of(bytes_of("boot"));
    // One signer; `make_envelope` takes the array as its key list.
    const publish::PrivateKey* keys[] = {&*key};
    auto one = publish::make_envelope(payload, keys);
    if (!one) die(one.error().message);
    seed("fuzz_envelope", "layout1.json", bytes_of(*one));
    // Adding catalogs gives the second seed; the key and the other fields stay as before.
    payload.catalogs.emplace("eor/cell", client::pin_of(bytes_of("cell")));
    payload.catalogs.emplace("eor/portal", client::pin_of(bytes_of("portal")));
    auto two = publish::make_envelope(payload, keys);
    if (!two) die(two.error().message);
    seed("fuzz_envelope", "layout2.json", bytes_of(*two));

    // Key files: the key's two halves.
    auto priv = key->private_pem();
    // Both PEM halves of the key that signed the envelopes.
    auto pub = key->public_pem();
    if (!priv || !pub) die("cannot write a key as PEM");
    seed("fuzz_key_file", "private.pem", bytes_of(*priv));
    seed("fuzz_key_file", "public.pem", bytes_of(*pub));
  }

  // S3 bodies: byte 0 gives the prefix's length (mod 8), the prefix, then the body.
  const std::string listing =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/"
      "2006-03-01/\"><Name>b</Name><Prefix>p/</Prefix><KeyCount>2</KeyCount><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>t/+=&lt;</NextContinuationToken><Contents><Key>p/a&amp;b</Key><LastModified>"
      "2026-12-13T04:13:03.000Z</LastModified><ETag>&quot;x&quot;</ETag><Size>12</Size></Contents><Contents>"
      "<Key>p/c</Key><LastModified>2026-12-13T04:13:03Z</LastModified><Size>0</Size></Contents>"
      "</ListBucketResult>";
  // The leading 0x02 makes the target take "p/" as the prefix, matching the listing's <Prefix> and
  // both keys. The page is truncated with a token holding an entity, lists two keys in ascending
  // order, and has times with and without fractional seconds.
  seed("fuzz_s3_xml", "listing.xml", bytes_of("\x02p/" + listing));
  seed("fuzz_s3_xml", "error.xml",
       bytes_of("\x00<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The key &#x41;</Message>"
                "<Key attr='v'>k</Key></Error>"));
  return 0;
}
