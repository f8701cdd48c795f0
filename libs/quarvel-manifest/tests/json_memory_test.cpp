// What the manifest readers take from the heap, measured through operator new: documents
// built to grow once read are refused before they take more than three times their text,
// and a large written manifest still reads.
#define QUARVEL_HEAP_PEAK_DEFINE
#include "quarvel/testing/heap_peak.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest {
namespace {

// One mebibyte, 1,048,576 bytes.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// A layout-1 document whose "covers" or "shards" member is `fill`, repeated up to `size`
// bytes of text in all.
std::string layout1_with(std::string_view member, std::string_view first, std::size_t size,
                         const std::function<std::string(std::size_t)>& item) {
  // The member under test is opened last, so the items appended below land inside it, while the
  // other member stays empty.
  std::string text = R"({"version": 1, "generated_at": "", "source": {"portal_dat_iteration": 0,
    "cell_dat_iteration": 0, "local_dat_iteration": 0}, )";
  text += member == "covers" ? R"("shards": {}, "boot_pack": {"url": "", "size": 0, "sha256": "", "covers": [)"
                             : R"("boot_pack": {"url": "", "size": 0, "sha256": "", "covers": []}, "shards": {)";
  text += first;
  // Items are appended while the text is more than 64 bytes short of `size`, which leaves room for
  // the closing brackets.
  for (std::size_t i = 0; text.size() + 64 < size; ++i) text += item(i);
  text += member == "covers" ? "]}}" : "}}";
  return text;
}

// Each document must be refused with the memory message. That message names 3 × the text size plus
// 64 KiB and a line number. The heap peak must also stay within that budget plus 4096 bytes.
TEST(ManifestReaderMemory, DocumentsBuiltToGrowAreRefusedWithinTheirBudget) {
  struct Case {
    std::string name;
    std::string text;
    bool layout2;
  };
  const Case cases[] = {
      {"16 MiB layout 1, covers of empty strings",
       layout1_with("covers", "\"\"", 16 * kMiB, [](std::size_t) { return std::string(",\"\""); }),
       false},
      {"16 MiB layout 1, shards of short keys and empty entries",
       layout1_with("shards", R"("":{"sha256":"","size":0,"url":""})", 16 * kMiB,
                    [](std::size_t i) {
                      // Hex keys of `i` never repeat, and none equals the empty first key, so
                      // every entry is a new map member.
                      return fmt::format(",\"{:x}\":{{\"sha256\":\"\",\"size\":0,\"url\":\"\"}}", i);
                    }),
       false},
      {"1 MiB layout 2, namespaces of empty strings",
       [] {
         std::string text =
             R"({"version": 2, "generated_at": "", "source": {"portal_dat_iteration": 0, "cell_dat_iteration": 0,
             "local_dat_iteration": 0}, "boot_pack": {"url": "", "size": 0, "sha256": ""}, "catalog_version": 1,
             "shard_url_template": "", "namespaces": ["")";
         while (text.size() < kMiB) text += ",\"\"";
         return text + "]}";
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the peak right before parsing means only the parse and its message are counted.
    testing::heap_peak_reset();
    std::string message;
    if (c.layout2) {
      auto m = parse_manifest_v2(c.text);
      ASSERT_FALSE(m);
      message = m.error().message;
    } else {
      auto m = parse_manifest(c.text);
      ASSERT_FALSE(m);
      message = m.error().message;
    }
    const std::size_t peak = testing::heap_peak_since_reset();
    EXPECT_TRUE(message.starts_with(fmt::format("the document would take more than {} bytes of memory once read",
                                                3 * c.text.size() + (64 << 10))))
        << message;
    EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    // The budget, and what the message is made of.
    EXPECT_LE(peak, 3 * c.text.size() + (64 << 10) + 4096) << "text " << c.text.size();
    if (!c.layout2) {
      // For the two 16 MiB layout-1 cases, the peak plus the text itself must fit in 64 MiB.
      EXPECT_LE(peak + c.text.size(), 64 * kMiB);
    }
  }
}

TEST(ManifestReaderMemory, AWrittenManifestReadsWithinTheBudget) {
  Manifest m;
  m.generated_at = "2026-01-01T00:00:00Z";
  // Forty thousand distinct shard keys, each with its own digest, size and URL.
  for (std::uint32_t id = 0; id < 40000; ++id) {
    const std::string sha = sha256_hex(fmt::format("record {}", id));
    const std::string key = fmt::format("eor/portal:0x{:08X}", 0x0E000000u + id);
    m.shards.emplace(key, ShardEntry{sha, id, "shards/" + sha + ".bin"});
    // One shard in four, 10,000 in all, is also listed in the boot pack's covers.
    if (id % 4 == 0) m.boot_pack.covers.push_back(key);
  }
  const std::string text = to_json(m);
  testing::heap_peak_reset();
  auto back = parse_manifest(text);
  const std::size_t peak = testing::heap_peak_since_reset();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  // A genuine document gets no 64 KiB allowance: its peak must stay within three times its text.
  EXPECT_LE(peak, 3 * text.size()) << "text " << text.size();
}

}  // namespace
}  // namespace quarvel::manifest
