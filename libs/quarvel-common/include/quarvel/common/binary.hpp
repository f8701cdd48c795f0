#pragma once
// The little-endian binary record reader and writer.
//
// Every fixed record of the library is decoded through BinReader: fixed-width reads
// at a position, counted lists that grow as items arrive (a count read from the data
// never reserves memory up front), and errors that carry their cause plus one
// annotation per enclosing field, innermost first:
//
//   failed to fill whole buffer; While parsing field 'z' in Vector3; While parsing field 'origin' in Frame
//
// A record decoder reads through `BinReader::record`, which puts the position back
// where the record began when any of its fields fails.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "quarvel/common/io_error.hpp"

namespace quarvel::common {

class BinError {
 public:
  /// End of data before a read was complete.
  static BinError eof() { return BinError(IoError::unexpected_eof()); }
  /// A failed I/O operation while encoding or decoding (carried as is).
  static BinError io(IoError error) { return BinError(std::move(error)); }
  /// A failed assertion or a value the record does not allow.
  static BinError message(std::string text) { return BinError(std::move(text)); }

  /// Adds "While parsing field '{field}' in {record}" as the next outer annotation.
  void add_field(std::string_view field, std::string_view record);
  BinError&& in_field(std::string_view field, std::string_view record) && {
    add_field(field, record);
    return std::move(*this);
  }

  const std::variant<IoError, std::string>& cause() const { return cause_; }
  /// The annotations, innermost first.
  const std::vector<std::string>& context() const { return context_; }
  bool is_eof() const {
    const auto* io = std::get_if<IoError>(&cause_);
    return io != nullptr && io->kind() == IoError::Kind::UnexpectedEof;
  }

  /// The cause's text, then each annotation, joined by "; ".
  std::string to_string() const;

  friend bool operator==(const BinError&, const BinError&) = default;

 private:
  explicit BinError(IoError io) : cause_(std::move(io)) {}
  explicit BinError(std::string text) : cause_(std::move(text)) {}
  std::variant<IoError, std::string> cause_;
  std::vector<std::string> context_;
};

template <class T>
using BinResult = std::expected<T, BinError>;

/// Annotates a failed read with the field and record it was for; passes success through.
template <class T>
BinResult<T> annotate(BinResult<T> result, std::string_view field, std::string_view record) {
  if (!result) result.error().add_field(field, record);
  return result;
}

/// A cursor over borrowed bytes. The position may be moved past the end; reads there fail.
class BinReader {
 public:
  using Error = BinError;
  template <class T>
  using Result = BinResult<T>;

  BinReader() = default;
  explicit BinReader(std::span<const std::uint8_t> data, std::size_t position = 0)
      : data_(data), pos_(position) {}

  std::span<const std::uint8_t> data() const { return data_; }
  std::size_t size() const { return data_.size(); }
  std::size_t position() const { return pos_; }
  void set_position(std::size_t position) { pos_ = position; }
  /// Bytes left from the position to the end; 0 when the position is at or past the end.
  std::size_t remaining() const { return pos_ >= data_.size() ? 0 : data_.size() - pos_; }
  bool has(std::size_t n) const { return remaining() >= n; }

  BinResult<std::uint8_t> u8() { return fixed<std::uint8_t>(); }
  BinResult<std::uint16_t> u16() { return fixed<std::uint16_t>(); }
  BinResult<std::uint32_t> u32() { return fixed<std::uint32_t>(); }
  BinResult<std::uint64_t> u64() { return fixed<std::uint64_t>(); }
  BinResult<std::int8_t> i8() { return fixed<std::int8_t>(); }
  BinResult<std::int16_t> i16() { return fixed<std::int16_t>(); }
  BinResult<std::int32_t> i32() { return fixed<std::int32_t>(); }
  BinResult<std::int64_t> i64() { return fixed<std::int64_t>(); }
  BinResult<float> f32() { return fixed<float>(); }
  BinResult<double> f64() { return fixed<double>(); }

  /// The next `n` bytes, borrowed from the underlying data.
  BinResult<std::span<const std::uint8_t>> bytes(std::size_t n) {
    if (!has(n)) return std::unexpected(BinError::eof());
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <std::size_t N>
  BinResult<std::array<std::uint8_t, N>> array() {
    if (!has(N)) return std::unexpected(BinError::eof());
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), data_.data() + pos_, N);
    pos_ += N;
    return out;
  }

  BinResult<void> skip(std::size_t n) {
    if (!has(n)) return std::unexpected(BinError::eof());
    pos_ += n;
    return {};
  }

  /// Reads `count` items with `read_item(*this)`. The vector grows as items are read:
  /// nothing is reserved from the count, so a corrupt count costs at most the items
  /// that the data really holds. The first failing item's error is returned as is.
  template <class F>
  auto list(std::uint64_t count, F&& read_item)
      -> BinResult<std::vector<typename std::invoke_result_t<F&, BinReader&>::value_type>> {
    using T = typename std::invoke_result_t<F&, BinReader&>::value_type;
    std::vector<T> items;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto item = read_item(*this);
      if (!item) return std::unexpected(std::move(item).error());
      items.push_back(std::move(*item));
    }
    return items;
  }

  /// Runs `read(*this)`; on failure the position returns to where it was before.
  template <class F>
  auto record(F&& read) -> std::invoke_result_t<F&, BinReader&> {
    const std::size_t start = pos_;
    auto result = read(*this);
    if (!result) pos_ = start;
    return result;
  }

 private:
  template <class T>
  BinResult<T> fixed() {
    if (!has(sizeof(T))) return std::unexpected(BinError::eof());
    std::array<std::uint8_t, sizeof(T)> raw;
    std::memcpy(raw.data(), data_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    if constexpr (std::endian::native == std::endian::big) {
      std::reverse(raw.begin(), raw.end());
    }
    return std::bit_cast<T>(raw);
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

/// Little-endian encoder into an owned buffer. Writes go to the current position,
/// overwriting or extending the buffer; the position starts at the end of any
/// initial contents.
class BinWriter {
 public:
  BinWriter() = default;
  explicit BinWriter(std::vector<std::uint8_t> initial)
      : buf_(std::move(initial)), pos_(buf_.size()) {}

  void u8(std::uint8_t v) { fixed(v); }
  void u16(std::uint16_t v) { fixed(v); }
  void u32(std::uint32_t v) { fixed(v); }
  void u64(std::uint64_t v) { fixed(v); }
  void i8(std::int8_t v) { fixed(v); }
  void i16(std::int16_t v) { fixed(v); }
  void i32(std::int32_t v) { fixed(v); }
  void i64(std::int64_t v) { fixed(v); }
  void f32(float v) { fixed(v); }
  void f64(double v) { fixed(v); }
  void bytes(std::span<const std::uint8_t> data) { put(data.data(), data.size()); }
  void zeros(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) u8(0);
  }

  std::size_t position() const { return pos_; }
  /// Moves the position; moving past the end zero-fills the gap on the next write.
  void set_position(std::size_t position) { pos_ = position; }
  std::size_t size() const { return buf_.size(); }
  const std::vector<std::uint8_t>& buffer() const { return buf_; }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }

 private:
  template <class T>
  void fixed(T v) {
    auto raw = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(v);
    if constexpr (std::endian::native == std::endian::big) {
      std::reverse(raw.begin(), raw.end());
    }
    put(raw.data(), raw.size());
  }
  void put(const std::uint8_t* p, std::size_t n) {
    if (n == 0) return;
    if (buf_.size() < pos_ + n) buf_.resize(pos_ + n);
    std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace quarvel::common

template <>
struct fmt::formatter<quarvel::common::BinError> : fmt::formatter<std::string_view> {
  auto format(const quarvel::common::BinError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
