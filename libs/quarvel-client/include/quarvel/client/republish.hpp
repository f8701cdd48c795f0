#pragma once
// What a reader of a signed tree does when a rebuild in place is switching it under it.

#include <chrono>
#include <optional>

namespace quarvel::client {

/// How long a reader waits before it reads a signed tree's envelope and manifest (or a
/// catalog they pin) once more, after finding them not to match; `attempt` counts from 0.
/// A rebuild in place renames the new files one right after the other, but a writer
/// descheduled between two renames (on a loaded machine) holds that window open for a
/// while: the reader reads again at once, then after waits that double, about 0.8 s in
/// all. nullopt once it should report the mismatch.
[[nodiscard]] std::optional<std::chrono::milliseconds> republish_retry_delay(int attempt);

}  // namespace quarvel::client
