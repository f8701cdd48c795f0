#pragma once
// Bundles for the pipeline tests: the seven-record fixture archive, record maps with
// owned bytes, and small readers of the trees the pipeline writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/testing/fixture_records.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools::testing {

using dat::testing::bytes_of;
using dat::testing::TestEntry;

/// The seven records of the fixture bundle, in the order they are added.
inline std::vector<TestEntry> fixture_entries() {
  std::vector<TestEntry> entries;
  for (const auto& record : quarvel::testing::kFixtureRecords) {
    entries.push_back({std::string(record.namespace_label), record.file_id, bytes_of(record.contents)});
  }
  return entries;
}

/// Records map whose bytes live in the value itself (for stage functions).
struct OwnedRecords {
  std::deque<std::vector<std::uint8_t>> storage;
  RecordMap records;
  void add(std::string label, std::uint32_t id, std::vector<std::uint8_t> bytes) {
    storage.push_back(std::move(bytes));
    records[{std::move(label), id}] = storage.back();
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

/// Every entry under `root`, relative, with a kind marker: "f" file, "l" link (with its
/// target), "d" directory.
inline std::map<std::string, std::string> list_tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) out[rel] = "l " + std::filesystem::read_symlink(entry.path()).string();
    else if (entry.is_directory()) out[rel] = "d";
    else out[rel] = "f";
  }
  return out;
}

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

inline mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace quarvel::tools::testing
