#pragma once
// Copying a distribution tree, one namespace of it, or the records of its boot pack from
// one store to another, every byte checked against its digest before it is written.
//
// The copy is written in the order a republish uses, so that the destination is a tree a
// client can read at every instant: the shards first (content-addressed, so a shard
// already there with its size is kept and never fetched), then the catalogs and the boot
// pack, then the signed envelope (manifest.sig) when the source has one, then
// manifest.json as fetched, byte for byte, and last the convention links of
// layout 2. A rerun fetches the manifest and the catalogs again and only what is missing.
//
// Into a bucket (an S3Writer destination) one listing tells what is there, the missing
// shards are uploaded in parallel batches, and no links are made (a bucket has none; its
// clients follow the manifest's templates). A shard that fails to upload leaves the
// manifest unwritten.
//
// A whole tree whose manifest names packs is copied with its packs and their index (after
// the shards, before the catalogs). The shards are then taken from the packs: each pack
// that holds a shard the destination lacks, or that the destination lacks itself, is
// fetched whole (a few at once, so that a mirror holds a few packs at most), checked
// against its size and SHA-256, and every shard it holds is checked against its catalog
// entry and written; what the packs do not give is fetched shard by shard. A pack that
// does not fetch or check fails the copy once the shards are in place (by shard), before
// the manifest that names it is written. Without `use_packs` every shard is fetched by
// itself, as from a tree without packs, and the packs are copied as they are.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/client/resolve.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/publish/store_writer.hpp"

namespace quarvel::publish {

using client::ClientError;
using client::Store;

struct MirrorOptions {
  enum class Scope {
    Tree,       // everything the manifest refers to
    Namespace,  // the manifest, the boot pack, one namespace's catalog, shards and links
    Boot,       // the manifest, the boot pack, and the catalogs, shards and links of the
                // records the boot pack holds
  };
  Scope scope = Scope::Tree;
  std::string namespace_label;  // for Scope::Namespace
  /// Fetches in flight at once (the source store decides how many it can run).
  std::size_t jobs = 8;
  /// Called as shards and packs arrive: bytes fetched so far, bytes to fetch in all.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  /// Take the shards from the source's packs when it has them (a whole tree only).
  bool use_packs = true;
};

/// Packs fetched at once: each is held whole until it is checked (up to about 32 MiB).
inline constexpr std::size_t kMaxPacksInFlight = 4;

struct MirrorReport {
  std::uint32_t layout = 0;
  std::size_t records = 0;        // records whose shards the copy holds
  std::size_t files_copied = 0;   // written at the destination by this run
  std::size_t files_kept = 0;     // already there with the right bytes (or, shards, size)
  std::size_t links = 0;          // convention links in place at the end
  std::uint64_t bytes_fetched = 0;  // from the source, all files included
  bool source_packs = false;        // the source names packs (and the copy has them)
  std::size_t packs_fetched = 0;    // whole packs fetched from the source
  std::size_t shards_from_packs = 0;  // shards written from a pack's bytes
};

/// Copies from `src` to `dest` as described above. Fails on the first file that does not
/// fetch, check or write, naming it; a shard whose bytes do not match the catalog (layout
/// 2: size and short digest) or the manifest (layout 1: size and sha256) is never written,
/// and neither is the boot pack unless it has the manifest's size and sha256. When both
/// stores are local directories, a destination that is the source's directory, or where
/// a file the copy would write is a file of the source tree, is refused before anything
/// is written.
[[nodiscard]] std::expected<MirrorReport, ClientError> mirror_tree(Store& src, StoreWriter& dest,
                                                                   const MirrorOptions& options);

/// The files of a tree in a local directory, to refuse an output that would overwrite
/// one: a path is a tree file when it names the same file (device and inode, links
/// followed or not) or the same directory entry (same directory, same name) as one of
/// them, whatever the spelling. Empty when the store is not a local directory.
///
/// The tree's files are looked at only once a path to check lies in a directory that
/// exists: into an empty destination, checking costs a look at each of its directories.
class TreeFileGuard {
 public:
  TreeFileGuard(const Store& store, std::vector<std::string> rels);

  /// The location of the tree file `path` is, or nullopt.
  [[nodiscard]] std::optional<std::string> find(const std::filesystem::path& path) const;

 private:
  using Identity = std::pair<dev_t, ino_t>;
  void build() const;

  const Store& store_;
  mutable std::vector<std::string> rels_;  // until built
  mutable bool built_ = false;
  mutable std::map<Identity, std::string> files_;                            // -> location
  mutable std::map<std::pair<Identity, std::string>, std::string> entries_;  // (dir, name) -> location
  mutable std::map<std::string, std::optional<Identity>> dirs_;              // checked paths' directories
};

}  // namespace quarvel::publish
