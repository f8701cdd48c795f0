/*
 * Tests parse_duration and format_duration on texts made of a decimal count and one lowercase unit
 * letter (s, m, h or d), read as a count of seconds.
 */
#include "quarvel/common/duration.hpp"

#include <gtest/gtest.h>

namespace quarvel::common {
namespace {

TEST(Duration, ReadsEachUnit) {
  const struct {
    const char* text;
    long long seconds;
  } cases[] = {{"0s", 0}, {"90s", 90}, {"30m", 1800}, {"24h", 86400}, {"30d", 2592000},
               {"007h", 7 * 3600}};
  for (const auto& c : cases) {
    const auto d = parse_duration(c.text);
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(d->count(), c.seconds) << c.text;
  }
}

TEST(Duration, RefusesWhatIsNotOne) {
  // Refused: an empty text, a number or unit alone, an unknown or uppercase unit, a sign, a
  // fraction, spaces, and over-large counts.
  for (const char* text : {"", "s", "10", "10w", "-5m", "+5m", "1.5h", " 5m", "5 m", "5M",
                           "99999999999999999999s", "106751991167301d"}) {
    EXPECT_FALSE(parse_duration(text).has_value()) << '"' << text << '"';
  }
}

TEST(Duration, FormatsWhatItReads) {
  // Each text comes back unchanged, so 36h is not turned into days and 61s is not turned into
  // minutes.
  for (const char* text : {"0s", "90s", "30m", "24h", "36h", "30d", "61s"}) {
    EXPECT_EQ(format_duration(*parse_duration(text)), text);
  }
}

}  // namespace
}  // namespace quarvel::common
