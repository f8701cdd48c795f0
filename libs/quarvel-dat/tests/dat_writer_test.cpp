/*
 * Builds DAT files with DatWriter and checks the written bytes, reading little-endian words
 * straight from the file or, for directory nodes, through DatDatabase. One test traces one small
 * file byte by byte. Another walks the stored directory as a B-tree for several file counts. A
 * third checks what create and add refuse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/common/file.hpp"

namespace quarvel::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads four bytes starting at at as a little-endian value, lowest byte first; at() throws rather
// than reading past the end.
std::uint32_t get_u32(const Bytes& file, std::size_t at) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v |= std::uint32_t{file.at(at + k)} << (8 * k);
  return v;
}

// Only block_size and master_map_id are set; 77 is read back at offset 368 in the worked example.
DatHeader header_with(std::uint32_t block_size) {
  DatHeader h;
  h.block_size = block_size;
  h.master_map_id = 77;
  return h;
}

TEST(DatWriter, WorkedExampleIsByteExact) {
  common::ScratchDir dir("dat-writer");
  const auto path = dir / "small.dat";
  // Block size 16: payload 12. Blocks start at 400, the first multiple of 16 after
  // the header.
  auto w = DatWriter::create(path, header_with(16));
  ASSERT_TRUE(w.has_value());
  const std::string text = "ABCDEFGHIJKLMNOPQRSTU";  // 21 bytes: two blocks
  ASSERT_TRUE(w->add(5, Bytes(text.begin(), text.end()), false, 0x11, 0x22).has_value());
  auto header = std::move(*w).finish();
  ASSERT_TRUE(header.has_value());

  const Bytes file = *common::read_file(path);
  // The node takes ceil(1716 / 12) = 143 blocks after the file's two.
  EXPECT_EQ(file.size(), 432u + 143 * 16);
  EXPECT_EQ(header->root_offset, 432u);
  EXPECT_EQ(header->file_size, file.size());
  EXPECT_EQ(get_u32(file, 324), 16u);    // block_size
  EXPECT_EQ(get_u32(file, 328), file.size());
  EXPECT_EQ(get_u32(file, 352), 432u);   // root_offset
  EXPECT_EQ(get_u32(file, 368), 77u);    // master_map_id
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 320), Bytes(320));

  // Each block begins with a four-byte link to the next block of its chain, followed by 12 bytes
  // of payload; the 3 payload bytes after "U" stay zero.
  EXPECT_EQ(get_u32(file, 400), 416u);  // link to the second block
  EXPECT_EQ(std::string(file.begin() + 404, file.begin() + 416), "ABCDEFGHIJKL");
  EXPECT_EQ(get_u32(file, 416), 0u);    // last block
  EXPECT_EQ(std::string(file.begin() + 420, file.begin() + 429), "MNOPQRSTU");
  EXPECT_EQ(Bytes(file.begin() + 429, file.begin() + 432), Bytes(3));

  // The root leaf: 62 zero child offsets, count 1, then the entry, in 12-byte payloads.
  Bytes node;
  // The root node's blocks lie back to back from 432 to the end, so each link names the very next
  // block and the final link is 0.
  for (std::size_t block = 432; block < file.size(); block += 16) {
    const std::uint32_t link = get_u32(file, block);
    EXPECT_EQ(link, block + 16 < file.size() ? block + 16 : 0) << "block " << block;
    node.insert(node.end(), file.begin() + block + 4, file.begin() + block + 16);
  }
  EXPECT_EQ(Bytes(node.begin(), node.begin() + 248), Bytes(248));
  EXPECT_EQ(get_u32(node, 248), 1u);  // entry count
  // The second word is the id, as TreeCheck reads it; 400 and 21 match the file's first block and
  // its byte length.
  const std::uint32_t expected_entry[] = {0, 5, 400, 21, 0x11, 0x22};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(get_u32(node, 252 + 4 * k), expected_entry[k]) << k;
}

// Walks the directory as stored and checks it is a B-tree: in-order ids strictly
// ascending, every leaf at the same depth, every inner node with entries and one child
// more than entries.
struct TreeCheck {
  const DatDatabase& db;
  std::vector<std::uint32_t> in_order;
  std::vector<std::size_t> leaf_depths;
  std::size_t inner_entries = 0;

  // A node whose first child offset is 0 is a leaf and records its depth. Otherwise each of the
  // count + 1 children is visited before the entry after it, so ids come out in key order. A
  // failed ASSERT returns only from the current call, and the walk goes on in the caller.
  void visit(std::uint32_t offset, std::size_t depth) {
    auto node = db.read_file_data(offset, kDatNodeSize);
    ASSERT_TRUE(node.has_value());
    const std::uint32_t count = get_u32(*node, 248);
    ASSERT_LE(count, kDatNodeMaxEntries);
    auto id = [&](std::uint32_t i) { return get_u32(*node, 252 + 24 * i + 4); };
    if (get_u32(*node, 0) == 0) {
      leaf_depths.push_back(depth);
      for (std::uint32_t i = 0; i < count; ++i) in_order.push_back(id(i));
      return;
    }
    ASSERT_GT(count, 0u) << "inner node without entries";
    inner_entries += count;
    for (std::uint32_t i = 0; i <= count; ++i) {
      const std::uint32_t child = get_u32(*node, 4 * i);
      ASSERT_NE(child, 0u) << "inner node with a missing child";
      visit(child, depth + 1);
      if (i < count) in_order.push_back(id(i));
    }
    // Child slots past count + 1 must stay zero.
    for (std::uint32_t i = count + 1; i < kDatNodeChildren; ++i) EXPECT_EQ(get_u32(*node, 4 * i), 0u);
  }
};

TEST(DatWriter, DirectoryIsABalancedBTree) {
  common::ScratchDir dir("dat-writer");
  const auto path = dir / "tree.dat";
  const struct {
    std::size_t files;
    std::size_t height;
  } kCases[] = {{1, 1}, {61, 1}, {62, 2}, {500, 2}, {3843, 2}, {3844, 3}, {9000, 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.files);
    auto w = DatWriter::create(path, header_with(256));
    ASSERT_TRUE(w.has_value());
    // Added in a scrambled order; the directory sorts them.
    for (std::size_t i = 0; i < c.files; ++i) {
      // The modular multiply scatters ids over a wide range; they must stay distinct, since add
      // refuses a repeated id.
      const auto id = static_cast<std::uint32_t>((i * 2654435761u) % 1000003u);
      const Bytes data = {static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(w->add(id, data, i % 2 == 0).has_value());
    }
    auto header = std::move(*w).finish();
    ASSERT_TRUE(header.has_value());
    auto db = DatDatabase::create(path);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_EQ(db->files().size(), c.files);

    TreeCheck check{*db, {}, {}};
    // The root counts as depth 1, so a single leaf has height 1.
    check.visit(header->root_offset, 1);
    ASSERT_EQ(check.in_order.size(), c.files);
    EXPECT_TRUE(std::is_sorted(check.in_order.begin(), check.in_order.end()));
    EXPECT_EQ(std::adjacent_find(check.in_order.begin(), check.in_order.end()),
              check.in_order.end());
    for (std::size_t depth : check.leaf_depths) EXPECT_EQ(depth, c.height);
    if (c.height > 1) {
      EXPECT_GT(check.inner_entries, 0u);
    }
  }
}

TEST(DatWriter, Refusals) {
  common::ScratchDir dir("dat-writer");
  // Each block spends four bytes on its link, so sizes 0 and 4 leave no payload.
  for (std::uint32_t block_size : {0u, 4u}) {
    auto w = DatWriter::create(dir / "bad.dat", header_with(block_size));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().to_string(),
              fmt::format("Other error: block size {} leaves no room for data in a block",
                          block_size));
  }
  auto w = DatWriter::create(dir / "dup.dat", header_with(64));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->add(9, Bytes{1}, false).has_value());
  // The repeated id fails whatever the flag, and the first entry is kept.
  auto again = w->add(9, Bytes{2}, true);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "Duplicate File ID 00000009 detected");
  EXPECT_EQ(w->entries().size(), 1u);

  // The parent directory does not exist, so create reports a PathError.
  auto missing_dir = DatWriter::create(dir / "no" / "such.dat", header_with(64));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_TRUE(missing_dir.error().is<DatError::PathError>());
}

}  // namespace
}  // namespace quarvel::dat
