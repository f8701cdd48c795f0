/*
 * Formatting helpers. iso_8601_at turns seconds since the Unix epoch into a UTC timestamp by
 * peeling off whole years and then whole months. iso_8601_now applies it to the system clock.
 * hex_encode_16 writes 16 bytes as 32 lowercase hex digits.
 */
#include "quarvel/tools/options.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quarvel::tools {

namespace {

bool is_leap(std::uint64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace

std::string iso_8601_at(std::uint64_t seconds) {
  std::uint64_t days = seconds / 86400;
  // Example: 3725 seconds gives hour 1, minute 2, second 5.
  const std::uint64_t hour = seconds / 3600 % 24;
  const std::uint64_t minute = seconds / 60 % 60;
  const std::uint64_t second = seconds % 60;

  std::uint64_t year = 1970;
  // Subtracts one year at a time, so the work grows with the number of years since 1970.
  for (;;) {
    const std::uint64_t length = is_leap(year) ? 366 : 365;
    if (days < length) break;
    days -= length;
    ++year;
  }
  const std::uint64_t month_lengths[12] = {31, is_leap(year) ? 29u : 28u, 31, 30, 31, 30,
                                           31, 31, 30, 31, 30, 31};
  std::uint64_t month = 0;
  // Example: 59 remaining days in a 365-day year pass 31 and 28, leaving month index 2 and 0 days,
  // printed as month 03, day 01.
  while (days >= month_lengths[month]) {
    days -= month_lengths[month];
    ++month;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month + 1, days + 1, hour,
                     minute, second);
}

std::string iso_8601_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before the epoch is clamped to 0.
  return iso_8601_at(seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds));
}

std::string hex_encode_16(std::span<const std::uint8_t, 16> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    // The high nibble comes first: byte 0xA7 becomes "a7".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace quarvel::tools
