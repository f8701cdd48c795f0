// Keeping a tree: rebuilding into a tree that is already there, perhaps while it is
// served. Trees are the same whatever the number of workers, a rerun over the same input
// leaves every file in place, the error is the one a single worker meets first, a full
// disk leaves nothing under a final name, and a reader of a tree served over HTTP never
// meets a shard cut short while the tree is rebuilt from other input.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/testing/verify_util.hpp"
#include "quarvel/gen/world_gen.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/pipeline_test_util.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools {
namespace {

namespace fs = std::filesystem;
using common::ScratchDir;
using dat::testing::TestEntry;

// A bundle of `count` records in three namespaces, with the boot pack's essential ids,
// sizes from a few bytes to 40 KB and one content in seven shared. `salt` changes every
// content.
std::vector<TestEntry> bundle(std::size_t count, std::string_view salt) {
  std::vector<TestEntry> entries;
  const char* labels[] = {"eor/cell", "eor/local", "eor/portal"};
  for (const std::uint32_t id : kEssentialIds) {
    entries.push_back({"eor/portal", id, dat::testing::bytes_of(fmt::format("{}:essential:{}", salt, id))});
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = i % 7 == 3 ? i - 1 : i;  // every seventh repeats its neighbour
    std::string text = fmt::format("{}:record:{}:", salt, n);
    text.resize(std::max(text.size(), (n * 7919) % 40000), static_cast<char>('a' + n % 26));
    entries.push_back({labels[i % 3], static_cast<std::uint32_t>(0x01000000 + i),
                       dat::testing::bytes_of(text)});
  }
  return entries;
}

// Every regular file of a tree with its bytes, every link with its target; manifest.json
// with its generation time blanked.
std::map<std::string, std::string> contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, kind] : testing::list_tree(root)) {
    if (kind != "f") {
      out[rel] = kind;
      continue;
    }
    std::string text = testing::read_text(root / rel);
    if (rel == "manifest.json") {
      text = std::regex_replace(text, std::regex(R"("generated_at": "[^"]*")"), R"("generated_at": "")");
    }
    out[rel] = text;
  }
  return out;
}

// The inode behind every name of a tree: a file renamed into place gets a new one.
std::map<std::string, ino_t> inodes(const fs::path& root) {
  std::map<std::string, ino_t> out;
  for (const auto& [rel, kind] : testing::list_tree(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
    out[rel] = st.st_ino;
  }
  return out;
}

// Inode and modification time of every file and link: a file written again in place
// keeps its inode but not its time.
std::map<std::string, std::pair<ino_t, std::int64_t>> untouched(const fs::path& root) {
  std::map<std::string, std::pair<ino_t, std::int64_t>> out;
  for (const auto& [rel, kind] : testing::list_tree(root)) {
    if (kind == "d") continue;
    struct stat st {};
    EXPECT_EQ(::lstat((root / rel).c_str(), &st), 0) << rel;
    out[rel] = {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

ToolResult<void> run(int layout, DatShardOptions options) {
  if (layout == 1) {
    auto done = shard_bundle(options);
    if (!done) return std::unexpected(done.error());
    return {};
  }
  auto done = shard_bundle_v2(options);
  if (!done) return std::unexpected(done.error());
  return {};
}

publish::VerifyReport verify(const fs::path& root) { return testing::verify_dir(root); }
using testing::problems_of;

class Republish : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Layouts, Republish, ::testing::Values(1, 2));

TEST_P(Republish, EveryJobCountWritesTheSameTree) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  dat::testing::write_archive(dir / "a.qva", bundle(300, "a"), true);
  auto world = gen_world::generate_world({.output_dir = dir / "world", .size = 0});
  ASSERT_TRUE(world) << world.error();
  const DatShardOptions inputs[] = {
      {.input = dir / "a.qva"},
      {.eor_portal = dir / "world" / "portal.dat", .eor_cell = dir / "world" / "cell.dat",
       .eor_local = dir / "world" / "local.dat"},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.input ? "archive input" : "DAT input");
    std::map<std::string, std::string> first;
    for (const unsigned jobs : {1u, 2u, 4u, 7u}) {
      DatShardOptions options = input;
      options.output_dir = dir / fmt::format("out-{}-{}", input.input ? "qva" : "dat", jobs);
      options.jobs = jobs;
      ASSERT_TRUE(run(layout, options)) << jobs;
      const auto tree = contents(options.output_dir);
      if (first.empty()) {
        first = tree;
        EXPECT_GT(first.size(), 100u);
      } else {
        EXPECT_EQ(tree, first) << jobs << " workers";
      }
    }
  }
}

TEST_P(Republish, ARerunKeepsEveryFileAndAChangeReplacesOnlyWhatItTouches) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  auto entries = bundle(200, "a");
  dat::testing::write_archive(dir / "a.qva", entries, false);
  DatShardOptions options{.output_dir = dir / "dist", .input = dir / "a.qva"};
  ASSERT_TRUE(run(layout, options));
  const auto before = inodes(options.output_dir);
  const auto times = untouched(options.output_dir);
  const auto manifest = testing::read_text(options.output_dir / "manifest.json");

  // Unchanged input: nothing is replaced, not even manifest.json (its time included).
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new run would take a new time
  ASSERT_TRUE(run(layout, options));
  EXPECT_EQ(untouched(options.output_dir), times);
  EXPECT_EQ(testing::read_text(options.output_dir / "manifest.json"), manifest);
  if (layout == 2) {
    auto report = shard_bundle_v2(options);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->new_shard_count, 0u);
  }

  // One record of eor/local changes: its new shard and the manifest appear; every shard
  // in place stays, and so does what no change touches.
  const auto changed = std::find_if(entries.begin(), entries.end(),
                                    [](const TestEntry& e) { return e.ns == "eor/local"; });
  changed->data = dat::testing::bytes_of("a revised local record");
  dat::testing::write_archive(dir / "b.qva", entries, false);
  options.input = dir / "b.qva";
  ASSERT_TRUE(run(layout, options));
  EXPECT_TRUE(verify(options.output_dir).ok()) << problems_of(verify(options.output_dir));
  const auto after = inodes(options.output_dir);
  std::set<std::string> replaced, added;
  for (const auto& [rel, inode] : after) {
    const auto it = before.find(rel);
    if (it == before.end()) added.insert(rel);
    else if (it->second != inode) replaced.insert(rel);
  }
  const std::string digest = layout == 1 ? manifest::sha256_hex(changed->data)
                                         : hex_encode_16(manifest::short_digest(changed->data));
  const std::string shard = layout == 1 ? "shards/" + digest + ".bin"
                                        : fmt::format("shards/{}/{}.bin", digest.substr(0, 2), digest);
  EXPECT_TRUE(added.contains(shard)) << shard;
  for (const auto& rel : added) {
    EXPECT_TRUE(rel == shard || rel == fmt::format("shards/{}", digest.substr(0, 2))) << "added " << rel;
  }
  std::set<std::string> want_replaced = {"manifest.json"};
  if (layout == 2) {
    want_replaced.insert("manifest/eor-local.bin");
    want_replaced.insert(fmt::format("shards/eor-local/0x{:08X}.bin", changed->file_id));
  }
  EXPECT_EQ(replaced, want_replaced);
}

// Index record `position`'s stored size made larger than the file: the record cannot be
// read, and the error names it.
void cut_record(const fs::path& archive, std::uint32_t position) {
  auto bytes = common::read_file(archive);
  ASSERT_TRUE(bytes);
  auto reader = dat::QvaReader::open(archive);
  ASSERT_TRUE(reader);
  const std::size_t at = reader->header().index_offset + std::size_t{position} * dat::kQvaEntrySize;
  dat::testing::put_u32(*bytes, at + 52, 0x7FFFFFF0);  // comp_size
  ASSERT_TRUE(common::write_file(archive, *bytes));
}

TEST_P(Republish, TheErrorIsTheOneASingleWorkerMeetsFirst) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  const auto entries = bundle(300, "a");
  dat::testing::write_archive(dir / "a.qva", entries, false);
  auto reader = dat::QvaReader::open(dir / "a.qva");
  ASSERT_TRUE(reader);
  // Index positions follow key order; the records at 150 and 220 cannot be read.
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry);
    keys.push_back(fmt::format("{}/{:#x}", entry->namespace_id()->as_str(), entry->file_id));
  }
  fs::copy_file(dir / "a.qva", dir / "cut.qva");
  cut_record(dir / "cut.qva", 220);
  cut_record(dir / "cut.qva", 150);

  // Something in the way of two shards early in the file: a file where a shard's
  // directory (layout 2) or the shard itself (layout 1, a directory) belongs.
  auto block = [&](const fs::path& root, const TestEntry& e) {
    fs::create_directories(root / "shards");
    if (layout == 1) {
      fs::create_directories(root / "shards" / (manifest::sha256_hex(e.data) + ".bin") / "x");
    } else {
      const auto text = hex_encode_16(manifest::short_digest(e.data));
      ASSERT_TRUE(common::write_file(root / "shards" / text.substr(0, 2), dat::testing::bytes_of("x")));
    }
  };
  for (const unsigned jobs : {1u, 2u, 4u}) {
    SCOPED_TRACE(fmt::format("{} workers", jobs));
    // A record that does not read is reported before anything else, and it is the first.
    const auto blocked = dir / fmt::format("blocked-{}", jobs);
    block(blocked, entries[20]);
    auto cut = run(layout, {.output_dir = blocked, .input = dir / "cut.qva", .jobs = jobs});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().to_string().starts_with("read " + keys[150] + ": ")) << cut.error().to_string();

    // Otherwise the first shard in the file that cannot be written.
    block(blocked, entries[200]);
    auto write = run(layout, {.output_dir = blocked, .input = dir / "a.qva", .jobs = jobs});
    ASSERT_FALSE(write);
    const auto text = layout == 1 ? manifest::sha256_hex(entries[20].data)
                                  : hex_encode_16(manifest::short_digest(entries[20].data)).substr(0, 2);
    EXPECT_NE(write.error().to_string().find(text), std::string::npos) << write.error().to_string();
    EXPECT_FALSE(fs::exists(blocked / "manifest.json"));
  }
}

// The input cut short while the run reads it: the run ends with the error of a record
// that no longer reads, never a signal, and publishes nothing.
TEST_P(Republish, AnInputCutShortDuringTheRunEndsItWithAnError) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  dat::testing::write_archive(dir / "a.qva", bundle(300, "a"), false);
  std::atomic<bool> cut{false};
  DatShardOptions options{.output_dir = dir / "dist", .input = dir / "a.qva", .jobs = 2};
  options.progress = [&](ProgressStage stage, std::uint64_t done, std::uint64_t) {
    if (stage == ProgressStage::Shards && done == 10 && !cut.exchange(true)) {
      fs::resize_file(dir / "a.qva", 100);
    }
  };
  auto r = run(layout, options);
  ASSERT_TRUE(cut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("read eor/")) << r.error().to_string();
  EXPECT_FALSE(fs::exists(options.output_dir / "manifest.json"));
  EXPECT_FALSE(fs::exists(options.output_dir / "boot.qva"));
}

// A full disk: a small file system of its own (root only, as CI runs). The run fails
// with one error, and every shard under its final name is whole; over an earlier tree,
// that tree still verifies.
TEST_P(Republish, AFullDiskLeavesNothingUnderAFinalName) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  const auto mount_point = dir / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1536k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  dat::testing::write_archive(dir / "a.qva", bundle(60, "a"), false);
  dat::testing::write_archive(dir / "b.qva", bundle(60, "b"), false);

  const auto root = mount_point / "dist";
  ASSERT_TRUE(run(layout, {.output_dir = root, .input = dir / "a.qva"}));
  ASSERT_TRUE(verify(root).ok());
  auto full = run(layout, {.output_dir = root, .input = dir / "b.qva"});
  ASSERT_FALSE(full) << "the second tree fit: the test needs a smaller file system";
  EXPECT_NE(full.error().to_string().find("No space left on device (os error 28)"), std::string::npos)
      << full.error().to_string();
  EXPECT_TRUE(verify(root).ok()) << problems_of(verify(root));
  for (const auto& [rel, kind] : testing::list_tree(root)) {
    const auto name = fs::path(rel).filename().string();
    EXPECT_FALSE(name.starts_with(".")) << "left behind: " << rel;
    if (kind != "f" || !rel.starts_with("shards/")) continue;
    // Named by the digest of the whole content.
    auto bytes = common::read_file(root / rel);
    ASSERT_TRUE(bytes);
    const std::string digest = layout == 1 ? manifest::sha256_hex(*bytes)
                                           : hex_encode_16(manifest::short_digest(*bytes));
    EXPECT_EQ(name, digest + ".bin") << rel;
  }
}

// A reader verifies the tree over HTTP, again and again, while it is rebuilt from other
// input and back. It never meets a shard that is missing or cut short, and nothing
// beyond the documented window: a manifest that does not match the boot pack or a
// catalog, which the reader reads again once before it reports anything.
TEST_P(Republish, AReaderOfAServedTreeNeverMeetsAPartialShard) {
  const int layout = GetParam();
  ScratchDir dir("republish");
  dat::testing::write_archive(dir / "a.qva", bundle(1500, "a"), false);
  dat::testing::write_archive(dir / "b.qva", bundle(1500, "b"), false);
  const auto root = dir / "www" / "dist";
  ASSERT_TRUE(run(layout, {.output_dir = root, .input = dir / "a.qva"}));
  testing::NginxServer server(dir / "www", false);
  ASSERT_EQ(server.error(), "");

  std::atomic<bool> done{false};
  std::atomic<std::size_t> looks{0};
  std::optional<ToolError> failure;
  // At least ten rebuilds, and as many as it takes for ten looks (however the machine
  // shares its time between the two).
  std::thread rebuild([&] {
    for (int i = 0; (i < 10 || looks < 10) && i < 400 && !failure; ++i) {
      auto r = run(layout, {.output_dir = root, .input = dir / (i % 2 == 0 ? "b.qva" : "a.qva")});
      if (!r) failure = r.error();
    }
    done = true;
  });
  std::vector<std::string> problems;
  while (!done || looks == 0) {
    auto fetcher = client::make_http_store(server.base_url() + "/dist");
    ASSERT_TRUE(fetcher);
    const auto report = publish::verify_tree(**fetcher);
    ++looks;
    for (const auto& p : report.problems) {
      // The documented window only: the boot pack or a catalog against the manifest.
      const bool window = p.find("boot.qva") != std::string::npos || p.find("boot pack") != std::string::npos ||
                          p.find("/manifest/") != std::string::npos;
      if (!window) problems.push_back(p);
    }
  }
  rebuild.join();
  ASSERT_FALSE(failure) << *failure;
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems in " << looks.load() << " looks, first: "
                                << problems.front();
  EXPECT_GE(looks, 10u);
  EXPECT_TRUE(verify(root).ok());
}

}  // namespace
}  // namespace quarvel::tools
