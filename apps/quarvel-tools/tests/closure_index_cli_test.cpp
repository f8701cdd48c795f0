// verify over the closure index of a tree: every file of it checked against what names it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;

// Tree-relative paths of a tree's closure index files, taken from the client's own view of the
// manifest.
struct Index {
  std::string directory;               // path in the tree
  std::vector<std::string> parts;      // paths in the tree, in region order
};

// Loads the manifest and then the closure directory through a directory store. On any failure it
// records a non-fatal failure and returns an empty Index, so the caller's ASSERT on the part count
// stops the case.
Index index_of(const fs::path& dist) {
  auto store = client::make_directory_store(dist);
  auto m = client::load_manifest(*store);
  EXPECT_TRUE(m) << m.error().message;
  Index out;
  if (!m) return out;
  auto dir = client::fetch_closure_directory(*store, *client::closure_directory_of(*m));
  EXPECT_TRUE(dir) << dir.error().message;
  if (!dir) return out;
  out.directory = dir->rel;
  // Each part's location comes from the fetched directory, so the paths follow the tree's own
  // naming.
  for (const auto& part : dir->directory.parts) out.parts.push_back(client::closure_part_location(*dir, part).rel);
  return out;
}

void flip_byte(const fs::path& path, std::size_t at) {
  auto bytes = common::read_file(path);
  ASSERT_TRUE(bytes) << path;
  (*bytes)[at] ^= 0x01;
  ASSERT_TRUE(common::write_file(path, *bytes));
}

TEST(ClosureIndexCli, VerifyFindsADamagedMissingOrSwappedIndexFileByName) {
  const struct {
    const char* name;
    // Each damage returns the tree path that the verify problem must name.
    std::function<std::string(const fs::path& dist, const Index& index)> damage;  // the file named
    const char* says;
  } cases[] = {
      {"part with a byte flipped",
       [](const fs::path& d, const Index& i) {
         flip_byte(d / i.parts[0], 9);
         return i.parts[0];
       },
       "has sha256"},
      {"directory with a byte flipped",
       [](const fs::path& d, const Index& i) {
         flip_byte(d / i.directory, 8);
         return i.directory;
       },
       "has sha256"},
      {"part missing",
       [](const fs::path& d, const Index& i) {
         fs::remove(d / i.parts[1]);
         return i.parts[1];
       },
       "No such file"},
      {"parts swapped",
       [](const fs::path& d, const Index& i) {
         // Part 0's bytes are copied over part 1, so part 1 is the file named; the expected text
         // "bytes," points to a size or content mismatch.
         fs::copy_file(d / i.parts[0], d / i.parts[1], fs::copy_options::overwrite_existing);
         return i.parts[1];
       },
       "bytes,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ScratchDir dir("closure-verify");
    const fs::path dist = dir / "dist";
    ASSERT_TRUE(testing::write_client_world(dist, 2, 1));
    const Index index = index_of(dist);
    // Two parts are needed, since the cases index parts[0] and parts[1].
    ASSERT_EQ(index.parts.size(), 2u);
    // The tree must verify clean first, so that any problem found later comes from the damage.
    auto clean = run_cli({"verify", dist.string()});
    ASSERT_EQ(clean.code, 0) << clean.out << clean.err;

    const std::string named = c.damage(dist, index);
    auto r = run_cli({"verify", dist.string(), "--json"});
    EXPECT_EQ(r.code, 1);
    const auto json = nlohmann::json::parse(r.out);
    EXPECT_FALSE(json["ok"].get<bool>());
    // Exactly one problem: damage to one index file must not also be reported against the records
    // it lists.
    ASSERT_EQ(json["problems"].size(), 1u) << r.out;
    const std::string problem = json["problems"][0].get<std::string>();
    EXPECT_NE(problem.find(common::quoted_form((dist / named).string())), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
    EXPECT_NE(problem.find("closure index"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
