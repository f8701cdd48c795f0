#pragma once
// Text helpers shared by every library's error messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::common {

/// Describes the first invalid UTF-8 sequence of `text`, or nullopt when the text is
/// valid: "invalid utf-8 sequence of N bytes from index I", or
/// "incomplete utf-8 byte sequence from index I" when the text ends inside a sequence.
std::optional<std::string> utf8_error(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return !utf8_error(text).has_value(); }

/// The quoted form of a text or path: wrapped in double quotes, with `"` and `\`
/// escaped by a backslash and control characters as \n, \t, \r, \0 or \u{..}.
std::string quoted_form(std::string_view text);

}  // namespace quarvel::common
