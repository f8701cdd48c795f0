/*
 * Finds and removes files in a published tree that the current manifest no longer references:
 * closure index files, packs, shards in two layouts, convention links and leftover temporaries.
 * read_references loads the manifest through the store and collects the referenced paths and, per
 * namespace, the listed link ids. find_stray_files hands them to a Scanner, which lists the top
 * level and the catalog, closure, packs and shards directories, keeps any entry referenced by path
 * or by device and inode, and flags files changed since the manifest as recent. remove_stray_file
 * then unlinks a reported file only if the same inode still sits at its path.
 */
#include "quarvel/publish/prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quarvel/client/error.hpp"
#include "quarvel/client/tree.hpp"
#include "quarvel/common/io_error.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/pack_index.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::publish {

using namespace client;
namespace {

namespace fs = std::filesystem;

ClientError os_failure(const fs::path& path, int code) {
  return failed(fmt::format("{}: {}", common::quoted_form(path.string()),
                            common::IoError::from_errno(code).to_string()));
}

// Every character must be a hex digit of the chosen case; empty text passes, so callers check the
// length themselves.
bool is_hex(std::string_view text, bool upper) {
  return std::all_of(text.begin(), text.end(), [upper](char c) {
    return (c >= '0' && c <= '9') || (upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'));
  });
}

// Layout 1: shards/<sha256>.bin.
bool is_v1_shard_name(std::string_view name) { return manifest::is_digest_file_name(name, 64); }

// Layout 2: shards/PP/<short digest>.bin, PP being the digest's first two digits.
bool is_v2_shard_name(std::string_view prefix, std::string_view name) {
  // The 32-digit name must also start with the two digits of its directory, so a shard in the
  // wrong prefix directory is not recognised.
  return manifest::is_digest_file_name(name, 32) && name.substr(0, 2) == prefix;
}

// closure/index-<32 hex>.bin (a directory) or closure/<32 hex>.bin (a part).
bool is_closure_file_name(std::string_view name) {
  if (name.starts_with("index-")) name.remove_prefix(6);
  return manifest::is_digest_file_name(name, 32);
}

// packs/<32 hex>.qva (a pack), packs/index-<32 hex>.bin (a pack index) or
// packs/changed-<32 hex>.bin (the changed files of an update).
bool is_pack_file_name(std::string_view name) {
  if (name.starts_with("index-")) return manifest::is_digest_file_name(name.substr(6), 32);
  if (name.starts_with("changed-")) return manifest::is_digest_file_name(name.substr(8), 32);
  // Lowercase hex only: 32 digits plus ".qva" make 36 characters.
  return name.size() == 32 + 4 && name.ends_with(".qva") && is_hex(name.substr(0, 32), false);
}

// The temporaries of the packs directory: a pack is written under a name of its own
// until its digest, and so its name, is known.
bool is_pack_temporary_target(std::string_view target) { return target == "pack.qva" || is_pack_file_name(target); }

// Two lowercase hex digits mark a layout 2 prefix directory; any other directory under shards is
// read as a link directory.
bool is_prefix_dir_name(std::string_view name) { return name.size() == 2 && is_hex(name, false); }

// A convention link's target, ../PP/<short digest>.bin.
bool is_link_target(std::string_view target) {
  // 42 characters: "../", two prefix digits, "/", then a 36-character short digest name whose
  // first two digits must match that prefix.
  return target.size() == 3 + 2 + 1 + 36 && target.starts_with("../") && target[5] == '/' &&
         is_v2_shard_name(target.substr(3, 2), target.substr(6));
}

// ".NAME.tmp-PID-N", as files are published: written under that name beside NAME and
// renamed over it when complete.
struct Temporary {
  // target is a view into the parsed entry name, so a Temporary must not outlive that string.
  std::string_view target;
  pid_t pid = 0;
};

// Rejects empty text, any non-digit and any value above limit, without overflow. With limit
// 2147483647 and text "2147483648", value is 214748364 before the last digit 8, and (2147483647 -
// 8) / 10 = 214748363 is smaller, so it fails.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// For ".abc.bin.tmp-1234-7" the last ".tmp-" is at 8, so target is "abc.bin" and pid 1234, and the
// 7 need only be decimal. rfind lets a target itself contain ".tmp-"; an infix below 2 would leave
// an empty target, and pid 0 is refused.
std::optional<Temporary> parse_temporary(std::string_view name) {
  constexpr std::string_view kInfix = ".tmp-";
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t infix = name.rfind(kInfix);
  if (infix == std::string_view::npos || infix < 2) return std::nullopt;
  const std::string_view suffix = name.substr(infix + kInfix.size());
  const std::size_t dash = suffix.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_decimal(suffix.substr(0, dash), 0x7FFFFFFF);
  if (!pid || *pid == 0 || !parse_decimal(suffix.substr(dash + 1), UINT64_MAX)) return std::nullopt;
  return Temporary{name.substr(1, infix - 1), static_cast<pid_t>(*pid)};
}

// Only a process that is gone is sure to write no more to its temporary; EPERM means it
// exists under another user.
bool process_gone(pid_t pid) {
  if (pid == ::getpid()) return false;
  // Only ESRCH from a zero signal proves there is no such process; success or EPERM means it is
  // alive.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool not_earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

struct DirEntry {
  std::string name;
  struct stat st;
};

// Holds references to the root and the references, so it must not outlive them; run moves out_
// away and is meant to be called once.
class Scanner {
 public:
  Scanner(const fs::path& root, const TreeReferences& refs) : root_(root), refs_(refs) {}

  std::expected<std::vector<StrayFile>, ClientError> run() {
    const fs::path manifest = root_ / std::string(kManifestPath);
    struct stat st;
    if (::stat(manifest.c_str(), &st) != 0) return std::unexpected(os_failure(manifest, errno));
    // Files changed at or after the manifest's mtime are flagged recent.
    manifest_mtime_ = st.st_mtim;
    for (const auto& rel : refs_.files) {
      // stat follows symlinks, so each referenced path adds the device and inode of the file it
      // reaches; a content-named file reached that way is kept under any name. Referenced files
      // that are missing are skipped.
      if (::stat((root_ / rel).c_str(), &st) == 0) referenced_.emplace(st.st_dev, st.st_ino);
    }

    auto top = list("");
    if (!top) return std::unexpected(top.error());
    for (const auto& e : *top) {
      const auto temp = parse_temporary(e.name);
      // At the top level only temporaries of the manifest or of a referenced file are considered;
      // other dot files are left alone.
      if (temp && S_ISREG(e.st.st_mode) &&
          (temp->target == kManifestPath || refs_.files.contains(std::string(temp->target)))) {
        consider_temporary(e, "", *temp);
      }
    }

    auto catalogs = list(std::string(manifest::kCatalogDir));
    if (!catalogs) return std::unexpected(catalogs.error());
    for (const auto& e : *catalogs) {
      const auto temp = parse_temporary(e.name);
      // In the catalog directory a temporary counts when it targets a plain .bin name with no
      // slash; its rel is built under "manifest/".
      if (temp && S_ISREG(e.st.st_mode) && temp->target.ends_with(".bin") &&
          temp->target.find('/') == std::string_view::npos) {
        consider_temporary(e, "manifest/", *temp);
      }
    }

    // The closure index: its files are named by their content, so every rebuild that
    // changes it leaves the previous ones here.
    const std::string closure_rel = std::string(manifest::kClosureDir) + "/";
    auto closure = list(std::string(manifest::kClosureDir));
    if (!closure) return std::unexpected(closure.error());
    for (const auto& e : *closure) {
      if (!S_ISREG(e.st.st_mode)) continue;
      if (is_closure_file_name(e.name)) {
        if (refs_.files.contains(closure_rel + e.name) || referenced_.contains({e.st.st_dev, e.st.st_ino})) {
          continue;
        }
        add(StrayFile::Kind::ClosureIndex, e, closure_rel, is_recent(e.st));
      } else if (const auto temp = parse_temporary(e.name); temp && is_closure_file_name(temp->target)) {
        consider_temporary(e, closure_rel, *temp);
      }
    }

    // The packs and their index: named by their content as well.
    const std::string packs_rel = std::string(manifest::kPackDir) + "/";
    auto packs = list(std::string(manifest::kPackDir));
    if (!packs) return std::unexpected(packs.error());
    for (const auto& e : *packs) {
      if (!S_ISREG(e.st.st_mode)) continue;
      if (is_pack_file_name(e.name)) {
        if (refs_.files.contains(packs_rel + e.name) || referenced_.contains({e.st.st_dev, e.st.st_ino})) continue;
        add(StrayFile::Kind::Pack, e, packs_rel, is_recent(e.st));
      } else if (const auto temp = parse_temporary(e.name); temp && is_pack_temporary_target(temp->target)) {
        consider_temporary(e, packs_rel, *temp);
      }
    }

    auto shards = list(std::string(manifest::kShardsDir));
    if (!shards) return std::unexpected(shards.error());
    for (const auto& e : *shards) {
      if (S_ISDIR(e.st.st_mode)) {
        // Two-hex-digit directories hold layout 2 shards; every other directory is read as a link
        // directory named by its namespace slug.
        auto done = is_prefix_dir_name(e.name) ? scan_prefix_dir(e.name) : scan_link_dir(e.name);
        if (!done) return std::unexpected(done.error());
        continue;
      }
      if (!S_ISREG(e.st.st_mode)) continue;
      if (is_v1_shard_name(e.name)) {
        consider_shard(e, "shards/");
      } else if (const auto temp = parse_temporary(e.name); temp && is_v1_shard_name(temp->target)) {
        consider_temporary(e, "shards/", *temp);
      }
    }
    // Sorted by rel, so the order does not depend on readdir.
    std::sort(out_.begin(), out_.end(),
              [](const StrayFile& a, const StrayFile& b) { return a.rel < b.rel; });
    return std::move(out_);
  }

 private:
  // The entries of a directory of the tree, each with its lstat; a directory that does
  // not exist has none. An entry that vanishes while listed is passed over.
  std::expected<std::vector<DirEntry>, ClientError> list(const std::string& rel) {
    const fs::path dir = rel.empty() ? root_ : root_ / rel;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) {
      // Only a missing subdirectory counts as empty; a missing root is an error.
      if (errno == ENOENT && !rel.empty()) return std::vector<DirEntry>{};
      return std::unexpected(os_failure(dir, errno));
    }
    std::vector<DirEntry> entries;
    const int fd = ::dirfd(stream);
    for (;;) {
      // readdir returns null both at the end and on error, so errno is cleared first and read
      // after the loop to tell them apart.
      errno = 0;
      const dirent* ent = ::readdir(stream);
      if (ent == nullptr) break;
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{std::string(name), {}};
      // Stats relative to the directory without following links, so a symlink is described as
      // itself; an entry removed since readdir fails here and is skipped.
      if (::fstatat(fd, ent->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entries.push_back(std::move(entry));
    }
    const int code = errno;
    ::closedir(stream);
    if (code != 0) return std::unexpected(os_failure(dir, code));
    return entries;
  }

  bool is_recent(const struct stat& st) const { return not_earlier(st.st_mtim, manifest_mtime_); }

  void add(StrayFile::Kind kind, const DirEntry& e, const std::string& dir_rel, bool recent) {
    // Size counts for regular files only, 0 for links. The device and inode let remove_stray_file
    // tell whether the same file is still there.
    out_.push_back(StrayFile{kind, dir_rel + e.name,
                             S_ISREG(e.st.st_mode) ? static_cast<std::uint64_t>(e.st.st_size) : 0,
                             recent, e.st.st_dev, e.st.st_ino});
  }

  void consider_shard(const DirEntry& e, const std::string& dir_rel) {
    if (refs_.files.contains(dir_rel + e.name) || referenced_.contains({e.st.st_dev, e.st.st_ino})) {
      return;
    }
    add(StrayFile::Kind::Shard, e, dir_rel, is_recent(e.st));
  }

  void consider_temporary(const DirEntry& e, const std::string& dir_rel, const Temporary& temp) {
    // Reported only when its writing process is gone and no referenced file shares its inode, and
    // never as recent.
    if (referenced_.contains({e.st.st_dev, e.st.st_ino}) || !process_gone(temp.pid)) return;
    add(StrayFile::Kind::Temporary, e, dir_rel, /*recent=*/false);
  }

  std::expected<void, ClientError> scan_prefix_dir(const std::string& prefix) {
    const std::string dir = fmt::format("{}/{}", manifest::kShardsDir, prefix);
    const std::string dir_rel = dir + "/";
    auto entries = list(dir);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      if (!S_ISREG(e.st.st_mode)) continue;
      if (is_v2_shard_name(prefix, e.name)) {
        consider_shard(e, dir_rel);
      } else if (const auto temp = parse_temporary(e.name);
                 temp && is_v2_shard_name(prefix, temp->target)) {
        consider_temporary(e, dir_rel, *temp);
      }
    }
    return {};
  }

  // Convention links: stale when their namespace's catalog does not list their id (or
  // the tree has no such namespace). A link whose id is listed is the tree's, whatever
  // it points at.
  std::expected<void, ClientError> scan_link_dir(const std::string& slug) {
    const std::string dir = manifest::link_dir(slug);
    const std::string dir_rel = dir + "/";
    auto entries = list(dir);
    if (!entries) return std::unexpected(entries.error());
    const auto listed = refs_.link_ids.find(slug);
    // readlink adds no terminator, so n bounds the view; a target of 64 bytes or more comes back
    // cut to 64 and fails the 42-character check.
    std::string target(64, '\0');
    for (const auto& e : *entries) {
      if (const auto temp = parse_temporary(e.name)) {
        // A temporary here may be a regular file or a symlink, provided its target is a valid link
        // name.
        if ((S_ISREG(e.st.st_mode) || S_ISLNK(e.st.st_mode)) && manifest::parse_link_name(temp->target)) {
          consider_temporary(e, dir_rel, *temp);
        }
        continue;
      }
      const auto id = manifest::parse_link_name(e.name);
      if (!id || !S_ISLNK(e.st.st_mode)) continue;
      if (listed != refs_.link_ids.end() && listed->second.contains(*id)) continue;
      const fs::path path = root_ / (dir_rel + e.name);
      const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      // A link whose target does not have the ../PP/<short digest>.bin shape is left alone.
      if (n < 0 || !is_link_target(std::string_view(target.data(), static_cast<std::size_t>(n)))) {
        continue;
      }
      add(StrayFile::Kind::Link, e, dir_rel, is_recent(e.st));
    }
    return {};
  }

  const fs::path& root_;
  const TreeReferences& refs_;
  struct timespec manifest_mtime_ {};
  std::set<std::pair<dev_t, ino_t>> referenced_;
  std::vector<StrayFile> out_;
};

}  // namespace

std::expected<TreeReferences, ClientError> read_references(Store& fetcher) {
  auto loaded = load_manifest(fetcher);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto files = list_tree_files(fetcher, *loaded);
  if (!files) return std::unexpected(std::move(files.error()));
  return TreeReferences{files->files(), std::move(files->link_ids)};
}

std::expected<std::vector<StrayFile>, ClientError> find_stray_files(const fs::path& root,
                                                                    const TreeReferences& refs) {
  return Scanner(root, refs).run();
}

// Unlinks only if the path still names the device and inode recorded by the scan. false means the
// file had already gone, or was replaced, or vanished before unlink; true means it was removed.
std::expected<bool, ClientError> remove_stray_file(const fs::path& root, const StrayFile& stray) {
  const fs::path path = root / stray.rel;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure(path, errno));
  }
  if (st.st_dev != stray.device || st.st_ino != stray.inode) return false;
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(os_failure(path, errno));
  }
  return true;
}

}  // namespace quarvel::publish
