#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "quarvel/testing/archive_test_util.hpp"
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

// Spans of every size from 1 to 9 records, plus one of 64: each has its own stride and
// phase over ids shared with the others, so the same id sits in several spans with
// different data, and every gap between two present ids is probed.
TEST(QvaReaderIndex, EveryIdAndEveryGapInSpansOfEachSize) {
  struct Span {
    std::string ns;
    std::uint32_t count, first, stride;
  };
  const Span spans[] = {
      {"s/1", 1, 5, 1},  {"s/2", 2, 0, 3},  {"s/3", 3, 1, 2},  {"s/4", 4, 2, 3},
      {"s/5", 5, 0, 2},  {"s/6", 6, 3, 5},  {"s/7", 7, 1, 3},  {"s/8", 8, 0, 4},
      {"s/9", 9, 2, 2},  {"s/64", 64, 1, 2},
  };
  auto payload = [](const std::string& ns, std::uint32_t id) {
    return bytes_of(fmt::format("{}#{}", ns, id));
  };
  std::vector<testing::TestEntry> entries;
  std::map<std::string, std::set<std::uint32_t>> present;
  for (const auto& s : spans) {
    // Added in descending order: the writer sorts the index.
    for (std::uint32_t i = s.count; i-- > 0;) {
      const std::uint32_t id = s.first + i * s.stride;
      entries.push_back({s.ns, id, payload(s.ns, id)});
      present[s.ns].insert(id);
    }
  }
  auto reader = open_memory(archive_bytes(entries, true));
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_EQ(reader->spans().size(), std::size(spans));

  for (const auto& s : spans) {
    const std::uint32_t last = s.first + (s.count - 1) * s.stride;
    for (std::uint32_t id = 0; id <= last + 2; ++id) {
      SCOPED_TRACE(fmt::format("{} id {}", s.ns, id));
      auto data = reader->get_file_in_namespace(s.ns, id);
      if (present[s.ns].contains(id)) {
        ASSERT_TRUE(data) << data.error().to_string();
        EXPECT_EQ(*data, payload(s.ns, id));
        auto entry = reader->find_entry(s.ns, id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->file_id, id);
        EXPECT_EQ(entry->namespace_bytes, ResourceNamespace::create(s.ns)->bytes());
      } else {
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().to_string(),
                  fmt::format("File ID {:08X} not found in provider", id));
      }
    }
  }
}

// An index whose records were patched after writing: the order of the records is not
// checked at open, and a lookup answers with the record that the midpoint search meets
// first (positions 0-4 of one span, holding ids 1-5 with data "n#1" ... "n#5").
TEST(QvaReaderIndex, DamagedOrderAnswersWithTheFirstRecordTheSearchMeets) {
  struct Case {
    const char* name;
    std::uint32_t position;  // the record patched
    std::uint32_t new_id;
    std::uint32_t lookup;
    const char* answer;  // the data returned, or nullptr for NotFound
  };
  const Case cases[] = {
      // Ids 1 3 3 4 5: the first probe (position 2) holds 3, not the lower of the two.
      {"duplicate below the midpoint", 1, 3, 3, "n#3"},
      // Ids 1 2 3 3 5: again position 2, not the higher of the two.
      {"duplicate above the midpoint", 3, 3, 3, "n#3"},
      // Ids 1 1 3 4 5: probes 2, then 0, the first of the two.
      {"duplicate at the start", 1, 1, 1, "n#1"},
      // Ids 1 2 3 4 4: probes 2, then 3, the first of the two.
      {"duplicate at the end", 4, 4, 4, "n#4"},
      // Ids 9 2 3 4 5: the probes go right of 3 and never see position 0.
      {"an id the probes cannot reach", 0, 9, 9, nullptr},
      // Ids 1 2 0 4 5: probes 2 (0 < 2), then 3 (4 > 2), and stops; 2 is never met.
      {"an id hidden by a smaller one at the midpoint", 2, 0, 2, nullptr},
  };
  std::vector<testing::TestEntry> entries;
  for (std::uint32_t id = 1; id <= 5; ++id) {
    entries.push_back({"n", id, bytes_of(fmt::format("n#{}", id))});
  }
  // A second namespace after it, whose records the search must never touch.
  entries.push_back({"o", 3, bytes_of("o#3")});
  const auto valid = archive_bytes(entries, false);
  const std::size_t index = open_memory(valid)->header().index_offset;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = valid;
    put_u32(file, index + c.position * kQvaEntrySize + 32, c.new_id);
    auto reader = open_memory(file);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto data = reader->get_file_in_namespace("n", c.lookup);
    if (c.answer == nullptr) {
      ASSERT_FALSE(data);
      EXPECT_TRUE(data.error().is<DatError::NotFound>()) << data.error().to_string();
    } else {
      ASSERT_TRUE(data) << data.error().to_string();
      EXPECT_EQ(*data, bytes_of(c.answer));
    }
    EXPECT_EQ(*reader->get_file_in_namespace("o", 3), bytes_of("o#3"));
  }
}

// A source that counts its reads and the bytes each asked for, over bytes in memory;
// `stated_len` (when set) is the length it claims to have.
class CountingSource final : public common::FileExtPolyfill {
 public:
  struct Counts {
    std::atomic<std::size_t> reads{0};
    std::atomic<std::size_t> largest{0};
  };
  CountingSource(std::vector<std::uint8_t> bytes, std::shared_ptr<Counts> counts,
                 std::optional<std::uint64_t> stated_len = std::nullopt)
      : inner_(std::move(bytes)), counts_(std::move(counts)), stated_len_(stated_len) {}
  std::expected<std::uint64_t, common::IoError> len_compat() const override {
    if (stated_len_) return *stated_len_;
    return inner_.len_compat();
  }
  std::expected<void, common::IoError> read_exact_at_compat(std::span<std::uint8_t> buffer,
                                                            std::uint64_t offset) const override {
    ++counts_->reads;
    std::size_t seen = counts_->largest;
    while (buffer.size() > seen && !counts_->largest.compare_exchange_weak(seen, buffer.size())) {
    }
    return inner_.read_exact_at_compat(buffer, offset);
  }

 private:
  common::MemorySource inner_;
  std::shared_ptr<Counts> counts_;
  std::optional<std::uint64_t> stated_len_;
};

// After open, finding a record reads nothing from the source and fetching one reads
// its data once, whatever the number of probes; a moved reader keeps its index.
TEST(QvaReaderIndex, LookupsReadOnlyTheEntryData) {
  std::vector<testing::TestEntry> entries;
  for (std::uint32_t id = 0; id < 5000; ++id) {
    entries.push_back({id % 2 ? "a/odd" : "b/even", id, bytes_of(fmt::format("{}", id))});
  }
  auto counts = std::make_shared<CountingSource::Counts>();
  auto opened = QvaReader::from_source(
      std::make_unique<CountingSource>(archive_bytes(entries, true), counts));
  ASSERT_TRUE(opened) << opened.error().to_string();
  QvaReader reader = std::move(*opened);
  QvaReader assigned = std::move(reader);
  reader = std::move(assigned);

  struct Case {
    const char* name;
    std::function<bool()> call;
    std::size_t reads;
  };
  const Case cases[] = {
      {"find_entry", [&] { return reader.find_entry("b/even", 4998).has_value(); }, 0},
      {"find_entry, absent", [&] { return !reader.find_entry("b/even", 4999).has_value(); }, 0},
      {"read_entry_at", [&] { return reader.read_entry_at(4999).has_value(); }, 0},
      {"get_file_in_namespace", [&] {
         auto data = reader.get_file_in_namespace("a/odd", 1);
         return data && *data == bytes_of("1");
       }, 1},
      {"get_file_in_namespace, absent",
       [&] { return !reader.get_file_in_namespace("a/odd", 5001).has_value(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = counts->reads;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(counts->reads - before, c.reads);
  }
}

// A source that claims to be longer than it is: the index is read in bounded pieces,
// so a count that the bytes do not back fails at the first missing piece instead of
// asking for the whole claimed index at once.
TEST(QvaReaderIndex, IndexBeyondWhatTheSourceHoldsFailsInBoundedReads) {
  // The worked example with its count at the format's limit and its last span widened
  // to cover it: every check before the index read passes against the claimed length.
  auto file = worked_example();
  put_u32(file, kEntryCountAt, kQvaMaxEntries);
  put_u32(file, kSpan1 + kSpanCount, kQvaMaxEntries - 1);
  const std::uint64_t claimed = 113 + std::uint64_t{kQvaMaxEntries} * kQvaEntrySize;
  auto counts = std::make_shared<CountingSource::Counts>();
  auto reader =
      QvaReader::from_source(std::make_unique<CountingSource>(file, counts, claimed));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(), "IO error: failed to fill whole buffer");
  EXPECT_LE(counts->largest.load(), std::size_t{1} << 20);
}

// One compressed reader shared by threads that each look every key up in their own
// order, so decompressions and searches from different threads overlap.
TEST(QvaReaderIndex, ConcurrentLookupsFromThreads) {
  std::vector<testing::TestEntry> entries;
  for (std::uint32_t id = 0; id < 600; ++id) {
    const std::string ns = id % 3 == 0 ? "x/a" : id % 3 == 1 ? "x/b" : "x/c";
    // Compressible and of varying length, so each entry is a frame of its own size.
    entries.push_back({ns, id * 7, std::vector<std::uint8_t>(100 + id * 13, std::uint8_t(id))});
  }
  const auto reader = open_memory(archive_bytes(entries, true));
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_TRUE(reader->read_entry_at(0)->is_compressed());

  constexpr int kThreads = 4;
  constexpr std::size_t kStrides[kThreads] = {1, 7, 11, 13};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
          // Thread t walks the keys with its own stride, coprime with 600.
          const auto& e = entries[(k * kStrides[t] + round) % entries.size()];
          auto data = reader->get_file_in_namespace(e.ns, e.file_id);
          if (!data || *data != e.data) ++wrong;
          if (reader->get_file_in_namespace(e.ns, e.file_id + 1)) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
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
