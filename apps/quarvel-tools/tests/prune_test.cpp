// `prune`: what a tree in a directory no longer refers to goes, and nothing else.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using common::ScratchDir;
using testing::list_tree;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(common::write_file(path, testing::as_bytes(bytes))) << path;
}

// Sets a file's (or link's) modification time well before the tree was written, as for
// files a previous build left.
void age(const fs::path& path) {
  const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The id of a process that has exited and been reaped.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::string v1_name(std::string_view bytes) { return manifest::sha256_hex(bytes) + ".bin"; }
std::string v2_rel(std::string_view bytes) {
  const std::string d = manifest::hex_lower(manifest::short_digest(testing::as_bytes(bytes)));
  return d.substr(0, 2) + "/" + d + ".bin";
}

void write_world(const fs::path& dist, int layout) {
  fs::create_directories(dist);
  testing::TreeWriter tree(dist, layout);
  tree.add("eor/portal", 0x0E000002, "chargen table", true);
  tree.add("eor/portal", 0x01000827, "model bytes");
  tree.add("eor/portal", 0x01000828, "model bytes");
  tree.add("eor/cell", 0xA9B4FFFF, "spawn terrain", true);
  if (layout == 2) tree.add_landblock_closure(0xA9B4, {{"eor/portal", 0x01000827}});
  ASSERT_TRUE(tree.finish());
}

// A closure index file name: a directory's or a part's, of `bytes`.
std::string closure_rel(std::string_view bytes, bool directory) {
  const std::string d = manifest::hex_lower(manifest::short_digest(testing::as_bytes(bytes)));
  return fmt::format("closure/{}{}.bin", directory ? "index-" : "", d);
}

// Files a tree rebuilt in place may hold besides its own, and foreign ones.
struct Extras {
  std::set<std::string> stray;  // what prune must remove (relative paths)
  std::uint64_t stray_bytes = 0;
  std::size_t recent = 0;       // unreferenced but newer than manifest.json
};

Extras add_extras(const fs::path& dist) {
  Extras x;
  const pid_t dead = dead_pid();
  const pid_t live = ::getppid();
  auto stray = [&](const std::string& rel, std::string_view bytes) {
    write_file(dist / rel, bytes);
    age(dist / rel);
    x.stray.insert(rel);
    x.stray_bytes += bytes.size();
  };
  auto keep = [&](const std::string& rel, std::string_view bytes) {
    write_file(dist / rel, bytes);
    age(dist / rel);
  };
  auto link = [&](const std::string& rel, const std::string& target, bool is_stray) {
    fs::create_directories((dist / rel).parent_path());
    fs::create_symlink(target, dist / rel);
    age(dist / rel);
    if (is_stray) x.stray.insert(rel);
  };
  // Shards of an earlier build, of both layouts.
  stray("shards/" + v1_name("old v1 shard"), "old v1 shard");
  stray("shards/" + v2_rel("old v2 shard"), "old v2 shard");
  // Links of ids no catalog lists: one in a namespace the tree has, one in one it lost.
  link("shards/eor-portal/0x0E0000FF.bin", "../" + v2_rel("old v2 shard"), true);
  link("shards/eor-gone/0x00000001.bin", "../" + v2_rel("old v2 shard"), true);
  // The closure index of an earlier build: its directory and a part.
  stray(closure_rel("old directory", true), "old directory");
  stray(closure_rel("old part", false), "old part");
  // Temporaries of a run that died, beside each kind of file a run publishes.
  stray(fmt::format(".manifest.json.tmp-{}-0", dead), "{\"half");
  stray(fmt::format(".boot.qva.tmp-{}-1", dead), "QVA half");
  stray(fmt::format("manifest/.eor-portal.bin.tmp-{}-2", dead), "QVNS half");
  stray(fmt::format("shards/.{}.tmp-{}-3", v1_name("x"), dead), "half");
  const std::string v2_temp = v2_rel("y");
  stray(fmt::format("shards/{}/.{}.tmp-{}-4", v2_temp.substr(0, 2), v2_temp.substr(3), dead), "half");
  stray(fmt::format("closure/.{}.tmp-{}-5", closure_rel("z", false).substr(8), dead), "QVCP half");
  // Temporaries of a process that still runs.
  keep(fmt::format(".manifest.json.tmp-{}-0", live), "{\"half");
  keep(fmt::format("shards/{}/.{}.tmp-{}-4", v2_temp.substr(0, 2), v2_temp.substr(3), live), "half");
  // Names that are not ours, whoever wrote them.
  keep("shards/README.txt", "hello");
  keep("shards/ab/notes.bin", "notes");
  const std::string misplaced = v2_rel("misplaced");
  keep(fmt::format("shards/{}/{}", misplaced.starts_with("00") ? "01" : "00", misplaced.substr(3)),
       "misplaced");  // under another prefix than its digest's
  keep("shards/" + v1_name("upper").substr(0, 10) + ".bin", "short name");
  keep(fmt::format("shards/.notes.txt.tmp-{}-0", dead), "not a temporary of ours");
  keep("old.bin", "beside the tree");
  keep("closure/notes.bin", "not a name the index uses");
  keep("closure/index-" + closure_rel("short", false).substr(8, 10) + ".bin", "short name");
  fs::create_directories(dist / "shards" / v1_name("a directory"));
  link("shards/eor-gone/0x0E0000FE.bin", "/etc/hostname", false);  // not our target form
  // An unreferenced shard written after the manifest: a rebuild may be writing it.
  write_file(dist / "shards" / v1_name("new shard"), "new shard");
  x.recent = 1;
  return x;
}

std::string expected_lines(const fs::path& dist, const std::set<std::string>& rels) {
  std::string out;
  for (const auto& rel : rels) out += common::quoted_form((dist / rel).string()) + "\n";
  return out;
}

class PruneTree : public ::testing::TestWithParam<int> {
 protected:
  int layout() const { return GetParam(); }
  ScratchDir dir_{"prune"};
};

TEST_P(PruneTree, RemovesExactlyWhatNothingRefersTo) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());
  const auto clean = list_tree(dist);
  const Extras x = add_extras(dist);
  if (HasFatalFailure()) return;
  const auto before = list_tree(dist);
  const std::string kept_note = fmt::format(
      "; kept {} unreferenced files newer than manifest.json (a rebuild may be writing them)\n",
      x.recent);

  auto r = run_cli({"prune", dist.string(), "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_lines(dist, x.stray) +
                       fmt::format("would remove {} files, {} bytes", x.stray.size(), x.stray_bytes) +
                       kept_note);
  EXPECT_EQ(list_tree(dist), before) << "--dry-run removed something";

  r = run_cli({"prune", dist.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_lines(dist, x.stray) +
                       fmt::format("removed {} files, {} bytes freed", x.stray.size(), x.stray_bytes) +
                       kept_note);
  auto after = before;
  for (const auto& rel : x.stray) EXPECT_EQ(after.erase(rel), 1u) << rel;
  EXPECT_EQ(list_tree(dist), after);
  for (const auto& [rel, kind] : clean) EXPECT_TRUE(after.contains(rel)) << rel;

  // The tree is whole, and a second run finds nothing more.
  r = run_cli({"verify", dist.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["unreferenced"], x.recent);
  r = run_cli({"prune", dist.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "removed 0 files, 0 bytes freed" + kept_note);
}

// A rebuild that failed (a full disk, say) leaves shards newer than manifest.json; once
// the user says no rebuild runs, prune removes them with the rest, and still nothing the
// tree refers to nor a temporary of a live process.
TEST_P(PruneTree, NoRebuildRunningRemovesNewerFilesToo) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());
  const auto clean = list_tree(dist);
  Extras x = add_extras(dist);
  if (HasFatalFailure()) return;
  // What a failed rebuild leaves after manifest.json: shards, a closure part, a link.
  std::set<std::string> newer = {"shards/" + v1_name("new shard")};
  for (const std::string& bytes : {std::string("failed v2 shard"), std::string("another")}) {
    write_file(dist / "shards" / v2_rel(bytes), bytes);
    newer.insert("shards/" + v2_rel(bytes));
    x.stray_bytes += bytes.size();
  }
  write_file(dist / closure_rel("failed part", false), "failed part");
  newer.insert(closure_rel("failed part", false));
  x.stray_bytes += std::string_view("failed part").size() + std::string_view("new shard").size();
  fs::create_directories(dist / "shards/eor-portal");
  fs::create_symlink("../" + v2_rel("failed v2 shard"), dist / "shards/eor-portal/0x0E0000FD.bin");
  newer.insert("shards/eor-portal/0x0E0000FD.bin");
  std::set<std::string> all = x.stray;
  all.insert(newer.begin(), newer.end());
  const auto before = list_tree(dist);

  auto r = run_cli({"prune", dist.string(), "--no-rebuild-running", "--dry-run"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected_lines(dist, all) +
                       fmt::format("would remove {} files, {} bytes\n", all.size(), x.stray_bytes));
  EXPECT_EQ(list_tree(dist), before);

  r = run_cli({"prune", dist.string(), "--no-rebuild-running"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected_lines(dist, all) +
                       fmt::format("removed {} files, {} bytes freed\n", all.size(), x.stray_bytes));
  auto after = before;
  for (const auto& rel : all) EXPECT_EQ(after.erase(rel), 1u) << rel;
  EXPECT_EQ(list_tree(dist), after);
  for (const auto& [rel, kind] : clean) EXPECT_TRUE(after.contains(rel)) << rel;
  r = run_cli({"verify", dist.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["unreferenced"], 0);

  r = run_cli({"prune", "s3://bucket/tree", "--keep", "2", "--no-rebuild-running"});
  EXPECT_EQ(r.code, cli::kUsage);
  EXPECT_NE(r.err.find("--no-rebuild-running applies to a tree in a directory"), std::string::npos) << r.err;
}

TEST_P(PruneTree, RefusesWithNothingRemovedWhenTheTreeDoesNotRead) {
  struct Case {
    std::string name;
    int layout;  // 0: both
    std::function<void(const fs::path&)> apply;
    std::string error;  // a substring of the error line
  };
  const std::vector<Case> cases = {
      {"manifest that does not parse", 0,
       [](const fs::path& d) {
         const std::string m = testing::read_text(d / "manifest.json");
         write_file(d / "manifest.json", m.substr(0, m.size() / 2));
       },
       "manifest.json\": "},
      {"no manifest", 0, [](const fs::path& d) { fs::remove(d / "manifest.json"); },
       "manifest.json\": No such file or directory (os error 2)"},
      {"truncated catalog", 2,
       [](const fs::path& d) {
         const std::string c = testing::read_text(d / "manifest/eor-cell.bin");
         write_file(d / "manifest/eor-cell.bin", c.substr(0, c.size() - 3));
       },
       "eor-cell.bin\": bad trailing magic"},
      {"missing catalog", 2, [](const fs::path& d) { fs::remove(d / "manifest/eor-portal.bin"); },
       "eor-portal.bin\": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.layout != 0 && c.layout != layout()) continue;
    SCOPED_TRACE(c.name);
    const fs::path dist = dir_ / c.name;
    write_world(dist, layout());
    add_extras(dist);
    c.apply(dist);
    if (HasFatalFailure()) return;
    const auto before = list_tree(dist);
    auto r = run_cli({"prune", dist.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(list_tree(dist), before);
  }
  auto r = run_cli({"prune", "http://127.0.0.1:9/"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: \"http://127.0.0.1:9/\": prune works on a tree in a local directory\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PruneTree, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

// ---- a tree rebuilt in place by dat-shard ----

std::vector<dat::testing::TestEntry> world_a() { return testing::fixture_entries(); }

// World A a release later: records changed, dropped and added, and a namespace gone.
std::vector<dat::testing::TestEntry> world_b() {
  using dat::testing::bytes_of;
  return {
      {"eor/portal", 0x0E000002, bytes_of("chargen-stub")},             // unchanged
      {"eor/portal", 0x01000827, bytes_of("model-a-bytes-v2")},         // changed
      {"eor/cell", 0xA9B4FFFF, bytes_of("cell-a9b4-terrain")},          // unchanged
      {"eor/cell", 0xA9B4FFFE, bytes_of("cell-a9b4-info-v2")},          // changed
      {"eor/cell", 0xA9B50000, bytes_of("cell-a9b5-new")},              // added
  };
}

// The shard files (regular files under shards/) of a tree.
std::set<std::string> shard_files(const fs::path& dist) {
  std::set<std::string> out;
  for (const auto& [rel, kind] : list_tree(dist / "shards")) {
    if (kind == "f") out.insert(rel);
  }
  return out;
}

class RebuildInPlace : public ::testing::TestWithParam<int> {};

// Rebuilding world B over world A's tree leaves a tree that verifies clean, and prune
// then leaves exactly the shard files a fresh build of B has.
TEST_P(RebuildInPlace, VerifiesCleanAndPruneLeavesExactlyTheNewShards) {
  ScratchDir dir("prune-rebuild");
  std::vector<dat::testing::TestEntry> a = world_a();
  a.push_back({"eor/local", 0x21000001, dat::testing::bytes_of("local-only-in-a")});
  dat::testing::write_archive(dir / "a.qva", a, false);
  dat::testing::write_archive(dir / "b.qva", world_b(), false);
  const std::string layout = std::to_string(GetParam());
  auto shard = [&](const fs::path& input, const fs::path& out) {
    auto r = run_cli({"dat-shard", "--output-dir", out.string(), "--input", input.string(),
                      "--layout", layout});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  const fs::path dist = dir / "dist";
  shard(dir / "a.qva", dist);
  shard(dir / "b.qva", dist);
  shard(dir / "b.qva", dir / "fresh-b");
  if (HasFatalFailure()) return;
  const std::set<std::string> wanted = shard_files(dir / "fresh-b");
  ASSERT_FALSE(wanted.empty());

  auto r = run_cli({"verify", dist.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;

  r = run_cli({"prune", dist.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(shard_files(dist), wanted) << r.out;

  r = run_cli({"verify", dist.string(), "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  const auto json = nlohmann::json::parse(r.out);
  EXPECT_EQ(json["unreferenced"], 0) << r.out;
  EXPECT_EQ(json["records"], world_b().size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, RebuildInPlace, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

}  // namespace
}  // namespace quarvel::tools::cli
