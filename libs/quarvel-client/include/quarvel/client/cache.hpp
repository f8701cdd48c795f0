#pragma once
// A local cache of checked shards, named by their digest: DIR/PP/DIGEST.bin, where DIGEST
// is the digest text a tree lists for the content (64 hexadecimal characters for a full
// SHA-256, 32 for a short digest) and PP its first two characters.
//
// Several processes may share one directory. A file appears under its final name only
// complete (written to a temporary beside it, then renamed without replacing), and every
// read hashes what it read against the name, so a damaged or foreign file is removed
// rather than handed out. The cache is kept under a number of bytes: when a file added by
// this process takes it over, the files used least recently (by modification time, which
// every hit moves forward, to the minute) are removed until it is an eighth under. Each process keeps a
// running count of the bytes, taken from a scan at open and corrected by a scan whenever
// it has added an eighth of the bound since the last: N processes sharing the directory
// keep it within the bound plus N times (an eighth of it and one file).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarvel/client/store.hpp"
#include "quarvel/common/file.hpp"

namespace quarvel::client {

class ShardCache {
 public:
  /// Opens the cache at `dir`, creating the directory if need be, counts the bytes it
  /// holds and removes the temporaries of writers that no longer exist.
  [[nodiscard]] static std::expected<std::unique_ptr<ShardCache>, ClientError> open(
      std::filesystem::path dir, std::uint64_t max_bytes);

  /// Whether `digest_text` can name a cached file (32 or 64 lowercase hexadecimal
  /// characters).
  [[nodiscard]] static bool can_hold(std::string_view digest_text);

  /// The `size` bytes cached under `digest_text`, once they hash to it; nullopt when
  /// there is no such file or it does not hold them (it is then removed). A hit marks the
  /// file as just used. Safe from several threads.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view digest_text,
                                                             std::uint64_t size);

  /// The cached file of `digest_text`, open for reading, once its `size` bytes hash to
  /// it (read in pieces, never held whole); nullopt otherwise, as `get`.
  [[nodiscard]] std::optional<common::File> open_file(std::string_view digest_text,
                                                      std::uint64_t size);

  /// Adds bytes already checked against `digest_text`, then evicts if the cache is over
  /// its bound. Best effort: a file that cannot be written is simply not cached, and one
  /// already there is left as it is. Content larger than the whole bound is not cached.
  void put(std::string_view digest_text, std::span<const std::uint8_t> bytes);

  /// Where the file of `digest_text` is (or would be).
  [[nodiscard]] std::filesystem::path path_of(std::string_view digest_text) const;
  const std::filesystem::path& dir() const { return dir_; }
  /// The bytes this process counts in the cache.
  [[nodiscard]] std::uint64_t bytes() const { return bytes_.load(); }
  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  ShardCache(std::filesystem::path dir, std::uint64_t max_bytes)
      : dir_(std::move(dir)), max_bytes_(max_bytes) {}
  /// Opens the file of `digest_text` and checks it; with `out`, its bytes go there.
  std::optional<common::File> open_checked(std::string_view digest_text, std::uint64_t size,
                                           std::vector<std::uint8_t>* out);
  void remove(const std::filesystem::path& path, const common::File& file, std::uint64_t size);
  /// Counts the directory again and, when it is over the bound, removes least recently
  /// used files (never `keep`) until it is under its low mark.
  void evict(const std::filesystem::path& keep);

  std::filesystem::path dir_;
  std::uint64_t max_bytes_;
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> added_since_scan_{0};  // by this process, since it last counted
  std::mutex evict_mutex_;  // one eviction at a time; others skip theirs
  // The prefix directories this process made or found: made once, not looked up per put.
  std::array<std::atomic<bool>, 256> dir_ready_{};
};

}  // namespace quarvel::client
