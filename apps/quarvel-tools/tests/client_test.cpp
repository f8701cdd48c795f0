/*
 * Tests the CLI's verify and resolve commands, and the client library under them, against local
 * trees that TreeWriter builds from the shared client world in layout 1 and layout 2. A clean tree
 * must verify and every record must resolve to its exact bytes. A table of corruptions is applied
 * to fresh trees; verify must report each one, and resolve must refuse any affected record with a
 * single error line and no output. A wrapping store hands out other bytes on the first reads of a
 * file, to check that verify and the resolver fetch the manifest once more before they report a
 * mismatch. Path safety and template expansion are tested directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "quarvel/testing/file_text.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/publish/verify.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/client_world.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::TreeWriter;

using Record = testing::WorldRecord;
// The tests below rely on this world having 8 records in 7 shards, and on world()[3] being longer
// than (1 << 20) + 17 bytes, the offset one corruption flips.
const std::vector<Record>& world() { return testing::client_world(); }

// Always eight upper-case hex digits after 0x, e.g. 0x0E000002, the form the CLI echoes back in
// its error lines.
std::string hex_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

// Where a record's shard and link live in a tree of either layout.
fs::path shard_of(const fs::path& dist, int layout, std::string_view bytes) {
  return testing::shard_path(dist, layout, bytes);
}
// Layout 2 link path: shards/<namespace slug>/<hex id>.bin, e.g. eor/portal 0x0E000002 gives
// shards/eor-portal/0x0E000002.bin.
fs::path link_of(const fs::path& dist, std::string_view ns, std::uint32_t id) {
  return dist / "shards" / manifest::namespace_slug(ns) / (hex_id(id) + ".bin");
}

// The boot flag of each world record decides whether TreeWriter puts it in the boot pack. An
// ASSERT failure here ends only this helper, so callers check for fatal failures where it matters.
void write_world(const fs::path& dist, int layout) {
  fs::create_directories(dist);
  TreeWriter tree(dist, layout);
  for (const auto& r : world()) tree.add(r.ns, r.id, r.bytes, r.boot);
  ASSERT_TRUE(tree.finish());
}

using tools::testing::slurp;

void overwrite(const fs::path& path, const std::string& bytes) {
  ASSERT_TRUE(common::write_file(path, testing::as_bytes(bytes)));
}
// XOR with 0x40 always changes the byte and keeps the file length, so only digest checks can catch
// it; the ASSERT stops before an out-of-range index.
void flip_byte(const fs::path& path, std::size_t at) {
  std::string bytes = slurp(path);
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  overwrite(path, bytes);
}

// Run once per layout; the instantiation at the end names the runs Layout1 and Layout2.
class ClientTree : public ::testing::TestWithParam<int> {
 protected:
  int layout() const { return GetParam(); }
  common::ScratchDir dir_{"client"};
};

TEST_P(ClientTree, CleanTreeVerifiesAndEveryRecordResolvesToItsBytes) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());

  auto r = run_cli({"verify", dist.string()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // The hashed total is (3 << 19) = 1,572,864 plus the five small sizes 11 + 14 + 13 + 11 + 13 =
  // 62, which is 1,572,926 bytes.
  EXPECT_EQ(r.out, fmt::format("unsigned: no manifest.sig\nok: layout {}, 8 records, 7 shards, {} bytes hashed, 0 unreferenced "
                               "shard files\n",
                               layout(), (3 << 19) + 11 + 14 + 13 + 11 + 13));

  r = run_cli({"verify", dist.string(), "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out).dump(),
            R"({"ok":true,"records":8,"shards":7,"unreferenced":0,"problems":[],"signed":false,)"
            R"("signature_checked":false,"envelope_matches":false,"envelope":null})");

  for (const auto& rec : world()) {
    SCOPED_TRACE(rec.ns + " " + hex_id(rec.id));
    r = run_cli({"resolve", dist.string(), rec.ns, hex_id(rec.id)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out == rec.bytes);
  }
  // Decimal ids too, and --output renamed into place.
  const fs::path out = dir_ / "out.bin";
  // 0x0E000002 written as decimal, to show the id parser takes both forms.
  r = run_cli({"resolve", dist.string(), "eor/portal", std::to_string(0x0E000002), "--output",
               out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(slurp(out), "chargen table");
  std::size_t entries = 0;
  // dir_ must hold only dist and out.bin; a third entry would be the temporary file that --output
  // writes before renaming it into place.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "a temporary was left behind";
}

TEST_P(ClientTree, AbsentRecordsFailWithOneLineAndWriteNothing) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());
  const fs::path out = dir_ / "out.bin";
  // Error lines quote paths in quoted_form, so the expected text is built the same way.
  const std::string manifest_at = common::quoted_form((dist / "manifest.json").string());
  struct Case {
    std::string ns, id, error;
  };
  // Layout 1 lists every record in manifest.json, so both absences are reported against it. Layout
  // 2 reports a missing id against the namespace's catalog and an unknown namespace as not listed
  // in the manifest.
  const std::vector<Case> cases = {
      {"eor/portal", "0x0E000099",
       layout() == 1 ? "error: eor/portal:0x0E000099: not in " + manifest_at + "\n"
                     : "error: eor/portal:0x0E000099: not in " +
                           common::quoted_form((dist / "manifest/eor-portal.bin").string()) + "\n"},
      {"eor/nothing", "1",
       layout() == 1 ? "error: eor/nothing:0x00000001: not in " + manifest_at + "\n"
                     : "error: eor/nothing:0x00000001: namespace \"eor/nothing\" is not listed in " +
                           manifest_at + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    auto r = run_cli({"resolve", dist.string(), c.ns, c.id, "--output", out.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(out));
  }
  // A malformed id is a usage error and exits 2, unlike the exit 1 for a record that is absent.
  auto r = run_cli({"resolve", dist.string(), "eor/portal", "0xZZ"});
  EXPECT_EQ(r.code, 2) << r.err;
}

TEST_P(ClientTree, OutputThatIsOneOfTheTreesFilesIsRefused) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());
  // The shard that holds "model bytes" is named as the output path; the command must refuse it and
  // leave the shard unchanged and still a regular file.
  const fs::path shard = shard_of(dist, layout(), "model bytes");
  const std::string before = slurp(shard);
  auto r = run_cli({"resolve", dist.string(), "eor/portal", "0x01000827", "--output", shard.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the output is one of the tree's files"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(shard), before);
  EXPECT_TRUE(fs::is_regular_file(shard));
}

// One corruption of a clean tree: what verify reports, and what resolve says about the
// record it affects (if any).
struct Corruption {
  // Used in the SCOPED_TRACE label.
  std::string name;
  // The layouts the damage makes sense in; link and catalog damage exists only in layout 2.
  std::vector<int> layouts;
  std::function<void(const fs::path& dist, int layout)> apply;
  std::string verify_problem;  // a substring of one problem line
  // The record that resolve is then asked for; nullopt skips the resolve checks for damage that no
  // single record's resolve would notice.
  std::optional<std::pair<std::string, std::uint32_t>> record;
  std::string resolve_error;  // a substring of the error line
};

// Built fresh on each call, since each entry's apply lambda runs against a newly written tree.
std::vector<Corruption> corruptions() {
  return {
      {"flipped shard byte", {1, 2},
       [](const fs::path& d, int l) { flip_byte(shard_of(d, l, "spawn terrain"), 3); },
       "eor/cell:0xA9B4FFFF: shard ", std::pair<std::string, std::uint32_t>{"eor/cell", 0xA9B4FFFF},
       "listed"},
      {"flipped byte past the first read buffer", {1, 2},
       [](const fs::path& d, int l) {
         // The flip lies past the first 1 MiB, so a hash check that stopped after its first read
         // buffer would miss it.
         flip_byte(shard_of(d, l, world()[3].bytes), (1 << 20) + 17);
       },
       "eor/cell:0xA9B5FFFF: shard ", std::pair<std::string, std::uint32_t>{"eor/cell", 0xA9B5FFFF},
       "listed"},
      {"shard one byte longer", {1, 2},
       [](const fs::path& d, int l) { overwrite(shard_of(d, l, "far terrain"), "far terrain!"); },
       "has 12 bytes, 11 listed", std::pair<std::string, std::uint32_t>{"eor/cell", 0x0000FFFF},
       "has 12 bytes, 11 listed"},
      {"deleted shard shared by two records", {1, 2},
       [](const fs::path& d, int l) { fs::remove(shard_of(d, l, "model bytes")); },
       "eor/portal:0x01000827: ", std::pair<std::string, std::uint32_t>{"eor/portal", 0x01000828},
       "No such file or directory (os error 2)"},
      {"deleted link", {2},
       [](const fs::path& d, int) { fs::remove(link_of(d, "eor/portal", 0x0E000002)); },
       "eor/portal:0x0E000002: link ", std::nullopt, ""},
      {"re-pointed link", {2},
       [](const fs::path& d, int) {
         const fs::path link = link_of(d, "eor/cell", 0xA9B4FFFF);
         // read_symlink keeps the link's own target text, so the re-pointed link leads to a real
         // shard that belongs to another record.
         const fs::path other = fs::read_symlink(link_of(d, "eor/cell", 0x0000FFFF));
         fs::remove(link);
         fs::create_symlink(other, link);
       },
       "eor/cell:0xA9B4FFFF: link ", std::nullopt, ""},
      {"link replaced by a copy", {2},
       [](const fs::path& d, int) {
         const fs::path link = link_of(d, "eor/cell", 0xA9B4FFFF);
         fs::remove(link);
         // A regular file with the right bytes still fails, because verify expects a symbolic link
         // there.
         overwrite(link, "spawn terrain");
       },
       "is not a symbolic link", std::nullopt, ""},
      {"link without a catalog entry", {2},
       [](const fs::path& d, int) {
         // A well-formed link for an id that no catalog entry lists.
         fs::create_symlink(fs::read_symlink(link_of(d, "eor/cell", 0x0000FFFF)),
                            link_of(d, "eor/cell", 0x12345678));
       },
       "0x12345678.bin\" has no entry in", std::nullopt, ""},
      {"truncated catalog", {2},
       [](const fs::path& d, int) {
         const fs::path catalog = d / "manifest" / "eor-portal.bin";
         const std::string bytes = slurp(catalog);
         // Cutting the last 5 bytes removes the catalog's trailing magic, which both verify and
         // resolve report.
         overwrite(catalog, bytes.substr(0, bytes.size() - 5));
       },
       "eor-portal.bin\": bad trailing magic", std::pair<std::string, std::uint32_t>{"eor/portal", 0x0E000002},
       "eor-portal.bin\": bad trailing magic — file truncated or corrupted"},
      {"deleted catalog", {2},
       [](const fs::path& d, int) { fs::remove(d / "manifest" / "eor-local.bin"); },
       "eor-local.bin\": No such file", std::pair<std::string, std::uint32_t>{"eor/local", 0x21000000},
       "eor-local.bin\": No such file or directory (os error 2)"},
      {"boot pack that no longer matches its digest", {1, 2},
       [](const fs::path& d, int) { flip_byte(d / "boot.qva", 40); },
       "boot pack \"", std::nullopt, ""},
      {"boot pack missing a covered record", {1},
       [](const fs::path& d, int) {
         // A valid archive with the right size and digest in the manifest, but one record short.
         auto w = dat::QvaStreamWriter::create(d / "boot.qva");
         ASSERT_TRUE(w);
         // The new archive holds only this record, so any record the manifest says the boot pack
         // covers is now missing from it.
         ASSERT_TRUE(w->add("eor/cell", 0xA9B4FFFE, 0, testing::as_bytes("landblock info")));
         ASSERT_TRUE(std::move(*w).finish());
         const std::string boot = slurp(d / "boot.qva");
         std::string m = slurp(d / "manifest.json");
         // Rewrites the text from the boot_pack's "size" key up to its "covers" key, so the listed
         // size and sha256 match the new archive and only the coverage check can fail.
         const auto at = m.find("\"size\": ", m.find("\"boot_pack\""));
         const auto end = m.find("\"covers\"", at);
         m.replace(at, end - at,
                   fmt::format("\"size\": {},\n    \"sha256\": \"{}\",\n    ", boot.size(),
                               manifest::sha256_hex(boot)));
         overwrite(d / "manifest.json", m);
       },
       "covers eor/cell:0xA9B4FFFF but", std::nullopt, ""},
      {"manifest that does not parse", {1, 2},
       [](const fs::path& d, int) {
         const std::string m = slurp(d / "manifest.json");
         // Keeping half the text leaves JSON that does not parse; resolve must fail at the
         // manifest before it reaches any record.
         overwrite(d / "manifest.json", m.substr(0, m.size() / 2));
       },
       "manifest.json\": ", std::pair<std::string, std::uint32_t>{"eor/portal", 0x0E000002},
       "manifest.json\": "},
      {"manifest url leaving the tree", {1},
       [](const fs::path& d, int) {
         std::string m = slurp(d / "manifest.json");
         const std::string url = "shards/" + manifest::sha256_hex(std::string_view("chargen table")) + ".bin";
         // Only layout 1 is damaged this way, since its manifest spells out the shard URL; the dot
         // components must be refused.
         m.replace(m.find(url), url.size(), "../../../etc/passwd");
         overwrite(d / "manifest.json", m);
       },
       "dot component in path refused", std::pair<std::string, std::uint32_t>{"eor/portal", 0x0E000002},
       "dot component in path refused"},
  };
}

TEST(ClientCorruption, EachIsReportedByVerifyAndByResolveWhereItApplies) {
  for (const auto& c : corruptions()) {
    for (int layout : c.layouts) {
      SCOPED_TRACE(fmt::format("{} (layout {})", c.name, layout));
      common::ScratchDir dir("client-corrupt");
      const fs::path dist = dir / "dist";
      write_world(dist, layout);
      c.apply(dist, layout);
      // An ASSERT that fails inside apply only leaves the lambda, so the test stops here rather
      // than checking a tree that was only half damaged.
      if (::testing::Test::HasFatalFailure()) return;

      auto r = run_cli({"verify", dist.string()});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.out.find(c.verify_problem), std::string::npos) << r.out;
      // The summary line is "N problems", or "1 problem" for one; together with the next check
      // this rejects "1 problems".
      EXPECT_TRUE(r.err.starts_with("error: ") &&
                  (r.err.ends_with(" problems\n") || r.err.ends_with(": 1 problem\n")))
          << r.err;
      EXPECT_FALSE(r.err.ends_with(": 1 problems\n")) << r.err;

      if (!c.record) continue;
      const fs::path out = dir / "out.bin";
      r = run_cli({"resolve", dist.string(), c.record->first, hex_id(c.record->second), "--output",
                   out.string()});
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
      EXPECT_NE(r.err.find(c.resolve_error), std::string::npos) << r.err;
      // Exactly one newline: the whole error fits on one line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(out));
      // Without --output the bytes would go to stdout, which must stay empty: resolve checks the
      // bytes before it writes any of them.
      r = run_cli({"resolve", dist.string(), c.record->first, hex_id(c.record->second)});
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "") << "bytes reached stdout before the check";
    }
  }
}

// Four separate kinds of damage in one tree; verify must go on after the first problem and list at
// least four.
TEST(ClientCorruption, VerifyReportsEveryProblemNotOnlyTheFirst) {
  common::ScratchDir dir("client-many");
  const fs::path dist = dir / "dist";
  write_world(dist, 2);
  fs::remove(shard_of(dist, 2, "far terrain"));
  flip_byte(shard_of(dist, 2, "chargen table"), 0);
  fs::remove(link_of(dist, "eor/local", 0x21000000));
  flip_byte(dist / "boot.qva", 40);
  auto r = run_cli({"verify", dist.string(), "--json"});
  EXPECT_EQ(r.code, 1);
  const auto json = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(json["ok"], false);
  EXPECT_EQ(json["records"], 8);
  EXPECT_EQ(json["shards"], 7);
  ASSERT_GE(json["problems"].size(), 4u) << json.dump(2);
  // The stderr count must equal the number of problems in the JSON.
  EXPECT_EQ(r.err, fmt::format("error: {}: {} problems\n", common::quoted_form(dist.string()),
                               json["problems"].size()));
}

TEST(ClientCorruption, ProgressGoesToStderrOnlyWhenAsked) {
  common::ScratchDir dir("client-progress");
  write_world(dir / "dist", 1);
  // With --progress always, progress text goes to stderr while stdout stays parseable JSON.
  auto r = run_cli({"verify", (dir / "dist").string(), "--progress", "always", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("verify bytes"), std::string::npos) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out)["ok"], true);
}

TEST_P(ClientTree, VerifyCountsUnreferencedShardFilesWithoutFailing) {
  const fs::path dist = dir_ / "dist";
  write_world(dist, layout());
  // What an earlier build left, of both layouts, and a file that is no shard.
  overwrite(shard_of(dist, 1, "gone one"), "gone one");
  fs::create_directories(shard_of(dist, 2, "gone two").parent_path());
  overwrite(shard_of(dist, 2, "gone two"), "gone two");
  // Three extra files go under shards/ but the expected count is 2: notes.txt must not be taken
  // for a shard.
  overwrite(dist / "shards" / "notes.txt", "not a shard");

  auto r = run_cli({"verify", dist.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" bytes hashed, 2 unreferenced shard files\n"), std::string::npos) << r.out;
  r = run_cli({"verify", dist.string(), "--json"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["unreferenced"], 2) << r.out;

  // The rest needs layout 2, where records are split over per-namespace catalogs.
  if (layout() != 2) return;
  // Without every catalog the records are not known in full: no count rather than one
  // that takes eor/local's shard for unreferenced.
  fs::remove(dist / "manifest" / "eor-local.bin");
  // With a catalog gone, verify fails and reports unreferenced as null, because eor/local's shard
  // would otherwise be counted as unreferenced.
  r = run_cli({"verify", dist.string(), "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(nlohmann::json::parse(r.out)["unreferenced"].is_null()) << r.out;
}

// A tree read as over HTTP (no local paths) whose files may answer their first reads with
// other bytes, as they can while a tree is republished; counts the reads of each file.
class RepublishingFetcher final : public client::Store {
 public:
  // Every call goes to a directory store over root unless serve_first has set up other bytes for
  // that path.
  explicit RepublishingFetcher(const fs::path& root) : inner_(client::make_directory_store(root)) {}

  /// The next `times` fetches of `rel` return `bytes`.
  void serve_first(const std::string& rel, std::string bytes, int times) {
    // Replaces any earlier setting for rel, including its remaining count.
    stale_[rel] = {std::move(bytes), times};
  }
  int reads(const std::string& rel) const {
    const auto it = reads_.find(rel);
    return it == reads_.end() ? 0 : it->second;
  }

  std::string location(std::string_view rel) const override { return inner_->location(rel); }
  std::expected<std::vector<std::uint8_t>, client::ClientError> fetch(std::string_view rel,
                                                                      std::uint64_t max_size) override {
    // Each fetch is counted, whether or not it gets the other bytes.
    ++reads_[std::string(rel)];
    const auto it = stale_.find(std::string(rel));
    // When the count reaches 0 the entry stays in the map, but fetches pass through to the real
    // file.
    if (it == stale_.end() || it->second.second == 0) return inner_->fetch(rel, max_size);
    --it->second.second;
    const std::string& bytes = it->second.first;
    if (bytes.size() > max_size) {
      return std::unexpected(client::ClientError{client::ClientError::Kind::TooLarge, "too large"});
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  std::expected<std::uint64_t, client::ClientError> stream(std::string_view rel,
                                                           const client::ChunkSink& sink) override {
    // Streamed reads are counted but never get the other bytes.
    ++reads_[std::string(rel)];
    return inner_->stream(rel, sink);
  }

 private:
  std::unique_ptr<client::Store> inner_;
  // rel to (other bytes, reads still to serve them).
  std::map<std::string, std::pair<std::string, int>> stale_;
  std::map<std::string, int> reads_;
};

// During a republish a client can read a manifest and a boot pack or catalog that do not
// go together; it fetches the manifest once more before it reports anything.
TEST(ClientRepublish, ManifestIsFetchedOnceMoreWhenBootPackOrCatalogDoesNotMatchIt) {
  common::ScratchDir dir("client-republish");
  struct Case {
    std::string name;
    std::vector<int> layouts;
    std::string rel;  // the file that answers with other bytes first
    std::function<std::string(const fs::path& dist, const fs::path& earlier)> other;
    int times;  // how many reads get the other bytes
    std::string problem;  // empty: the tree verifies clean
  };
  // Flips the same offset 40 of the boot pack as the corruption table does.
  auto flipped = [](const fs::path& path) {
    std::string bytes = slurp(path);
    bytes[40] = static_cast<char>(bytes[40] ^ 0x40);
    return bytes;
  };
  auto truncated = [](const fs::path& path) {
    const std::string bytes = slurp(path);
    return bytes.substr(0, bytes.size() - 5);
  };
  const std::string portal = "manifest/eor-portal.bin";
  const std::vector<Case> cases = {
      {"all in step", {1, 2}, "boot.qva", [&](auto& d, auto&) { return slurp(d / "boot.qva"); }, 1, ""},
      {"boot pack replaced after the manifest was read", {1, 2}, "boot.qva",
       [&](auto& d, auto&) { return flipped(d / "boot.qva"); }, 1, ""},
      {"boot pack longer than listed", {1, 2}, "boot.qva",
       [&](auto& d, auto&) { return slurp(d / "boot.qva") + "!!"; }, 1, ""},
      {"manifest of the earlier tree", {1, 2}, "manifest.json",
       [&](auto&, auto& e) { return slurp(e / "manifest.json"); }, 1, ""},
      {"boot pack that never matches", {1, 2}, "boot.qva",
       [&](auto& d, auto&) { return flipped(d / "boot.qva"); }, 1000, "boot pack \""},
      {"catalog that decodes on the second read", {2}, portal,
       [&](auto& d, auto&) { return truncated(d / portal); }, 1, ""},
      {"catalog that never decodes", {2}, portal,
       [&](auto& d, auto&) { return truncated(d / portal); }, 1000, "bad trailing magic"},
  };
  for (int layout : {1, 2}) {
    const fs::path dist = dir / fmt::format("dist{}", layout);
    const fs::path earlier = dir / fmt::format("earlier{}", layout);
    write_world(dist, layout);
    fs::create_directories(earlier);
    TreeWriter tree(earlier, layout);
    // The earlier tree has a single record with different bytes, so its manifest does not match
    // the current boot pack and catalogs.
    tree.add("eor/portal", 0x0E000002, "chargen table, earlier", true);
    ASSERT_TRUE(tree.finish());

    for (const auto& c : cases) {
      // Cases that do not apply to this layout are skipped.
      if (std::find(c.layouts.begin(), c.layouts.end(), layout) == c.layouts.end()) continue;
      SCOPED_TRACE(fmt::format("{} (layout {})", c.name, layout));
      const bool in_step = c.name == "all in step";
      RepublishingFetcher fetcher(dist);
      fetcher.serve_first(c.rel, c.other(dist, earlier), c.times);
      // A fresh fetcher per case keeps both the read counts and the stale counts separate.
      const auto report = publish::verify_tree(fetcher);
      EXPECT_EQ(fetcher.reads("manifest.json"), in_step ? 1 : 2);
      if (c.problem.empty()) {
        EXPECT_TRUE(report.ok()) << fmt::format("{}", fmt::join(report.problems, "\n"));
        EXPECT_EQ(report.records, 8u);
      } else {
        ASSERT_EQ(report.problems.size(), 1u) << fmt::format("{}", fmt::join(report.problems, "\n"));
        EXPECT_NE(report.problems[0].find(c.problem), std::string::npos) << report.problems[0];
      }
      // Only catalog cases also go through the resolver, since it reads the catalog and not the
      // boot pack here.
      if (c.rel != portal) continue;

      // The record resolver, with a manifest read before the catalog.
      RepublishingFetcher resolving(dist);
      resolving.serve_first(c.rel, c.other(dist, earlier), c.times);
      auto manifest = client::load_manifest(resolving);
      ASSERT_TRUE(manifest) << manifest.error().message;
      auto bytes = client::resolve_record(resolving, *manifest, "eor/portal", 0x0E000002);
      // Two manifest reads: one by load_manifest, and one more by the resolver after the catalog
      // fails to match or decode.
      EXPECT_EQ(resolving.reads("manifest.json"), 2);
      if (c.problem.empty()) {
        ASSERT_TRUE(bytes) << bytes.error().message;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "chargen table");
      } else {
        ASSERT_FALSE(bytes);
        EXPECT_NE(bytes.error().message.find(c.problem), std::string::npos) << bytes.error().message;
      }
    }
  }
}

TEST(ClientPaths, UnsafeRelativePathsAreRefused) {
  // Refused: empty, absolute, "." or ".." components, empty components, a trailing slash, a
  // backslash and a newline.
  for (const char* bad : {"", "/etc/passwd", "a/../b", "..", "./a", "a//b", "a/", "a\\b", "a\nb"}) {
    EXPECT_TRUE(client::unsafe_relative_path(bad).has_value()) << bad;
  }
  // "a..b/.c" passes: dots are refused only when they form a whole component.
  for (const char* good : {"manifest.json", "shards/3f/3f00.bin", "a..b/.c", "shards/eor-portal/0x1.bin"}) {
    EXPECT_FALSE(client::unsafe_relative_path(good).has_value()) << good;
  }
  // With digest "abcd", {sha256_prefix2} becomes its first two characters "ab" and {sha256} the
  // whole digest; an unknown placeholder such as {x} is left as written.
  EXPECT_EQ(client::expand_template("s/{sha256_prefix2}/{sha256}.bin{x}", "", "abcd"), "s/ab/abcd.bin{x}");
  // What a slug brings in is not expanded again.
  EXPECT_EQ(client::expand_template("m/{namespace_slug}.bin", "{sha256}", "ab"), "m/{sha256}.bin");
}

// The name generator turns parameters 1 and 2 into the suffixes Layout1 and Layout2.
INSTANTIATE_TEST_SUITE_P(Layouts, ClientTree, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

}  // namespace
}  // namespace quarvel::tools::cli
