// The scenarios must fail for the right reason: these tests break a pipeline's output
// tree in one place and check that the scenario then fails with the message that names
// the fault, and that a fixture's scratch directory is gone once its result is released.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "scenarios.hpp"

namespace quarvel::sharding {
namespace {
namespace fs = std::filesystem;

/// Runs `body` with this thread's test results intercepted and returns the messages of
/// the failures it recorded.
std::vector<std::string> failures_of(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    body();
  }
  std::vector<std::string> messages;
  for (int i = 0; i < results.size(); ++i) {
    if (results.GetTestPartResult(i).failed()) {
      messages.emplace_back(results.GetTestPartResult(i).message());
    }
  }
  return messages;
}

using Messages = std::vector<std::string>;

TEST(ScratchDirectory, GoesWithTheFixtureResultWhetherTheScenarioPassedOrFailed) {
  fs::path v1_scratch;
  fs::path v2_scratch;
  {
    const auto v1 = shard_fixture();
    ASSERT_TRUE(v1.has_value());
    const auto v2 = v2_shard_fixture();
    ASSERT_TRUE(v2.has_value());
    v1_scratch = v1->scratch.path();
    v2_scratch = v2->scratch.path();
    // Two runs alive at once work in different directories under the temporary one.
    EXPECT_NE(v1_scratch, v2_scratch);
    std::error_code ec;
    EXPECT_TRUE(fs::equivalent(v1_scratch.parent_path(), fs::temp_directory_path(), ec));
    EXPECT_TRUE(fs::exists(v1_scratch / "dist" / "boot.qva"));
    EXPECT_EQ(v2->dist, v2_scratch / "dist");

    EXPECT_EQ(failures_of([&] { manifest_lists_every_record_in_source(*v1); }), Messages{});
    // A failed check ends the scenario; the release below must still remove the tree.
    fs::remove(v2->dist / "manifest.json");
    EXPECT_EQ(failures_of([&] { v2_top_level_manifest_under_5kb(*v2); }),
              Messages{"read v2 manifest: " + common::IoError::from_errno(ENOENT).debug_string()});
  }
  EXPECT_FALSE(fs::exists(v1_scratch)) << v1_scratch;
  EXPECT_FALSE(fs::exists(v2_scratch)) << v2_scratch;
}

TEST(BrokenTree, DanglingConventionLink) {
  const auto fixture = v2_shard_fixture();
  ASSERT_TRUE(fixture.has_value());
  const auto check = [&] { v2_convention_symlinks_point_at_sha256_keyed_shards(*fixture); };
  ASSERT_EQ(failures_of(check), Messages{});

  const fs::path link = link_path(fixture->dist, "eor/portal", 0x01000828);
  ASSERT_TRUE(fs::is_symlink(link));
  fs::remove(link);
  fs::create_symlink("../00/00000000000000000000000000000000.bin", link);

  EXPECT_EQ(failures_of(check),
            Messages{"convention symlink missing: " + common::quoted_form(link.string())});
}

TEST(BrokenTree, UnsortedCatalog) {
  const auto fixture = v2_shard_fixture();
  ASSERT_TRUE(fixture.has_value());
  const auto check = [&] { v2_catalogs_round_trip_via_read_from(*fixture); };
  ASSERT_EQ(failures_of(check), Messages{});

  // Rewrite eor/cell's catalog with its entries in descending file id order, checksum and
  // magic intact. Ids are stored as unsigned deltas, so a descending step is written as
  // the delta that wraps around 32 bits; the decoder refuses it.
  const fs::path path = catalog_path(fixture->dist, "eor/cell");
  auto original = common::read_file(path);
  ASSERT_TRUE(original.has_value());
  auto catalog = manifest::NamespaceCatalog::read_from(*original, "eor/cell");
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->entries.size(), 4u);

  std::vector<std::uint8_t> bytes(original->begin(), original->begin() + 16);  // header
  std::uint32_t previous = 0;
  for (auto it = catalog->entries.rbegin(); it != catalog->entries.rend(); ++it) {
    manifest::write_uleb128(bytes, static_cast<std::uint32_t>(it->file_id - previous));
    bytes.insert(bytes.end(), it->digest.begin(), it->digest.end());
    manifest::write_uleb128(bytes, it->size);
    previous = it->file_id;
  }
  const std::uint32_t crc = manifest::crc32_ieee(bytes);
  for (int shift = 0; shift < 32; shift += 8) {
    bytes.push_back(static_cast<std::uint8_t>(crc >> shift));
  }
  bytes.insert(bytes.end(), {'S', 'N', 'V', 'Q'});
  ASSERT_TRUE(common::write_file(path, bytes));

  EXPECT_EQ(failures_of(check),
            Messages{"read eor/cell catalog: entry count overflow: declared 4 but only " +
                     std::to_string(bytes.size() - 24) + " bytes remain"});
}

TEST(BrokenTree, OversizedManifest) {
  const auto fixture = v2_shard_fixture();
  ASSERT_TRUE(fixture.has_value());
  const auto check = [&] { v2_top_level_manifest_under_5kb(*fixture); };
  ASSERT_EQ(failures_of(check), Messages{});

  // Still a valid document, padded with trailing white space to exactly the limit.
  const fs::path path = fixture->dist / "manifest.json";
  auto bytes = common::read_file(path);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_LT(bytes->size(), 5120u);
  bytes->resize(5120, ' ');
  ASSERT_TRUE(common::write_file(path, *bytes));

  EXPECT_EQ(failures_of(check), Messages{"top-level v2 manifest must be <5 KB; got 5120 bytes"});
}

}  // namespace
}  // namespace quarvel::sharding
