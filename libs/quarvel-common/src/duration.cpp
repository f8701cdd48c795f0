/*
 * Parses and prints durations written as a decimal count followed by one unit letter, s, m, h or
 * d. Other forms, and counts whose seconds would overflow a signed 64-bit value, are rejected.
 */
#include "quarvel/common/duration.hpp"

#include <cstdint>
#include <limits>

namespace quarvel::common {

std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text) {
  constexpr std::string_view kForm = "a number followed by s, m, h or d";
  // At least one digit must precede the unit letter, so "" and "s" are rejected.
  if (text.size() < 2) {
    return std::unexpected(std::string(kForm));
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::unexpected(std::string(kForm));
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t count = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') {
      return std::unexpected(std::string(kForm));
    }
    // Checked before multiplying, so count * 10 + digit can never exceed the maximum.
    if (count > (kMax - (c - '0')) / 10) {
      return std::unexpected("too long a duration");
    }
    count = count * 10 + (c - '0');
  }
  // For example, "3h" gives 3 * 3600 = 10800 seconds.
  if (count > kMax / unit) {
    return std::unexpected("too long a duration");
  }
  return std::chrono::seconds(count * unit);
}

std::string format_duration(std::chrono::seconds d) {
  const std::int64_t s = d.count();
  // A day reads better as "24h"; longer whole days as days.
  if (s > 86400 && s % 86400 == 0) return std::to_string(s / 86400) + "d";
  // For example, 7200 prints as "2h", 120 as "2m", 90 as "90s" and 0 as "0s".
  if (s != 0 && s % 3600 == 0) return std::to_string(s / 3600) + "h";
  if (s != 0 && s % 60 == 0) return std::to_string(s / 60) + "m";
  return std::to_string(s) + "s";
}

}  // namespace quarvel::common
