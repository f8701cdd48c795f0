#pragma once
// Text helpers shared by every library's error messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::common {

/// The value of a hexadecimal digit of either case, or -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// How the UTF-8 sequence at the start of a text reads.
struct Utf8Sequence {
  enum class Kind : std::uint8_t {
    Valid,       // `length` bytes form one character (1 for ASCII)
    Invalid,     // the first `length` bytes are a valid start that cannot be continued
    Incomplete,  // the text ends inside the sequence
  };
  Kind kind;
  std::size_t length;
};

/// Reads the first sequence of non-empty `text`. Overlong forms, surrogates and values
/// above U+10FFFF are invalid.
Utf8Sequence utf8_sequence(std::string_view text);

/// Describes the first invalid UTF-8 sequence of `text`, or nullopt when the text is
/// valid: "invalid utf-8 sequence of N bytes from index I", or
/// "incomplete utf-8 byte sequence from index I" when the text ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

/// The quoted form of a text or path: wrapped in double quotes, with `"` and `\`
/// escaped by a backslash and control characters as \n, \t, \r, \0 or \u{..}.
std::string quoted_form(std::string_view text);

}  // namespace quarvel::common
