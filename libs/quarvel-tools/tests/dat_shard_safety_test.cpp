// What the pipeline does with inputs and trees it cannot trust: namespace labels that
// would collide in the tree, things standing where links belong, and readers or links
// at the names of the files it publishes.

#include <gtest/gtest.h>
#include <unistd.h>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

using common::ScratchDir;
using dat::testing::bytes_of;
using dat::testing::write_archive;
using testing::fixture_entries;
using testing::list_tree;

// A label's slug replaces "/" with "-", so "a/b" and "a-b" both become "a-b" and collide. "." and
// ".." are refused because as directory names they point back at an existing directory. The
// collision message lists the two labels in sorted order.
TEST(NamespaceSlugTest, CollidingOrDotSlugsAreRefusedBeforeAnythingIsWritten) {
  const struct {
    std::vector<dat::testing::TestEntry> entries;
    std::string message;
  } cases[] = {
      {{{"a/b", 1, bytes_of("one")}, {"a-b", 2, bytes_of("two")}},
       R"(namespace labels "a-b" and "a/b" share the slug "a-b"; their catalogs and links would collide)"},
      {{{"eor/cell", 1, bytes_of("x")}, {".", 1, bytes_of("y")}},
       R"(namespace label "." has the slug ".", which names no directory of its own)"},
      {{{"..", 1, bytes_of("y")}}, R"(namespace label ".." has the slug "..", which names no directory of its own)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case gets a fresh scratch directory, so the existence check below sees only this run.
    ScratchDir dir("pipe");
    write_archive(dir / "in.qva", c.entries, false);
    DatShardOptions options{.output_dir = dir / "dist", .input = dir / "in.qva"};
    auto report = shard_bundle_v2(options);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), ToolError::validation(c.message));
    // Nothing written, not even the output directory the run had created.
    EXPECT_FALSE(std::filesystem::exists(dir / "dist"));
    // An output directory that was there stays, empty.
    std::filesystem::create_directories(dir / "there");
    // The same failure with an output directory that already exists must leave that directory in
    // place and empty.
    options.output_dir = dir / "there";
    ASSERT_FALSE(shard_bundle_v2(options));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "there"));
  }
  // Labels whose slugs differ pass, "/" or not.
  EXPECT_TRUE(check_namespace_slugs(std::vector<std::string>{"a/b/c", "a-b", "...", ".x"}));
}

// Builds one catalog entry per label: file id 0x1F, the short digest of the label's own bytes, and
// the label's length as the size.
EntriesByNamespace entries_for(const std::vector<std::string>& labels) {
  EntriesByNamespace entries;
  for (const auto& label : labels) {
    entries[label].push_back({0x1F, manifest::short_digest(bytes_of(label)), label.size()});
  }
  return entries;
}

TEST(ConventionLinksTest, ReplacesFilesAndLinksButNotDirectories) {
  ScratchDir dir("pipe");
  auto entries = entries_for({"a/b/c"});
  // hex_lower of the digest names the shard file that the link must point at.
  const auto digest = manifest::hex_lower(entries.at("a/b/c")[0].digest);
  const auto link = dir / "shards/a-b-c/0x0000001F.bin";
  // For "a/b/c" the link is shards/a-b-c/0x0000001F.bin. Its target, relative to the link's
  // directory, is ../<first two digest digits>/<digest>.bin.
  const std::string target = "../" + digest.substr(0, 2) + "/" + digest + ".bin";

  std::filesystem::create_directories(link.parent_path());
  // A plain file at the link's name gets replaced by the link.
  ASSERT_TRUE(common::write_file(link, bytes_of("stale file")));
  ASSERT_TRUE(write_convention_symlinks(entries, dir.path()));
  EXPECT_EQ(std::filesystem::read_symlink(link), target);

  std::filesystem::remove(link);
  // A link that points elsewhere is replaced as well.
  std::filesystem::create_symlink("../elsewhere.bin", link);
  ASSERT_TRUE(write_convention_symlinks(entries, dir.path()));
  EXPECT_EQ(std::filesystem::read_symlink(link), target);

  std::filesystem::remove(link);
  // A directory at the link's name, with a file inside it, is neither removed nor replaced. The
  // call fails with EISDIR (21), and the message names both the link and its target.
  std::filesystem::create_directories(link / "keep");
  auto refused = write_convention_symlinks(entries, dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ToolError::validation(fmt::format(
                                 "symlink \"{}\" -> {}: Is a directory (os error 21)",
                                 link.string(), target)));
  EXPECT_TRUE(std::filesystem::is_directory(link / "keep"));
}

TEST(ConventionLinksTest, TheFirstErrorIsTheFirstNamespaceInOrder) {
  // The labels are listed out of order. Both writers must still report ns-a, the slug that sorts
  // first, and three rounds check that the same error comes back each time.
  const std::vector<std::string> labels = {"ns/h", "ns/c", "ns/f", "ns/a", "ns/g",
                                           "ns/b", "ns/e", "ns/d"};
  for (int round = 0; round < 3; ++round) {
    ScratchDir dir("pipe");
    std::filesystem::create_directories(dir / "shards");
    std::filesystem::create_directories(dir / "manifest");
    for (const auto& label : labels) {
      const auto slug = manifest::namespace_slug(label);
      // A file with each namespace directory's name makes creating that directory fail with EEXIST
      // (17).
      ASSERT_TRUE(common::write_file(dir / "shards" / slug, bytes_of("in the way")));
      // A directory at each catalog's name makes writing that catalog fail with EISDIR (21).
      std::filesystem::create_directories(dir / "manifest" / (slug + ".bin") / "x");
    }
    auto links = write_convention_symlinks(entries_for(labels), dir.path());
    ASSERT_FALSE(links);
    EXPECT_EQ(links.error(), ToolError::validation(fmt::format(
                                 "create symlink ns dir \"{}/shards/ns-a\": File exists (os error 17)",
                                 dir.path().string())));
    auto catalogs = write_namespace_catalogs(entries_for(labels), dir.path());
    ASSERT_FALSE(catalogs);
    EXPECT_EQ(catalogs.error(), ToolError::validation(fmt::format(
                                    "write catalog \"{}/manifest/ns-a.bin\": Is a directory (os error 21)",
                                    dir.path().string())));
  }
}

// manifest.json, the catalogs and boot.qva are renamed into place: a link standing at
// one of those names is replaced, not written through, and no temporary is left.
TEST(PublishTest, LinksAtOutputNamesAreReplacedNotWrittenThrough) {
  ScratchDir dir("pipe");
  write_archive(dir / "fixture.qva", fixture_entries(), false);
  const auto dist = dir / "dist";
  const auto outside = dir / "outside.txt";
  ASSERT_TRUE(common::write_file(outside, bytes_of("not yours")));
  std::filesystem::create_directories(dist / "manifest");
  // Each of these output names starts as a link to a file outside dist.
  for (const char* name : {"manifest.json", "boot.qva", "manifest/eor-cell.bin"}) {
    std::filesystem::create_symlink(outside, dist / name);
  }
  auto report = shard_bundle_v2({.output_dir = dist, .input = dir / "fixture.qva"});
  ASSERT_TRUE(report) << report.error();
  // The outside file keeps its bytes, so nothing was written through a link.
  EXPECT_EQ(common::read_file(outside), bytes_of("not yours"));
  for (const char* name : {"manifest.json", "boot.qva", "manifest/eor-cell.bin",
                           "manifest/eor-portal.bin"}) {
    SCOPED_TRACE(name);
    // Each published name is now a regular file with the default mode.
    EXPECT_FALSE(std::filesystem::is_symlink(dist / name));
    EXPECT_EQ(testing::file_mode(dist / name), testing::default_file_mode());
  }
  // No name containing ".tmp" may be left behind after a successful run.
  for (const auto& [path, kind] : list_tree(dist)) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
  }

  // A failing publish leaves the earlier file standing and removes its temporary.
  const auto before = common::read_file(dist / "manifest.json");
  // A directory at the portal catalog's name makes that publish fail on the second run.
  std::filesystem::remove(dist / "manifest/eor-portal.bin");
  std::filesystem::create_directories(dist / "manifest/eor-portal.bin/x");
  auto failed = shard_bundle_v2({.output_dir = dist, .input = dir / "fixture.qva"});
  ASSERT_FALSE(failed);
  // manifest.json still holds the first run's bytes.
  EXPECT_EQ(common::read_file(dist / "manifest.json"), before);
  for (const auto& [path, kind] : list_tree(dist)) {
    EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace quarvel::tools
