// LRS decompression of stored DAT files.

#include <algorithm>
#include <cstring>

#include "quarvel/dat/utils.hpp"

namespace quarvel::dat {

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes) {
  // Too short for a size prefix: the bytes are not compressed.
  if (bytes.size() < 4) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());

  const std::uint32_t size = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  const std::span<const std::uint8_t> stream = bytes.subspan(4);
  const std::size_t n = stream.size();

  // The prefix comes from the data. A stream byte yields at most 8.5 output bytes (a
  // flag byte and eight references of 17 bytes each from 17 input bytes gives 136), so
  // the output can never reach 9 x n: that bound, not the prefix, sizes the buffer.
  const std::size_t limit = std::min<std::size_t>(size, 9 * n);
  std::vector<std::uint8_t> out(limit);
  std::uint8_t* const o = out.data();
  std::size_t len = 0;

  std::size_t i = 0;
  std::uint8_t flags = 0;
  std::uint8_t mask = 0;
  while (i < n && len < limit) {
    if (mask == 0) {
      flags = stream[i++];
      mask = 0x80;
    }
    if ((flags & mask) != 0) {
      if (i + 1 >= n) break;
      const std::uint8_t lo = stream[i];
      const std::uint8_t hi = stream[i + 1];
      const std::size_t offset = std::size_t{lo} | (std::size_t{hi} & 0xF0) << 4;
      // Offset 0 ends the stream; so does a reference with no output to copy from.
      if (offset == 0 || len == 0) break;
      const std::size_t count = std::min<std::size_t>((hi & 0x0F) + 2, limit - len);
      if (offset <= len && offset >= count) {
        std::memcpy(o + len, o + len - offset, count);
        len += count;
      } else {
        // Overlapping or reaching before the start: the source position is taken anew
        // for every byte, clamped to the first byte of the output.
        for (std::size_t k = 0; k < count; ++k, ++len) {
          o[len] = o[len >= offset ? len - offset : 0];
        }
      }
      i += 2;
    } else {
      if (i >= n) break;
      o[len++] = stream[i++];
    }
    mask >>= 1;
  }
  out.resize(len);
  return out;
}

}  // namespace quarvel::dat
