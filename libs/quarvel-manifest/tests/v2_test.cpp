/*
 * Tests ManifestV2's JSON. The writer's exact layout is pinned, and round trips must be exact,
 * including an absent catalog template written as null. The reader takes members in any order,
 * skips unknown ones and treats a missing catalog template as absent. It is still strict on types,
 * integer ranges, duplicates, UTF-8, escapes and nesting depth, and every error ends with its line
 * and column. Later tests pin namespace_slug, and fix that the optional closure_index, packs and
 * changed_files members are written in that order after the templates and are checked like
 * boot_pack.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "quarvel/manifest/v2.hpp"

namespace quarvel::manifest {
namespace {

ManifestV2 sample() {
  ManifestV2 m;
  m.generated_at = "2025-01-01T00:00:00Z";
  m.source = {1, 2, 3};
  // The expected text below has no covers member, so BootPackV2 drops the covers.
  m.boot_pack = BootPackV2::from(BootPack{"boot.qva", 42, std::string(64, 'f'), {"x:0x1"}});
  m.namespaces = {"eor/cell", "eor/portal"};
  m.shard_url_template = std::string(kShardUrlTemplate);
  m.catalog_url_template = std::string(kCatalogUrlTemplate);
  return m;
}

// catalog_version is never set in sample, yet 1 is written, so that is its default.
TEST(ManifestV2, WritesTheSharedLayout) {
  const std::string expected = R"({
  "version": 2,
  "generated_at": "2025-01-01T00:00:00Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.qva",
    "size": 42,
    "sha256": "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
  },
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin"
})";
  EXPECT_EQ(to_json(sample()), expected);
}

TEST(ManifestV2, RoundTripsIncludingAnAbsentTemplate) {
  ManifestV2 m = sample();
  auto back = parse_manifest_v2(to_json(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // An absent template is written as null rather than omitted, and an empty namespaces list as [].
  m.catalog_url_template.reset();
  m.namespaces.clear();
  m.generated_at = "\x01\"\\\xC3\xA9";
  const std::string text = to_json(m);
  EXPECT_NE(text.find("  \"namespaces\": [],\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\"catalog_url_template\": null\n}")) << text;
  back = parse_manifest_v2(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ManifestV2, ReadsAnyOrderSkipsUnknownMembersAndTakesMissingTemplateAsAbsent) {
  // Version 0 and catalog_version 99 are accepted as values. Surrounding whitespace is allowed. A
  // surrogate pair decodes to one four-byte UTF-8 character, and "\/" decodes to "/". The largest
  // u64 and u32 values fit.
  const std::string text = R"( {"namespaces": ["a\u00e9\ud83d\ude00\/"], "extra": {"deep": [1, {"x": null}, "s", -2.5e3, true]},
    "boot_pack": {"sha256": "s", "more": [], "size": 18446744073709551615, "url": "u"},
    "shard_url_template": "t", "catalog_version": 99, "generated_at": "g",
    "source": {"local_dat_iteration": 3, "cell_dat_iteration": 2, "portal_dat_iteration": 4294967295, "x": {}},
    "version": 0} )";
  auto m = parse_manifest_v2(text);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, 0u);
  EXPECT_EQ(m->catalog_version, 99u);
  EXPECT_EQ(m->namespaces, std::vector<std::string>{"a\xC3\xA9\xF0\x9F\x98\x80/"});
  EXPECT_EQ(m->boot_pack, (BootPackV2{"u", 18446744073709551615u, "s"}));
  EXPECT_EQ(m->source, (SourceMeta{4294967295u, 2, 3}));
  EXPECT_FALSE(m->catalog_url_template.has_value());
}

TEST(ManifestV2, ReadingErrors) {
  // A valid document with one member replaced: {MEMBER} is substituted.
  const std::string base = to_json(sample());
  // Copies base and replaces the first occurrence. A search text that is missing is reported,
  // because replace at npos would throw.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {replace("  \"namespaces\": [\n    \"eor/cell\",\n    \"eor/portal\"\n  ],\n", ""),
       "missing field `namespaces`"},
      {replace("  \"version\": 2,\n", ""), "missing field `version`"},
      {replace("\"version\": 2,", "\"version\": 2, \"version\": 2,"), "duplicate field `version`"},
      {replace("\"catalog_url_template\": \"manifest/{namespace_slug}.bin\"",
               "\"catalog_url_template\": null, \"catalog_url_template\": null"),
       "duplicate field `catalog_url_template`"},
      {replace("    \"cell_dat_iteration\": 2,\n", ""), "missing field `cell_dat_iteration`"},
      {replace("\"local_dat_iteration\": 3", "\"local_dat_iteration\": 3, \"local_dat_iteration\": 3"),
       "duplicate field `local_dat_iteration`"},
      {replace("    \"size\": 42,\n", ""), "missing field `size`"},
      {replace("\"url\": \"boot.qva\",", "\"url\": \"boot.qva\", \"url\": \"b\","),
       "duplicate field `url`"},
      {replace("\"version\": 2", "\"version\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {replace("\"version\": 2", "\"version\": -1"), "invalid value: integer `-1`, expected u32"},
      {replace("\"version\": 2", "\"version\": 2.0"),
       "invalid type: floating point `2.0`, expected u32"},
      {replace("\"version\": 2", "\"version\": \"2\""),
       "invalid type: string \"2\", expected u32"},
      {replace("\"size\": 42", "\"size\": 18446744073709551616"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {replace("\"generated_at\": \"2025-01-01T00:00:00Z\"", "\"generated_at\": null"),
       "invalid type: null, expected a string"},
      {replace("\"eor/cell\"", "7"), "invalid type: integer `7`, expected a string"},
      {replace("\"catalog_url_template\": \"manifest/{namespace_slug}.bin\"",
               "\"catalog_url_template\": false"),
       "invalid type: boolean `false`, expected a string or null"},
      {replace("\"source\": {", "\"source\": [{"), "invalid type: array, expected struct SourceMeta"},
      {"[]", "invalid type: array, expected struct ManifestV2"},
      {"", "invalid type: end of input, expected struct ManifestV2"},
      {base + "x", "trailing characters"},
      {base.substr(0, base.size() - 1), "end of input while parsing an object"},
      {replace("\"eor/cell\"", "\"eor\xFF\""), "invalid utf-8 in string"},
      {replace("\"eor/cell\"", "\"eor\\x\""), "invalid escape"},
      {replace("\"eor/cell\"", "\"\\ud800\""), "unpaired surrogate in \\u escape"},
      {replace("\"version\": 2,", "\"version\": 2,,"), "expected a string key"},
      {replace("\"version\": 2,", "\"x\": " + std::string(200, '[') + std::string(200, ']') + ","),
       "nesting too deep"},
  };
  // The position must follow the description directly; anything between them fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest_v2(c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message.starts_with(c.message_start + " at line "))
        << m.error().message;
  }
}

TEST(ManifestV2, ErrorsNameLineAndColumn) {
  auto m = parse_manifest_v2("{\n  \"version\": 1,\n  \"version\": 2}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "duplicate field `version` at line 3 column 3");
  // The text is 14 characters long, and the missing member is reported at column 15, just past the
  // closing brace. generated_at is the first member of the written order that is absent.
  m = parse_manifest_v2("{\"version\": 1}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "missing field `generated_at` at line 1 column 15");
}

// Only '/' becomes '-'. An existing '-' and non-ASCII bytes are kept, and an empty label gives an
// empty slug.
TEST(ManifestV2, NamespaceSlugReplacesOnlySlashes) {
  EXPECT_EQ(namespace_slug("eor/portal"), "eor-portal");
  EXPECT_EQ(namespace_slug("eor/cell"), "eor-cell");
  EXPECT_EQ(namespace_slug("plain"), "plain");
  EXPECT_EQ(namespace_slug(""), "");
  EXPECT_EQ(namespace_slug("a/b/c"), "a-b-c");
  EXPECT_EQ(namespace_slug("A/\xC3\xA9/-"), "A-\xC3\xA9--");
}

}  // namespace
}  // namespace quarvel::manifest

namespace quarvel::manifest {
namespace {

// The closure index is written last and only when present, so a tree without one keeps
// its manifest text, and a reader that does not know the member skips it.
TEST(ManifestV2, ClosureIndexIsOptionalAndWrittenLast) {
  // Without closure_index, the text must not mention the member at all.
  ManifestV2 m;
  m.generated_at = "2025-01-01T00:00:00Z";
  m.namespaces = {"eor/cell"};
  m.shard_url_template = std::string(kShardUrlTemplate);
  const std::string without = to_json(m);
  EXPECT_EQ(without.find("closure_index"), std::string::npos);

  // Setting closure_index places it after catalog_url_template, which is null here because it was
  // never set.
  m.closure_index = ClosureIndexRef{"closure/index-00.bin", 77, std::string(64, 'a')};
  const std::string with = to_json(m);
  EXPECT_TRUE(with.ends_with(R"("catalog_url_template": null,
  "closure_index": {
    "url": "closure/index-00.bin",
    "size": 77,
    "sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
  }
})")) << with;
  auto back = parse_manifest_v2(with);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  const struct {
    const char* name;
    std::string member;
    const char* error;
  } bad[] = {
      {"no size", R"({"url": "u", "sha256": "s"})", "missing field `size`"},
      {"repeated url", R"({"url": "u", "url": "v", "size": 1, "sha256": "s"})", "duplicate field `url`"},
      {"not an object", R"("closure/index.bin")", "invalid type"},
  };
  // closure_index, packs and changed_files are each read as an object with url, size and sha256,
  // with the same missing, duplicate and type errors.
  for (const char* member : {"closure_index", "packs", "changed_files"}) {
    for (const auto& c : bad) {
      SCOPED_TRACE(std::string(member) + ": " + c.name);
      std::string text = without;
      // to_json ends in "\n}" with no trailing newline, so size() - 2 is just after the last
      // member's value, where a new member is appended.
      text.insert(text.size() - 2, fmt::format(",\n  \"{}\": {}", member, c.member));
      auto r = parse_manifest_v2(text);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
  }
}

// The pack index's member follows the closure index's, and each round-trips alone too.
TEST(ManifestV2, PacksMemberIsOptionalAndWrittenAfterTheClosureIndex) {
  ManifestV2 m;
  m.generated_at = "2025-01-01T00:00:00Z";
  m.namespaces = {"eor/cell"};
  m.shard_url_template = std::string(kShardUrlTemplate);
  // With only packs set, the document must round-trip without a closure_index member.
  m.packs = PackIndexRef{"packs/index-00.bin", 5, std::string(64, 'b')};
  auto alone = parse_manifest_v2(to_json(m));
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(*alone, m);

  m.closure_index = ClosureIndexRef{"closure/index-00.bin", 77, std::string(64, 'a')};
  const std::string both = to_json(m);
  // With both set, closure_index comes before packs in the text.
  EXPECT_LT(both.find("\"closure_index\""), both.find("\"packs\"")) << both;
  auto back = parse_manifest_v2(both);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  // The changed files' member comes last.
  m.changed_files = ChangedFilesRef{"packs/changed-00.bin", 9, std::string(64, 'c')};
  // changed_files follows packs, and all three together still round-trip.
  const std::string all = to_json(m);
  EXPECT_LT(all.find("\"packs\""), all.find("\"changed_files\"")) << all;
  auto again = parse_manifest_v2(all);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, m);
}

}  // namespace
}  // namespace quarvel::manifest
