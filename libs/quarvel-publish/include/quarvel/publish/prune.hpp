#pragma once
// What a tree in a local directory holds beyond what it refers to: shard files of either
// layout that no manifest entry or catalog lists, convention links of ids no catalog lists,
// and temporaries that runs which died left behind. `prune` removes them; `verify` counts
// the shard files.
//
// Only names this system writes are ever considered: shards/<64 hex>.bin and
// shards/PP/<32 hex>.bin regular files, shards/<dir>/0x<8 HEX>.bin symbolic links whose
// target is ../PP/<32 hex>.bin, closure/index-<32 hex>.bin and closure/<32 hex>.bin
// regular files (closure indexes the manifest no longer names), packs/<32 hex>.qva and
// packs/index-<32 hex>.bin regular files (packs and pack indexes the manifest no longer
// names), and ".NAME.tmp-PID-N" temporaries of such names (and of manifest.json, the boot
// pack, the catalogs, and packs/pack.qva, the name a pack is written under).
// Anything else is left alone.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarvel/client/store.hpp"

namespace quarvel::publish {

using client::ClientError;
using client::Store;

/// Everything the current tree refers to.
struct TreeReferences {
  /// Relative paths: manifest.json, the boot pack, the catalogs, the closure index, the
  /// pack index and its packs, and every shard.
  std::set<std::string> files;
  /// By namespace slug, the file ids its catalog lists (layout 2).
  std::map<std::string, std::set<std::uint32_t>> link_ids;
};

/// Reads manifest.json and, for layout 2, the catalog of every namespace it lists. Fails,
/// naming the file, when any of them does not read or decode: without all of them what
/// the tree refers to is not known.
[[nodiscard]] std::expected<TreeReferences, ClientError> read_references(Store& fetcher);

/// A file of the tree that nothing refers to.
struct StrayFile {
  enum class Kind {
    Shard,      // a shard file no record lists
    Link,       // a convention link of an id its namespace's catalog does not list
    Temporary,  // ".NAME.tmp-PID-N" of a process that no longer exists
    ClosureIndex,  // a closure index directory or part the manifest does not name
    Pack,          // a pack or pack index the manifest does not name
  };
  Kind kind = Kind::Shard;
  std::string rel;         // relative to the tree's directory
  std::uint64_t size = 0;  // bytes of a regular file; 0 for a link
  /// Modified no earlier than manifest.json: it may belong to a rebuild still going,
  /// whose manifest will refer to it. Never set for a temporary (its writer is gone).
  bool recent = false;
  dev_t device = 0;
  ino_t inode = 0;
};

/// Lists the stray files under `root`, sorted by path. A file is referenced when its
/// relative path is in `refs.files` or when it is the same file (device and inode) as
/// one of those paths, so another spelling of a listed path is never taken for a stray.
/// Fails when a directory it must list cannot be read; a missing shards/ or manifest/
/// directory holds nothing.
[[nodiscard]] std::expected<std::vector<StrayFile>, ClientError> find_stray_files(
    const std::filesystem::path& root, const TreeReferences& refs);

/// Removes one stray file. False when it is gone already or its path now names another
/// file (which is kept).
[[nodiscard]] std::expected<bool, ClientError> remove_stray_file(const std::filesystem::path& root,
                                                                 const StrayFile& stray);

}  // namespace quarvel::publish
