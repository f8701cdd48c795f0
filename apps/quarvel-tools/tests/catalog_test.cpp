#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

class CatalogDump : public ::testing::Test {
 protected:
  void SetUp() override {
    manifest::ShortDigest a{}, b{};
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = static_cast<std::uint8_t>(i);
      b[i] = static_cast<std::uint8_t>(0xF0 + i);
    }
    // Given out of order: the catalog stores them by file id.
    const manifest::NamespaceCatalog catalog(
        "eor/portal", 0, {{0x0E000002, b, 18446744073709551615u}, {0x1F, a, 10}});
    bytes_ = catalog.encode();
    path_ = (dir_ / "eor-portal.bin").string();
    ASSERT_TRUE(common::write_file(path_, bytes_));
  }
  common::ScratchDir dir_{"catalog-cli"};
  std::string path_;
  std::vector<std::uint8_t> bytes_;
};

TEST_F(CatalogDump, ListsEntriesInFileOrder) {
  auto r = run_cli({"catalog", "dump", path_, "--namespace", "eor/portal"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "0x0000001F\t000102030405060708090a0b0c0d0e0f\t10\n"
            "0x0E000002\tf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\t18446744073709551615\n");
}

TEST_F(CatalogDump, JsonKeepsMemberOrderAndFullRangeSizes) {
  auto r = run_cli({"catalog", "dump", path_, "--namespace", "eor/portal", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto json = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(json.dump(),
            R"({"namespace":"eor/portal","entries":[)"
            R"({"file_id":31,"digest":"000102030405060708090a0b0c0d0e0f","size":10},)"
            R"({"file_id":234881026,"digest":"f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff","size":18446744073709551615}]})");
}

TEST_F(CatalogDump, FailuresPrintOneErrorLine) {
  // A catalog with a damaged entry region: the checksum no longer matches.
  bytes_[20] ^= 0x01;
  ASSERT_TRUE(common::write_file(path_, bytes_));
  auto r = run_cli({"catalog", "dump", path_, "--namespace", "eor/portal"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string quoted = common::quoted_form(path_);
  EXPECT_TRUE(r.err.starts_with("error: " + quoted + ": crc32 mismatch: header+entries hash to "))
      << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;

  ASSERT_TRUE(common::write_file(path_, std::vector<std::uint8_t>(23, 0)));
  r = run_cli({"catalog", "dump", path_, "--namespace", "eor/portal", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + quoted + ": truncated input at offset 23\n");

  const auto missing = (dir_ / "missing.bin").string();
  r = run_cli({"catalog", "dump", missing, "--namespace", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: " + common::quoted_form(missing) + ": No such file or directory (os error 2)\n");
}

// A device or a pipe is never read: /dev/zero has no end, and a pipe blocks.
TEST_F(CatalogDump, NonRegularFilesAreRefused) {
  const auto fifo = dir_ / "pipe.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo.string(), dir_.path().string()}) {
    SCOPED_TRACE(path);
    auto r = run_cli({"catalog", "dump", path, "--namespace", "eor/portal"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + common::quoted_form(path) + ": not a regular file\n");
  }
}

// The header is checked before the rest is read, and a file longer than its declared
// entries can take is refused without reading it (the files here are sparse: 1 GiB of
// length, no data blocks).
TEST_F(CatalogDump, HeaderAndLengthAreCheckedFirst) {
  const auto big = dir_ / "big.bin";
  const auto make = [&](std::vector<std::uint8_t> head) {
    ASSERT_TRUE(common::write_file(big, head));
    std::filesystem::resize_file(big, std::uint64_t{1} << 30);
  };
  const std::string quoted = common::quoted_form(big.string());
  const struct {
    std::vector<std::uint8_t> head;
    std::string err;
  } kCases[] = {
      {{'Z', 'I', 'P', 0}, "error: " + quoted + ": bad magic \u2014 not a NamespaceCatalog binary\n"},
      {{'Q', 'V', 'N', 'S', 9}, "error: " + quoted + ": unsupported catalog version 9 (this build expects v1)\n"},
      {{'Q', 'V', 'N', 'S', 1, 2}, "error: " + quoted + ": unknown flag bits 0x02\n"},
      // The unknown bits are named, not the full-digest bit beside them.
      {{'Q', 'V', 'N', 'S', 1, 3}, "error: " + quoted + ": unknown flag bits 0x02\n"},
      {{'Q', 'V', 'N', 'S', 1, 1}, "error: " + quoted + ": unknown flag bits 0x01\n"},
      // Two entries take at most 24 + 2 x 36 = 96 bytes.
      {{'Q', 'V', 'N', 'S', 1, 0, 0, 0, 2, 0, 0, 0},
       "error: " + quoted + ": 1073741824 bytes is more than a catalog of 2 entries can take (at most 96)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.err);
    make(c.head);
    auto r = run_cli({"catalog", "dump", big.string(), "--namespace", "eor/portal"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Whatever the header holds, the command reports what the decoder reports for the same
// bytes: it has no checks of its own.
TEST_F(CatalogDump, ReportsTheDecodersOwnError) {
  for (const std::uint8_t flags : {0x01, 0x02, 0x03, 0x81}) {
    SCOPED_TRACE(static_cast<int>(flags));
    auto bytes = bytes_;
    bytes[5] = flags;
    ASSERT_TRUE(common::write_file(path_, bytes));
    auto decoded = manifest::NamespaceCatalog::read_from(bytes, "eor/portal");
    ASSERT_FALSE(decoded);
    auto r = run_cli({"catalog", "dump", path_, "--namespace", "eor/portal"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "error: " + common::quoted_form(path_) + ": " + decoded.error().to_string() + "\n");
  }
}

TEST_F(CatalogDump, UsageErrors) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"catalog", "dump", path_},                       // no --namespace
           {"catalog", "dump", "--namespace", "eor/portal"},  // no catalog
           {"catalog", "dump", path_, "--namespace", "n", "--bogus"},
           {"catalog"},
       }) {
    SCOPED_TRACE(args.size());
    auto r = run_cli(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quarvel::tools::cli
