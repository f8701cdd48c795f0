#pragma once
// An LRS compressor: the inverse of decompress_lrs, for writing our own DAT databases
// (tests, benchmarks and demo worlds).
//
// Output: the input length as u32 little-endian, then items in groups of up to eight,
// each group led by a flag byte (most significant bit first; set = back-reference).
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

}  // namespace quarvel::dat
