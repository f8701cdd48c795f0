#pragma once
// Checking a whole distribution tree for everything a client relies on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::publish {

using client::Store;

struct VerifyReport {
  std::uint32_t layout = 0;  // 1 or 2; 0 when the manifest could not be read
  std::size_t records = 0;   // layout 1: members of "shards"; layout 2: entries of all catalogs
  std::size_t shards = 0;    // distinct shard files checked
  std::optional<std::size_t> packs;  // packs checked; nullopt when the tree names none
  std::uint64_t bytes_hashed = 0;
  bool links_checked = false;  // false over HTTP, where links cannot be seen
  /// Shard files in the directory that no record lists (not a problem: a rebuild in place
  /// leaves the previous tree's behind until `prune`). nullopt over HTTP, where a
  /// directory cannot be listed, and when a catalog did not read.
  std::optional<std::size_t> unreferenced;
  std::vector<std::string> problems;  // one line each, in the order found
  bool ok() const { return problems.empty(); }
};

/// Called as shard bytes are hashed: bytes done, bytes expected in all.
using VerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

/// Checks, reporting every problem rather than stopping at the first:
/// - manifest.json reads as a layout-1 or layout-2 document;
/// - layout 1: every shard key is well-formed and canonical, every "sha256" is a full
///   digest text and every "url" is shards/<sha256>.bin;
/// - layout 2: "namespaces" ascending and unique, and each namespace's catalog decodes,
///   with no file id listed twice; in a directory, every record's convention link
///   shards/<slug>/0x<id>.bin is a symbolic link whose target is exactly
///   ../<PP>/<digest>.bin, and no link there lacks a catalog entry;
/// - every distinct shard exists and has the listed size and digest; each is read once
///   however many records share it. Over the network the shards up to 1 MiB are fetched
///   `parallel` at once, each held whole while it is hashed; larger ones, and every shard
///   of a directory, are streamed through a fixed buffer. Problems come in path order;
/// - the boot pack has the manifest's size and sha256, opens as an archive whose
///   entries all read back, and (layout 1) holds every "covers" key;
/// - layout 2 with packs: the pack index has the manifest's size and sha256 and decodes,
///   lists every record the catalogs list, with the catalog's size, and no other; every
///   pack it lists has its size and sha256 (streamed, as the shards are; its bytes count
///   in bytes_hashed and in the progress).
/// When the boot pack's size or digest differs from the manifest's, or a catalog does not
/// decode or lists its ids out of order, the manifest may have been read on the other side
/// of a republish from that file: the manifest is fetched once more and the tree checked
/// against it, and only what still fails is reported.
[[nodiscard]] VerifyReport verify_tree(Store& fetcher, const VerifyProgress& progress = {},
                                       std::size_t parallel = 16);

}  // namespace quarvel::publish
