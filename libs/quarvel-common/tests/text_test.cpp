/*
 * Tests utf8_error and quoted_form. utf8_error returns a message for the first invalid spot in a
 * string, or nullopt when the whole string is valid. quoted_form wraps text in double quotes,
 * escaping quotes, backslashes and control bytes.
 */
#include "quarvel/common/text.hpp"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(Utf8Error, DescribesFirstInvalidSequence) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // The count is the length of the rejected prefix. A sequence broken by a non-continuation byte
  // counts the bytes before it: two from index 1 in the "x" case. Overlong forms, surrogates and
  // values past U+10FFFF fail at their first byte. A sequence cut off by the end of the string
  // gets the "incomplete" message instead.
  const Case cases[] = {
      {"", std::nullopt},
      {"eor/portal", std::nullopt},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_error(c.text), c.expected);
  }
}

TEST(QuotedForm, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_form("bundle.qva"), "\"bundle.qva\"");
  EXPECT_EQ(quoted_form("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_form(std::string("n\nt\tr\r\x01\x7f\0", 9)), "\"n\\nt\\tr\\r\\u{1}\\u{7f}\\0\"");
  // Bytes of valid non-ASCII text pass through without escapes.
  EXPECT_EQ(quoted_form("\xC3\xA9"), "\"\xC3\xA9\"");
}

}  // namespace
}  // namespace quarvel::common
