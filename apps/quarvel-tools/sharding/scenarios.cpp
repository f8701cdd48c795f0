/*
 * Checks a pipeline run over the fixture, each scenario taking a ready fixture and stopping at its
 * first failed check. The layout-v1 scenarios compare the manifest's shard keys, boot pack covers
 * and URLs against the fixture table, then reopen boot.qva. The layout-v2 scenarios read
 * manifest.json, the per-namespace catalogs, the convention links and the boot pack back from
 * disk. catalog_path and link_path rebuild the v2 paths from a namespace's slug, so the files are
 * found the way a reader of the output would find them. The scenarios only read the output.
 */
#include "scenarios.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "check.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::sharding {
namespace fs = std::filesystem;

namespace {

/// The top-level v2 manifest must stay below this many bytes.
constexpr std::size_t kManifestV2Limit = 5120;
/// An empty catalog is 24 bytes and one entry takes at least 18 more, so a catalog
/// longer than this holds at least one entry's worth of content.
constexpr std::uintmax_t kTrivialCatalogSize = 41;

// The quoted form keeps paths with spaces or odd characters unambiguous in failure messages.
std::string quoted(const fs::path& path) { return common::quoted_form(path.string()); }

/// Existence through symbolic links: a link whose target is missing does not exist.
bool exists_following_links(const fs::path& path) {
  // With the error_code overload, a failure such as a denied lookup yields false instead of
  // throwing.
  std::error_code ec;
  return fs::exists(path, ec);
}

// The view borrows the vector's storage and is valid only while the vector lives and stays
// unchanged.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

fs::path catalog_path(const fs::path& dist, std::string_view ns) {
  return dist / "manifest" / fmt::format("{}.bin", manifest::namespace_slug(ns));
}

// The file id is printed as eight upper-case hex digits, so 0xA9B4FFFF becomes
// shards/SLUG/0xA9B4FFFF.bin.
fs::path link_path(const fs::path& dist, std::string_view ns, std::uint32_t file_id) {
  return dist / "shards" / manifest::namespace_slug(ns) / fmt::format("0x{:08X}.bin", file_id);
}

// ---- layout v1 and the boot pack -------------------------------------------------------

void manifest_lists_every_record_in_source(const ShardFixture& fixture) {
  // The manifest keys its shards by text, so the expected keys are formatted the same way before
  // comparing.
  std::set<std::string> expected;
  for (const auto& key : fixture_keys()) {
    expected.insert(manifest::format_shard_key(key.namespace_label, key.file_id));
  }
  std::set<std::string> listed;
  for (const auto& [key, entry] : fixture.manifest.shards) listed.insert(key);
  // Comparing whole sets fails on a missing record and on an extra one alike.
  SCENARIO_REQUIRE_EQ(listed, expected, "shard set must mirror source QVA records");
}

void boot_pack_covers_spawn_landblock_and_essentials(const ShardFixture& fixture) {
  struct Expectation {
    std::string_view ns;
    std::uint32_t file_id;
    bool covered;
    std::string_view message;
  };
  // Entries marked true must be among the covers and entries marked false must not be.
  static constexpr Expectation kExpectations[] = {
      {"eor/portal", 0x0E000002, true, "boot pack must include CharGen catalog table"},
      {"eor/cell", 0xA9B4FFFF, true, "boot pack must include spawn landblock terrain"},
      {"eor/cell", 0xA9B4FFFE, true, "boot pack must include spawn LandblockInfo"},
      {"eor/cell", 0xA8B3FFFF, true, "boot pack must include adjacent landblock terrain"},
      {"eor/cell", 0x0000FFFF, false, "boot pack must NOT include far-away landblock"},
      {"eor/portal", 0x01000827, false,
       "boot pack must NOT include arbitrary models in the obj-3 minimum-viable policy"},
  };
  const auto& covers = fixture.manifest.boot_pack.covers;
  const std::set<std::string> covered(covers.begin(), covers.end());
  for (const auto& expectation : kExpectations) {
    const std::string key = manifest::format_shard_key(expectation.ns, expectation.file_id);
    // Comparing against `covered` checks inclusion and exclusion with the same line.
    SCENARIO_REQUIRE(covered.contains(key) == expectation.covered, "{}", expectation.message);
  }
}

void duplicate_records_collapse_to_one_shard_url(const ShardFixture& fixture) {
  const auto& shards = fixture.manifest.shards;
  // The scenario requires these two records to hold identical bytes.
  const auto first = shards.find(manifest::format_shard_key("eor/portal", 0x01000827));
  SCENARIO_REQUIRE(first != shards.end(), "0x01000827 in manifest");
  const auto second = shards.find(manifest::format_shard_key("eor/portal", 0x01000828));
  SCENARIO_REQUIRE(second != shards.end(), "0x01000828 in manifest");

  SCENARIO_REQUIRE_EQ(first->second.sha256, second->second.sha256,
                      "duplicate-byte records must share a sha256");
  SCENARIO_REQUIRE_EQ(first->second.url, second->second.url,
                      "duplicate-byte records must share a shard URL");

  std::set<std::string> urls;
  std::set<std::string> digests;
  for (const auto& [key, entry] : shards) {
    urls.insert(entry.url);
    digests.insert(entry.sha256);
  }
  // Only the counts of distinct URLs and distinct digests are compared here, and the next line
  // ties them to the fixture's distinct contents.
  SCENARIO_REQUIRE_EQ(urls.size(), digests.size(), "URL set and hash set must be one-to-one");
  SCENARIO_REQUIRE_EQ(urls.size(), kFixtureDistinctContents);
}

void boot_qva_round_trips_via_qvareader(const ShardFixture& fixture) {
  SCENARIO_TRY(const auto reader, dat::QvaReader::open(fixture.scratch / "dist" / "boot.qva"),
               "open boot.qva");
  for (const auto& cover : fixture.manifest.boot_pack.covers) {
    // The parsed key is a (namespace, file id) pair that is fed straight to the reader.
    SCENARIO_TRY(const auto key, manifest::parse_shard_key(cover), "parse cover key");
    const auto bytes = reader.get_file_in_namespace(key.first, key.second);
    SCENARIO_REQUIRE(bytes.has_value(), "boot.qva missing {}: {}", cover,
                     bytes.error().to_string());
    // A record that is present but empty also fails.
    SCENARIO_REQUIRE(!bytes->empty(), "boot.qva record {} has zero bytes", cover);
  }
  // The archive closes when `reader` goes out of scope.
}

// ---- layout v2 ----------------------------------------------------------------------------

void v2_top_level_manifest_under_5kb(const V2ShardFixture& fixture) {
  // The raw bytes are read so that the size check sees the file's length on disk.
  SCENARIO_TRY(const auto bytes, common::read_file(fixture.dist / "manifest.json"),
               "read v2 manifest");
  // The limit is strict, so a manifest of exactly 5120 bytes fails.
  SCENARIO_REQUIRE(bytes.size() < kManifestV2Limit,
                   "top-level v2 manifest must be <5 KB; got {} bytes", bytes.size());
  SCENARIO_TRY(const auto parsed, manifest::parse_manifest_v2(as_text(bytes)),
               "parse v2 manifest.json");
  SCENARIO_REQUIRE_EQ(parsed.version, 2);
  SCENARIO_REQUIRE_EQ(parsed.catalog_version, 1);
  SCENARIO_REQUIRE(parsed.catalog_url_template.has_value(),
                   "default emission carries a catalog template");
}

void v2_per_namespace_catalogs_exist_for_every_namespace(const V2ShardFixture& fixture) {
  const auto& namespaces = fixture.report.manifest.namespaces;
  const std::set<std::string> listed(namespaces.begin(), namespaces.end());
  SCENARIO_REQUIRE_EQ(listed, fixture_namespaces(), "manifest must list every fixture namespace");

  for (const auto& ns : namespaces) {
    const fs::path path = catalog_path(fixture.dist, ns);
    // A dangling link counts as missing here, so stat below only sees catalogs whose target
    // exists.
    SCENARIO_REQUIRE(exists_following_links(path), "catalog {} missing for namespace {}",
                     quoted(path), ns);
    // stat follows links, so st_size is the size of the catalog the path resolves to.
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
      // The OS error is read right after stat fails, before any other call can change errno.
      record_failure(error_failure("stat catalog", common::IoError::last_os_error()));
      return;
    }
    // The minimum real catalog is 24 + 18 = 42 bytes, so 41 fails and 42 passes.
    SCENARIO_REQUIRE(static_cast<std::uintmax_t>(metadata.st_size) > kTrivialCatalogSize,
                     "catalog {} has trivial size {}", ns, metadata.st_size);
  }
}

void v2_catalogs_round_trip_via_read_from(const V2ShardFixture& fixture) {
  for (const auto& ns : fixture.report.manifest.namespaces) {
    SCENARIO_TRY(const auto bytes, common::read_file(catalog_path(fixture.dist, ns)),
                 "read catalog");
    // read_from is given the expected label, and the next line checks the label that was decoded.
    const auto catalog = manifest::NamespaceCatalog::read_from(bytes, ns);
    SCENARIO_REQUIRE(catalog.has_value(), "read {} catalog: {}", ns, catalog.error().to_string());
    SCENARIO_REQUIRE_EQ(catalog->namespace_label, ns);
    SCENARIO_REQUIRE(!catalog->entries.empty(), "catalog {} has no entries", ns);
    // Unsigned deltas cannot decode to a descending id; this guards the decoder itself.
    const auto& entries = catalog->entries;
    // Neighbours are compared from index 1 with <=, so equal ids pass and a one-entry catalog is
    // trivially sorted.
    for (std::size_t i = 1; i < entries.size(); ++i) {
      SCENARIO_REQUIRE(entries[i - 1].file_id <= entries[i].file_id,
                       "catalog {} not sorted: {} > {}", ns, entries[i - 1].file_id,
                       entries[i].file_id);
    }
  }
}

void v2_convention_symlinks_point_at_sha256_keyed_shards(const V2ShardFixture& fixture) {
  for (const auto& ns : fixture.report.manifest.namespaces) {
    SCENARIO_TRY(const auto bytes, common::read_file(catalog_path(fixture.dist, ns)),
                 "read catalog");
    SCENARIO_TRY(const auto catalog, manifest::NamespaceCatalog::read_from(bytes, ns),
                 "parse catalog");
    for (const auto& entry : catalog.entries) {
      const fs::path link = link_path(fixture.dist, ns, entry.file_id);
      SCENARIO_REQUIRE(exists_following_links(link), "convention symlink missing: {}",
                       quoted(link));
      // Reading through the link yields the target shard's bytes, which are then hashed.
      const auto content = common::read_file(link);
      SCENARIO_REQUIRE(content.has_value(), "read {}: {}", quoted(link),
                       content.error().to_string());

      // The short digest's text is the first 32 characters of the full digest text.
      const std::string content_digest = manifest::sha256_hex(*content).substr(0, 32);
      SCENARIO_REQUIRE_EQ(content_digest, manifest::hex_lower(entry.digest),
                          "convention symlink for {}:0x{:08X} pointed at wrong content", ns,
                          entry.file_id);

      // The canonical path is shards/PP/DIGEST.bin, where PP is the first two characters of the
      // digest text.
      const fs::path canonical =
          fixture.dist / "shards" / content_digest.substr(0, 2) / (content_digest + ".bin");
      SCENARIO_REQUIRE(exists_following_links(canonical), "canonical shard missing: {}",
                       quoted(canonical));
    }
  }
}

void v2_every_source_record_reachable_via_manifest(const V2ShardFixture& fixture) {
  const std::set<dat::NamespacedKey> expected = fixture_keys();
  std::set<dat::NamespacedKey> reachable;

  // What the boot pack holds: every index record, whatever its flags.
  SCENARIO_TRY(const auto boot, dat::QvaReader::open(fixture.dist / "boot.qva"), "open boot.qva");
  // Index records are read by position from 0 to entry_count - 1, without looking at their flags.
  for (std::uint32_t index = 0; index < boot.header().entry_count; ++index) {
    SCENARIO_TRY(const auto entry, boot.read_entry_at(index), "QVA entry");
    SCENARIO_TRY(const auto ns, entry.namespace_id(), "decode namespace");
    // The namespace text is copied into a std::string because the set's keys own their label.
    reachable.insert({std::string(ns.as_str()), entry.file_id});
  }

  // What the catalogs list.
  for (const auto& ns : fixture.report.manifest.namespaces) {
    SCENARIO_TRY(const auto bytes, common::read_file(catalog_path(fixture.dist, ns)),
                 "read catalog");
    SCENARIO_TRY(const auto catalog, manifest::NamespaceCatalog::read_from(bytes, ns),
                 "parse catalog");
    // Records found both in the boot pack and in a catalog count once in the set.
    for (const auto& entry : catalog.entries) reachable.insert({ns, entry.file_id});
  }

  // Set equality fails on an unreachable record and on a reachable key that is not in the fixture.
  SCENARIO_REQUIRE_EQ(reachable, expected, "v2 manifest path must reach every source record");
  // record_count must match the number of distinct fixture keys.
  SCENARIO_REQUIRE_EQ(fixture.report.record_count, expected.size());
  SCENARIO_REQUIRE_EQ(fixture.report.shard_count, kFixtureDistinctContents);
  // The archive closes when `boot` goes out of scope.
}

}  // namespace quarvel::sharding
