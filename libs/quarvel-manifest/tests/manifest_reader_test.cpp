/*
 * Checks that parse_manifest reads back exactly what the layout-1 writer produces, takes members
 * in any order while skipping unknown ones, and refuses malformed text with a message that starts
 * with a fixed description and carries a " at line ... column ..." position. The shard and sample
 * helpers build documents from content, so the expected values follow from the bytes.
 * read_manifest_version is tested on its own: it reports 1 or 2 from the version member, but it
 * still parses the whole text and gives exact positions in its errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest {
namespace {

// The digest is the lowercase hex SHA-256 of the content and the url is derived from it. Two
// shards with equal content, like the two "model" entries in sample, therefore compare equal.
ShardEntry shard(std::string_view content) {
  const std::string sha = sha256_hex(content);
  return ShardEntry{sha, content.size(), "shards/" + sha + ".bin"};
}

Manifest sample() {
  Manifest m;
  m.generated_at = "2025-01-01T00:00:00Z";
  // SourceMeta's aggregate order is portal, cell, local (see the {1, 2, 3} check below). So this
  // is portal 7, cell 8, local 9.
  m.source = {7, 8, 9};
  // One covers key has no entry in shards, yet the round trip below is expected to succeed, so the
  // reader does not match covers against shard keys.
  m.boot_pack = BootPack{"boot.qva", 99, std::string(64, 'b'),
                         {"eor/cell:0xA9B4FFFF", "eor/portal:0x0E000002"}};
  m.shards["eor/cell:0xA9B4FFFF"] = shard("terrain");
  m.shards["eor/portal:0x01000827"] = shard("model");
  m.shards["eor/portal:0x01000828"] = shard("model");
  return m;
}

TEST(ManifestV1Reader, RoundTripsWhatTheWriterWrites) {
  Manifest m = sample();
  auto back = parse_manifest(to_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // Empty containers and texts that need escaping.
  m.shards.clear();
  m.boot_pack.covers.clear();
  // A control byte, a quote, a backslash and a two-byte UTF-8 sequence. The writer must escape the
  // first three and the reader must restore all four byte for byte.
  m.generated_at = "\x01\"\\\xC3\xA9";
  // A key with a quote in it, paired with empty content, so the entry has size 0 and the digest of
  // no bytes.
  m.shards["a\"b:0x00000001"] = shard("");
  back = parse_manifest(to_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ManifestV1Reader, ReadsAnyOrderAndSkipsUnknownMembers) {
  // Version 5 is accepted, so the reader does not check the version's value. Unknown members are
  // skipped at the top level, inside boot_pack and inside a shard entry, including nested arrays,
  // null and true.
  const std::string text = R"({"shards": {"k:0x1": {"url": "u", "x": [1], "size": 3, "sha256": "s"}},
    "extra": {"deep": [null, true]}, "boot_pack": {"covers": ["k:0x1"], "sha256": "h", "size": 0, "url": "b", "y": 1},
    "source": {"local_dat_iteration": 3, "cell_dat_iteration": 2, "portal_dat_iteration": 1},
    "generated_at": "g", "version": 5})";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, 5u);
  EXPECT_EQ(m->source, (SourceMeta{1, 2, 3}));
  EXPECT_EQ(m->boot_pack, (BootPack{"b", 0, "h", {"k:0x1"}}));
  ASSERT_EQ(m->shards.size(), 1u);
  EXPECT_EQ(m->shards.at("k:0x1"), (ShardEntry{"s", 3, "u"}));
}

TEST(ManifestV1Reader, ReadingErrors) {
  // The cases below edit the writer's exact pretty-printed text, so their search strings depend on
  // its indentation and member order.
  const std::string base = to_json(sample());
  // Replaces only the first occurrence in a fresh copy of base. If the search text is missing, the
  // EXPECT_NE reports it; replace with npos would then throw std::out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Shards are written in key byte order, so this cell key comes first. Its sha256 member follows
  // on the next line.
  const std::string first_shard = "\"eor/cell:0xA9B4FFFF\": {";
  struct Case {
    std::string text;
    std::string message_start;
  };
  // "size": 7 first matches the shard of "terrain" (7 bytes), because the boot pack's size is 99.
  // Renaming covers to "x" leaves covers missing while "x" is skipped. The "3,\n" edit hits the
  // first covers element, which is followed by a comma because covers has two. Moving the source
  // object to "s" makes null the only error.
  const Case cases[] = {
      {replace("  \"version\": 1,\n", ""), "missing field `version`"},
      {replace("\"version\": 1,", "\"version\": 1, \"version\": 1,"), "duplicate field `version`"},
      {replace("    \"covers\": [\n", "    \"x\": [\n"), "missing field `covers`"},
      {replace("    \"size\": 99,\n", ""), "missing field `size`"},
      {replace(first_shard, "\"eor/portal:0x01000828\": {"), "duplicate field `eor/portal:0x01000828`"},
      {replace(first_shard + "\n      \"sha256\"", first_shard + "\n      \"sha\""),
       "missing field `sha256`"},
      {replace("\"size\": 7", "\"size\": 18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {replace("\"size\": 7", "\"size\": \"7\""), "invalid type: string \"7\", expected u64"},
      {replace("\"shards\": {", "\"shards\": ["), "invalid type: array, expected a map"},
      {replace("\"eor/cell:0xA9B4FFFF\",\n", "3,\n"), "invalid type: integer `3`, expected a string"},
      {replace("\"source\": {", "\"source\": null, \"s\": {"), "invalid type: null, expected struct SourceMeta"},
      {"[]", "invalid type: array, expected struct Manifest"},
      {"", "invalid type: end of input, expected struct Manifest"},
      {base + "}", "trailing characters"},
      {base.substr(0, base.size() - 1), "end of input while parsing an object"},
  };
  // Besides its start, each message must carry a position, whatever the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(c.message_start)) << m.error().message;
    EXPECT_NE(m.error().message.find(" at line "), std::string::npos) << m.error().message;
  }
}

TEST(ManifestV1Reader, DuplicateShardKeyNamesItsPosition) {
  auto m = parse_manifest(
      "{\"shards\": {\"k:0x1\": {\"sha256\": \"a\", \"size\": 1, \"url\": \"u\"},\n"
      " \"k:0x1\": {\"sha256\": \"b\", \"size\": 1, \"url\": \"u\"}}}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "duplicate field `k:0x1` at line 2 column 2");
}

// A layout-2 document and a layout-1 document must each be told apart by the version member alone.
TEST(ManifestVersion, TellsTheLayoutsApartAndChecksTheRest) {
  ManifestV2 v2;
  v2.shard_url_template = std::string(kShardUrlTemplate);
  auto version = read_manifest_version(to_json(v2));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, 2u);
  version = read_manifest_version(to_json(sample()));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, 1u);

  // Positions traced: in {"version": 1, "version": 2}, column 16 is the second key's quote, and -1
  // is reported at its first character, column 13. Missing fields and end of input are reported
  // one column past the last character (14 and 21 characters here). The unclosed array after a
  // valid version shows the whole text is parsed.
  const std::pair<std::string, std::string> bad[] = {
      {R"({"shards": {}})", "missing field `version` at line 1 column 15"},
      {R"({"version": 1, "version": 2})", "duplicate field `version` at line 1 column 16"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version": 2, "x": [)", "end of input while parsing a value at line 1 column 22"},
      {"xyz", "invalid type: invalid value, expected a manifest object at line 1 column 1"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    auto v = read_manifest_version(text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, message);
  }
}

}  // namespace
}  // namespace quarvel::manifest
