// What a dat-shard run killed with SIGKILL leaves behind, in both layouts: no published
// name (manifest.json, manifest/SLUG.bin, boot.qva) ever holds part of a file, the
// temporaries of killed runs go away with the next run, a rerun into the same directory
// gives a tree verify accepts, and verify reports an interrupted tree whose shards no
// longer match the manifest still in place.
//
// Each run is a forked child running the pipeline in-process and killing itself at a
// chosen point: a progress count, or one of the calls below (write, rename, symlinkat)
// on a chosen file, which this binary takes over while a child is armed. A write is
// killed after half of its bytes reached the file. A few more children are killed by
// the parent after a measured fraction of a normal command-line run.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/testing/verify_util.hpp"
#include "quarvel/gen/world_gen.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/v2.hpp"
#include "run_cli.hpp"

namespace {

enum class KillAt { Progress, Write, Rename, Symlink };

// The call a child kills itself at. Only ever set in a forked child.
struct Armed {
  bool on = false;
  KillAt at = KillAt::Write;
  std::string path_part;  // the file written, or the rename's new name, contains this
  int nth = 1;            // the nth matching call
  bool after = false;     // Rename: kill once the rename is done rather than before
};
Armed g_armed;
// Matching calls so far; the pipeline makes them from several threads.
std::atomic<int> g_seen{0};

bool fd_path_contains(int fd, const std::string& part) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  return std::string_view(path, static_cast<std::size_t>(n)).find(part) != std::string_view::npos;
}

template <class Fn>
Fn real_function(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The pipeline's own calls resolve to these; unarmed, they pass straight through.
extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn real = real_function<Fn>("write");
  if (g_armed.on && g_armed.at == KillAt::Write && count > 1 &&
      fd_path_contains(fd, g_armed.path_part) && ++g_seen == g_armed.nth) {
    (void)real(fd, buf, count / 2);
    ::raise(SIGKILL);
  }
  return real(fd, buf, count);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Fn = int (*)(const char*, const char*);
  static const Fn real = real_function<Fn>("rename");
  const bool hit = g_armed.on && g_armed.at == KillAt::Rename &&
                   std::string_view(to).find(g_armed.path_part) != std::string_view::npos &&
                   ++g_seen == g_armed.nth;
  if (hit && !g_armed.after) ::raise(SIGKILL);
  const int result = real(from, to);
  if (hit) ::raise(SIGKILL);
  return result;
}

extern "C" int symlinkat(const char* target, int dir_fd, const char* link) noexcept {
  using Fn = int (*)(const char*, int, const char*);
  static const Fn real = real_function<Fn>("symlinkat");
  if (g_armed.on && g_armed.at == KillAt::Symlink && ++g_seen == g_armed.nth) {
    ::raise(SIGKILL);
  }
  return real(target, dir_fd, link);
}

namespace quarvel::tools {
namespace {

using common::ScratchDir;
namespace fs = std::filesystem;

struct KillPoint {
  std::string name;
  KillAt at;
  std::string path_part{};  // Write, Rename
  int nth = 1;              // Write, Rename, Symlink
  bool after = false;       // Rename
  ProgressStage stage = ProgressStage::Shards;  // Progress
  double fraction = 0;      // Progress: kill when done reaches this share of the stage (>= 1)
  int layout = 0;           // 0: both layouts
};

// Runs a layout's pipeline in a forked child that kills itself at `point`. True when
// the child died of SIGKILL (the point was reached), false when it finished.
bool run_killed_at(DatShardOptions options, int layout, const KillPoint& point) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (point.at == KillAt::Progress) {
      options.progress = [&](ProgressStage stage, std::uint64_t done, std::uint64_t total) {
        const auto at = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(point.fraction * total));
        if (stage == point.stage && done == std::min(at, total)) ::raise(SIGKILL);
      };
    } else {
      g_armed = {true, point.at, point.path_part, point.nth, point.after};
      g_seen = 0;
    }
    const bool ok = layout == 1 ? bool(shard_bundle(options)) : bool(shard_bundle_v2(options));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0) << "the run failed on its own";
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool is_temporary(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos;
}

struct TreeScan {
  std::vector<std::string> temporaries;  // relative paths
  bool manifest = false;
};

// Checks that every published name in `root` is absent or whole (manifest.json parses
// as the layout's document, each catalog decodes, boot.qva opens and every entry reads
// back) and that everything else is a shard, a link, or a temporary.
TreeScan check_published(const fs::path& root, int layout) {
  TreeScan scan;
  for (const auto& [rel, kind] : testing::list_tree(root)) {
    const fs::path path = root / rel;
    const std::string name = path.filename().string();
    if (is_temporary(name)) {
      scan.temporaries.push_back(rel);
    } else if (rel == "manifest.json") {
      scan.manifest = true;
      const std::string text = testing::read_text(path);
      if (layout == 1) {
        auto doc = manifest::parse_manifest(text);
        EXPECT_TRUE(doc) << "manifest.json: " << doc.error().to_string();
      } else {
        auto doc = manifest::parse_manifest_v2(text);
        EXPECT_TRUE(doc) << "manifest.json: " << doc.error().to_string();
      }
    } else if (rel == kBootPackName) {
      auto reader = dat::QvaReader::open(path);
      EXPECT_TRUE(reader) << "boot.qva: " << reader.error().to_string();
      for (std::uint32_t i = 0; reader && i < reader->header().entry_count; ++i) {
        auto entry = reader->read_entry_at(i);
        EXPECT_TRUE(entry && reader->read_entry_data(*entry)) << "boot.qva entry " << i;
      }
    } else if (rel.starts_with("manifest/")) {
      EXPECT_EQ(layout, 2) << rel;
      auto bytes = common::read_file(path);
      EXPECT_TRUE(bytes) << rel;
      if (bytes) {
        auto catalog = manifest::NamespaceCatalog::read_from(*bytes, path.stem().string());
        EXPECT_TRUE(catalog) << rel << ": " << catalog.error().to_string();
      }
    } else if (rel.starts_with("closure/")) {
      // The closure index's files are named by their content: whole when their bytes hash
      // to their name.
      EXPECT_EQ(layout, 2) << rel;
      auto bytes = common::read_file(path);
      EXPECT_TRUE(bytes) << rel;
      std::string stem = path.stem().string();
      if (stem.starts_with("index-")) stem.erase(0, 6);
      if (bytes) {
        EXPECT_EQ(manifest::hex_lower(manifest::short_digest(*bytes)), stem) << rel;
      }
    } else {
      EXPECT_TRUE(rel == "manifest" || rel == "closure" || rel.starts_with("shards")) << "unexpected " << rel;
    }
  }
  return scan;
}

publish::VerifyReport verify(const fs::path& root) { return testing::verify_dir(root); }
using testing::problems_of;

// Reruns into `root`, which must then verify clean and hold no temporary.
void rerun_and_verify(const DatShardOptions& input, const fs::path& root, int layout) {
  DatShardOptions options = input;
  options.output_dir = root;
  if (layout == 1) {
    auto done = shard_bundle(options);
    ASSERT_TRUE(done) << done.error();
  } else {
    auto done = shard_bundle_v2(options);
    ASSERT_TRUE(done) << done.error();
  }
  const auto report = verify(root);
  EXPECT_EQ(report.layout, static_cast<std::uint32_t>(layout));
  EXPECT_TRUE(report.ok()) << problems_of(report);
  const auto scan = check_published(root, layout);
  EXPECT_TRUE(scan.temporaries.empty()) << "left after the rerun: " << scan.temporaries.front();
}

void copy_tree(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Bundle for the kill points: records in three namespaces, among them the boot pack's
// essential ids and the spawn neighbourhood's cells, some contents shared by several
// records. `salt` changes every content, for a tree of different content.
std::vector<dat::testing::TestEntry> crash_bundle(std::string_view salt) {
  std::vector<dat::testing::TestEntry> entries;
  auto content = [&](std::string_view what, std::uint32_t n, std::size_t size) {
    std::string text = fmt::format("{}:{}:{}:", salt, what, n);
    text.resize(std::max(size, text.size()), static_cast<char>('a' + n % 26));
    return dat::testing::bytes_of(text);
  };
  for (const std::uint32_t id : kEssentialIds) entries.push_back({"eor/portal", id, content("e", id, 300)});
  for (std::uint32_t i = 0; i < 30; ++i) {
    entries.push_back({"eor/portal", 0x01000000 + i, content("model", i % 20, 100 + 37 * i)});
  }
  for (const std::uint32_t cell : spawn_neighborhood_cells(0xA9B4)) {
    entries.push_back({"eor/cell", (cell << 16) | 0xFFFF, content("terrain", cell, 2000)});
    entries.push_back({"eor/cell", (cell << 16) | 0xFFFE, content("info", cell, 50)});
  }
  for (std::uint32_t i = 0; i < 12; ++i) entries.push_back({"eor/local", 0x20000000 + i, content("local", i % 8, 64)});
  return entries;
}

// The run under test reads `new.qva`; `old{layout}` is an earlier tree of different
// content over which some runs are killed; `world/` is a generated world for the
// command-line runs.
class CrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new ScratchDir("crash");
    dat::testing::write_archive(*scratch_ / "new.qva", crash_bundle("new"), true);
    dat::testing::write_archive(*scratch_ / "old.qva", crash_bundle("old"), true);
    for (const int layout : {1, 2}) {
      DatShardOptions old{.output_dir = old_tree(layout), .input = *scratch_ / "old.qva"};
      ASSERT_TRUE(layout == 1 ? bool(shard_bundle(old)) : bool(shard_bundle_v2(old)));
    }
    auto made = gen_world::generate_world({.output_dir = *scratch_ / "world", .size = 0});
    ASSERT_TRUE(made) << made.error();
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  static DatShardOptions input() { return {.input = *scratch_ / "new.qva"}; }
  static DatShardOptions world() {
    const auto dir = *scratch_ / "world";
    return {.eor_portal = dir / "portal.dat", .eor_cell = dir / "cell.dat",
            .eor_local = dir / "local.dat"};
  }
  static fs::path old_tree(int layout) { return *scratch_ / fmt::format("old{}", layout); }

  static ScratchDir* scratch_;
};
ScratchDir* CrashTest::scratch_ = nullptr;

TEST_F(CrashTest, KilledAtEachStageLeavesNoHalfFileAndARerunVerifies) {
  const std::vector<KillPoint> points = {
      {.name = "half the shards", .at = KillAt::Progress, .stage = ProgressStage::Shards, .fraction = 0.5},
      {.name = "inside a shard write", .at = KillAt::Write, .path_part = "/shards/", .nth = 7},
      {.name = "boot pack, last record", .at = KillAt::Progress, .stage = ProgressStage::BootPack, .fraction = 1},
      {.name = "inside a boot pack write", .at = KillAt::Write, .path_part = "/.boot.qva.tmp-", .nth = 3},
      {.name = "boot pack written, not renamed", .at = KillAt::Rename, .path_part = "/boot.qva"},
      {.name = "boot pack renamed", .at = KillAt::Rename, .path_part = "/boot.qva", .after = true},
      {.name = "first link", .at = KillAt::Symlink, .layout = 2},
      {.name = "a later link", .at = KillAt::Symlink, .nth = 25, .layout = 2},
      {.name = "inside a catalog write", .at = KillAt::Write, .path_part = "/manifest/.", .layout = 2},
      {.name = "catalog written, not renamed", .at = KillAt::Rename, .path_part = "/manifest/", .layout = 2},
      {.name = "one catalog renamed", .at = KillAt::Rename, .path_part = "/manifest/", .nth = 2, .layout = 2},
      {.name = "inside the manifest write", .at = KillAt::Write, .path_part = "/.manifest.json.tmp-"},
      {.name = "manifest written, not renamed", .at = KillAt::Rename, .path_part = "/manifest.json"},
  };
  std::size_t runs = 0;
  for (const int layout : {1, 2}) {
    for (const bool over_old : {false, true}) {
      for (const auto& point : points) {
        if (point.layout != 0 && point.layout != layout) continue;
        SCOPED_TRACE(fmt::format("layout {}, {}, killed at {}", layout,
                                 over_old ? "over an earlier tree" : "into an empty directory",
                                 point.name));
        ScratchDir dir("crash-case");
        const auto root = dir / "dist";
        if (over_old) copy_tree(old_tree(layout), root);
        DatShardOptions options = input();
        options.output_dir = root;
        ASSERT_TRUE(run_killed_at(options, layout, point)) << "the kill point was never reached";
        ++runs;

        const auto scan = check_published(root, layout);
        // The links follow the manifest; every earlier step publishes nothing before it.
        EXPECT_EQ(scan.manifest, over_old || point.at == KillAt::Symlink)
            << "a killed run published manifest.json";
        if (over_old) {
          // The earlier tree stays whole until the boot pack, the catalogs and the
          // manifest are renamed into place, one right after the other. Once this run has
          // replaced the boot pack, the earlier manifest no longer describes the tree,
          // and verify must say so; after the manifest, the links lag until the rerun.
          const auto report = verify(root);
          const bool boot_replaced =
              point.at == KillAt::Symlink ||
              (point.at == KillAt::Rename &&
               (point.path_part != "/boot.qva" || point.after));
          if (boot_replaced) {
            EXPECT_FALSE(report.ok()) << "verify accepts an earlier manifest over a newer boot pack";
          } else {
            EXPECT_TRUE(report.ok()) << problems_of(report);
          }
        }
        // A second run clears the first one's temporaries as it reaches the step that
        // owns them: they do not pile up run after run. (It may now finish: what the
        // first run already put in place is kept.)
        if (!over_old && !scan.temporaries.empty()) {
          run_killed_at(options, layout, point);
          const auto again = check_published(root, layout).temporaries;
          for (const auto& name : scan.temporaries) {
            EXPECT_EQ(std::count(again.begin(), again.end(), name), 0) << name << " is still there";
          }
        }
        rerun_and_verify(options, root, layout);
      }
    }
  }
  EXPECT_EQ(runs, 2 * (8 + 13u));
}

// Content the earlier tree already has is kept, never rewritten, and a run killed while
// it writes a new shard leaves nothing under that shard's name: the earlier tree stays
// whole. A shard damaged in place (cut short) is reported by verify and replaced whole
// by the next run.
TEST(CrashSharedShardTest, SharedShardsAreKeptAndADamagedOneIsReplacedWhole) {
  using dat::testing::bytes_of;
  const auto shared = bytes_of("model-a-bytes-XXXXXX");
  const auto revised = bytes_of("chargen-stub, revised");
  auto old_entries = testing::fixture_entries();
  auto new_entries = old_entries;
  new_entries[0].data = revised;
  for (const int layout : {1, 2}) {
    SCOPED_TRACE(fmt::format("layout {}", layout));
    ScratchDir dir("crash-shared");
    dat::testing::write_archive(dir / "old.qva", old_entries, false);
    dat::testing::write_archive(dir / "new.qva", new_entries, false);
    DatShardOptions options{.output_dir = dir / "dist", .input = dir / "old.qva"};
    ASSERT_TRUE(layout == 1 ? bool(shard_bundle(options)) : bool(shard_bundle_v2(options)));
    ASSERT_TRUE(verify(options.output_dir).ok());

    auto shard_path = [&](std::span<const std::uint8_t> bytes) {
      const std::string name =
          (layout == 1 ? manifest::hex_lower(manifest::sha256(bytes))
                       : hex_encode_16(manifest::short_digest(bytes))) + ".bin";
      return options.output_dir / "shards" / (layout == 1 ? name : name.substr(0, 2) + "/" + name);
    };
    const auto shared_path = shard_path(shared);
    const auto inode = fs::status(shared_path).type() == fs::file_type::regular
                           ? common::file_identity(shared_path) : std::nullopt;
    ASSERT_TRUE(inode);

    // The only new content is the revised record's: the first shard write is its.
    options.input = dir / "new.qva";
    ASSERT_TRUE(run_killed_at(options, layout, {.name = "new shard", .at = KillAt::Write, .path_part = "/shards/"}));
    EXPECT_FALSE(fs::exists(shard_path(revised))) << "a shard cut short under its final name";
    EXPECT_EQ(common::file_identity(shared_path), inode) << "a shard in place was rewritten";
    EXPECT_TRUE(verify(options.output_dir).ok()) << problems_of(verify(options.output_dir));

    // Damage in place: the earlier manifest lists the shard, verify names it, and the
    // next run puts the whole content back.
    fs::resize_file(shared_path, shared.size() / 2);
    const auto report = verify(options.output_dir);
    EXPECT_FALSE(report.ok());
    bool named = false;
    for (const auto& p : report.problems) named |= p.find(shared_path.filename().string()) != std::string::npos;
    EXPECT_TRUE(named) << "no problem names the cut shard:" << problems_of(report);
    rerun_and_verify(options, options.output_dir, layout);
    EXPECT_EQ(fs::file_size(shared_path), shared.size());
  }
}

// The cleanup removes only what a killed run of this pipeline left: regular files named
// as its temporaries of the file the step writes, whose process is gone.
TEST_F(CrashTest, StaleTemporaryCleanupRemovesOnlyTheDeadRunsOwnTemporaries) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const pid_t alive = ::getppid();
  const struct {
    std::string rel;
    bool directory;
    bool removed;
  } cases[] = {
      {fmt::format(".manifest.json.tmp-{}-0", gone), false, true},
      {fmt::format(".boot.qva.tmp-{}-12", gone), false, true},
      {fmt::format("manifest/.eor-cell.bin.tmp-{}-3", gone), false, true},
      {fmt::format("manifest/.gone-namespace.bin.tmp-{}-0", gone), false, true},
      {fmt::format(".manifest.json.tmp-{}-0", alive), false, false},     // a run still going
      {fmt::format(".portal.dat.tmp-{}-0", gone), false, false},         // not this pipeline's
      {fmt::format("manifest/.notes.txt.tmp-{}-0", gone), false, false}, // not a catalog's
      {fmt::format("manifest.json.tmp-{}-0", gone), false, false},       // no leading dot
      {fmt::format(".manifest.json.tmp-{}-x", gone), false, false},
      {fmt::format(".manifest.json.tmp-{}", gone), false, false},
      {fmt::format(".boot.qva.tmp-{}-1", gone), true, false},            // a directory
  };
  ScratchDir dir("crash-clean");
  const auto root = dir / "dist";
  fs::create_directories(root / "manifest");
  for (const auto& c : cases) {
    if (c.directory) {
      fs::create_directories(root / c.rel);
    } else {
      ASSERT_TRUE(common::write_file(root / c.rel, dat::testing::bytes_of("left over")));
    }
  }
  DatShardOptions options = input();
  options.output_dir = root;
  ASSERT_TRUE(shard_bundle_v2(options));
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(root / c.rel)), !c.removed) << c.rel;
  }
}

// Kills at moments of a normal command-line run rather than at chosen calls.
TEST_F(CrashTest, KilledAtTimedMomentsOfACommandLineRunRecovers) {
  for (const int layout : {1, 2}) {
    const auto in = world();
    auto args = [&](const fs::path& out) {
      return std::vector<std::string>{"dat-shard", "--output-dir", out.string(),
                                      "--eor-portal", in.eor_portal->string(),
                                      "--eor-cell", in.eor_cell->string(),
                                      "--eor-local", in.eor_local->string(),
                                      "--layout", std::to_string(layout)};
    };
    auto spawn = [&](const fs::path& out) {
      std::fflush(nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(cli::run_cli(args(out)).code);
      return pid;
    };
    ScratchDir timing("crash-time");
    const auto start = std::chrono::steady_clock::now();
    const pid_t normal = spawn(timing / "dist");
    int status = 0;
    ASSERT_EQ(::waitpid(normal, &status, 0), normal);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto whole = std::chrono::steady_clock::now() - start;

    for (const double share : {0.2, 0.5, 0.85}) {
      SCOPED_TRACE(fmt::format("layout {}, killed at {:.0f}% of a run", layout, share * 100));
      ScratchDir dir("crash-time");
      const auto root = dir / "dist";
      const pid_t pid = spawn(root);
      std::this_thread::sleep_for(
          std::chrono::duration_cast<std::chrono::microseconds>(whole * share));
      ::kill(pid, SIGKILL);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (fs::exists(root)) {
        check_published(root, layout);
      }
      DatShardOptions options = in;
      rerun_and_verify(options, root, layout);
    }
  }
}

}  // namespace
}  // namespace quarvel::tools
