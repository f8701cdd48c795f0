/*
 * Pins the exact text to_json writes for a layout-1 Manifest: two-space indentation, a fixed
 * member order, shards in key byte order, exact JSON escapes, and no trailing newline. Reader
 * tests edit this text by search and replace. A change to the writer's layout therefore shows here
 * first, and it also changes what those edits find.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest.hpp"

namespace quarvel::manifest {
namespace {

// Derives digest and url from the content, so equal contents give equal entries.
ShardEntry shard(std::string_view content) {
  const std::string sha = sha256_hex(content);
  return ShardEntry{sha, content.size(), "shards/" + sha + ".bin"};
}

// A default Manifest writes zero iterations. Empty covers and shards are written inline as [] and
// {}, not opened across lines.
TEST(ManifestV1, EmptyContainersAndMemberOrder) {
  Manifest m;
  m.generated_at = "2024-01-02T03:04:05Z";
  m.boot_pack = BootPack{"boot.qva", 24, std::string(64, 'a'), {}};
  EXPECT_EQ(to_json(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"generated_at\": \"2024-01-02T03:04:05Z\",\n"
            "  \"source\": {\n"
            "    \"portal_dat_iteration\": 0,\n"
            "    \"cell_dat_iteration\": 0,\n"
            "    \"local_dat_iteration\": 0\n"
            "  },\n"
            "  \"boot_pack\": {\n"
            "    \"url\": \"boot.qva\",\n"
            "    \"size\": 24,\n"
            "    \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "    \"covers\": []\n"
            "  },\n"
            "  \"shards\": {}\n"
            "}");
}

TEST(ManifestV1, SmallDocumentIsExact) {
  Manifest m;
  m.generated_at = "2025-06-30T23:59:59Z";
  // 4294967295 is the largest u32 and 18446744073709551615 the largest u64. Both must be written
  // as plain decimals, with no sign or exponent.
  m.source = {7, 4294967295u, 3};
  m.boot_pack = BootPack{"boot.qva", 18446744073709551615u, "b0", {"eor/portal:0x0000001F"}};
  // The document lists keys in byte order of the key texts: eor/cell before eor/portal,
  // and the keys of label "eor" after those of "eor/..." because ':' follows '/', although
  // the label "eor" itself sorts first.
  m.shards["eor/portal:0x0E000002"] = ShardEntry{"d1", 3, "shards/d1.bin"};
  // Two keys may hold the same entry; the writer writes each one in full, with no sharing.
  m.shards["eor/cell:0x00000001"] = ShardEntry{"d1", 3, "shards/d1.bin"};
  m.shards["eor:0x00000001"] = ShardEntry{"d2", 0, "shards/d2.bin"};
  EXPECT_EQ(to_json(m),
            R"({
  "version": 1,
  "generated_at": "2025-06-30T23:59:59Z",
  "source": {
    "portal_dat_iteration": 7,
    "cell_dat_iteration": 4294967295,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.qva",
    "size": 18446744073709551615,
    "sha256": "b0",
    "covers": [
      "eor/portal:0x0000001F"
    ]
  },
  "shards": {
    "eor/cell:0x00000001": {
      "sha256": "d1",
      "size": 3,
      "url": "shards/d1.bin"
    },
    "eor/portal:0x0E000002": {
      "sha256": "d1",
      "size": 3,
      "url": "shards/d1.bin"
    },
    "eor:0x00000001": {
      "sha256": "d2",
      "size": 0,
      "url": "shards/d2.bin"
    }
  }
})");
}

TEST(ManifestV1, TextsAreEscapedExactly) {
  Manifest m;
  // Every control character, quote and backslash; non-ASCII UTF-8 and DEL pass unchanged.
  std::string all_controls;
  // Builds the 32 bytes 0x00 to 0x1F in order.
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  m.generated_at = all_controls;
  m.boot_pack.url = "q\"b\\s/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  m.boot_pack.covers = {"\t:0x00000000"};
  m.shards["k\n\"\x1F:0x00000001"] = ShardEntry{"", 1, "\\"};
  const std::string text = to_json(m);
  EXPECT_NE(text.find("\"generated_at\": \"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006"
                      "\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013"
                      "\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
                      "\\u001e\\u001f\",\n"),
            std::string::npos)
      << text;
  // The quote and the backslash are escaped, but '/' is not. DEL and the multibyte sequences are
  // copied as raw bytes.
  EXPECT_NE(text.find("\"url\": \"q\\\"b\\\\s/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    \"covers\": [\n      \"\\t:0x00000000\"\n    ]\n"), std::string::npos)
      << text;
  // Keys are escaped like values, and an empty digest is written as "".
  EXPECT_NE(text.find("    \"k\\n\\\"\\u001f:0x00000001\": {\n      \"sha256\": \"\",\n"
                      "      \"size\": 1,\n      \"url\": \"\\\\\"\n    }\n"),
            std::string::npos)
      << text;
}

// Two different keys with identical content must produce the same url twice in the text.
TEST(ManifestV1, IdenticalContentsShareDigestAndUrl) {
  Manifest m;
  m.shards[format_shard_key("eor/portal", 1)] = shard("same");
  m.shards[format_shard_key("eor/portal", 2)] = shard("same");
  const std::string text = to_json(m);
  const std::string url = "\"url\": \"shards/" + sha256_hex("same") + ".bin\"";
  const auto first = text.find(url);
  ASSERT_NE(first, std::string::npos);
  // Searching again from first + 1 finds the second, separate occurrence.
  EXPECT_NE(text.find(url, first + 1), std::string::npos);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n"));
}

}  // namespace
}  // namespace quarvel::manifest
