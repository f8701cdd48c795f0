/*
 * Writes, per namespace, a catalog file and a directory of symbolic links named by file id and
 * pointing at a digest-derived target, then removes what no longer belongs. Labels are first
 * checked so that no two share a directory slug. LinkPlan::make opens each namespace directory
 * and, across workers, decides for every entry whether its link is kept, created or replaced.
 * apply carries those actions out and drops links whose ids left the entries. stage_catalogs
 * stages only catalogs whose encoded bytes changed, and StagedCatalogs::commit moves them into
 * place.
 */
#include "quarvel/tools/catalogs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "shard_store.hpp"
#include "staged.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools {

using common::quoted_form;
using detail::quoted;

namespace {

// Labels ascend, giving the order in which namespaces, and the errors met in them, are handled.
std::vector<std::string> sorted_labels(const EntriesByNamespace& entries) {
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  return labels;
}

ToolError symlink_failure(const std::filesystem::path& link, const std::string& target,
                          const common::IoError& error) {
  return ToolError::validation(
      fmt::format("symlink {} -> {}: {}", quoted(link), target, error.to_string()));
}
// Turns a raw errno value, as readlinkat leaves it, into the same message form.
ToolError symlink_failure(const std::filesystem::path& link, const std::string& target, int err) {
  return symlink_failure(link, target, common::IoError::from_errno(err));
}

using manifest::link_name;
using manifest::link_target;
using manifest::parse_link_name;

// Removes, in `dir`, the links whose name `stale` accepts and the temporaries of killed
// runs. Only symbolic links are removed, never a file or directory someone put there.
void remove_links_in(const std::filesystem::path& dir,
                     const std::function<bool(std::uint32_t file_id)>& stale) {
  common::remove_stale_link_temporaries(dir, [](std::string_view target) {
    return parse_link_name(target).has_value();
  });
  DIR* stream = ::opendir(dir.c_str());
  // A directory that cannot be opened, for instance one that does not exist, leaves nothing to
  // remove and is not an error; unlink failures are ignored as well.
  if (stream == nullptr) return;
  const int fd = ::dirfd(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const auto id = parse_link_name(entry->d_name);
    // Entries whose name is no link name, such as "." and "..", are passed over.
    if (!id || !stale(*id)) continue;
    struct stat st {};
    // The type is read without following the link, so a link to a directory is still removed while
    // a real file or directory of that name stays.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(stream);
}

// The first error among items handled by several workers, by item position.
class FirstError {
 public:
  void offer(std::uint64_t order, ToolError error) {
    std::lock_guard lock(mutex_);
    // The lowest order wins, whatever thread offers first, so the reported error does not depend
    // on scheduling and matches what a run in order would meet first.
    if (!error_ || order < order_) {
      order_ = order;
      error_ = std::move(error);
    }
  }
  std::optional<ToolError> take() { return std::move(error_); }

 private:
  std::mutex mutex_;
  std::uint64_t order_ = 0;
  std::optional<ToolError> error_;
};

// Runs `fn(namespace index, entry index)` over every entry of `sizes` namespaces in
// key order, split among `jobs` workers.
void for_each_entry(const std::vector<std::size_t>& sizes, unsigned jobs,
                    const std::function<void(std::size_t, std::size_t, std::uint64_t)>& fn) {
  // Work is split into batches of at most 256 entries that never cross a namespace, each claimed
  // whole by one worker through the shared counter.
  std::vector<std::pair<std::size_t, std::size_t>> items;  // (namespace, first entry) per batch
  constexpr std::size_t kBatch = 256;
  std::uint64_t total = 0;
  for (std::size_t ns = 0; ns < sizes.size(); ++ns) {
    for (std::size_t e = 0; e < sizes[ns]; e += kBatch) items.emplace_back(ns, e);
    total += sizes[ns];
  }
  std::vector<std::uint64_t> base(sizes.size());
  // base holds prefix sums of sizes, so the third argument to fn is the entry's position across
  // all namespaces: with sizes {300, 10}, the batches are (0,0), (0,256) and (1,0), and entry 5 of
  // namespace 1 gets order 305.
  for (std::size_t ns = 1; ns < sizes.size(); ++ns) base[ns] = base[ns - 1] + sizes[ns - 1];
  std::atomic<std::size_t> next{0};
  // Kept between one and the number of batches: jobs 0 still runs one worker, and with no entries
  // the single worker returns at once.
  const unsigned workers = std::max<unsigned>(1, std::min<unsigned>(jobs, static_cast<unsigned>(items.size())));
  detail::run_workers(workers, [&](unsigned) {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= items.size()) return;
      const auto [ns, first] = items[k];
      const std::size_t end = std::min(sizes[ns], first + kBatch);
      // fn is called concurrently for different entries, so it may only write state belonging to
      // its own entry or state guarded otherwise.
      for (std::size_t e = first; e < end; ++e) fn(ns, e, base[ns] + e);
    }
  });
}

}  // namespace

ToolResult<void> check_namespace_slugs(const std::vector<std::string>& labels) {
  std::vector<std::string> sorted = labels;
  // Sorting fixes which label an error names first, whatever order the caller passed.
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, std::string> owner;  // slug -> first label with it
  for (const auto& label : sorted) {
    std::string slug = manifest::namespace_slug(label);
    // These slugs would name the output directory itself or its parent rather than a directory of
    // their own.
    if (slug == "." || slug == "..") {
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace label {} has the slug {}, which names no directory of its own",
          quoted_form(label), quoted_form(slug))));
    }
    auto [it, inserted] = owner.emplace(slug, label);
    // The same label listed twice is accepted; only two different labels with one slug fail.
    if (!inserted && it->second != label) {
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace labels {} and {} share the slug {}; their catalogs and links would collide",
          quoted_form(it->second), quoted_form(label), quoted_form(slug))));
    }
  }
  return {};
}

ToolResult<void> check_namespace_slugs(const RecordMap& records) {
  std::vector<std::string> labels;
  for (const auto& [key, bytes] : records) {
    // Only consecutive repeats are dropped, which groups the labels when the map is ordered by
    // key; any repeat left over is accepted by the check anyway.
    if (labels.empty() || labels.back() != key.namespace_label) labels.push_back(key.namespace_label);
  }
  return check_namespace_slugs(labels);
}

namespace detail {

LinkPlan::~LinkPlan() {
  for (auto& ns : namespaces_) {
    // Each namespace directory is held open by descriptor so that lookups and link changes happen
    // relative to it.
    if (ns.fd >= 0) ::close(ns.fd);
  }
}

ToolResult<LinkPlan> LinkPlan::make(const EntriesByNamespace& entries,
                                    const std::filesystem::path& output_dir, unsigned jobs) {
  const auto labels = sorted_labels(entries);
  QUARVEL_TRY_VOID(check_namespace_slugs(labels));
  LinkPlan plan;
  std::vector<bool> fresh;
  std::optional<std::size_t> failed_dir;  // a namespace whose directory failed: later ones are not made
  std::optional<ToolError> dir_error;
  for (const auto& label : labels) {
    const auto dir = output_dir / manifest::link_dir(manifest::namespace_slug(label));
    auto made = create_dir_all_fresh(dir);
    int fd = -1;
    // O_PATH gives a descriptor usable as the base of the *at calls below.
    if (made) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (!made || fd < 0) {
      // If creation worked, the open failed and errno gives the cause; otherwise the creation
      // error is used.
      const auto error = made ? common::IoError::last_os_error() : made.error();
      dir_error = ToolError::validation(
          fmt::format("create symlink ns dir {}: {}", quoted(dir), error.to_string()));
      failed_dir = plan.namespaces_.size();
      // Namespaces after a failed one get no directory and no plan.
      break;
    }
    const auto& list = entries.at(label);
    plan.namespaces_.push_back({dir, fd, &list, std::vector<Action>(list.size(), Create)});
    fresh.push_back(*made);  // a directory this run created holds nothing to look at
  }

  // Every link of the namespaces before a failed directory is looked at: a link that
  // cannot be made there is the error a run making links in order meets first.
  std::vector<std::size_t> sizes;
  for (const auto& ns : plan.namespaces_) sizes.push_back(ns.entries->size());
  FirstError first;
  for_each_entry(sizes, jobs, [&](std::size_t n, std::size_t e, std::uint64_t order) {
    // Entries of a freshly created directory keep the Create action without any lookup.
    if (fresh[n]) return;
    Namespace& ns = plan.namespaces_[n];
    const auto& entry = (*ns.entries)[e];
    const std::string name = link_name(entry.file_id);
    const std::string target = link_target(entry.digest);
    char held[128];
    const ssize_t len = ::readlinkat(ns.fd, name.c_str(), held, sizeof held);
    // An existing link is kept only when its target matches exactly, and is otherwise replaced.
    if (len >= 0) {
      ns.actions[e] = std::string_view(held, static_cast<std::size_t>(len)) == target ? Keep : Replace;
      return;
    }
    const int err = errno;
    if (err == ENOENT) return;  // Create
    // EINVAL from readlinkat means the name exists but is not a symbolic link.
    if (err == EINVAL) {
      // Not a link: a file is replaced, a directory is reported rather than removed.
      struct stat st {};
      if (::fstatat(ns.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        first.offer(order, symlink_failure(ns.dir / name, target, EISDIR));
        return;
      }
      ns.actions[e] = Replace;
      return;
    }
    first.offer(order, symlink_failure(ns.dir / name, target, err));
  });
  // An error met among the links is returned before the directory failure, since those links
  // precede the failed namespace in order.
  if (auto error = first.take()) return std::unexpected(std::move(*error));
  if (dir_error) return std::unexpected(std::move(*dir_error));
  (void)failed_dir;
  return plan;
}

ToolResult<void> LinkPlan::apply(unsigned jobs) {
  std::vector<std::size_t> sizes;
  for (const auto& ns : namespaces_) sizes.push_back(ns.entries->size());
  FirstError first;
  for_each_entry(sizes, jobs, [&](std::size_t n, std::size_t e, std::uint64_t order) {
    Namespace& ns = namespaces_[n];
    if (ns.actions[e] == Keep) return;
    const auto& entry = (*ns.entries)[e];
    const std::string name = link_name(entry.file_id);
    const std::string target = link_target(entry.digest);
    // A link already there is replaced in one step (a new link renamed over it).
    auto made = ns.actions[e] == Create ? common::publish_symlink_at(ns.fd, name, target)
                                        : common::replace_symlink_at(ns.fd, name, target);
    if (!made) first.offer(order, symlink_failure(ns.dir / name, target, made.error()));
  });
  // Any failed link stops the call before stale links are removed.
  if (auto error = first.take()) return std::unexpected(std::move(*error));
  for (const auto& ns : namespaces_) {
    const auto& list = *ns.entries;
    remove_links_in(ns.dir, [&](std::uint32_t id) {
      // The search requires each namespace's entries sorted by file_id ascending; an id absent
      // from them marks its link as stale.
      const auto it = std::lower_bound(list.begin(), list.end(), id,
                                       [](const manifest::CatalogEntry& e, std::uint32_t v) { return e.file_id < v; });
      return it == list.end() || it->file_id != id;
    });
  }
  return {};
}

void remove_namespaces(const std::filesystem::path& output_dir, const std::vector<std::string>& gone,
                       const std::vector<std::string>& keep) {
  std::set<std::string> kept_slugs;
  for (const auto& label : keep) kept_slugs.insert(manifest::namespace_slug(label));
  for (const auto& label : gone) {
    const std::string slug = manifest::namespace_slug(label);
    // A slug a kept namespace still uses is left alone, and an empty, "." or ".." slug would point
    // the removal at the output directory or its parent.
    if (kept_slugs.contains(slug) || slug.empty() || slug == "." || slug == "..") continue;
    const auto dir = output_dir / manifest::link_dir(slug);
    remove_links_in(dir, [](std::uint32_t) { return true; });
    ::rmdir(dir.c_str());  // only once empty
    const auto catalog = output_dir / manifest::expand_template(manifest::kCatalogUrlTemplate, slug, "");
    struct stat st {};
    // The catalog is removed only when it is a regular file, never a link or directory of that
    // name.
    if (::lstat(catalog.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(catalog.c_str());
  }
}

ToolResult<void> StagedCatalogs::commit() {
  for (auto& [path, file] : pending) {
    // Files are committed in order and the first failure stops the loop; those before it are
    // already in place, and pending is cleared only after all succeed.
    if (auto committed = std::move(file).commit(); !committed) {
      return std::unexpected(ToolError::validation(
          fmt::format("write catalog {}: {}", quoted(path), committed.error().to_string())));
    }
  }
  pending.clear();
  return {};
}

std::vector<std::pair<std::string, std::filesystem::path>> StagedCatalogs::staged_paths(
    const std::filesystem::path& output_dir) const {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  for (const auto& label : labels) {
    auto path = output_dir / manifest::v2_catalog_path(label);
    for (const auto& p : pending) {
      // A catalog that was not staged already holds its bytes at the final path, so that path is
      // given instead.
      if (p.path == path) path = p.file.temp_path();
    }
    files.emplace_back(label, std::move(path));
  }
  return files;
}

ToolResult<StagedCatalogs> stage_catalogs(const EntriesByNamespace& entries,
                                          const std::filesystem::path& output_dir) {
  const auto dir = output_dir / manifest::kCatalogDir;
  if (auto made = create_dir_all(dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create manifest dir {}: {}", quoted(dir), made.error().to_string())));
  }
  StagedCatalogs staged;
  staged.labels = sorted_labels(entries);
  QUARVEL_TRY_VOID(check_namespace_slugs(staged.labels));
  // Catalog temporaries of killed runs, whichever namespaces those runs had.
  remove_stale_temporaries(dir, [](std::string_view target) { return target.ends_with(".bin"); });
  for (const auto& label : staged.labels) {
    // One namespace's copy at a time: the entries stay with the link plan.
    const manifest::NamespaceCatalog catalog(label, 0, entries.at(label));
    const auto path = output_dir / manifest::v2_catalog_path(label);
    const std::vector<std::uint8_t> bytes = catalog.encode();
    // An unchanged catalog is not rewritten, so its file stays as it is.
    if (holds_bytes(path, bytes)) continue;
    // Stale temporaries were swept once above for the whole directory, so each pending file skips
    // that step.
    auto pending = PendingFile::create(path, {.remove_stale = false});
    if (!pending) {
      return std::unexpected(ToolError::validation(
          fmt::format("create catalog {}: {}", quoted(path), pending.error().to_string())));
    }
    if (auto written = pending->write_all(bytes); !written) {
      return std::unexpected(ToolError::validation(
          fmt::format("write catalog {}: {}", quoted(path), written.error().to_string())));
    }
    staged.pending.push_back({path, std::move(*pending)});
  }
  return staged;
}

}  // namespace detail

ToolResult<void> write_convention_symlinks(const EntriesByNamespace& entries,
                                           const std::filesystem::path& output_dir) {
  // One job each: link lookups and writes run on a single worker.
  QUARVEL_TRY(auto plan, detail::LinkPlan::make(entries, output_dir, 1));
  return plan.apply(1);
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(
    EntriesByNamespace entries, const std::filesystem::path& output_dir) {
  QUARVEL_TRY(auto staged, detail::stage_catalogs(entries, output_dir));
  QUARVEL_TRY_VOID(staged.commit());
  // The labels come back sorted ascending, as stage_catalogs sorted them.
  return std::move(staged.labels);
}

}  // namespace quarvel::tools
