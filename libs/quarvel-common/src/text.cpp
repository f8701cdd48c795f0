/*
 * Checks and displays byte text. utf8_sequence classifies the single sequence at the front of its
 * input. utf8_error walks a whole string with it and reports the first bad or truncated sequence
 * by index. quoted_form renders text in double quotes with control bytes escaped.
 */
#include "quarvel/common/text.hpp"

#include <fmt/format.h>

namespace quarvel::common {

Utf8Sequence utf8_sequence(std::string_view text) {
  using Kind = Utf8Sequence::Kind;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto is_cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  // The input must be non-empty, since the first byte is read unchecked.
  const unsigned char first = s[0];
  if (first < 0x80) return {Kind::Valid, 1};
  std::size_t width = 0;
  // C0, C1 and F5 to FF never start a sequence, so they are Invalid with length 1.
  if (first >= 0xC2 && first <= 0xDF) width = 2;
  else if (first >= 0xE0 && first <= 0xEF) width = 3;
  else if (first >= 0xF0 && first <= 0xF4) width = 4;
  else return {Kind::Invalid, 1};

  if (n < 2) return {Kind::Incomplete, n};
  const unsigned char second = s[1];
  bool second_ok = false;
  switch (width) {
    case 2: second_ok = is_cont(second); break;
    case 3:
      // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
      // ED, and values past U+10FFFF after F4.
      second_ok = (first == 0xE0) ? (second >= 0xA0 && second <= 0xBF)
                : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                  : is_cont(second);
      break;
    default:
      second_ok = (first == 0xF0) ? (second >= 0x90 && second <= 0xBF)
                : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                  : is_cont(second);
      break;
  }
  if (!second_ok) return {Kind::Invalid, 1};
  for (std::size_t k = 2; k < width; ++k) {
    if (k >= n) return {Kind::Incomplete, n};
    // The length reported is the number of bytes before the bad one, so "\xE2\x82A" is Invalid
    // with length 2, while "\xE2\x82" alone is Incomplete with length 2.
    if (!is_cont(s[k])) return {Kind::Invalid, k};
  }
  return {Kind::Valid, width};
}

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Sequence seq = utf8_sequence(text.substr(i));
    switch (seq.kind) {
      case Utf8Sequence::Kind::Valid:
        i += seq.length;
        continue;
      case Utf8Sequence::Kind::Invalid:
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, i);
      case Utf8Sequence::Kind::Incomplete:
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
    }
  }
  return std::nullopt;
}

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", b);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quarvel::common
