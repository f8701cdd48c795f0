/*
 * Reads an HTTP answer to a range request and hands on only the bytes that lie in the ranges asked
 * for. A RangeReader is driven in order: begin with the status, header for each header line,
 * headers_done to class the body as the whole file, one range, multipart parts or not ranges, then
 * body for each chunk, and incomplete at the end for the verdict. Byte counts per range in
 * covered_ let incomplete see a range that never came. The first error recorded by fail sticks and
 * stops further body handling. The free functions parse Content-Range and the multipart boundary
 * and build the Range header.
 */
#include "range_reader.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "curl_transfer.hpp"

namespace quarvel::client::detail {
namespace {

// A line of a multipart answer outside the data (a boundary, a part's header) is short;
// so is what lies between two parts.
constexpr std::size_t kMaxPartLine = 1024;
constexpr std::uint64_t kMaxBetweenParts = 8192;

// Like parse_length, but the largest 64-bit value is refused as well.
std::optional<std::uint64_t> exact_number(std::string_view s) {
  auto v = parse_length(s);
  if (!v || *v == ~std::uint64_t{0}) return std::nullopt;
  return v;
}

}  // namespace

// Reads "bytes FIRST-LAST/TOTAL" with an inclusive last, and a total of "*" when unknown: "bytes
// 0-99/1000" gives 0, 99 and 1000. A last below first, or a total not above last, is refused.
std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim(value);
  if (value.size() < 6 || !iequals(value.substr(0, 6), "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  ContentRange out;
  const auto first = exact_number(value.substr(0, dash));
  const auto last = exact_number(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  out.first = *first;
  out.last = *last;
  const std::string_view total = value.substr(slash + 1);
  if (total != "*") {
    out.total = exact_number(total);
    if (!out.total || *out.total <= out.last) return std::nullopt;
  }
  return out;
}

// The media type is compared without case and the first boundary parameter decides, quotes
// removed: `multipart/byteranges; boundary="x1"` gives x1. Other types, or an empty or over-long
// boundary, give nullopt.
std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (!iequals(trim(content_type.substr(0, semi)), "multipart/byteranges")) return std::nullopt;
  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : content_type.substr(semi + 1);
  while (!rest.empty()) {
    const std::size_t next = rest.find(';');
    const std::string_view param = trim(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !iequals(trim(param.substr(0, eq)), "boundary")) continue;
    std::string_view b = trim(param.substr(eq + 1));
    if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
    // RFC 2046: 1 to 70 characters.
    if (b.empty() || b.size() > 70) return std::nullopt;
    return std::string(b);
  }
  return std::nullopt;
}

// Ends are inclusive: offset 100 with length 50 becomes "bytes=100-149".
std::string range_header_value(std::span<const ByteRange> ranges) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += fmt::format("{}-{}", ranges[i].offset, ranges[i].offset + ranges[i].length - 1);
  }
  return out;
}

// asked_ is a view, so the caller keeps the ranges alive, and ascending, while the reader is used.
// Example budget: two ranges spanning 0 to 1,000 allow 1,000 + 1,024 + 4,096 = 6,120 bytes.
RangeReader::RangeReader(std::span<const ByteRange> asked, std::uint64_t file_size)
    : asked_(asked), file_size_(file_size) {
  if (!asked_.empty()) {
    asked_first_ = asked_.front().offset;
    asked_end_ = asked_.back().offset + asked_.back().length;
  }
  covered_.assign(asked_.size(), 0);
  // Parts within the span asked for, each byte once, with their headers and boundaries.
  budget_ = (asked_end_ - asked_first_) + asked_.size() * 512 + 4096;
}

// Each answer starts with none of the previous answer's headers.
void RangeReader::begin(long status) {
  status_ = status;
  content_type_.reset();
  content_range_.reset();
  content_length_.reset();
}

// A header given twice keeps its last value.
void RangeReader::header(std::string_view name, std::string_view value) {
  name = trim(name);
  value = trim(value);
  if (iequals(name, "content-type")) {
    content_type_ = std::string(value);
  } else if (iequals(name, "content-range")) {
    content_range_ = std::string(value);
  } else if (iequals(name, "content-length")) {
    content_length_ = parse_length(value);
  }
}

// Keeps only the first error and returns false, so callers can return it directly.
bool RangeReader::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  return false;
}

// Example: with 100-199 and 300-399 asked, a part 150-349 lies within 100 to 400 and overlaps
// both, so it is accepted; 200-299 lies within but overlaps neither and is refused.
bool RangeReader::accept_range(const ContentRange& range) {
  if (range.total && *range.total != file_size_) {
    return fail(fmt::format("the file has {} bytes where {} were expected", *range.total, file_size_));
  }
  if (range.last >= file_size_) {
    return fail(fmt::format("bytes {}-{} lie past the end of the file", range.first, range.last));
  }
  // Within what was asked, and overlapping a range of it (a server may merge ranges
  // that lie close together).
  const bool within = range.first >= asked_first_ && range.last < asked_end_;
  bool overlaps = false;
  for (const ByteRange& r : asked_) {
    if (r.offset <= range.last && range.first < r.offset + r.length) {
      overlaps = true;
      break;
    }
  }
  if (!within || !overlaps) return fail(fmt::format("bytes {}-{} were not asked for", range.first, range.last));
  return true;
}

// Resets the body state for a fresh body. A 200 is the whole file from offset 0, refused if its
// Content-Length differs from file_size_; a 206 is parts when Content-Type gives a byteranges
// boundary, else one range from Content-Range. Any other status is NotRanges with no error, which
// incomplete then reports.
RangeReader::Body RangeReader::headers_done() {
  state_ = State::Between;
  line_.clear();
  between_ = 0;
  received_ = 0;
  std::fill(covered_.begin(), covered_.end(), 0);
  if (status_ == 200) {
    if (content_length_ && *content_length_ != file_size_) {
      fail(fmt::format("the file has {} bytes where {} were expected", *content_length_, file_size_));
      return kind_ = Body::NotRanges;
    }
    at_ = 0;
    return kind_ = Body::Whole;
  }
  if (status_ != 206) return kind_ = Body::NotRanges;
  if (content_type_) {
    if (auto boundary = byteranges_boundary(*content_type_)) {
      boundary_ = std::move(*boundary);
      return kind_ = Body::Parts;
    }
  }
  if (!content_range_) {
    fail("a 206 answer with neither parts nor a Content-Range");
    return kind_ = Body::NotRanges;
  }
  const auto range = parse_content_range(*content_range_);
  if (!range) {
    fail(fmt::format("Content-Range \"{}\" does not read", *content_range_));
    return kind_ = Body::NotRanges;
  }
  if (!accept_range(*range)) return kind_ = Body::NotRanges;
  at_ = range->first;
  remaining_ = range->last - range->first + 1;
  return kind_ = Body::One;
}

// Between parts, "--BOUNDARY" opens a part's headers and "--BOUNDARY--" ends the answer; in a
// part's headers, a blank line starts its data, which needs a Content-Range given before it.
bool RangeReader::take_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (state_ == State::Between) {
    if (line.size() >= boundary_.size() + 2 && line.starts_with("--") && line.substr(2, boundary_.size()) == boundary_) {
      const std::string_view after = line.substr(2 + boundary_.size());
      if (after == "--") {
        state_ = State::Done;
      } else if (trim(after).empty()) {
        state_ = State::Headers;
        part_.reset();
      }
    }
    return true;  // anything else between parts (the preamble, a blank line) is skipped
  }
  // A part's headers.
  if (line.empty()) {
    if (!part_) return fail("a part without a Content-Range");
    at_ = part_->first;
    remaining_ = part_->last - part_->first + 1;
    state_ = State::Data;
    between_ = 0;
    return true;
  }
  // Of a part's headers only Content-Range is read; the others are skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "content-range")) {
    const std::string_view value = line.substr(colon + 1);
    auto range = parse_content_range(value);
    if (!range) return fail(fmt::format("a part's Content-Range \"{}\" does not read", trim(value)));
    if (!accept_range(*range)) return false;
    part_ = *range;
  }
  return true;
}

bool RangeReader::body(std::span<const std::uint8_t> bytes, const Deliver& deliver) {
  if (!error_.empty()) return false;
  received_ += bytes.size();
  // The whole file is passed on from offset 0; returning false once the last asked byte has come
  // ends the transfer, and stopped_early_ marks that as success for incomplete.
  if (kind_ == Body::Whole) {
    pass(at_, bytes, deliver);
    at_ += bytes.size();
    if (at_ >= asked_end_) {
      // Every byte asked has come; the rest of the file is not read.
      stopped_early_ = true;
      return false;
    }
    return true;
  }
  // The budget bounds the single-range and multipart bodies only.
  if (received_ > budget_) return fail("more bytes than were asked for");
  if (kind_ == Body::One) {
    if (bytes.size() > remaining_) return fail("more bytes than its Content-Range announces");
    pass(at_, bytes, deliver);
    at_ += bytes.size();
    remaining_ -= bytes.size();
    return true;
  }
  // Parts.
  while (!bytes.empty()) {
    if (state_ == State::Data) {
      // Data goes to the current part only up to its Content-Range length; what follows is read as
      // lines again.
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      pass(at_, bytes.first(n), deliver);
      at_ += n;
      remaining_ -= n;
      bytes = bytes.subspan(n);
      if (remaining_ == 0) state_ = State::Between;
      continue;
    }
    if (state_ == State::Done) return true;  // the epilogue, bounded by the budget
    const auto nl = std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'});
    const bool whole_line = nl != bytes.end();
    // A line whose newline has not come is kept in line_ and finished by the next chunk; both the
    // stretch between two parts and a single line are capped.
    const auto n = static_cast<std::size_t>(nl - bytes.begin());
    const std::size_t take = whole_line ? n + 1 : n;
    between_ += take;
    if (between_ > kMaxBetweenParts) return fail("too many bytes between two parts");
    if (line_.size() + n > kMaxPartLine) return fail("a line between parts is too long");
    line_.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(take);
    if (!whole_line) break;  // the line goes on in the next bytes
    const std::string line = std::move(line_);
    line_.clear();
    if (!take_line(line)) return false;
  }
  return true;
}

void RangeReader::pass(std::uint64_t offset, std::span<const std::uint8_t> bytes, const Deliver& deliver) {
  // Each piece that pass_overlaps hands over is credited to the first asked range ending after its
  // start, then delivered.
  pass_overlaps(asked_, offset, bytes, [&](std::uint64_t at, std::span<const std::uint8_t> piece) {
    const auto range = std::partition_point(asked_.begin(), asked_.end(),
                                            [&](const ByteRange& r) { return r.offset + r.length <= at; });
    covered_[static_cast<std::size_t>(range - asked_.begin())] += piece.size();
    deliver(at, piece);
  });
}

// The first error wins; then the body must have ended as its kind requires; then each asked range
// must have come whole.
std::optional<std::string> RangeReader::incomplete() const {
  if (!error_.empty()) return error_;
  switch (kind_) {
    case Body::Whole:
      if (!stopped_early_ && at_ < asked_end_) {
        return fmt::format("the file ended after {} bytes, before byte {}", at_, asked_end_);
      }
      break;
    case Body::One:
      if (remaining_ > 0) return fmt::format("the answer ended {} bytes short", remaining_);
      break;
    case Body::Parts:
      if (state_ != State::Done) return "the answer ended before its last part";
      break;
    case Body::NotRanges:
      return "not an answer to a range request";
  }
  // A range that did not come whole (a part left out) is as wrong as a short answer.
  for (std::size_t i = 0; i < asked_.size(); ++i) {
    if (covered_[i] < asked_[i].length) {
      return fmt::format("bytes {}-{} did not come", asked_[i].offset, asked_[i].offset + asked_[i].length - 1);
    }
  }
  return std::nullopt;
}

}  // namespace quarvel::client::detail
