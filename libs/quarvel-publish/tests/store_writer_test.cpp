// open_store_writer: which writer a destination gets, and the destinations it refuses
// before anything is written or sent.

#include <gtest/gtest.h>

#include <string>

#include "quarvel/publish/s3_writer.hpp"
#include "quarvel/publish/store_writer.hpp"
#include "quarvel/testing/scratch_dir.hpp"

namespace quarvel::publish {
namespace {

// Each destination is refused before anything is written or sent, with a message that quotes it:
// http(s) URLs, bucket names outside the stated rules, and prefixes containing a dot component.
TEST(OpenStoreWriter, RefusesWhatCannotBeWrittenNamingIt) {
  struct Case {
    const char* dest;
    std::string message;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/x", "\"http://127.0.0.1:9/x\": mirror writes into a local directory or an s3:// bucket"},
      {"https://example.invalid/t", "\"https://example.invalid/t\": mirror writes into a local directory or an s3:// bucket"},
      {"s3://No_Such/p",
       "\"s3://No_Such/p\": \"No_Such\" is not a bucket name (3-63 lowercase letters, digits, dots, hyphens)"},
      {"s3://bucket/a/../b", "\"s3://bucket/a/../b\": prefix \"a/../b\": dot component in path refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto writer = open_store_writer(c.dest);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().message, c.message);
  }
}

// A plain path gets a writer that is not an S3Writer and holds links. It reads back what it wrote
// and maps a relative name to a path under the directory, and its one fetch shows up as one file
// read.
TEST(OpenStoreWriter, ADirectoryIsWrittenAndReadBackThroughOneWriter) {
  common::ScratchDir dir("store-writer");
  auto writer = open_store_writer((dir / "tree").string());
  ASSERT_TRUE(writer) << writer.error().message;
  EXPECT_EQ(dynamic_cast<S3Writer*>(writer->get()), nullptr);
  EXPECT_TRUE((*writer)->holds_links());
  const std::string text = "{\"layout\":2}";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  ASSERT_TRUE((*writer)->put("manifest.json", bytes, false));
  EXPECT_EQ((*writer)->size_of("manifest.json"), text.size());
  auto back = (*writer)->fetch("manifest.json", 100);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(std::string(back->begin(), back->end()), text);
  EXPECT_EQ((*writer)->local_path("manifest.json"), dir / "tree" / "manifest.json");
  EXPECT_EQ((*writer)->files_read().size(), 1u);
}

}  // namespace
}  // namespace quarvel::publish
