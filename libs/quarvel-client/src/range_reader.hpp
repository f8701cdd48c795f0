#pragma once
// Reading the answer to an HTTP range request, whatever the server chose to send:
//   206 multipart/byteranges  several parts, each with its Content-Range, in any order;
//   206 with a Content-Range  one range (the one asked, or several merged by the server);
//   200                       the whole file: read up to the last byte asked, then dropped.
// Every byte handed on lies inside a range that was asked for; a part outside them, a
// file of another length than expected, or more bytes than a part announces ends the
// answer with an error. What the bytes are is not judged here: the records assembled
// from them are checked against their digests.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::client::detail {

/// A Content-Range value "bytes FIRST-LAST/TOTAL" (TOTAL may be "*", then nullopt).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

/// The boundary of a "multipart/byteranges; boundary=..." Content-Type; nullopt for any
/// other type.
[[nodiscard]] std::optional<std::string> byteranges_boundary(std::string_view content_type);

/// The value of a Range header asking for `ranges`: "bytes=a-b,c-d".
[[nodiscard]] std::string range_header_value(std::span<const ByteRange> ranges);

class RangeReader {
 public:
  using Deliver = std::function<void(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
  enum class Body { Parts, One, Whole, NotRanges };

  /// REQUIRES: `asked` as RangeRequest::ranges; it must outlive the reader.
  RangeReader(std::span<const ByteRange> asked, std::uint64_t file_size);

  /// A response begins (a redirect starts another): forgets what the last one said.
  void begin(long status);
  void header(std::string_view name, std::string_view value);
  /// The headers are complete: what the body holds. NotRanges: a status outside 200 and
  /// 206, or an answer that is not what was asked (error() says why when it is a lie).
  [[nodiscard]] Body headers_done();

  /// Body bytes of a Parts, One or Whole answer, handed on as they arrive. False when the
  /// transfer is to stop: the answer is wrong (error()), or a whole file has passed the
  /// last byte asked (stopped_early()).
  [[nodiscard]] bool body(std::span<const std::uint8_t> bytes, const Deliver& deliver);

  /// Once the body ended: why it is not complete, or nullopt.
  [[nodiscard]] std::optional<std::string> incomplete() const;
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool stopped_early() const { return stopped_early_; }
  [[nodiscard]] long status() const { return status_; }
  [[nodiscard]] Body kind() const { return kind_; }
  /// Bytes of the body received (parts' headers included).
  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  enum class State { Between, Headers, Data, Done };

  bool fail(std::string what);
  // Checks a part's or an answer's Content-Range against the file and what was asked.
  bool accept_range(const ContentRange& range);
  bool take_line(std::string_view line);
  // Hands on what of `bytes` at `offset` was asked for, counting it against its range.
  void pass(std::uint64_t offset, std::span<const std::uint8_t> bytes, const Deliver& deliver);

  std::span<const ByteRange> asked_;
  std::uint64_t file_size_;
  std::uint64_t asked_first_ = 0;
  std::uint64_t asked_end_ = 0;  // just past the last byte asked
  std::uint64_t budget_ = 0;     // the most body bytes any honest answer holds

  long status_ = 0;
  std::optional<std::string> content_type_;
  std::optional<std::string> content_range_;
  std::optional<std::uint64_t> content_length_;

  Body kind_ = Body::NotRanges;
  std::string boundary_;
  State state_ = State::Between;
  std::string line_;
  std::uint64_t between_ = 0;  // bytes outside the parts' data since the last part
  std::optional<ContentRange> part_;
  std::uint64_t at_ = 0;         // the file offset of the next data byte
  std::uint64_t remaining_ = 0;  // data bytes still due in this part (One: the answer)
  std::uint64_t received_ = 0;
  std::vector<std::uint64_t> covered_;  // bytes handed on, per range asked
  bool stopped_early_ = false;
  std::string error_;
};

}  // namespace quarvel::client::detail
