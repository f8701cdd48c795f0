#pragma once
// What a reader of a signed tree does when a rebuild in place is switching it under it.

#include <chrono>
#include <optional>

namespace quarvel::client {

/// How long a reader of a signed tree waits before it opens the tree again after a
/// catalog did not match the envelope it read; `attempt` counts from 0. A rebuild in place
/// renames the catalogs just before the envelope and the manifest, and a writer
/// descheduled between those renames (on a loaded machine) holds that window open for a
/// while: the reader opens again at once, then after waits that double from 25 ms, about
/// 0.8 s in all. nullopt once it should report the mismatch.
[[nodiscard]] std::optional<std::chrono::milliseconds> republish_retry_delay(int attempt);

}  // namespace quarvel::client
