#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/lrs.hpp"

namespace quarvel::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Item {
  std::uint32_t id;
  Bytes data;
  bool compress = false;
};

DatHeader header_with(std::uint32_t block_size) {
  DatHeader h;
  h.magic = 0x5442;
  h.block_size = block_size;
  h.dataset = 1;
  h.subset = 2;
  h.free_head = 3;
  h.free_tail = 4;
  h.free_count = 5;
  h.new_lru = 6;
  h.old_lru = 7;
  h.use_lru = 8;
  h.master_map_id = 2072;
  h.engine_version = 9;
  h.game_version = 10;
  h.version_string = {'q', 'v', '-', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  h.version_minor = 11;
  return h;
}

DatHeader write_db(const std::filesystem::path& path, const std::vector<Item>& items,
                   std::uint32_t block_size = 1024) {
  auto w = DatWriter::create(path, header_with(block_size));
  EXPECT_TRUE(w.has_value()) << w.error().to_string();
  for (const auto& item : items) {
    auto added = w->add(item.id, item.data, item.compress);
    EXPECT_TRUE(added.has_value()) << added.error().to_string();
  }
  auto header = std::move(*w).finish();
  EXPECT_TRUE(header.has_value()) << header.error().to_string();
  return *header;
}

Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 7 + 'a');  // compressible
  return out;
}

Bytes load(const std::filesystem::path& path) { return *common::read_file(path); }
void save(const std::filesystem::path& path, const Bytes& bytes) {
  ASSERT_TRUE(common::write_file(path, bytes).has_value());
}
void put_u32(Bytes& file, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) file.at(at + k) = static_cast<std::uint8_t>(v >> (8 * k));
}

std::string open_error(const std::filesystem::path& path) {
  auto db = DatDatabase::create(path);
  return db ? std::string("opened") : db.error().to_string();
}

class DatDatabaseTest : public ::testing::Test {
 protected:
  common::ScratchDir dir_{"dat-db"};
  std::filesystem::path path_ = dir_ / "test.dat";
};

TEST_F(DatDatabaseTest, ReadsBackWhatTheWriterStored) {
  // Block sizes from the smallest payload up; sizes around the payload boundaries;
  // enough files for a directory of two and three levels.
  for (std::uint32_t block_size : {5u, 64u, 1024u}) {
    const std::uint32_t payload = block_size - 4;
    const std::size_t count = block_size == 64 ? 4000 : 150;
    std::vector<Item> items;
    std::mt19937 rng(block_size);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t size;
      switch (i % 6) {
        case 0: size = 0; break;
        case 1: size = payload; break;
        case 2: size = 3 * payload; break;
        case 3: size = 3 * payload + 1; break;
        case 4: size = 1; break;
        default: size = rng() % 5000; break;
      }
      // Ids scattered over the whole range so the tree's order is exercised.
      items.push_back({static_cast<std::uint32_t>(rng()) | 1u << 31 >> (i % 2),
                       pattern(size, static_cast<std::uint32_t>(i)), i % 3 == 0});
    }
    SCOPED_TRACE(::testing::Message() << "block size " << block_size);
    const DatHeader written = write_db(path_, items, block_size);

    auto db = DatDatabase::create(path_);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    EXPECT_EQ(db->header(), written);
    EXPECT_EQ(db->header().master_map_id, 2072u);
    EXPECT_EQ(db->header().file_size, std::filesystem::file_size(path_));
    ASSERT_EQ(db->files().size(), items.size());
    for (const auto& item : items) {
      const auto& entry = db->files().at(item.id);
      EXPECT_EQ(entry.is_compressed(), item.compress);
      auto bytes = db->get_file(item.id);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
      ASSERT_EQ(*bytes, item.data) << "id " << item.id;
      if (item.compress) {
        // Stored bytes are the compressed stream, returned decompressed.
        EXPECT_EQ(*db->read_file_data(entry.offset, entry.size), *compress_lrs(item.data));
      }
    }
  }
}

TEST_F(DatDatabaseTest, EmptyDirectoryOpensAndFindsNothing) {
  write_db(path_, {});
  auto db = DatDatabase::create(path_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->header().root_offset, 0u);
  EXPECT_TRUE(db->files().empty());
  auto missing = db->get_file(0x2A);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<DatError::NotFound>());
  EXPECT_EQ(missing.error().to_string(), "File ID 0000002A not found in provider");

  // No field is validated: 400 zero bytes are a database with an empty directory.
  save(path_, Bytes(400));
  db = DatDatabase::create(path_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE(db->files().empty());
}

TEST_F(DatDatabaseTest, OpenErrors) {
  EXPECT_EQ(open_error(dir_ / "absent.dat"),
            "Failed to open file at " + (dir_ / "absent.dat").string() +
                ": No such file or directory (os error 2)");
  EXPECT_TRUE(DatDatabase::create(dir_ / "absent.dat").error().is<DatError::PathError>());

  // A file shorter than 400 bytes fails at the first header field that is missing.
  const std::pair<std::size_t, const char*> kShort[] = {
      {0, "magic"},         {320, "magic"},        {323, "magic"},
      {324, "block_size"},  {352, "root_offset"},  {371, "master_map_id"},
      {390, "version_string"}, {396, "version_minor"}, {399, "version_minor"},
  };
  for (const auto& [length, field] : kShort) {
    SCOPED_TRACE(length);
    save(path_, Bytes(length));
    auto db = DatDatabase::create(path_);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(db.error().is<DatError::BinRead>());
    EXPECT_EQ(db.error().to_string(),
              std::string("Binary read error: failed to fill whole buffer; While parsing field '") +
                  field + "' in DatHeader");
  }
}

TEST_F(DatDatabaseTest, ChainReadingRules) {
  // 1024-byte blocks: payload 1020. File 1 fills exactly three payloads, file 2 needs
  // three blocks with 10 bytes in the last one.
  const Bytes exact = pattern(3 * 1020, 1);
  const Bytes longer = pattern(2 * 1020 + 10, 2);
  write_db(path_, {{1, exact}, {2, longer}});
  Bytes file = load(path_);
  std::uint32_t exact_at, longer_at;
  {
    auto db = DatDatabase::create(path_);
    ASSERT_TRUE(db.has_value());
    exact_at = db->files().at(1).offset;
    longer_at = db->files().at(2).offset;
  }

  // The last used block's link is not followed once the file is complete.
  put_u32(file, exact_at + 2 * 1024, 0xFFFFFFF0);
  // A link-0 block supplies all the missing bytes at once, past its own payload.
  put_u32(file, longer_at, 0);
  save(path_, file);
  auto db = DatDatabase::create(path_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(*db->get_file(1), exact);
  const Bytes from_first_block(file.begin() + longer_at + 4,
                               file.begin() + longer_at + 4 + longer.size());
  EXPECT_EQ(*db->get_file(2), from_first_block);
  EXPECT_NE(from_first_block, longer);  // it ran over the second block's link

  // Size 0 reads nothing, wherever the offset points.
  EXPECT_EQ(db->read_file_data(0xFFFFFF00, 0)->size(), 0u);
}

TEST_F(DatDatabaseTest, ChainThatLeavesTheFileIsIo) {
  const Bytes data = pattern(3000, 3);
  write_db(path_, {{7, data}});
  const Bytes original = load(path_);
  std::uint32_t at;
  {
    auto db = DatDatabase::create(path_);
    ASSERT_TRUE(db.has_value());
    at = db->files().at(7).offset;
  }
  struct Case {
    const char* name;
    std::uint32_t first_link;
    std::size_t keep;  // file length after truncation (0: keep all)
  };
  const Case kCases[] = {
      {"link beyond the end", 0x7FFFFFF0, 0},
      {"link into the last bytes", static_cast<std::uint32_t>(original.size() - 2), 0},
      {"link-0 block runs past the end", 0, static_cast<std::size_t>(at) + 1024 + 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes file = original;
    put_u32(file, at, c.first_link);
    save(path_, file);
    auto db = DatDatabase::create(path_);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    const DatFileEntry entry = db->files().at(7);
    if (c.keep != 0) {
      // The directory is written after the data, so a shortened file no longer opens;
      // the database opened before reads the shortened file through its descriptor.
      file.resize(c.keep);
      save(path_, file);
    }
    auto bytes = db->read_file_data(entry.offset, entry.size);
    ASSERT_FALSE(bytes.has_value());
    EXPECT_TRUE(bytes.error().is<DatError::Io>());
    EXPECT_EQ(bytes.error().to_string(), "IO error: failed to fill whole buffer");
  }
}

TEST_F(DatDatabaseTest, NodeWithTooManyEntriesIsBinRead) {
  const DatHeader h = write_db(path_, {{1, pattern(10, 1)}, {2, pattern(10, 2)}});
  const Bytes original = load(path_);
  for (std::uint32_t count : {62u, 100u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    Bytes file = original;
    put_u32(file, h.root_offset + 4 + 248, count);  // first block holds the count
    save(path_, file);
    EXPECT_EQ(open_error(path_),
              "Binary read error: failed to fill whole buffer; While parsing field 'bit_flags' in "
              "DatFileEntry");
  }
}

TEST_F(DatDatabaseTest, DirectoryOrderAndDuplicates) {
  // root (3 entries) -> children [A, 0, 0, B, C]: children 0..3 are visited, so A and
  // B (the last visible child) are read, C is not; zero offsets among them are skipped.
  auto w = DatWriter::create(path_, header_with(1024));
  ASSERT_TRUE(w.has_value());
  auto data = [&](std::string_view text) {
    return *w->write_chain(Bytes(text.begin(), text.end()));
  };
  auto entry = [&](std::uint32_t id, std::string_view text) {
    return DatFileEntry{.id = id, .offset = data(text), .size = static_cast<std::uint32_t>(text.size())};
  };
  DatDirectoryNode a, b, c, root;
  a.entries = {entry(7, "in A"), entry(8, "in A")};
  b.entries = {entry(8, "in B")};
  c.entries = {entry(9, "in C")};
  root.entries = {entry(7, "in root"), entry(5, "first"), entry(5, "second")};
  root.children = {*w->write_node(a), 0, 0, *w->write_node(b), *w->write_node(c)};
  const std::uint32_t root_at = *w->write_node(root);
  ASSERT_TRUE(std::move(*w).finish_with_root(root_at).has_value());

  auto db = DatDatabase::create(path_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto text = [&](std::uint32_t id) {
    auto bytes = db->get_file(id);
    return bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error().to_string();
  };
  EXPECT_EQ(text(7), "in A");    // the node's entries first, then its subtrees
  EXPECT_EQ(text(8), "in B");    // subtrees in child order; later wins
  EXPECT_EQ(text(5), "second");  // within one node, the later entry wins
  EXPECT_EQ(text(9), "File ID 00000009 not found in provider");
  EXPECT_EQ(db->files().size(), 3u);
}

TEST_F(DatDatabaseTest, InnerNodeVisitsAtMostSixtyTwoChildren) {
  // Entry count 61 makes children 0..61 visible, the whole child array.
  auto w = DatWriter::create(path_, header_with(1024));
  ASSERT_TRUE(w.has_value());
  DatDirectoryNode root;
  for (std::uint32_t i = 0; i < 62; ++i) {
    DatDirectoryNode leaf;
    leaf.entries = {DatFileEntry{.id = 1000 + i}};
    root.children[i] = *w->write_node(leaf);
    if (i < 61) root.entries.push_back(DatFileEntry{.id = i});
  }
  ASSERT_TRUE(std::move(*w).finish_with_root(*w->write_node(root)).has_value());
  auto db = DatDatabase::create(path_);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->files().size(), 61u + 62u);
  EXPECT_TRUE(db->files().contains(1061));
}

// Malformed databases we must survive: each fails with Corruption and its message.
TEST_F(DatDatabaseTest, MalformedStructuresAreCorruption) {
  const Bytes data = pattern(3000, 4);  // three blocks of 1024
  const DatHeader h = write_db(path_, {{7, data}});
  const Bytes original = load(path_);
  std::uint32_t at;
  {
    auto db = DatDatabase::create(path_);
    ASSERT_TRUE(db.has_value());
    at = db->files().at(7).offset;
  }
  const std::uint32_t entry_at = h.root_offset + 4 + 252;  // the leaf's only entry

  struct Case {
    std::string name;
    std::function<void(Bytes&)> patch;
    std::string error;  // of the open, or (when the open succeeds) of get_file(7)
  };
  const std::vector<Case> cases = {
      {"block size 4", [](Bytes& f) { put_u32(f, 324, 4); },
       "block size 4 leaves no room for data in a block"},
      {"block size 0", [](Bytes& f) { put_u32(f, 324, 0); },
       "block size 0 leaves no room for data in a block"},
      {"chain loops to its first block",
       [&](Bytes& f) { put_u32(f, at + 1024, at); },
       fmt::format("block chain of the file at offset {} comes back to block {}", at, at)},
      {"chain loops onto itself",
       [&](Bytes& f) { put_u32(f, at, at); },
       fmt::format("block chain of the file at offset {} comes back to block {}", at, at)},
      {"stored size beyond the database",
       [&](Bytes& f) { put_u32(f, entry_at + 12, 0xFFFFFFF0); },
       fmt::format("file at offset {} claims 4294967280 stored bytes but the database holds only {}",
                   at, original.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = original;
    c.patch(file);
    save(path_, file);
    auto db = DatDatabase::create(path_);
    std::optional<DatError> error;
    if (!db) {
      error = db.error();
    } else if (auto bytes = db->get_file(7); !bytes) {
      error = bytes.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is<DatError::Corruption>()) << error->debug_string();
    EXPECT_EQ(error->to_string(), "Corruption detected: " + c.error);
  }

  // With block size 0 and an empty directory there is nothing to read: it opens.
  Bytes empty(400);
  save(path_, empty);
  EXPECT_EQ(open_error(path_), "opened");
}

TEST_F(DatDatabaseTest, DirectoryCyclesAndDepthAreCorruption) {
  {
    // The root lists itself as its first child: the writer's first block is at 1024.
    auto w = DatWriter::create(path_, header_with(1024));
    DatDirectoryNode root;
    root.entries = {DatFileEntry{.id = 1}};
    root.children[0] = 1024;
    ASSERT_EQ(*w->write_node(root), 1024u);
    ASSERT_TRUE(std::move(*w).finish_with_root(1024).has_value());
    EXPECT_EQ(open_error(path_), "Corruption detected: directory node at offset 1024 is reached twice");
  }
  {
    // Two parents sharing a child is also refused: no real tree does it.
    auto w = DatWriter::create(path_, header_with(1024));
    DatDirectoryNode leaf, root;
    leaf.entries = {DatFileEntry{.id = 1}};
    const std::uint32_t leaf_at = *w->write_node(leaf);
    root.entries = {DatFileEntry{.id = 2}};
    root.children[0] = leaf_at;
    root.children[1] = leaf_at;
    ASSERT_TRUE(std::move(*w).finish_with_root(*w->write_node(root)).has_value());
    EXPECT_EQ(open_error(path_), fmt::format("Corruption detected: directory node at offset {} "
                                             "is reached twice", leaf_at));
  }
  {
    // A chain of 70 inner nodes, each with one child and no entry.
    auto w = DatWriter::create(path_, header_with(1024));
    DatDirectoryNode leaf;
    leaf.entries = {DatFileEntry{.id = 1}};
    std::uint32_t at = *w->write_node(leaf);
    for (int level = 0; level < 70; ++level) {
      DatDirectoryNode inner;
      inner.children[0] = at;
      at = *w->write_node(inner);
    }
    ASSERT_TRUE(std::move(*w).finish_with_root(at).has_value());
    const std::string error = open_error(path_);
    EXPECT_EQ(error.rfind("Corruption detected: directory deeper than 64 levels at node offset ", 0),
              0u)
        << error;
  }
}

}  // namespace
}  // namespace quarvel::dat
