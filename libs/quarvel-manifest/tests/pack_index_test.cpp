#include "quarvel/manifest/pack_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <string>
#include <vector>

#include "quarvel/manifest/catalog.hpp"

namespace quarvel::manifest {
namespace {

Sha256Digest digest_of(std::uint8_t fill) {
  Sha256Digest d{};
  d.fill(fill);
  return d;
}

// Two packs: the first holds a zstd content and a raw one, the second one raw content that
// two records of different namespaces share.
PackIndex sample() {
  PackIndex index;
  index.packs = {
      PackRef{24 + 10 + 7 + 100, digest_of(0x11), {{10, 300, kPackContentZstd}, {7, 7, 0}}},
      PackRef{24 + 5 + 60, digest_of(0x22), {{5, 5, 0}}},
  };
  index.namespaces = {
      PackNamespace{"eor/cell", {{0xA9B4FFFE, 0}, {0xA9B4FFFF, 2}}},
      PackNamespace{"eor/portal", {{0x01000001, 1}, {0x08000001, 2}}},
  };
  index.prepare();
  return index;
}

TEST(PackIndex, RoundTripsAndLocatesRecordsByImpliedOffsets) {
  const PackIndex index = sample();
  const auto bytes = index.encode();
  auto back = PackIndex::read_from(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, index);
  EXPECT_EQ(back->content_count(), 3u);

  const struct {
    const char* ns;
    std::uint32_t id;
    std::optional<PackLocation> want;
  } cases[] = {
      {"eor/cell", 0xA9B4FFFE, PackLocation{0, 24, 10, 300, kPackContentZstd}},
      {"eor/portal", 0x01000001, PackLocation{0, 34, 7, 7, 0}},
      // The first content of the second pack starts at 24 again.
      {"eor/cell", 0xA9B4FFFF, PackLocation{1, 24, 5, 5, 0}},
      {"eor/portal", 0x08000001, PackLocation{1, 24, 5, 5, 0}},
      {"eor/portal", 0x01000002, std::nullopt},
      {"eor/other", 0x01000001, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:0x{:08X}", c.ns, c.id));
    EXPECT_EQ(back->locate(c.ns, c.id), c.want);
  }

  PackIndex empty;
  auto empty_back = PackIndex::read_from(empty.encode());
  ASSERT_TRUE(empty_back) << empty_back.error().message;
  EXPECT_EQ(empty_back->content_count(), 0u);
  EXPECT_EQ(empty_back->locate("eor/cell", 1), std::nullopt);
}

// Every way an index from a server can be wrong is refused with a message naming where,
// never read past or allocated from.
TEST(PackIndex, RefusesDamagedIndexes) {
  const auto good = sample().encode();
  // Offsets in the sample's encoding: header 8, pack count at 8, first pack's size at 9..10
  // (ULEB of 141 takes two bytes), its digest 11..42, content count 43, first content 44..
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    const char* error;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "truncated"},
      {"magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
      {"version", [](auto& b) { b[4] = 9; }, "unsupported version 9"},
      {"trailing magic", [](auto& b) { b.back() = 'X'; }, "bad trailing magic"},
      {"cut before the trailer", [](auto& b) { b.erase(b.end() - 6, b.end() - 4); }, "does not read"},
      {"bytes after the namespaces", [](auto& b) { b.insert(b.end() - 4, 0); }, "bytes after the last namespace"},
      {"unknown flags", [](auto& b) { b[44 + 2 + 1] = 0x80; }, "unknown content flags 0x80"},
      {"huge counts are not trusted",
       [](auto& b) {
         // The content count says 2^62: reading must fail at the data's end, not allocate.
         const std::vector<std::uint8_t> huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40};
         b[43] = huge[0];
         b.insert(b.begin() + 44, huge.begin() + 1, huge.end());
       },
       "pack index:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.damage(bytes);
    auto r = PackIndex::read_from(bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

// What a hostile server may send: the format written without encode()'s preconditions.
std::vector<std::uint8_t> encode_unchecked(const PackIndex& index) {
  std::vector<std::uint8_t> out(kPackIndexMagic.begin(), kPackIndexMagic.end());
  out.push_back(kPackIndexVersion);
  out.insert(out.end(), 3, 0);
  write_uleb128(out, index.packs.size());
  for (const auto& pack : index.packs) {
    write_uleb128(out, pack.size);
    out.insert(out.end(), pack.sha256.begin(), pack.sha256.end());
    write_uleb128(out, pack.contents.size());
    for (const auto& c : pack.contents) {
      write_uleb128(out, c.stored_length);
      write_uleb128(out, c.size);
      out.push_back(c.flags);
    }
  }
  write_uleb128(out, index.namespaces.size());
  for (const auto& ns : index.namespaces) {
    write_uleb128(out, ns.label.size());
    out.insert(out.end(), ns.label.begin(), ns.label.end());
    write_uleb128(out, ns.records.size());
    std::uint32_t previous = 0;
    for (std::size_t i = 0; i < ns.records.size(); ++i) {
      write_uleb128(out, i == 0 ? ns.records[i].file_id : ns.records[i].file_id - previous);
      write_uleb128(out, ns.records[i].content);
      previous = ns.records[i].file_id;
    }
  }
  out.insert(out.end(), kPackIndexTrailingMagic.begin(), kPackIndexTrailingMagic.end());
  return out;
}

// Record lists that would point outside what the packs hold, or repeat, are refused.
TEST(PackIndex, RefusesRecordsThatDoNotMatchThePacks) {
  ASSERT_EQ(encode_unchecked(sample()), sample().encode());
  const struct {
    const char* name;
    std::function<void(PackIndex&)> change;
    const char* error;
  } cases[] = {
      {"content past the last", [](PackIndex& i) { i.namespaces[0].records[1].content = 3; }, "content 3 is past the 3"},
      {"namespaces out of order", [](PackIndex& i) { std::swap(i.namespaces[0], i.namespaces[1]); }, "out of order"},
      {"repeated id", [](PackIndex& i) { i.namespaces[1].records[1].file_id = 0x01000001; }, "file ids repeat"},
      {"a raw content stored shorter", [](PackIndex& i) { i.packs[0].contents[1].size = 8; }, "a raw content of 8 bytes"},
      {"a namespace with no record", [](PackIndex& i) { i.namespaces[1].records.clear(); }, "lists no record"},
      {"a pack too small for its contents", [](PackIndex& i) { i.packs[0].size = 40; }, "run past the end of pack 0"},
      // Found by fuzzing: a pack listing nothing was accepted at any size, which the
      // encoder (and any reader of the pack as an archive) refuses.
      {"an empty pack shorter than a header",
       [](PackIndex& i) {
         i.packs[1].size = 0;
         i.packs[1].contents.clear();
         for (auto& ns : i.namespaces) std::erase_if(ns.records, [](const PackRecord& r) { return r.content >= 2; });
       },
       "pack 1 of 0 bytes is shorter than an archive's header"},
      {"an empty label", [](PackIndex& i) { i.namespaces[0].label.clear(); }, "label length 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackIndex index = sample();
    c.change(index);
    auto r = PackIndex::read_from(encode_unchecked(index));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace quarvel::manifest
