// sharding: the toolkit's self-verifying program. Each scenario writes the fixture
// bundle into a scratch directory of its own, runs one sharding pipeline over it and
// checks what the pipeline returned and wrote. GoogleTest runs them, so --help,
// --gtest_list_tests and --gtest_filter=sharding.<name> work as usual; CTest registers
// each scenario as a test of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fixture.hpp"
#include "scenarios.hpp"

namespace quarvel::sharding {
namespace {

TEST(sharding, boot_qva_round_trips_via_qvareader) {
  if (const auto fixture = shard_fixture()) boot_qva_round_trips_via_qvareader(*fixture);
}

TEST(sharding, boot_pack_covers_spawn_landblock_and_essentials) {
  if (const auto fixture = shard_fixture()) {
    boot_pack_covers_spawn_landblock_and_essentials(*fixture);
  }
}

TEST(sharding, duplicate_records_collapse_to_one_shard_url) {
  if (const auto fixture = shard_fixture()) duplicate_records_collapse_to_one_shard_url(*fixture);
}

TEST(sharding, manifest_lists_every_record_in_source) {
  if (const auto fixture = shard_fixture()) manifest_lists_every_record_in_source(*fixture);
}

TEST(sharding, v2_catalogs_round_trip_via_read_from) {
  if (const auto fixture = v2_shard_fixture()) v2_catalogs_round_trip_via_read_from(*fixture);
}

TEST(sharding, v2_convention_symlinks_point_at_sha256_keyed_shards) {
  if (const auto fixture = v2_shard_fixture()) {
    v2_convention_symlinks_point_at_sha256_keyed_shards(*fixture);
  }
}

TEST(sharding, v2_every_source_record_reachable_via_manifest) {
  if (const auto fixture = v2_shard_fixture()) {
    v2_every_source_record_reachable_via_manifest(*fixture);
  }
}

TEST(sharding, v2_per_namespace_catalogs_exist_for_every_namespace) {
  if (const auto fixture = v2_shard_fixture()) {
    v2_per_namespace_catalogs_exist_for_every_namespace(*fixture);
  }
}

TEST(sharding, v2_top_level_manifest_under_5kb) {
  if (const auto fixture = v2_shard_fixture()) v2_top_level_manifest_under_5kb(*fixture);
}

/// Prints every failure as one line, "sharding.<name>: <message>", beside GoogleTest's
/// own report, so a scenario's name and the reason it failed can be found with grep.
class OneLineFailures : public ::testing::EmptyTestEventListener {
  // The name is taken when the test starts: while a result is being reported GoogleTest
  // holds the lock that current_test_info() would wait for.
  void OnTestStart(const ::testing::TestInfo& test) override {
    name_ = std::string(test.test_suite_name()) + "." + test.name();
  }
  void OnTestEnd(const ::testing::TestInfo&) override { name_.clear(); }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string message = result.message();
    for (char& c : message) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::printf("%s: %s\n", name_.c_str(), message.c_str());
    std::fflush(stdout);
  }

  std::string name_;
};

}  // namespace
}  // namespace quarvel::sharding

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(
      new quarvel::sharding::OneLineFailures);  // the listener list takes ownership
  return RUN_ALL_TESTS();
}
