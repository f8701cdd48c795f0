#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarvel/dat/lrs.hpp"

namespace quarvel::dat {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(DecompressLrs, Vectors) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes expected;
  };
  const Case kCases[] = {
      {"overlapping reference repeats its own output",
       {0x06, 0, 0, 0, 0x20, 0x61, 0x62, 0x02, 0x02},
       {0x61, 0x62, 0x61, 0x62, 0x61, 0x62}},
      {"reference before the start copies position 0",
       {0x06, 0, 0, 0, 0x40, 0x41, 0x05, 0x03},
       {0x41, 0x41, 0x41, 0x41, 0x41, 0x41}},
      {"source position is recomputed for every byte",
       {0x08, 0, 0, 0, 0x20, 0x41, 0x42, 0x03, 0x03},
       {0x41, 0x42, 0x41, 0x41, 0x42, 0x41, 0x41}},
      {"second flag byte after eight literals",
       {0x0A, 0, 0, 0, 0x00, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x80, 0x08, 0x00},
       {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x31, 0x32}},
      {"12-bit offset takes the high nibble of the second byte",
       // Offset 0x100 (not 0, which would stop), reaching before the start.
       {0x04, 0, 0, 0, 0x40, 0x41, 0x00, 0x11}, {0x41, 0x41, 0x41, 0x41}},
      {"output stops at the size prefix", {0x03, 0, 0, 0, 0x00, 0x41, 0x42, 0x43, 0x44},
       {0x41, 0x42, 0x43}},
      {"reference is cut at the size prefix", {0x03, 0, 0, 0, 0x40, 0x41, 0x01, 0x0F},
       {0x41, 0x41, 0x41}},
      {"stream ends early", {0x0A, 0, 0, 0, 0x00, 0x41}, {0x41}},
      {"three bytes are returned unchanged", {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
      {"empty input", {}, {}},
      {"size prefix without a stream", {0x05, 0, 0, 0}, {}},
      {"size 0", {0x00, 0, 0, 0, 0x00, 0x41}, {}},
      {"final flag byte with its top bit clear",
       {0x0A, 0, 0, 0, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x00},
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}},
      {"final flag byte with its top bit set",
       {0x0A, 0, 0, 0, 0x00, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x80},
       {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}},
      {"reference with one byte left", {0x0A, 0, 0, 0, 0x40, 0x41, 0x05}, {0x41}},
      {"offset 0 ends decompression", {0x0A, 0, 0, 0, 0x40, 0x41, 0x00, 0x03, 0x42}, {0x41}},
      {"reference while the output is empty ends decompression",
       {0x0A, 0, 0, 0, 0x80, 0x01, 0x00, 0x41}, {}},
      {"huge size prefix yields what the stream holds", {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x41},
       {0x41}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompress_lrs(c.input), c.expected);
  }
}

TEST(DecompressLrs, LargestExpansionFitsTheBound) {
  // One literal, then flag bytes of all-set bits with 17-byte references: the densest
  // stream there is. The output must come out whole although the buffer is sized from
  // the stream, not from the prefix.
  Bytes in = {0, 0, 0, 0, 0x7F, 0x41};
  for (int k = 0; k < 7; ++k) in.insert(in.end(), {0x01, 0x0F});
  for (int g = 0; g < 1000; ++g) {
    in.push_back(0xFF);
    for (int k = 0; k < 8; ++k) in.insert(in.end(), {0x01, 0x0F});
  }
  const std::size_t expected = 1 + 7 * 17 + 1000 * 8 * 17;
  for (int k = 0; k < 4; ++k) in[k] = static_cast<std::uint8_t>(expected >> (8 * k));
  const Bytes out = decompress_lrs(in);
  ASSERT_EQ(out.size(), expected);
  EXPECT_EQ(out, Bytes(expected, 0x41));
}

// The decompression rules transcribed one to one, byte by byte, as the reference for
// arbitrary streams.
Bytes reference_lrs(const Bytes& d) {
  if (d.size() < 4) return d;
  const std::size_t size = d[0] | d[1] << 8 | d[2] << 16 | std::size_t{d[3]} << 24;
  Bytes out;
  if (size == 0) return out;
  std::size_t i = 4, mask = 0;
  std::uint8_t flags = 0;
  while (i < d.size()) {
    if (mask == 0) {
      flags = d[i++];
      mask = 0x80;
    }
    if (flags & mask) {
      if (i + 1 >= d.size()) break;
      const std::size_t offset = d[i] | (d[i + 1] & 0xF0) << 4;
      if (offset == 0 || out.empty()) break;
      const std::size_t count = (d[i + 1] & 0x0F) + 2;
      for (std::size_t k = 0; k < count && out.size() < size; ++k) {
        const std::size_t n = out.size();
        out.push_back(out[n >= offset ? n - offset : 0]);
      }
      i += 2;
    } else {
      if (i >= d.size()) break;
      out.push_back(d[i++]);
    }
    if (out.size() >= size) break;
    mask >>= 1;
  }
  return out;
}

TEST(DecompressLrs, MatchesTheRulesOnArbitraryStreams) {
  // Random streams of every kind: short and long, size prefixes that cut the output
  // anywhere or exceed it, flag bytes dense or sparse in references, small offsets
  // (overlaps), offsets before the start and offset 0.
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    const std::size_t len = rng() % (round % 10 == 0 ? 3000 : 200);
    Bytes d(4 + len);
    const unsigned ref_density = rng() % 9;  // references per 8 items, roughly
    for (std::size_t k = 4; k < d.size(); ++k) {
      switch (rng() % 4) {
        case 0: {
          std::uint8_t f = 0;
          for (int b = 0; b < 8; ++b) f = static_cast<std::uint8_t>(f << 1 | (rng() % 8 < ref_density));
          d[k] = f;
          break;
        }
        case 1: d[k] = static_cast<std::uint8_t>(rng() % 24); break;  // small offsets
        default: d[k] = static_cast<std::uint8_t>(rng()); break;
      }
    }
    const std::uint32_t size = rng() % 3 == 0 ? 0xFFFFFFFFu : rng() % (len * 10 + 1);
    for (int k = 0; k < 4; ++k) d[k] = static_cast<std::uint8_t>(size >> (8 * k));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    ASSERT_EQ(decompress_lrs(d), reference_lrs(d));
  }
}

// Decodes a compressor's output strictly: every reference must lie inside the output
// produced so far, with an offset and count the format can hold. Returns the bytes.
Bytes strict_decode(const Bytes& packed) {
  EXPECT_GE(packed.size(), 4u);
  const std::size_t size = packed[0] | packed[1] << 8 | packed[2] << 16 | std::size_t{packed[3]} << 24;
  Bytes out;
  std::size_t i = 4;
  while (out.size() < size) {
    EXPECT_LT(i, packed.size()) << "stream ends before the output is complete";
    if (i >= packed.size()) break;
    const std::uint8_t flags = packed[i++];
    for (std::uint8_t mask = 0x80; mask != 0 && out.size() < size; mask >>= 1) {
      if ((flags & mask) == 0) {
        out.push_back(packed.at(i++));
        continue;
      }
      const std::size_t offset = packed.at(i) | (packed.at(i + 1) & 0xF0) << 4;
      const std::size_t count = (packed.at(i + 1) & 0x0F) + 2;
      i += 2;
      EXPECT_GE(offset, 1u);
      EXPECT_LE(offset, out.size()) << "reference before the start of the output";
      EXPECT_LE(count, size - out.size()) << "reference past the end of the output";
      if (offset == 0 || offset > out.size()) return out;
      for (std::size_t k = 0; k < count; ++k) out.push_back(out[out.size() - offset]);
    }
  }
  EXPECT_EQ(i, packed.size()) << "bytes after the last item";
  return out;
}

Bytes text_bytes(std::size_t n) {
  const std::string words[] = {"the ", "landblock ", "surface ", "of ", "texture ", "palette ",
                               "model ", "a ", "cell ", "portal\n"};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < n) {
    const auto& w = words[rng() % 10];
    out.insert(out.end(), w.begin(), w.end());
  }
  out.resize(n);
  return out;
}

TEST(CompressLrs, RoundTripsVariedData) {
  std::mt19937 rng(42);
  auto random_bytes = [&](std::size_t n, unsigned alphabet) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng() % alphabet);
    return out;
  };
  Bytes mixed;  // 1 MiB: text, runs, noise and far repeats (beyond the window)
  while (mixed.size() < (1u << 20)) {
    const Bytes t = text_bytes(1 + rng() % 5000);
    mixed.insert(mixed.end(), t.begin(), t.end());
    mixed.insert(mixed.end(), rng() % 300, static_cast<std::uint8_t>(rng()));
    const Bytes r = random_bytes(rng() % 2000, 256);
    mixed.insert(mixed.end(), r.begin(), r.end());
    if (mixed.size() > 10000) {
      const std::size_t from = rng() % (mixed.size() - 9000);
      mixed.insert(mixed.end(), mixed.begin() + from, mixed.begin() + from + 100 + rng() % 8000);
    }
  }
  mixed.resize(1u << 20);

  struct Case {
    const char* name;
    Bytes data;
    bool shrinks;
  };
  const Case kCases[] = {
      {"empty", {}, false},
      {"one byte", {0x5A}, false},
      {"two equal bytes", {7, 7}, false},
      {"run", Bytes(10000, 0xAB), true},
      {"alternating", [] {
         Bytes b(5000);
         for (std::size_t k = 0; k < b.size(); ++k) b[k] = k % 2 ? 0x10 : 0x20;
         return b;
       }(),
       true},
      {"text", text_bytes(50000), true},
      {"random", random_bytes(70000, 256), false},
      {"two-symbol random", random_bytes(30000, 2), true},
      {"1 MiB mixed", mixed, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto packed = compress_lrs(c.data);
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(decompress_lrs(*packed), c.data);
    EXPECT_EQ(strict_decode(*packed), c.data);
    // Worst case: one flag byte per eight literals.
    EXPECT_LE(packed->size(), 4 + c.data.size() + (c.data.size() + 7) / 8);
    if (c.shrinks) {
      EXPECT_LT(packed->size(), c.data.size() / 2);
    }
  }
}

TEST(CompressLrs, RoundTripsManySmallInputs) {
  // Lengths around the flag-group, match-length and window boundaries, small alphabets
  // so matches of every length and offset occur; the match tables are reused between
  // calls, so stale positions from earlier inputs must never be used.
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = round < 40 ? static_cast<std::size_t>(round) : rng() % 9000;
    const unsigned alphabet = 1 + rng() % (round % 3 == 0 ? 4 : 256);
    Bytes data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % alphabet);
    SCOPED_TRACE(::testing::Message() << "round " << round << " length " << n);
    auto packed = compress_lrs(data);
    ASSERT_TRUE(packed.has_value());
    ASSERT_EQ(strict_decode(*packed), data);
    ASSERT_EQ(decompress_lrs(*packed), data);
  }
}

}  // namespace
}  // namespace quarvel::dat
