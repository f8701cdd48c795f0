#pragma once
// Durations as the commands take them: a whole number followed by a unit, "s", "m", "h"
// or "d" ("90s", "30m", "24h", "30d").

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quarvel::common {

/// The duration `text` names, or the reason it names none (empty, no unit, an unknown
/// unit, a sign or other character in the number, or more seconds than 64 bits hold).
[[nodiscard]] std::expected<std::chrono::seconds, std::string> parse_duration(std::string_view text);

/// The shortest text parse_duration reads back as `d`: "24h" for a day, "90s", "0s".
[[nodiscard]] std::string format_duration(std::chrono::seconds d);

}  // namespace quarvel::common
