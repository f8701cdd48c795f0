// fetch: records and closures through the client's request engine, checked against what
// the walk over the input says and what resolve fetches.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/file_text.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;

// Splits on '\n' and drops the newlines; a trailing newline adds no empty last element, so
// "a\nb\n" becomes {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using tools::testing::slurp;

// A generated world: its DAT files packed into an archive (for deps) and sharded into a
// tree (for fetch), once for every test here.
class FetchWorld : public ::testing::Test {
 protected:
  // Runs once per suite: gen-world at 600KB, then the same three DAT files packed into world.qva
  // for deps and sharded straight into dist for fetch, so both commands see the same records.
  static void SetUpTestSuite() {
    // Held through a static pointer so the directory lives from suite setup until
    // TearDownTestSuite deletes it.
    dir_ = new common::ScratchDir("fetch-world");
    const fs::path w = *dir_ / "world";
    ASSERT_EQ(run_cli({"gen-world", "--output-dir", w.string(), "--size", "600KB", "--progress", "never"}).code, 0);
    const std::vector<std::string> dats = {"--eor-portal", (w / "portal.dat").string(), "--eor-cell",
                                           (w / "cell.dat").string(), "--eor-local", (w / "local.dat").string()};
    std::vector<std::string> pack = {"qva", "pack", "--output", archive().string(), "--progress", "never"};
    pack.insert(pack.end(), dats.begin(), dats.end());
    ASSERT_EQ(run_cli(pack).code, 0);
    // dat-shard is given the DAT files, not the archive, so the tree and the archive are built
    // independently from the same source.
    std::vector<std::string> shard = {"dat-shard", "--output-dir", dist().string(), "--progress", "never"};
    shard.insert(shard.end(), dats.begin(), dats.end());
    auto r = run_cli(shard);
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path archive() { return *dir_ / "world.qva"; }
  static fs::path dist() { return *dir_ / "dist"; }

  // The keys fetch reports (written and absent), sorted as deps prints them.
  static std::vector<std::string> fetched_keys(const nlohmann::json& json) {
    // Written files and keys reported absent are merged and sorted as strings, the order deps
    // prints; a landblock with no records contributes only its two keys, under "absent".
    std::vector<std::string> keys;
    for (const auto& f : json["files"]) keys.push_back(f["key"].get<std::string>());
    for (const auto& a : json["absent"]) keys.push_back(a.get<std::string>());
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  static common::ScratchDir* dir_;
};
common::ScratchDir* FetchWorld::dir_ = nullptr;

// What fetch collects equals what deps collects over the input, with the closure index
// and, on a copy of the tree whose manifest does not name it, by walking the records as
// they arrive; and every record written is the bytes resolve fetches.
TEST_F(FetchWorld, ClosuresEqualTheWalkOverTheInputWithAndWithoutTheIndex) {
  common::ScratchDir scratch("fetch-closures");
  const fs::path walked = scratch / "walked";
  // The copy's manifest loses "closure_index", so fetch on it must find closures by walking
  // records; ordered_json keeps the remaining keys in their order.
  fs::copy(dist(), walked, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  {
    auto manifest = nlohmann::ordered_json::parse(slurp(walked / "manifest.json"));
    ASSERT_TRUE(manifest.contains("closure_index"));
    manifest.erase("closure_index");
    const std::string text = manifest.dump(2);
    ASSERT_TRUE(common::write_file(walked / "manifest.json",
                                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  struct Case {
    std::vector<std::string> fetch_args;
    std::vector<std::string> deps_args;
  };
  // fetch takes a model as --model, deps takes it as the positional MODEL_ID.
  const std::vector<Case> cases = {
      {{"--landblock", "0xA9B4"}, {"--landblock", "0xA9B4"}},  // the spawn: in the boot pack
      {{"--landblock", "0xA5B0"}, {"--landblock", "0xA5B0"}},  // a corner of the world
      {{"--landblock", "0x0101"}, {"--landblock", "0x0101"}},  // none: its two keys, absent
      {{"--model", "0x02000000"}, {"0x02000000"}},
  };
  int n = 0;
  // deps over the archive gives the expected key list; fetch on both the original tree and the
  // index-less copy must report exactly that list.
  for (const auto& c : cases) {
    std::vector<std::string> deps = {"deps", "--input", archive().string()};
    deps.insert(deps.end(), c.deps_args.begin(), c.deps_args.end());
    auto d = run_cli(deps);
    ASSERT_EQ(d.code, 0) << d.err;
    const auto want = lines_of(d.out);
    ASSERT_FALSE(want.empty());
    for (const fs::path& tree : {dist(), walked}) {
      SCOPED_TRACE(tree.string() + " " + c.fetch_args.front() + " " + c.fetch_args.back());
      // A fresh output directory per run, so files from an earlier fetch cannot satisfy a later
      // check.
      const fs::path out = scratch / fmt::format("out{}", n++);
      std::vector<std::string> fetch = {"fetch", tree.string(), "--output-dir", out.string(), "--json"};
      fetch.insert(fetch.end(), c.fetch_args.begin(), c.fetch_args.end());
      auto r = run_cli(fetch);
      ASSERT_EQ(r.code, 0) << r.err;
      const auto json = nlohmann::json::parse(r.out);
      EXPECT_EQ(fetched_keys(json), want);
      // A few of the records against resolve.
      std::size_t checked = 0;
      for (const auto& f : json["files"]) {
        // checked is tested before it is incremented, so exactly the first four files are compared
        // with resolve.
        if (checked++ == 4) break;
        const std::string key = f["key"].get<std::string>();
        // The split is at the last colon: e.g. "eor/portal:0x0E000002" gives namespace
        // "eor/portal" and id "0x0E000002".
        const auto colon = key.rfind(':');
        const std::string ns = key.substr(0, colon), id = key.substr(colon + 1);
        auto resolved = run_cli({"resolve", tree.string(), ns, id});
        ASSERT_EQ(resolved.code, 0) << resolved.err;
        // fetch lays records out as the namespace with '/' replaced by '-', then "<id>.bin", e.g.
        // eor-portal/0x0E000002.bin.
        std::string slug = ns;
        std::replace(slug.begin(), slug.end(), '/', '-');
        EXPECT_EQ(slurp(out / slug / (id + ".bin")), resolved.out) << key;
      }
    }
  }
}

TEST_F(FetchWorld, KeysAreWrittenAndMistakesRefused) {
  common::ScratchDir scratch("fetch-keys");
  const fs::path out = scratch / "out";
  auto r = run_cli({"fetch", dist().string(), "eor/portal:0x0E000002", "eor/cell:0xA9B4FFFE", "--output-dir",
                    out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  // The summary on stdout begins with the number of records written.
  EXPECT_TRUE(r.out.starts_with("2 records, ")) << r.out;
  for (const auto& [ns, id] : {std::pair{"eor/portal", "0x0E000002"}, std::pair{"eor/cell", "0xA9B4FFFE"}}) {
    auto resolved = run_cli({"resolve", dist().string(), ns, id});
    ASSERT_EQ(resolved.code, 0);
    std::string slug = ns;
    std::replace(slug.begin(), slug.end(), '/', '-');
    EXPECT_EQ(slurp(out / slug / (std::string(id) + ".bin")), resolved.out);
  }

  // A record the tree does not hold fails the run, naming it.
  r = run_cli({"fetch", dist().string(), "eor/portal:0x0EFFFFFF", "--output-dir", out.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("0x0EFFFFFF"), std::string::npos) << r.err;

  // Argument mistakes exit 2 and name the problem; an output directory inside the tree is refused
  // with exit 1.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string says;
  } refusals[] = {
      {{"fetch", dist().string(), "--output-dir", out.string()}, 2, "give KEY..., --model ID or --landblock LB"},
      {{"fetch", dist().string(), "eor/portal:0x1", "--model", "1", "--output-dir", out.string()}, 2, "excludes"},
      {{"fetch", dist().string(), "--landblock", "0x10000", "--output-dir", out.string()}, 2, "not a landblock"},
      {{"fetch", dist().string(), "eor/portal", "--output-dir", out.string()}, 2, "eor/portal"},
      {{"fetch", dist().string(), "--landblock", "0xA9B4", "--output-dir", (dist() / "shards" / "x").string()},
       1,
       "the output directory lies inside the tree"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args.back());
    auto bad = run_cli(c.args);
    EXPECT_EQ(bad.code, c.code) << bad.err;
    EXPECT_NE(bad.err.find(c.says), std::string::npos) << bad.err;
  }
  // The refused fetch into the tree must not have created its output directory.
  EXPECT_FALSE(fs::exists(dist() / "shards" / "x"));
}

// On a signed tree the closure index is pinned: a part or a directory that is not the
// one the signed manifest names is refused, naming the closure index.
TEST_F(FetchWorld, ASignedTreesIndexIsPinned) {
  common::ScratchDir scratch("fetch-signed");
  const fs::path key = scratch / "key";
  ASSERT_EQ(run_cli({"keygen", "--output", key.string()}).code, 0);
  for (const char* damage : {"part", "directory"}) {
    SCOPED_TRACE(damage);
    const fs::path tree = scratch / damage;
    fs::copy(dist(), tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(run_cli({"sign", tree.string(), "--key", key.string()}).code, 0);
    const std::vector<std::string> fetch = {"fetch",         tree.string(),
                                            "--landblock",   "0xA5B0",
                                            "--output-dir",  (scratch / "out").string(),
                                            "--trusted-key", key.string() + ".pub",
                                            "--state-dir",   (scratch / "state").string()};
    // The undamaged signed tree must fetch first, so the later failure can come only from the
    // flipped byte.
    auto clean = run_cli(fetch);
    ASSERT_EQ(clean.code, 0) << clean.err;

    auto store = client::make_directory_store(tree);
    auto m = client::load_manifest(*store);
    ASSERT_TRUE(m);
    auto dir = client::fetch_closure_directory(*store, *client::closure_directory_of(*m));
    ASSERT_TRUE(dir);
    // The part that holds landblock 0xA5B0, the one the fetch needs; its file, or the directory
    // file, is the one damaged.
    const manifest::ClosurePartRef* part = dir->directory.part_of(0xA5B0);
    ASSERT_NE(part, nullptr);
    const fs::path file = std::string(damage) == "part" ? tree / client::closure_part_location(*dir, *part).rel
                                                        : tree / dir->rel;
    auto bytes = common::read_file(file);
    ASSERT_TRUE(bytes);
    // Flipping the lowest bit of the last byte changes the file's content while keeping its
    // length.
    bytes->back() ^= 0x01;
    ASSERT_TRUE(common::write_file(file, *bytes));
    auto r = run_cli(fetch);
    EXPECT_EQ(r.code, 1);
    // The refusal must say "closure index" and name the damaged file.
    EXPECT_NE(r.err.find("closure index"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file.filename().string()), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
