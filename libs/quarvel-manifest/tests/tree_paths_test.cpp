/*
 * Checks that the paths a publisher writes are exactly what the templates it publishes expand to,
 * so a client following a template reaches the written file. It also checks that link names parse
 * back only in their exact written form and that digest file names are recognised strictly.
 */
#include "quarvel/manifest/tree_paths.hpp"

#include <gtest/gtest.h>

#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest {
namespace {

// A 16-byte digest whose first byte chooses the two-character prefix directory, with a 0xEF last
// byte so both ends show in the hex.
ShortDigest digest_of(std::uint8_t first) {
  ShortDigest d{};
  d[0] = first;
  d[15] = 0xEF;
  return d;
}

TEST(TreePaths, WriterPathsAreTheTemplatesItPublishes) {
  const ShortDigest d = digest_of(0x3F);
  const std::string text = hex_lower(d);
  // With first byte 0x3F, the prefix directory is "3f", the first two lowercase hex characters.
  EXPECT_EQ(v2_shard_path(d), "shards/3f/" + text + ".bin");
  // The shard template has no slug placeholder, so the slug "any" is ignored.
  EXPECT_EQ(v2_shard_path(d), expand_template(kShardUrlTemplate, "any", text));
  EXPECT_EQ(v2_catalog_path("eor/portal"), "manifest/eor-portal.bin");
  EXPECT_EQ(v2_catalog_path("eor/portal"),
            expand_template(kCatalogUrlTemplate, namespace_slug("eor/portal"), ""));
  EXPECT_EQ(v1_shard_path(std::string(64, 'a')), "shards/" + std::string(64, 'a') + ".bin");
  EXPECT_EQ(link_path("eor/cell", 0x0A0B0C0D), "shards/eor-cell/0x0A0B0C0D.bin");
  // The target is relative to shards/<slug>/, stepping up one level into the digest's prefix
  // directory.
  EXPECT_EQ(link_target(d), "../3f/" + text + ".bin");
}

TEST(TreePaths, ExpandingPutsTextInOnce) {
  // A slug that looks like a placeholder stays as it is.
  EXPECT_EQ(expand_template("m/{namespace_slug}/{sha256}", "{sha256}", "ab12"), "m/{sha256}/ab12");
  // {sha256_prefix2} takes the digest's first two characters. An unknown placeholder and a lone
  // '{' are left as they are.
  EXPECT_EQ(expand_template("{sha256_prefix2}/{unknown}{", "s", "ab12"), "ab/{unknown}{");
}

TEST(TreePaths, LinkNamesReadBackOnlyInTheirOwnForm) {
  for (const std::uint32_t id : {0u, 1u, 0x0A0B0C0Du, 0xFFFFFFFFu}) {
    EXPECT_EQ(parse_link_name(link_name(id)), id);
  }
  // Only "0x", eight uppercase hex digits and ".bin" parse back. Lowercase, 7 or 9 digits, a wrong
  // prefix or suffix, a non-hex digit and empty text all give nullopt.
  for (const char* bad : {"0x0a0b0c0d.bin", "0x0A0B0C0.bin", "0x0A0B0C0D.bi", "1x0A0B0C0D.bin",
                          "0x0A0B0C0G.bin", "0x0A0B0C0D0.bin", ""}) {
    EXPECT_EQ(parse_link_name(bad), std::nullopt) << bad;
  }
}

TEST(TreePaths, DigestFileNames) {
  // The name must be exactly the given count of lowercase hex characters followed by ".bin".
  EXPECT_TRUE(is_digest_file_name(std::string(32, 'f') + ".bin", 32));
  EXPECT_FALSE(is_digest_file_name(std::string(32, 'F') + ".bin", 32));
  EXPECT_FALSE(is_digest_file_name(std::string(31, 'f') + ".bin", 32));
  EXPECT_FALSE(is_digest_file_name(std::string(32, 'f') + ".tmp", 32));
  EXPECT_FALSE(is_digest_file_name(std::string(31, 'f') + "g.bin", 32));
}

}  // namespace
}  // namespace quarvel::manifest
