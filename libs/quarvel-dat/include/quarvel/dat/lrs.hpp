#pragma once
// LRS, the legacy compression of stored DAT files: decompress_lrs reads it, and
// compress_lrs writes it for our own DAT databases (tests, benchmarks and demo worlds).
//
// compress_lrs output: the input length as u32 little-endian, then items in groups of
// up to eight, each group led by a flag byte (most significant bit first; set =
// back-reference).
// A back-reference is two bytes `lo, hi` with offset = lo | (hi & 0xF0) << 4 (1 to 4095
// bytes back, never before the start of the output) and count = (hi & 0x0F) + 2 (2 to
// 17 bytes); it may overlap the bytes it produces, which encodes runs. Matching is
// greedy with a one-step lazy check over hash chains of bounded depth.

#include <cstdint>
#include <span>
#include <vector>

#include "quarvel/dat/error.hpp"

namespace quarvel::dat {

inline constexpr std::size_t kLrsWindow = 4095;  // largest back-reference offset
inline constexpr std::size_t kLrsMinMatch = 2;
inline constexpr std::size_t kLrsMaxMatch = 17;

/// Compresses `data`; decompress_lrs of the result is `data` again. Fails (Other) only
/// when `data` is 4 GiB or longer, which the 32-bit size prefix cannot record.
[[nodiscard]] DatResult<std::vector<std::uint8_t>> compress_lrs(std::span<const std::uint8_t> data);

/// Undoes the legacy LRS compression of a stored DAT file.
///
/// Input: a u32 little-endian output size, then a stream of items, each group of eight
/// governed by a flag byte read most significant bit first: a clear bit is one literal
/// byte, a set bit a two-byte back-reference `lo, hi` copying (hi & 0x0F) + 2 bytes from
/// `offset` = lo | (hi & 0xF0) << 4 bytes back (a reference may overlap what it
/// produces; one reaching before the start copies from position 0).
///
/// Never fails: an input shorter than 4 bytes is returned unchanged; decompression ends
/// with what was produced when the output holds `size` bytes, at the end of the stream,
/// at a back-reference with fewer than two bytes left, at offset 0, and at a
/// back-reference met while the output is still empty. Nothing outside the input or the
/// output is read. The size prefix only caps the output: memory follows what the stream
/// can produce (at most 8.5 output bytes per stream byte), not the prefix.
[[nodiscard]] std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes);

}  // namespace quarvel::dat
