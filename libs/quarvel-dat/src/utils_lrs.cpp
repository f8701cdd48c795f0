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
  // The group fast path below runs a whole group even when the output reaches `limit`
  // inside it (up to 8 x 17 bytes beyond), and copies each back-reference as 24 bytes
  // (up to 22 past its end). Such bytes land in this slack and are cut off at the end;
  // they never change a byte before `limit`, since items only append.
  constexpr std::size_t kSlack = 8 * 17 + 24;
  std::vector<std::uint8_t> out(limit + kSlack);
  std::uint8_t* const o = out.data();
  const std::uint8_t* const s = stream.data();
  std::size_t len = 0;

  std::size_t i = 0;
  std::uint8_t flags = 0;
  std::uint8_t mask = 0;
  while (i < n && len < limit) {
    // Fast path: a whole group whose eight items fit in the stream (a flag byte and at
    // most 16 item bytes), so no item can meet its end and the per-item stop checks
    // reduce to the two reference rules; the output is cut to `limit` at the end.
    if (mask == 0 && n - i >= 17) {
      std::uint8_t group = s[i++];
      if (group == 0) {
        std::memcpy(o + len, s + i, 8);
        len += 8;
        i += 8;
        continue;
      }
      bool stop = false;
      for (int k = 0; k < 8; ++k, group = static_cast<std::uint8_t>(group << 1)) {
        if ((group & 0x80) == 0) {
          o[len++] = s[i++];
          continue;
        }
        const std::size_t offset = std::size_t{s[i]} | (std::size_t{s[i + 1]} & 0xF0) << 4;
        if (offset == 0 || len == 0) {
          stop = true;
          break;
        }
        const std::size_t count = (s[i + 1] & 0x0F) + 2;
        i += 2;
        if (offset >= 8 && offset <= len) {
          // Three 8-byte steps cover the longest reference (17 bytes) without a
          // data-dependent loop; each reads bytes at least 8 behind what it writes,
          // so every byte it reads is already final. Bytes past `count` are
          // overwritten by later items or cut off at the end.
          std::uint8_t* const d = o + len;
          std::memcpy(d, d - offset, 8);
          std::memcpy(d + 8, d + 8 - offset, 8);
          std::memcpy(d + 16, d + 16 - offset, 8);
          len += count;
        } else {
          for (std::size_t c = 0; c < count; ++c, ++len) o[len] = o[len >= offset ? len - offset : 0];
        }
      }
      if (stop) break;
      continue;
    }

    if (mask == 0) {
      flags = s[i++];
      mask = 0x80;
    }
    if ((flags & mask) != 0) {
      if (i + 1 >= n) break;
      const std::uint8_t lo = s[i];
      const std::uint8_t hi = s[i + 1];
      const std::size_t offset = std::size_t{lo} | (std::size_t{hi} & 0xF0) << 4;
      // Offset 0 ends the stream; so does a reference with no output to copy from.
      if (offset == 0 || len == 0) break;
      const std::size_t count = std::min<std::size_t>((hi & 0x0F) + 2, limit - len);
      // The source position is taken anew for every byte (a reference may overlap what
      // it produces), clamped to the first byte of the output.
      for (std::size_t k = 0; k < count; ++k, ++len) {
        o[len] = o[len >= offset ? len - offset : 0];
      }
      i += 2;
    } else {
      if (i >= n) break;
      o[len++] = s[i++];
    }
    mask >>= 1;
  }
  out.resize(std::min(len, limit));
  return out;
}

}  // namespace quarvel::dat
