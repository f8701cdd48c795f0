// Records too large to hold: `resolve` streams one into its output (or, for standard
// output, into an unnamed temporary) while hashing it, and hands it over only once its
// digest matches; its peak memory does not grow with the record. A catalog that claims a
// huge record makes neither resolve nor the Client allocate it, and a record whose bytes
// do not match leaves no file behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/client/client.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/sha256_stream.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/testing/child_run.hpp"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::testing {
namespace {

namespace fs = std::filesystem;
using cli::run_cli;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::uint32_t kSmallId = 0x0E000001;
constexpr std::uint32_t kLargeId = 0x0E000002;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Byte `offset` of the large record: a pattern that no chunk repeats.
void fill(std::vector<std::uint8_t>& chunk, std::uint64_t offset) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::uint64_t x = (offset + i) * 0x9E3779B97F4A7C15ull;
    chunk[i] = static_cast<std::uint8_t>(x >> 56);
  }
}

// Writes a record of `size` bytes of the pattern as a layout-2 shard of `dist` and lists it
// in the eor/portal catalog (as `listed` bytes, its true size unless given); returns the
// shard's path in the tree.
std::string add_large_record(const fs::path& dist, std::uint64_t size, std::uint64_t listed = 0) {
  const fs::path staging = dist / "large.tmp";
  manifest::Sha256Stream hasher;
  {
    std::ofstream out(staging, std::ios::binary);
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t done = 0; done < size; done += chunk.size()) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done)));
      fill(chunk, done);
      hasher.update(chunk);
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    EXPECT_TRUE(out.good());
  }
  const auto digest = hasher.finish();
  EXPECT_TRUE(digest.has_value());
  manifest::ShortDigest short_digest{};
  std::copy_n(digest->begin(), short_digest.size(), short_digest.begin());
  const std::string text = manifest::hex_lower(short_digest);
  const std::string rel = "shards/" + text.substr(0, 2) + "/" + text + ".bin";
  fs::create_directories((dist / rel).parent_path());
  fs::rename(staging, dist / rel);

  const fs::path catalog_path = dist / "manifest" / "eor-portal.bin";
  std::ifstream in(catalog_path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto catalog = manifest::NamespaceCatalog::read_from(bytes, "eor/portal");
  EXPECT_TRUE(catalog.has_value());
  auto entries = catalog->entries;
  entries.push_back({kLargeId, short_digest, listed != 0 ? listed : size});
  const auto encoded = manifest::NamespaceCatalog("eor/portal", 0, std::move(entries)).encode();
  std::ofstream(catalog_path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  return rel;
}

// Whether `path` holds exactly the pattern's first `size` bytes, read a chunk at a time.
bool holds_pattern(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  if (fs::file_size(path, ec) != size || ec) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> want, got(kChunk);
  for (std::uint64_t done = 0; done < size; done += want.size()) {
    want.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - done)));
    fill(want, done);
    in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(want.size()));
    if (!in || !std::equal(want.begin(), want.end(), got.begin())) return false;
  }
  return true;
}

// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

fs::path small_tree(const fs::path& dist) {
  fs::create_directories(dist);
  TreeWriter tree(dist, 2);
  tree.add("eor/portal", kSmallId, std::string(3000, 's'));
  EXPECT_TRUE(tree.finish());
  return dist;
}

// An honest record of 2 GiB (256 MiB under the sanitizer, or QUARVEL_LARGE_RECORD_MIB)
// over HTTP from nginx: to a file and to standard output, the child's peak memory stays
// within 64 MiB of resolving a small record, and the file holds the record.
TEST(LargeRecord, ResolveStreamsItInBoundedMemory) {
  std::uint64_t mib = kSanitized ? 256 : 2048;
  if (const char* v = std::getenv("QUARVEL_LARGE_RECORD_MIB")) mib = std::strtoull(v, nullptr, 10);
  const std::uint64_t size = mib << 20;
  common::ScratchDir scratch("large-record");
  const fs::path dist = small_tree(scratch / "dist");
  add_large_record(dist, size);
  NginxServer nginx(dist, /*log_requests=*/false);
  ASSERT_EQ(nginx.error(), "");
  const std::string url = nginx.base_url();

  const ChildRun small =
      run_tools_child({"resolve", url, "eor/portal", fmt::format("0x{:08X}", kSmallId)}, scratch.path());
  ASSERT_EQ(small.code, 0) << small.err;
  const long allowed_kib = (kSanitized ? 128 : 64) * 1024;

  const fs::path out_dir = scratch / "out";
  fs::create_directories(out_dir);
  const fs::path output = out_dir / "record.bin";
  const std::string id = fmt::format("0x{:08X}", kLargeId);
  const ChildRun to_file = run_tools_child({"resolve", url, "eor/portal", id, "--output", output.string()},
                                           scratch.path());
  ASSERT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_LE(to_file.max_rss_kib - small.max_rss_kib, allowed_kib)
      << "small record " << small.max_rss_kib << " KiB, large " << to_file.max_rss_kib << " KiB";
  EXPECT_TRUE(holds_pattern(output, size));
  EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"record.bin"});
  fs::remove(output);

  const ChildRun to_stdout = run_tools_child({"resolve", url, "eor/portal", id}, scratch.path());
  ASSERT_EQ(to_stdout.code, 0) << to_stdout.err;
  EXPECT_LE(to_stdout.max_rss_kib - small.max_rss_kib, allowed_kib)
      << "small record " << small.max_rss_kib << " KiB, large " << to_stdout.max_rss_kib << " KiB";
  std::fprintf(stderr, "peak memory resolving %llu MiB over HTTP: %ld KiB to a file, %ld KiB to stdout, %ld KiB for a small record\n",
               static_cast<unsigned long long>(mib), to_file.max_rss_kib, to_stdout.max_rss_kib, small.max_rss_kib);
}

// Past the commands' threshold, in-process: standard output gets the record only once it
// is checked, and a record whose bytes do not match leaves the output as it was and no
// temporary beside it.
TEST(LargeRecord, ABadLargeRecordLeavesNoFileAndStandardOutputGetsOnlyAGoodOne) {
  const std::uint64_t size = client::kStreamRecordThreshold + 12345;
  common::ScratchDir scratch("large-record");
  const fs::path dist = small_tree(scratch / "dist");
  const std::string rel = add_large_record(dist, size);
  const std::string id = fmt::format("0x{:08X}", kLargeId);

  auto good = run_cli({"resolve", dist.string(), "eor/portal", id});
  ASSERT_EQ(good.code, 0) << good.err;
  ASSERT_EQ(good.out.size(), size);
  std::vector<std::uint8_t> want(size);
  fill(want, 0);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const std::uint8_t*>(good.out.data())));
  // mirror streams it too, into a copy that verifies.
  auto mirrored = run_cli({"mirror", dist.string(), (scratch / "copy").string()});
  ASSERT_EQ(mirrored.code, 0) << mirrored.err;
  EXPECT_TRUE(holds_pattern(scratch / "copy" / rel, size));
  auto verified = run_cli({"verify", (scratch / "copy").string()});
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;

  // One byte changed in the middle of the shard.
  {
    std::fstream f(dist / rel, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(size / 2));
    f.put(static_cast<char>(want[size / 2] ^ 0x20));
  }
  const fs::path out_dir = scratch / "out";
  fs::create_directories(out_dir);
  std::ofstream(out_dir / "record.bin") << "old";
  struct Case {
    const char* name;
    std::vector<std::string> output;
  };
  for (const Case& c : {Case{"to a file", {"--output", (out_dir / "record.bin").string()}}, Case{"to stdout", {}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"resolve", dist.string(), "eor/portal", id};
    args.insert(args.end(), c.output.begin(), c.output.end());
    auto bad = run_cli(args);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err.rfind(fmt::format("error: eor/portal:0x{:08X}: shard \"{}\" has short digest ", kLargeId,
                                        (dist / rel).string()),
                            0),
              0u)
        << bad.err;
    EXPECT_EQ(std::count(bad.err.begin(), bad.err.end(), '\n'), 1) << bad.err;
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"record.bin"});
    std::ifstream in(out_dir / "record.bin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
  }
  // A mirror writes nothing of the bad shard.
  const fs::path copy = scratch / "bad-copy";
  auto bad_mirror = run_cli({"mirror", dist.string(), copy.string()});
  EXPECT_EQ(bad_mirror.code, 1);
  EXPECT_NE(bad_mirror.err.find("has short digest"), std::string::npos) << bad_mirror.err;
  EXPECT_FALSE(fs::exists(copy / rel));
  const fs::path shard_dir = (copy / rel).parent_path();
  EXPECT_TRUE(!fs::exists(shard_dir) || names_in(shard_dir).empty());
}

// A catalog that lists a record of 5 GiB, from a server that announces 5 GiB and sends a
// few megabytes before it closes: resolve fails with one line, keeps its memory and leaves
// no file; the Client refuses the record before asking the server for any of it.
TEST(LargeRecord, AHostileListingOf5GiBIsNeverAllocated) {
  const std::uint64_t five_gib = std::uint64_t{5} << 30;
  common::ScratchDir scratch("large-record");
  const fs::path dist = small_tree(scratch / "dist");
  // The listed digest is that of a small record: whatever the server sends cannot match.
  const std::string rel = add_large_record(dist, 1000, five_gib);
  HostileServer server(dist);
  ASSERT_EQ(server.error(), "");
  server.script("/" + rel, {Reply(200, std::string(4 << 20, 'x'), five_gib, "", Reply::Then::Close)});
  const std::string id = fmt::format("0x{:08X}", kLargeId);

  const ChildRun small =
      run_tools_child({"resolve", server.base_url(), "eor/portal", fmt::format("0x{:08X}", kSmallId)},
                      scratch.path());
  ASSERT_EQ(small.code, 0) << small.err;
  const fs::path out_dir = scratch / "out";
  fs::create_directories(out_dir);
  const ChildRun run = run_tools_child(
      {"resolve", server.base_url(), "eor/portal", id, "--output", (out_dir / "record.bin").string()},
      scratch.path());
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_TRUE(run.err.starts_with(fmt::format("error: eor/portal:0x{:08X}: shard \"{}/{}\": ", kLargeId,
                                              server.base_url(), rel)))
      << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_LE(run.max_rss_kib - small.max_rss_kib, (kSanitized ? 128 : 64) * 1024);
  EXPECT_TRUE(names_in(out_dir).empty());
  EXPECT_EQ(server.requests("/" + rel), 1u);

  auto client = client::Client::open(server.base_url());
  ASSERT_TRUE(client) << client.error().message;
  auto record = (*client)->get("eor/portal", kLargeId);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().kind, client::ClientError::Kind::TooLarge);
  EXPECT_EQ(record.error().message,
            fmt::format("eor/portal:0x{:08X}: {} bytes listed, more than the {} a client holds in memory "
                        "(max_record_bytes)",
                        kLargeId, five_gib, client::ClientOptions{}.max_record_bytes));
  EXPECT_EQ(server.requests("/" + rel), 1u);  // the resolve's only
  // The small record still comes.
  auto small_record = (*client)->get("eor/portal", kSmallId);
  ASSERT_TRUE(small_record) << small_record.error().message;
  EXPECT_EQ(small_record->size(), 3000u);
}

}  // namespace
}  // namespace quarvel::tools::testing
