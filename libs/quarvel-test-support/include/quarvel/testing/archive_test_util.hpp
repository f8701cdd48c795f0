/*
 * Helpers for the archive tests: little-endian reads and writes of integers at an offset into
 * archive bytes, archives built through QvaStreamWriter into a file or a scratch directory,
 * archives reopened from memory through QvaReader, and data that does not compress. A failing
 * ASSERT inside write_archive returns from that helper alone, not from the calling test.
 */
#pragma once
// Small helpers shared by the archive tests: byte patching and archives built on disk.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::dat::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Writes least significant byte first; for example, 0x01020304 at offset 0 becomes 04 03 02 01.
// .at() throws std::out_of_range if the field runs past the end.
inline void put_u32(std::vector<std::uint8_t>& file, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) file.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::vector<std::uint8_t>& file, std::size_t offset, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) file.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
}
// The inverse of put_u32.
inline std::uint32_t get_u32(const std::vector<std::uint8_t>& file, std::size_t offset) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{file.at(offset + i)} << (8 * i);
  return v;
}

// One archive record; type_id defaults to 0.
struct TestEntry {
  std::string ns;
  std::uint32_t file_id;
  std::vector<std::uint8_t> data;
  std::uint32_t type_id = 0;
};

/// Writes `entries` in order to `path` and finishes the archive.
inline void write_archive(const std::filesystem::path& path, const std::vector<TestEntry>& entries,
                          bool compression) {
  auto writer = QvaStreamWriter::create(path);
  ASSERT_TRUE(writer) << writer.error().to_string();
  writer->set_compression(compression);
  for (const auto& e : entries) {
    auto added = writer->add(e.ns, e.file_id, e.type_id, e.data);
    ASSERT_TRUE(added) << added.error().to_string();
  }
  // finish() is called on the moved writer, so the writer must not be used afterwards.
  auto done = std::move(*writer).finish();
  ASSERT_TRUE(done) << done.error().to_string();
}

/// The archive's bytes, built in a scratch directory.
inline std::vector<std::uint8_t> archive_bytes(const std::vector<TestEntry>& entries,
                                               bool compression) {
  common::ScratchDir dir("qva-test");
  const auto path = dir / "a.qva";
  write_archive(path, entries, compression);
  // The bytes are copied out of the scratch directory. If the read fails, the result is an empty
  // vector and a non-fatal failure is recorded.
  auto bytes = common::read_file(path);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

inline DatResult<QvaReader> open_memory(std::vector<std::uint8_t> bytes) {
  // The reader owns its byte source, so the caller's vector is moved in and no longer used.
  return QvaReader::from_source(std::make_unique<common::MemorySource>(std::move(bytes)));
}

/// Bytes that zstd cannot shrink (a fixed-seed xorshift stream).
inline std::vector<std::uint8_t> noise(std::size_t n, std::uint64_t seed = 0x9E3779B97F4A7C15ULL) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) {
    // xorshift64 with shifts 13, 7 and 17; each output byte is the low byte of the new state. A
    // seed of 0 stays 0 forever and gives all zeros.
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<std::uint8_t>(seed);
  }
  return out;
}

}  // namespace quarvel::dat::testing
