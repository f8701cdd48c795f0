/*
 * These tests cover reading a written tree back through a store. Each test writes a small world
 * with TreeWriter into a scratch directory, in layout 1 or 2, and opens a directory store on it.
 * load_manifest always comes first; its result feeds file listing, catalog lookup, record checks
 * and closure-index fetches. FetchCounter wraps a store and records each fetched path, so the
 * closure tests can count round trips. Damaged or missing pieces are expected back as errors of a
 * given kind, with the quoted location of the file at fault.
 */
#include "quarvel/client/tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::client {
namespace {

namespace fs = std::filesystem;
using tools::testing::as_bytes;
using tools::testing::TreeWriter;

// Creates `dist` first, because TreeWriter writes into it; finish must succeed before any reader
// looks at the tree.
void write_world(const fs::path& dist, int layout) {
  fs::create_directories(dist);
  TreeWriter tree(dist, layout);
  tools::testing::add_client_world(tree, layout);
  ASSERT_TRUE(tree.finish());
}

// Every regular file and link under `dist`, as paths in the tree.
std::set<std::string> files_on_disk(const fs::path& dist) {
  // Directories are skipped. Symbolic links are counted without being followed, and paths are
  // relative to `dist`, matching how the store names files.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (e.is_symlink() || e.is_regular_file()) out.insert(e.path().lexically_relative(dist).string());
  }
  return out;
}

// For both layouts, the listing must equal what is on disk, plus the signature envelope. Only
// layout 2 has catalogs, closure-index files and link ids.
TEST(TreeFiles, ListEveryFileOfATreeOfEitherLayout) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    common::ScratchDir dir("tree-files");
    write_world(dir.path(), layout);
    auto store = make_directory_store(dir.path());
    auto m = load_manifest(*store);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(layout_of(*m), static_cast<std::uint32_t>(layout));
    auto files = list_tree_files(*store, *m);
    ASSERT_TRUE(files.has_value()) << files.error().message;
    EXPECT_TRUE(files->complete);
    const std::vector<std::string> listed = files->files_and_links();
    std::set<std::string> expected = files_on_disk(dir.path());
    expected.insert("manifest.sig");  // listed, though this tree is not signed
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    EXPECT_EQ(files->catalogs.empty(), layout == 1);
    // Layout 2: the closure index's directory and its two parts (regions 0x0000, 0x0A0B).
    EXPECT_EQ(files->closure.size(), layout == 1 ? 0u : 3u);
    EXPECT_EQ(files->link_ids.empty(), layout == 1);
  }
}

// A layout-2 manifest with no catalog template: one policy for every reader.
TEST(TreeCatalogs, AManifestNamingNamespacesNeedsACatalogTemplate) {
  common::ScratchDir dir("tree-template");
  write_world(dir.path(), 2);
  auto store = make_directory_store(dir.path());
  auto loaded = load_manifest(*store);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  auto m = std::get<manifest::ManifestV2>(*loaded);
  // This is a copy of the layout-2 manifest that still names namespaces, now with no template to
  // locate their catalogs.
  m.catalog_url_template.reset();
  const std::string no_template = fmt::format(
      "{}: no catalog_url_template; the catalogs cannot be found",
      common::quoted_form(store->location("versions/v/manifest.json")));

  // The third argument is the manifest's path; the error quotes its store location.
  auto refs = catalogs_of(*store, TreeManifest(m), "versions/v/manifest.json");
  ASSERT_FALSE(refs.has_value());
  EXPECT_EQ(refs.error().message, no_template);
  EXPECT_EQ(refs.error().kind, ClientError::Kind::Malformed);
  auto files = list_tree_files(*store, TreeManifest(m), "versions/v/manifest.json");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message, no_template);
  // Skipping what does not read, the files the manifest names itself are still listed.
  auto partial = list_tree_files(*store, TreeManifest(m), "versions/v/manifest.json", true);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->complete);
  EXPECT_EQ(partial->envelope, "versions/v/manifest.sig");
  EXPECT_EQ(partial->files(), (std::set<std::string>{"versions/v/manifest.json", "versions/v/manifest.sig",
                                                     m.boot_pack.url}));

  // Naming no namespace, there is nothing to find.
  m.namespaces.clear();
  auto none = catalogs_of(*store, TreeManifest(m));
  ASSERT_TRUE(none.has_value()) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST(TreeCatalogs, ACatalogThatDoesNotDecodeNamesItsFile) {
  common::ScratchDir dir("tree-catalog");
  write_world(dir.path(), 2);
  auto store = make_directory_store(dir.path());
  auto m = load_manifest(*store);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  auto refs = catalogs_of(*store, *m);
  ASSERT_TRUE(refs.has_value() && !refs->empty());
  const CatalogRef& ref = refs->front();
  // The first catalog is overwritten with bytes that do not decode. The error must be Malformed
  // and begin with that file's quoted location.
  ASSERT_TRUE(common::write_file(dir.path() / ref.rel, as_bytes("not a catalog")).has_value());
  auto catalog = fetch_catalog(*store, ref);
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().kind, ClientError::Kind::Malformed);
  EXPECT_TRUE(catalog.error().message.starts_with(common::quoted_form(store->location(ref.rel)) + ": "))
      << catalog.error().message;
}

// One message for a listed file whose bytes are not what the tree lists.
TEST(TreeListedFiles, MismatchesSayWhatWasFoundAndWhatIsListed) {
  // check_record compares bytes against the listed size and digest. The boolean field chooses a
  // full sha256 (true) or a short digest (false). A listed full digest is quoted in the message
  // and a short one is not. A boot-pack record has no id prefix.
  common::ScratchDir dir("tree-listed");
  auto store = make_directory_store(dir.path());
  const std::string bytes = "chargen table";
  const std::string sha = manifest::sha256_hex(as_bytes(bytes));
  const std::string short_digest = manifest::hex_lower(manifest::short_digest(as_bytes(bytes)));
  // 64 zeros is a full-length hex digest; its first 32 characters serve as the short one.
  const std::string other(64, '0');
  const std::string at = common::quoted_form(store->location("shards/x.bin"));
  struct Case {
    const char* name;
    RecordLocation location;
    std::string message;  // empty: the bytes match
  };
  const std::vector<Case> cases{
      {"full digest, matching", {"eor/a:0x00000001", "shards/x.bin", bytes.size(), sha, true}, ""},
      {"short digest, matching", {"eor/a:0x00000001", "shards/x.bin", bytes.size(), short_digest, false}, ""},
      {"size", {"eor/a:0x00000001", "shards/x.bin", 3, sha, true},
       fmt::format("eor/a:0x00000001: shard {} has {} bytes, 3 listed", at, bytes.size())},
      {"full digest", {"eor/a:0x00000001", "shards/x.bin", bytes.size(), other, true},
       fmt::format("eor/a:0x00000001: shard {} has sha256 {}, \"{}\" listed", at, sha, other)},
      {"short digest", {"eor/a:0x00000001", "shards/x.bin", bytes.size(), other.substr(0, 32), false},
       fmt::format("eor/a:0x00000001: shard {} has short digest {}, {} listed", at, short_digest,
                   other.substr(0, 32))},
      {"boot pack", {"", "shards/x.bin", bytes.size(), other, true, /*boot_pack=*/true},
       fmt::format("boot pack {} has sha256 {}, \"{}\" listed", at, sha, other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_record(*store, c.location, as_bytes(bytes));
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, c.message);
    EXPECT_EQ(checked.error().kind, ClientError::Kind::Integrity);
  }
  // A file longer than listed is known from one byte more.
  const RecordLocation listed{"eor/a:0x00000001", "shards/x.bin", 3, sha, true};
  auto larger = check_fetched(*store, listed, std::unexpected(ClientError{ClientError::Kind::TooLarge, "x"}));
  ASSERT_FALSE(larger.has_value());
  EXPECT_EQ(larger.error().message,
            fmt::format("eor/a:0x00000001: shard {} is larger than the 3 bytes listed", at));
  EXPECT_EQ(fetch_limit(listed), 4u);
}

}  // namespace
}  // namespace quarvel::client

namespace quarvel::client {
namespace {

// Counts what is fetched, by path.
class FetchCounter final : public Store {
 public:
  // Forwards every call to `inner_`. Only fetch and stream append `rel` to `fetched`, in call
  // order; location and local_path are not recorded.
  explicit FetchCounter(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::optional<fs::path> local_path(std::string_view rel) const override { return inner_->local_path(rel); }
  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel, std::uint64_t max_size) override {
    fetched.emplace_back(rel);
    return inner_->fetch(rel, max_size);
  }
  std::expected<std::uint64_t, ClientError> stream(std::string_view rel, const ChunkSink& sink) override {
    fetched.emplace_back(rel);
    return inner_->stream(rel, sink);
  }
  std::vector<std::string> fetched;

 private:
  std::unique_ptr<Store> inner_;
};

// Adds the keys implied_landblock_keys gives for `lb` and sorts the result, so it compares equal
// to what landblock_closure returns.
std::vector<manifest::ClosureKey> with_implied(std::uint32_t lb, std::vector<manifest::ClosureKey> keys) {
  for (const auto& k : manifest::implied_landblock_keys(lb)) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(TreeClosureIndex, OneLandblockIsTwoFetchesAndAKeptDirectoryOne) {
  common::ScratchDir dir("tree-closure");
  write_world(dir.path(), 2);
  FetchCounter store(make_directory_store(dir.path()));
  auto m = load_manifest(store);
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Cleared after loading the manifest, so only the closure fetches are counted.
  store.fetched.clear();

  // The outer result is the error; the inner optional is empty when the tree has no closure index
  // (see 627).
  auto keys = landblock_closure(store, *m, 0xA9B4);
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  ASSERT_TRUE(keys->has_value());
  EXPECT_EQ(**keys, with_implied(0xA9B4, tools::testing::client_world_closures().at(0xA9B4)));
  // The directory is fetched first, then the one part under closure/ that holds the landblock.
  ASSERT_EQ(store.fetched.size(), 2u);
  EXPECT_EQ(store.fetched[0], closure_directory_of(*m)->rel);
  EXPECT_TRUE(store.fetched[1].starts_with("closure/")) << store.fetched[1];

  // The directory kept: each landblock is one fetch of its region's part.
  auto directory = fetch_closure_directory(store, *closure_directory_of(*m));
  ASSERT_TRUE(directory.has_value()) << directory.error().message;
  for (const std::uint32_t lb : {0x0000u, 0xA9B5u}) {
    store.fetched.clear();
    auto got = fetch_landblock_closure(store, *directory, lb);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, with_implied(lb, {}));
    EXPECT_EQ(store.fetched.size(), 1u);
  }

  // A landblock the index does not list, in a region it has and in one it has not.
  for (const std::uint32_t lb : {0xA9B6u, 0x1234u, 0x1A9B4u}) {
    auto missing = fetch_landblock_closure(store, *directory, lb);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ClientError::Kind::NotFound);
    EXPECT_EQ(missing.error().message,
              fmt::format("{}: landblock 0x{:04X} is not in the closure index",
                          common::quoted_form(store.location(directory->rel)), lb));
  }
}

// Records added without add_client_world leave the tree without a closure index. Both layouts must
// report that as success with no value, and without fetching anything.
TEST(TreeClosureIndex, ATreeWithoutOneSaysSoWithoutFetching) {
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    common::ScratchDir dir("tree-no-closure");
    fs::create_directories(dir.path());
    TreeWriter tree(dir.path(), layout);
    for (const auto& r : tools::testing::client_world()) tree.add(r.ns, r.id, r.bytes, r.boot);
    ASSERT_TRUE(tree.finish());
    FetchCounter store(make_directory_store(dir.path()));
    auto m = load_manifest(store);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    store.fetched.clear();
    auto keys = landblock_closure(store, *m, 0xA9B4);
    ASSERT_TRUE(keys.has_value()) << keys.error().message;
    EXPECT_FALSE(keys->has_value());
    EXPECT_TRUE(store.fetched.empty());
  }
}

// Each file checked against what names it, and refused by name.
TEST(TreeClosureIndex, ADamagedOrSwappedFileIsRefusedNamingIt) {
  struct Case {
    const char* name;
    // `damage` changes files under `dist` and returns the damaged path that the error must quote;
    // `says` is the text that follows it.
    std::function<fs::path(const fs::path& dist, const RecordLocation& dir, const ClosureIndexDirectory& read)> damage;
    const char* says;
    ClientError::Kind kind;
  };
  const Case cases[] = {
      {"directory with a byte flipped",
       [](const fs::path& d, const RecordLocation& dir, const ClosureIndexDirectory&) {
         auto bytes = *common::read_file(d / dir.rel);
         // Flipping the low bit of byte 9 keeps the directory's size but changes its sha256.
         bytes[9] ^= 1;
         EXPECT_TRUE(common::write_file(d / dir.rel, bytes));
         return d / dir.rel;
       },
       "has sha256", ClientError::Kind::Integrity},
      {"part cut short",
       [](const fs::path& d, const RecordLocation&, const ClosureIndexDirectory& read) {
         // part_of picks the part holding 0xA9B4; removing its last byte makes its size differ
         // from the listed one.
         const fs::path part = d / closure_part_location(read, *read.directory.part_of(0xA9B4)).rel;
         auto bytes = *common::read_file(part);
         bytes.pop_back();
         EXPECT_TRUE(common::write_file(part, bytes));
         return part;
       },
       "has", ClientError::Kind::Integrity},
      {"part swapped for the other region's",
       [](const fs::path& d, const RecordLocation&, const ClosureIndexDirectory& read) {
         const fs::path part = d / closure_part_location(read, *read.directory.part_of(0xA9B4)).rel;
         const fs::path other = d / closure_part_location(read, *read.directory.part_of(0x0000)).rel;
         // The other region's part replaces this one, and the checked size or digest no longer
         // matches what the directory lists.
         fs::copy_file(other, part, fs::copy_options::overwrite_existing);
         return part;
       },
       "has", ClientError::Kind::Integrity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ScratchDir dir("tree-closure-damage");
    write_world(dir.path(), 2);
    auto store = make_directory_store(dir.path());
    auto m = load_manifest(*store);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    const RecordLocation location = *closure_directory_of(*m);
    // The directory is read before the damage, so the damage functions can find the parts.
    // landblock_closure then reads from the store again and must meet the damaged file.
    auto read = fetch_closure_directory(*store, location);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const fs::path damaged = c.damage(dir.path(), location, *read);

    auto keys = landblock_closure(*store, *m, 0xA9B4);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().kind, c.kind);
    // The message must start with "closure index", the quoted damaged path and `says`.
    const std::string named = "closure index " + common::quoted_form(damaged.string()) + " " + c.says;
    EXPECT_TRUE(keys.error().message.starts_with(named)) << keys.error().message << "\n" << named;
  }
}

}  // namespace
}  // namespace quarvel::client
