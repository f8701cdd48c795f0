/*
 * Tests the streaming archive writer: archives built through archive_bytes or QvaStreamWriter are
 * compared byte for byte with layouts built by hand, then read back through the reader. The layout
 * checked is a 24-byte header, entry data in add order, a span table of labels, and an index of
 * fixed-size records sorted by label and then id. The RefusedAdd fixture checks two things. A
 * refused add leaves both the file on disk and the writer's set of taken keys unchanged. After a
 * failed data write, every later call, including finish, returns that first error.
 */
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>

#include <gtest/gtest.h>

#include "quarvel/testing/archive_test_util.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat {
namespace {

using testing::archive_bytes;
using testing::bytes_of;
using testing::get_u32;
using testing::noise;
using testing::open_memory;

// Appends the 32-byte stored form of a label.
void put_label(std::vector<std::uint8_t>& out, std::string_view label) {
  // Zero-initialised, so a label shorter than 32 bytes is padded with zeros; labels here are at
  // most 32 bytes.
  std::array<std::uint8_t, 32> stored{};
  std::memcpy(stored.data(), label.data(), label.size());
  out.insert(out.end(), stored.begin(), stored.end());
}
// Little-endian, lowest byte first; for example, 113 with width 8 gives 0x71 followed by seven
// zero bytes.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Two entries, added portal first; the expected bytes show where each field lands.
TEST(QvaStreamWriter, WorkedExampleIsByteExact) {
  const auto file = archive_bytes({{"eor/portal", 2, {0xAA, 0xBB}, 7}, {"eor/cell", 5, {1, 2, 3}, 9}},
                                  /*compression=*/false);

  // Written independently of the encoder, field by field.
  std::vector<std::uint8_t> expected = {'Q', 'V', 'A', 0};
  // Header is magic 4 + version 4 + entry_count 4 + index_offset 8 + metadata_size 4 = 24 bytes,
  // so data starts at offset 24.
  put_le(expected, 2, 4);    // version
  put_le(expected, 2, 4);    // entry_count
  // 113 = 24 header bytes + 5 data bytes + 84 metadata bytes.
  put_le(expected, 113, 8);  // index_offset
  // 84 = a 4-byte span count + 2 spans of (32-byte label + 4 + 4).
  put_le(expected, 84, 4);   // metadata_size
  expected.insert(expected.end(), {0xAA, 0xBB, 1, 2, 3});  // data in add order: 24, 26
  put_le(expected, 2, 4);                                  // span count, at 29
  // Spans are listed in sorted label order, so "eor/cell" comes before "eor/portal" even though it
  // was added second.
  put_label(expected, "eor/cell");
  put_le(expected, 0, 4);
  put_le(expected, 1, 4);
  put_label(expected, "eor/portal");
  put_le(expected, 1, 4);
  put_le(expected, 1, 4);
  // Index at 113: the cell record sorts first.
  put_label(expected, "eor/cell");
  put_le(expected, 5, 4);   // file_id
  put_le(expected, 9, 4);   // type_id
  put_le(expected, 26, 8);  // offset
  put_le(expected, 3, 4);   // size
  put_le(expected, 3, 4);   // comp_size
  // One 4-byte zero covers flags, storage_id and reserved together.
  put_le(expected, 0, 4);   // flags, storage_id, reserved
  put_label(expected, "eor/portal");
  put_le(expected, 2, 4);
  put_le(expected, 7, 4);
  put_le(expected, 24, 8);
  put_le(expected, 2, 4);
  put_le(expected, 2, 4);
  put_le(expected, 0, 4);

  // 233 = 113 + 2 index records of 32 + 4 + 4 + 8 + 4 + 4 + 4 = 60 bytes each.
  ASSERT_EQ(expected.size(), 233u);
  EXPECT_EQ(file, expected);

  auto reader = open_memory(file);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 2), (std::vector<std::uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(*reader->get_file_in_namespace("eor/cell", 5), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(QvaStreamWriter, EmptyArchiveIs28Bytes) {
  // Compression is on, yet nothing is stored, so the layout is the same as with compression off.
  const auto file = archive_bytes({}, true);
  std::vector<std::uint8_t> expected = {'Q', 'V', 'A', 0};
  put_le(expected, 2, 4);
  put_le(expected, 0, 4);
  // The index offset 28 is 24 header bytes plus the 4-byte span count of zero; the index itself is
  // empty.
  put_le(expected, 28, 8);
  put_le(expected, 4, 4);
  put_le(expected, 0, 4);
  EXPECT_EQ(file, expected);
}

// How each kind of data is stored, with compression on and off.
TEST(QvaStreamWriter, StoresCompressedOnlyWhenShorter) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    bool compression;
    bool expect_compressed;
  };
  // 4096 copies of one byte compress well; noise() data is expected to come out no shorter.
  const std::vector<std::uint8_t> repetitive(4096, 'x');
  const Case cases[] = {
      {"incompressible, on", noise(4096), true, false},
      {"repetitive, on", repetitive, true, true},
      {"empty, on", {}, true, false},
      {"one byte, on", {42}, true, false},
      {"repetitive, off", repetitive, false, false},
      {"incompressible, off", noise(100), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 3-byte entry first, so the entry under test does not start at offset 24.
    const auto file = archive_bytes({{"n", 1, {9, 9, 9}}, {"n", 2, c.data}}, c.compression);
    auto reader = open_memory(file);
    ASSERT_TRUE(reader) << reader.error().to_string();
    auto entry = reader->read_entry_at(1);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->file_id, 2u);
    EXPECT_EQ(entry->offset, 27u);
    EXPECT_EQ(entry->size, c.data.size());
    // The flag is set only when compression is enabled and the compressed form is shorter; empty
    // and one-byte inputs stay raw.
    EXPECT_EQ(entry->flags, c.expect_compressed ? kQvaFlagCompressed : 0);
    if (c.expect_compressed) {
      EXPECT_LT(entry->comp_size, entry->size);
    } else {
      // Raw entries record comp_size equal to size.
      EXPECT_EQ(entry->comp_size, entry->size);
    }
    EXPECT_EQ(entry->storage_id, 0);
    EXPECT_EQ(entry->reserved, 0);
    auto data = reader->get_file_in_namespace("n", 2);
    ASSERT_TRUE(data) << data.error().to_string();
    EXPECT_EQ(*data, c.data);
  }
}

TEST(QvaStreamWriter, IndexIsSortedWhileDataStaysInAddOrder) {
  // Exactly 32 bytes, the full width of the label field.
  const std::string label32(32, 'z');
  const auto file = archive_bytes({{"eor/portal", 9, bytes_of("p9")},
                                   {label32, 1, bytes_of("z1")},
                                   {"eor/cell", 9, bytes_of("c9")},
                                   {"eor/portal", 1, bytes_of("p1")},
                                   {"eor/cell", 0xFFFFFFFF, bytes_of("cF")}},
                                  false);
  auto reader = open_memory(file);
  ASSERT_TRUE(reader) << reader.error().to_string();
  struct Row {
    std::string ns;
    std::uint32_t id;
    std::uint64_t offset;
  };
  // Data offsets follow add order, 2 bytes apart from 24: p9 24, z1 26, c9 28, p1 30, cF 32. Rows
  // follow label then id, compared as unsigned, so 0xFFFFFFFF sorts after 9.
  const Row expected[] = {{"eor/cell", 9, 28},         {"eor/cell", 0xFFFFFFFF, 32},
                          {"eor/portal", 1, 30},       {"eor/portal", 9, 24},
                          {label32, 1, 26}};
  ASSERT_EQ(reader->header().entry_count, 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto e = reader->read_entry_at(i);
    ASSERT_TRUE(e);
    auto ns = e->namespace_id();
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->as_str(), expected[i].ns);
    EXPECT_EQ(e->file_id, expected[i].id);
    EXPECT_EQ(e->offset, expected[i].offset);
  }
  // A 32-byte label fills its field with no terminating zero.
  auto last = reader->read_entry_at(4);
  EXPECT_EQ(std::count(last->namespace_bytes.begin(), last->namespace_bytes.end(), 0), 0);
  // Three distinct labels give three spans; the 32-'z' label sorts last.
  ASSERT_EQ(reader->spans().size(), 3u);
  EXPECT_EQ(reader->spans()[2].namespace_bytes, last->namespace_bytes);
}

// A refused add must leave the file and the writer as they were before the call.
class RefusedAdd : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "a.qva"; }
  // Reads the current file bytes so a test can compare them before and after a refused add.
  std::vector<std::uint8_t> on_disk() {
    auto b = common::read_file(path_);
    EXPECT_TRUE(b);
    return b ? *b : std::vector<std::uint8_t>{};
  }
  common::ScratchDir dir_{"qva-test"};
  std::filesystem::path path_;
};

TEST_F(RefusedAdd, DuplicatePairLeavesFileUnchanged) {
  auto writer = QvaStreamWriter::create(path_);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("eor/portal", 2, 0, bytes_of("first")));
  // The same id under another label is accepted: the key is the (label, id) pair.
  ASSERT_TRUE(writer->add("eor/cell", 2, 0, bytes_of("same id, other namespace")));
  const auto before = on_disk();

  auto dup = writer->add("eor/portal", 2, 0, bytes_of("second"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<DatError::DuplicateNamespacedId>());
  // The id is printed as eight hex digits after the label.
  EXPECT_EQ(dup.error().to_string(), "Duplicate namespaced file eor/portal:00000002 detected");
  EXPECT_EQ(on_disk(), before);

  auto bad = writer->add("", 3, 0, bytes_of("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "Invalid namespace: namespace label cannot be empty");
  EXPECT_EQ(on_disk(), before);

  // A new id in the same label is still accepted, and the first data under id 2 survives the
  // refused duplicate.
  ASSERT_TRUE(writer->add("eor/portal", 3, 0, bytes_of("third")));
  ASSERT_TRUE(std::move(*writer).finish());
  auto reader = QvaReader::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().entry_count, 3u);
  EXPECT_EQ(*reader->get_file_in_namespace("eor/portal", 2), bytes_of("first"));
}

TEST_F(RefusedAdd, EntryLimitIsEnforcedBeforeAnythingIsWritten) {
  // An entry limit of 2; the third add must be refused.
  auto writer = QvaStreamWriter::create_with_limit(path_, 2);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("n", 1, 0, bytes_of("a")));
  ASSERT_TRUE(writer->add("n", 2, 0, bytes_of("b")));
  const auto before = on_disk();
  auto full = writer->add("n", 3, 0, bytes_of("c"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is<DatError::Other>());
  EXPECT_EQ(full.error().to_string(),
            "Other error: QVA archive is full: at most 2 entries fit in the index");
  EXPECT_EQ(on_disk(), before);
  // A refused add does not count towards entry_count.
  EXPECT_EQ(writer->entry_count(), 2u);
  ASSERT_TRUE(std::move(*writer).finish());
  auto reader = QvaReader::open(path_);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().entry_count, 2u);
}

TEST_F(RefusedAdd, ResourceOf4GiBIsRefused) {
  // 4 GiB of address space that is never touched: the size is refused before reading.
  constexpr std::size_t k4GiB = std::size_t{1} << 32;
  // MAP_NORESERVE reserves 4 GiB of address space without committing memory. The writer is
  // expected to reject the size before it reads any page.
  void* p = ::mmap(nullptr, k4GiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Hosts that cannot map this much skip the test instead of failing it.
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), k4GiB);

  auto writer = QvaStreamWriter::create(path_);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("n", 1, 0, bytes_of("a")));
  const auto before = on_disk();
  auto refused = writer->add("n", 2, 0, huge);
  ::munmap(p, k4GiB);
  ASSERT_FALSE(refused);
  // 4294967296 is 2^32, one more than the 4-byte size field can hold.
  EXPECT_EQ(refused.error().to_string(),
            "Other error: QVA entry n:0x00000002 is 4294967296 bytes; entries must be smaller "
            "than 4 GiB");
  EXPECT_EQ(on_disk(), before);
  // The key was not taken by the refused call.
  ASSERT_TRUE(writer->add("n", 2, 0, bytes_of("b")));
  ASSERT_TRUE(std::move(*writer).finish());
}

// The writer is destroyed without finish being called.
TEST_F(RefusedAdd, UnfinishedWriterLeavesARejectedFile) {
  {
    auto writer = QvaStreamWriter::create(path_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add("n", 1, 0, bytes_of("abc")));
  }
  const auto file = on_disk();
  // 27 = the 24-byte header + 3 data bytes; the header fields were never filled in and stay zero.
  ASSERT_EQ(file.size(), 27u);
  EXPECT_EQ(get_u32(file, 8), 0u);   // entry_count
  EXPECT_EQ(get_u32(file, 12), 0u);  // index_offset, low half
  EXPECT_EQ(get_u32(file, 20), 0u);  // metadata_size
  auto reader = QvaReader::open(path_);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().to_string(),
            "Corruption detected: QVA metadata offset 0 is within header area");
}

// Lowers the file size limit for the scope, so that writes past `bytes` fail with
// EFBIG (the signal such a write raises is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored first, so a write past the limit returns EFBIG instead of the signal ending the test
    // process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    // If getrlimit or setrlimit fails, ok_ stays false and the destructor does not touch the
    // limit.
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_) == 0;
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  // The old limit is restored before the old signal handler.
  ~FileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  bool ok_ = false;
  void (*old_handler_)(int) = SIG_DFL;
};

// After a data write fails the archive is missing bytes it would index; nothing the
// writer does later may turn that into an archive that opens.
TEST_F(RefusedAdd, FirstWriteErrorSticks) {
  auto writer = QvaStreamWriter::create(path_);
  ASSERT_TRUE(writer);
  // With compression off, the 1000 bytes are written as they are: 24 + 100 = 124 bytes already on
  // disk, and the next write crosses 200.
  writer->set_compression(false);
  ASSERT_TRUE(writer->add("n", 1, 0, std::vector<std::uint8_t>(100, 'a')));
  std::string failure;
  {
    // Scoped so that the limit is lifted before the later calls.
    FileSizeLimit limit(200);
    ASSERT_TRUE(limit.ok());
    auto added = writer->add("n", 2, 0, std::vector<std::uint8_t>(1000, 'b'));
    ASSERT_FALSE(added);
    failure = added.error().to_string();
  }
  // Error number 27 is EFBIG.
  EXPECT_EQ(failure, "IO error: File too large (os error 27)");
  // The limit is gone; the writer still refuses, with the first error.
  auto later = writer->add("n", 3, 0, bytes_of("abc"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), failure);
  // Even a duplicate key reports the stored I/O error instead of the duplicate error.
  auto refused = writer->add("n", 1, 0, bytes_of("dup"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), failure);
  auto finished = std::move(*writer).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().to_string(), failure);
  // No header was written: the file stays one that no reader accepts.
  const auto file = on_disk();
  // At least the 24-byte header exists, with entry_count still zero, so open fails.
  ASSERT_GE(file.size(), 24u);
  EXPECT_EQ(get_u32(file, 8), 0u);
  EXPECT_FALSE(QvaReader::open(path_));
}

TEST(QvaStreamWriterErrors, CreateInMissingDirectoryIsIo) {
  common::ScratchDir dir("qva-test");
  // The parent directory does not exist, so creating the file fails with ENOENT.
  auto writer = QvaStreamWriter::create(dir / "missing" / "a.qva");
  ASSERT_FALSE(writer);
  EXPECT_TRUE(writer.error().is<DatError::Io>());
  EXPECT_EQ(writer.error().to_string(), "IO error: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarvel::dat
