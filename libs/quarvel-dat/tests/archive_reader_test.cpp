#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "archive_test_util.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat {
namespace {

using testing::archive_bytes;
using testing::bytes_of;
using testing::noise;
using testing::open_memory;
using testing::put_u32;
using testing::put_u64;

// The worked example: data at 24 and 26, metadata at 29 (count, then spans at 33 and 73),
// index at 113 (records at 113 and 173), 233 bytes in all.
std::vector<std::uint8_t> worked_example() {
  return archive_bytes({{"eor/portal", 2, {0xAA, 0xBB}}, {"eor/cell", 5, {1, 2, 3}}}, false);
}
constexpr std::size_t kEntryCountAt = 8, kIndexOffsetAt = 12, kMetadataSizeAt = 20;
constexpr std::size_t kSpanCountAt = 29, kSpan0 = 33, kSpan1 = 73;
constexpr std::size_t kSpanStart = 32, kSpanCount = 36;
constexpr std::size_t kEntry0 = 113, kEntry1 = 173;
constexpr std::size_t kEntryOffset = 40, kEntrySize = 48, kEntryCompSize = 52;

// A source whose length query fails.
class NoLengthSource final : public common::FileExtPolyfill {
 public:
  explicit NoLengthSource(std::vector<std::uint8_t> bytes) : inner_(std::move(bytes)) {}
  std::expected<std::uint64_t, common::IoError> len_compat() const override {
    return std::unexpected(common::IoError::from_errno(EIO));
  }
  std::expected<void, common::IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                    std::uint64_t offset) const override {
    return inner_.read_exact_at_compat(buffer, offset);
  }

 private:
  common::MemorySource inner_;
};

// One corrupted archive per validation of `from_source`, in the order they run; each
// mutation is chosen so that every earlier check still passes.
TEST(QvaReaderOpen, RejectsEachCorruptionWithItsMessage) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> mutate;
    std::string message;
  };
  const Case cases[] = {
      {"shorter than a header", [](Bytes& f) { f.resize(23); },
       "IO error: failed to fill whole buffer"},
      {"bad magic is reported before the version",
       [](Bytes& f) { f[3] = '!'; put_u32(f, 4, 1); }, "Invalid magic for format: QVA"},
      {"version 1", [](Bytes& f) { put_u32(f, 4, 1); }, "Unsupported version: 1"},
      {"entry count one above the limit",
       [](Bytes& f) { put_u32(f, kEntryCountAt, 71582789); },
       "Corruption detected: QVA index size overflow"},
      {"entry count at the limit passes the size check",
       [](Bytes& f) { put_u32(f, kEntryCountAt, 71582788); },
       "Corruption detected: QVA index extends beyond file size (4294967393 > 233)"},
      {"index range overflow", [](Bytes& f) { put_u64(f, kIndexOffsetAt, UINT64_MAX); },
       "Corruption detected: QVA index range overflow"},
      {"empty index at the last offset",
       [](Bytes& f) { put_u32(f, kEntryCountAt, 0); put_u64(f, kIndexOffsetAt, UINT64_MAX); },
       "Corruption detected: QVA index extends beyond file size (18446744073709551615 > 233)"},
      {"last index byte cut off", [](Bytes& f) { f.pop_back(); },
       "Corruption detected: QVA index extends beyond file size (233 > 232)"},
      {"metadata larger than the index offset",
       [](Bytes& f) { put_u32(f, kMetadataSizeAt, 114); },
       "Corruption detected: QVA metadata offset underflow"},
      {"metadata starting inside the header",
       [](Bytes& f) { put_u32(f, kMetadataSizeAt, 113 - 23); },
       "Corruption detected: QVA metadata offset 23 is within header area"},
      {"unfinished writer's header",
       [](Bytes& f) { put_u32(f, kEntryCountAt, 0); put_u64(f, kIndexOffsetAt, 0); put_u32(f, kMetadataSizeAt, 0); },
       "Corruption detected: QVA metadata offset 0 is within header area"},
      {"entries without metadata", [](Bytes& f) { put_u32(f, kMetadataSizeAt, 0); },
       "Corruption detected: QVA v2 archives with entries must include namespace metadata"},
      {"metadata too short for its count", [](Bytes& f) { put_u32(f, kMetadataSizeAt, 3); },
       "Binary read error: failed to fill whole buffer"},
      {"span count disagrees with metadata size", [](Bytes& f) { put_u32(f, kSpanCountAt, 3); },
       "Corruption detected: QVA metadata size mismatch: header says 84, metadata contents "
       "require 124"},
      {"span label with bytes after its padding", [](Bytes& f) { f[kSpan0 + 31] = 'x'; },
       "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
      {"span label not UTF-8", [](Bytes& f) { f[kSpan1] = 0xFF; },
       "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 "
       "bytes from index 0"},
      {"two spans for one namespace",
       [](Bytes& f) { std::copy_n(f.begin() + kSpan0, 32, f.begin() + kSpan1); },
       "Corruption detected: QVA namespace metadata is not strictly sorted"},
      {"first span not at 0", [](Bytes& f) { put_u32(f, kSpan0 + kSpanStart, 1); },
       "Corruption detected: QVA namespace metadata is not contiguous: expected start 0, found 1"},
      {"span end past 32 bits", [](Bytes& f) { put_u32(f, kSpan1 + kSpanCount, 0xFFFFFFFF); },
       "Corruption detected: QVA namespace span overflow"},
      {"span past the entry count", [](Bytes& f) { put_u32(f, kSpan1 + kSpanCount, 2); },
       "Corruption detected: QVA namespace span exceeds total entry count (3 > 2)"},
      {"spans cover too few entries", [](Bytes& f) { put_u32(f, kSpan1 + kSpanCount, 0); },
       "Corruption detected: QVA namespace metadata covered 1 entries but header declares 2"},
  };
  const auto valid = worked_example();
  ASSERT_TRUE(open_memory(valid));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = valid;
    c.mutate(file);
    auto reader = open_memory(file);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().to_string(), c.message);
  }
}

TEST(QvaReaderOpen, LengthFailureIsIo) {
  auto reader = QvaReader::from_source(std::make_unique<NoLengthSource>(worked_example()));
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().is<DatError::Io>());
  EXPECT_EQ(reader.error().to_string(), "IO error: Input/output error (os error 5)");
}

TEST(QvaReaderOpen, MissingFileIsPathError) {
  common::ScratchDir dir("qva-test");
  const auto path = dir / "missing.qva";
  auto reader = QvaReader::open(path);
  ASSERT_FALSE(reader);
  EXPECT_TRUE(reader.error().is<DatError::PathError>());
  EXPECT_EQ(reader.error().to_string(),
            "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");
}

TEST(QvaReaderOpen, TrailingBytesAfterTheIndexAreAccepted) {
  auto file = worked_example();
  file.insert(file.end(), {1, 2, 3, 4, 5});
  auto reader = open_memory(file);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->file_len(), 238u);
  EXPECT_EQ(*reader->get_file_in_namespace("eor/cell", 5), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(QvaReaderOpen, EmptyArchive) {
  auto reader = open_memory(archive_bytes({}, true));
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(reader->header().entry_count, 0u);
  EXPECT_TRUE(reader->spans().empty());
  auto missing = reader->get_file_in_namespace("eor/portal", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "File ID 00000000 not found in provider");
}

// Namespaces of one, two and many entries, with ids at both ends of the u32 range.
class QvaReaderLookup : public ::testing::Test {
 protected:
  static std::vector<std::uint8_t> payload(std::string_view ns, std::uint32_t id) {
    return bytes_of(fmt::format("{}:{}", ns, id));
  }
  void SetUp() override {
    std::vector<testing::TestEntry> entries;
    auto add = [&](std::string ns, std::uint32_t id) {
      entries.push_back({ns, id, payload(ns, id)});
      ids_[ns].push_back(id);
    };
    add("b/two", 0xFFFFFFFF);
    add("a/one", 7);
    add("b/two", 0);
    for (std::uint32_t i = 0; i < 100; ++i) add("c/many", 1000 - 10 * i);  // descending
    add("c/many", 0xFFFFFFFF);
    add("c/many", 0);
    reader_ = std::make_unique<QvaReader>(std::move(*open_memory(archive_bytes(entries, true))));
  }
  std::map<std::string, std::vector<std::uint32_t>> ids_;
  std::unique_ptr<QvaReader> reader_;
};

TEST_F(QvaReaderLookup, FindsEveryIdIncludingFirstAndLast) {
  ASSERT_EQ(reader_->spans().size(), 3u);
  for (const auto& [ns, ids] : ids_) {
    for (auto id : ids) {
      SCOPED_TRACE(fmt::format("{}:{}", ns, id));
      auto data = reader_->get_file_in_namespace(ns, id);
      ASSERT_TRUE(data) << data.error().to_string();
      EXPECT_EQ(*data, payload(ns, id));
    }
  }
}

TEST_F(QvaReaderLookup, AbsentKeys) {
  struct Case {
    std::string ns;
    std::uint32_t id;
    std::string message;
  };
  const Case cases[] = {
      {"a/one", 6, "File ID 00000006 not found in provider"},
      {"a/one", 8, "File ID 00000008 not found in provider"},
      {"b/two", 1, "File ID 00000001 not found in provider"},
      {"c/many", 15, "File ID 0000000F not found in provider"},
      {"c/many", 1001, "File ID 000003E9 not found in provider"},
      {"c/many", 0xFFFFFFFE, "File ID FFFFFFFE not found in provider"},
      {"a", 7, "File ID 00000007 not found in provider"},        // before every span
      {"b/twoo", 0, "File ID 00000000 not found in provider"},   // between spans
      {"d", 0, "File ID 00000000 not found in provider"},        // after every span
      {"", 7, "Invalid namespace: namespace label cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns + " " + std::to_string(c.id));
    auto data = reader_->get_file_in_namespace(c.ns, c.id);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().to_string(), c.message);
  }
  // A failed lookup leaves the reader usable.
  EXPECT_TRUE(reader_->get_file_in_namespace("a/one", 7));
}

TEST_F(QvaReaderLookup, IndexPositionPastTheEndIsRefused) {
  const auto count = reader_->header().entry_count;
  EXPECT_TRUE(reader_->read_entry_at(count - 1));
  auto past = reader_->read_entry_at(count);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(),
            fmt::format("Other error: QVA index position {} is out of range ({} entries)", count,
                        count));
}

// Archives with one compressed entry (id 7) and one raw entry (id 8); the tests below
// patch their index records.
class QvaReaderEntryData : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = std::vector<std::uint8_t>(5000, 'r');
    file_ = archive_bytes({{"n", 7, content_}, {"n", 8, noise(50)}}, true);
    auto reader = open_memory(file_);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->read_entry_at(0)->is_compressed());
    ASSERT_FALSE(reader->read_entry_at(1)->is_compressed());
    index_ = reader->header().index_offset;
  }
  std::size_t field(std::uint32_t position, std::size_t offset) const {
    return index_ + position * kQvaEntrySize + offset;
  }
  DatResult<std::vector<std::uint8_t>> lookup(std::uint32_t id) const {
    auto reader = open_memory(file_);
    if (!reader) return std::unexpected(reader.error());
    return reader->get_file_in_namespace("n", id);
  }
  std::vector<std::uint8_t> content_;
  std::vector<std::uint8_t> file_;
  std::size_t index_ = 0;
};

TEST_F(QvaReaderEntryData, CompressedSizeFieldMustMatch) {
  struct Case {
    std::uint32_t size;
    std::string message;
  };
  const Case cases[] = {
      {4999, "Failed to recover compressed file 00000007"},
      {5001, "Corruption detected: Decompressed size mismatch for 0x00000007: expected 5001, got 5000"},
      // An absurd size costs no more than the real content.
      {0xFFFFFFFF,
       "Corruption detected: Decompressed size mismatch for 0x00000007: expected 4294967295, got 5000"},
      {0, "Failed to recover compressed file 00000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    put_u32(file_, field(0, kEntrySize), c.size);
    auto data = lookup(7);
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().to_string(), c.message);
  }
}

TEST_F(QvaReaderEntryData, DamagedFrameFailsToDecompress) {
  const auto offset = testing::get_u32(file_, field(0, kEntryOffset));
  const auto comp_size = testing::get_u32(file_, field(0, kEntryCompSize));
  // Cut the frame short, then separately scramble its first bytes.
  put_u32(file_, field(0, kEntryCompSize), comp_size - 1);
  auto cut = lookup(7);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "Failed to recover compressed file 00000007");
  put_u32(file_, field(0, kEntryCompSize), comp_size);
  file_[offset] ^= 0xFF;
  auto scrambled = lookup(7);
  ASSERT_FALSE(scrambled);
  EXPECT_EQ(scrambled.error().to_string(), "Failed to recover compressed file 00000007");
}

TEST_F(QvaReaderEntryData, RawEntryIgnoresItsSizeField) {
  put_u32(file_, field(1, kEntrySize), 0xFFFFFFFF);
  auto data = lookup(8);
  ASSERT_TRUE(data) << data.error().to_string();
  EXPECT_EQ(*data, noise(50));
}

TEST_F(QvaReaderEntryData, StoredRangeIsCheckedAgainstTheFileLength) {
  const std::uint64_t len = file_.size();
  // A raw entry of 50 bytes ending exactly at the end of the file is read.
  put_u64(file_, field(1, kEntryOffset), len - 50);
  auto at_end = lookup(8);
  ASSERT_TRUE(at_end) << at_end.error().to_string();
  EXPECT_EQ(*at_end, std::vector<std::uint8_t>(file_.end() - 50, file_.end()));

  put_u64(file_, field(1, kEntryOffset), len - 49);
  auto past = lookup(8);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(),
            fmt::format("Corruption detected: Entry range out of bounds for 0x00000008: offset {} "
                        "+ comp_size 50 > file_len {}",
                        len - 49, len));

  put_u64(file_, field(1, kEntryOffset), UINT64_MAX - 10);
  auto overflow = lookup(8);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(),
            "Corruption detected: Entry offset overflow for 0x00000008: offset "
            "18446744073709551605 + comp_size 50");
}

TEST(DecompressZstd, ConcatenatedFramesAndTrailingGarbage) {
  // Frames from the writer itself: two compressed entries.
  const std::vector<std::uint8_t> a(3000, 'a'), b(2000, 'b');
  const auto file = archive_bytes({{"n", 1, a}, {"n", 2, b}}, true);
  auto reader = open_memory(file);
  ASSERT_TRUE(reader);
  auto e1 = *reader->read_entry_at(0);
  auto e2 = *reader->read_entry_at(1);
  ASSERT_TRUE(e1.is_compressed() && e2.is_compressed());
  const std::span<const std::uint8_t> f1(file.data() + e1.offset, e1.comp_size);
  const std::span<const std::uint8_t> both(file.data() + e1.offset, e1.comp_size + e2.comp_size);

  auto one = decompress_zstd(f1, 3000);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, a);
  auto two = decompress_zstd(both, 5000);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 5000u);
  EXPECT_FALSE(decompress_zstd(both, 4999));
  auto shorter = decompress_zstd(f1, 100000);
  ASSERT_TRUE(shorter);  // a shorter result is the caller's to reject
  EXPECT_EQ(shorter->size(), 3000u);

  std::vector<std::uint8_t> garbage(f1.begin(), f1.end());
  garbage.insert(garbage.end(), {1, 2, 3});
  EXPECT_FALSE(decompress_zstd(garbage, 10000));
  EXPECT_FALSE(decompress_zstd({}, 0));
}

}  // namespace
}  // namespace quarvel::dat
