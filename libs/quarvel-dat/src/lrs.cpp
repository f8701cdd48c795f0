// LRS decompression of stored DAT files, and the compressor: greedy matching with a
// one-step lazy check, over hash chains of the 4095-byte window.

#include "quarvel/dat/lrs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "quarvel/common/bytes.hpp"

namespace quarvel::dat {
namespace {

constexpr std::size_t kChainDepth = 8;  // candidates tried per position
constexpr std::size_t kRing = 4096;      // > kLrsWindow, power of two

// Match finder over the two-byte prefixes of the input. Positions are stored with a
// per-call base added, and each call moves the base on by its length plus the window,
// so entries left from an earlier call are always too far away to be used: the tables
// are reused without being cleared (clearing 512 KiB would dominate small inputs).
class MatchFinder {
 public:
  MatchFinder(std::span<const std::uint8_t> data, std::uint64_t base) : d_(data), base_(base) {}

  // Records that the two bytes at `pos` occur there.
  void insert(std::size_t pos) {
    if (pos + 1 >= d_.size()) return;
    auto& head = state().head[key(pos)];
    state().prev[pos & (kRing - 1)] = head;
    head = base_ + pos;
  }

  struct Match {
    std::size_t length = 0;
    std::size_t offset = 0;
  };

  // The longest earlier occurrence (up to 17 bytes, within the window) of the bytes at
  // `pos`; length 0 when there is none of at least two bytes.
  Match find(std::size_t pos) const {
    Match best;
    if (pos + 1 >= d_.size()) return best;
    const std::size_t max_len = std::min(kLrsMaxMatch, d_.size() - pos);
    const std::uint64_t here = base_ + pos;
    std::uint64_t cand = state().head[key(pos)];
    for (std::size_t depth = 0; depth < kChainDepth; ++depth) {
      if (cand >= here || here - cand > kLrsWindow || cand < base_) break;
      const std::size_t c = static_cast<std::size_t>(cand - base_);
      cand = state().prev[c & (kRing - 1)];
      // A candidate that differs at the byte just past the best match cannot beat it.
      if (best.length != 0 && d_[c + best.length] != d_[pos + best.length]) continue;
      const std::size_t len = common_prefix(c, pos, max_len);
      if (len > best.length) {
        best = {len, pos - c};
        if (len == max_len) break;
      }
    }
    if (best.length < kLrsMinMatch) best = {};
    return best;
  }

 private:
  struct Tables {
    std::array<std::uint64_t, 65536> head{};
    std::array<std::uint64_t, kRing> prev{};
  };
  static Tables& state() {
    thread_local Tables tables;
    return tables;
  }
  // How many bytes from `a` and from `b` (a < b) agree, up to `limit`.
  std::size_t common_prefix(std::size_t a, std::size_t b, std::size_t limit) const {
    std::size_t len = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes at a time while `b`, the later side, has eight readable bytes.
      while (len < limit && b + len + 8 <= d_.size()) {
        std::uint64_t x, y;
        std::memcpy(&x, d_.data() + a + len, 8);
        std::memcpy(&y, d_.data() + b + len, 8);
        if (x != y) {
          return std::min(limit, len + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8);
        }
        len += 8;
      }
      if (len >= limit) return limit;
    }
    while (len < limit && d_[a + len] == d_[b + len]) ++len;
    return len;
  }
  std::size_t key(std::size_t pos) const { return d_[pos] | std::size_t{d_[pos + 1]} << 8; }

  std::span<const std::uint8_t> d_;
  std::uint64_t base_;
};

// Appends items under flag bytes, eight per flag byte.
class ItemWriter {
 public:
  explicit ItemWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void literal(std::uint8_t b) {
    next_flag(false);
    out_.push_back(b);
  }
  void reference(std::size_t offset, std::size_t count) {
    next_flag(true);
    out_.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    out_.push_back(static_cast<std::uint8_t>(((offset >> 8) << 4) | (count - kLrsMinMatch)));
  }

 private:
  void next_flag(bool set) {
    if (mask_ == 0) {
      flag_pos_ = out_.size();
      out_.push_back(0);
      mask_ = 0x80;
    }
    if (set) out_[flag_pos_] |= mask_;
    mask_ >>= 1;
  }
  std::vector<std::uint8_t>& out_;
  std::size_t flag_pos_ = 0;
  std::uint8_t mask_ = 0;
};

}  // namespace

DatResult<std::vector<std::uint8_t>> compress_lrs(std::span<const std::uint8_t> data) {
  if (data.size() > 0xFFFFFFFFu) {
    return std::unexpected(DatError::other(
        fmt::format("LRS input of {} bytes does not fit the 32-bit size prefix", data.size())));
  }
  thread_local std::uint64_t next_base = kRing;
  const std::uint64_t base = next_base;
  next_base += data.size() + kRing;

  const std::size_t n = data.size();
  std::vector<std::uint8_t> out;
  out.reserve(4 + n + n / 8 + 1);
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(n >> (8 * k)));

  MatchFinder finder(data, base);
  ItemWriter items(out);
  std::size_t pos = 0;
  MatchFinder::Match m;
  bool pending = false;  // `m` already holds the match at `pos`, and `pos` is inserted
  while (pos < n) {
    if (!pending) {
      m = finder.find(pos);
      finder.insert(pos);
    }
    pending = false;
    if (m.length == 0) {
      items.literal(data[pos++]);
      continue;
    }
    if (m.length < kLrsMaxMatch) {
      // Lazy step: a longer match one byte on is worth a literal now.
      const auto next = finder.find(pos + 1);
      if (next.length > m.length) {
        items.literal(data[pos++]);
        finder.insert(pos);
        m = next;
        pending = true;
        continue;
      }
    }
    items.reference(m.offset, m.length);
    for (std::size_t k = 1; k < m.length; ++k) finder.insert(pos + k);
    pos += m.length;
  }
  return out;
}

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes) {
  // Too short for a size prefix: the bytes are not compressed.
  if (bytes.size() < 4) return std::vector<std::uint8_t>(bytes.begin(), bytes.end());

  const std::uint32_t size = common::load_u32_le(bytes.data());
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
