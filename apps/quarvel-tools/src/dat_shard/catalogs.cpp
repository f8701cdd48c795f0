/*
 * Writes the per-namespace parts of an output tree: a catalog manifest/<slug>.bin for each
 * namespace label, and under shards/<slug>/ a link named after each record's file id that points
 * at its content-addressed shard file. Both writers sort the labels and first run
 * check_namespace_slugs, since both outputs are named by slug and two labels sharing one would
 * overwrite each other. Catalogs go through pending files committed one by one; links are made
 * relative to an open directory descriptor.
 */
#include "quarvel/tools/catalogs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/v2.hpp"

namespace quarvel::tools {

using common::quoted_form;
using detail::quoted;

namespace {

// Sorting makes the output order and the first reported error independent of map order.
std::vector<std::string> sorted_labels(const EntriesByNamespace& entries) {
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& [label, list] : entries) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  return labels;
}

ToolError symlink_failure(const std::filesystem::path& link, const std::string& target, int err) {
  return ToolError::validation(fmt::format("symlink {} -> {}: {}", quoted(link), target,
                                           common::IoError::from_errno(err).to_string()));
}

}  // namespace

ToolResult<void> check_namespace_slugs(const std::vector<std::string>& labels) {
  // The copy is sorted so that a collision always names the same pair, with the alphabetically
  // first label as owner.
  std::vector<std::string> sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, std::string> owner;  // slug -> first label with it
  for (const auto& label : sorted) {
    std::string slug = manifest::namespace_slug(label);
    if (slug == "." || slug == "..") {
      return std::unexpected(ToolError::validation(fmt::format(
          "namespace label {} has the slug {}, which names no directory of its own",
          quoted_form(label), quoted_form(slug))));
    }
    auto [it, inserted] = owner.emplace(slug, label);
    // The same label twice passes; only two different labels with one slug are refused.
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
    // Records come in map order, so equal labels are adjacent and only changes of label are
    // collected.
    if (labels.empty() || labels.back() != key.namespace_label) labels.push_back(key.namespace_label);
  }
  return check_namespace_slugs(labels);
}

ToolResult<void> write_convention_symlinks(const EntriesByNamespace& entries,
                                           const std::filesystem::path& output_dir) {
  const auto labels = sorted_labels(entries);
  QUARVEL_TRY_VOID(check_namespace_slugs(labels));
  for (const auto& label : labels) {
    const auto dir = output_dir / "shards" / manifest::namespace_slug(label);
    // The returned flag says whether this run created the directory.
    auto made = detail::create_dir_all_fresh(dir);
    if (!made) {
      return std::unexpected(ToolError::validation(
          fmt::format("create symlink ns dir {}: {}", quoted(dir), made.error().to_string())));
    }
    // Links are made relative to the open directory, which saves resolving the whole
    // path once per record.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      return std::unexpected(ToolError::validation(fmt::format(
          "create symlink ns dir {}: {}", quoted(dir), common::IoError::last_os_error().to_string())));
    }
    const bool fresh = *made;  // a directory this run created holds nothing to replace
    auto result = [&]() -> ToolResult<void> {
      for (const auto& entry : entries.at(label)) {
        const std::string digest = hex_encode_16(entry.digest);
        // A digest starting "3fab…" gives the target "../3f/3fab….bin", and file id 0x1A gives the
        // name "0x0000001A.bin".
        const std::string target = fmt::format("../{}/{}.bin", digest.substr(0, 2), digest);
        const std::string name = fmt::format("0x{:08X}.bin", entry.file_id);
        // Only a file or a link is replaced; unlink refuses a directory, and a directory
        // standing where a link belongs is reported rather than removed.
        if (!fresh && ::unlinkat(dir_fd, name.c_str(), 0) != 0) {
          const int err = errno;
          // ENOENT just means there was nothing to replace.
          if (err != ENOENT) return std::unexpected(symlink_failure(dir / name, target, err));
        }
        // If anything still stands at the name, such as a directory, symlinkat fails and that
        // error is reported.
        if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) {
          const int err = errno;
          return std::unexpected(symlink_failure(dir / name, target, err));
        }
      }
      return {};
    }();
    ::close(dir_fd);
    if (!result) return result;
  }
  return {};
}

ToolResult<std::vector<std::string>> write_namespace_catalogs(
    EntriesByNamespace entries, const std::filesystem::path& output_dir) {
  const auto dir = output_dir / "manifest";
  if (auto made = detail::create_dir_all(dir); !made) {
    return std::unexpected(ToolError::validation(
        fmt::format("create manifest dir {}: {}", quoted(dir), made.error().to_string())));
  }
  // The entries are taken by value so each namespace's list can be moved into its catalog rather
  // than copied.
  auto labels = sorted_labels(entries);
  QUARVEL_TRY_VOID(check_namespace_slugs(labels));
  // Catalog temporaries of killed runs, whichever namespaces those runs had.
  common::remove_stale_temporaries(
      dir, [](std::string_view target) { return target.ends_with(".bin"); });
  for (const auto& label : labels) {
    const manifest::NamespaceCatalog catalog(label, 0, std::move(entries.at(label)));
    const auto path = dir / (manifest::namespace_slug(label) + ".bin");
    auto create_failure = [&](const common::IoError& e) {
      return std::unexpected(ToolError::validation(
          fmt::format("create catalog {}: {}", quoted(path), e.to_string())));
    };
    auto write_failure = [&](const common::IoError& e) {
      return std::unexpected(ToolError::validation(
          fmt::format("write catalog {}: {}", quoted(path), e.to_string())));
    };
    auto pending = common::PendingFile::create(path, {.remove_stale = false});
    if (!pending) return create_failure(pending.error());
    if (auto written = catalog.write_to(pending->file()); !written) {
      return write_failure(written.error());
    }
    // Each catalog replaces the old one only after a complete write; a failure stops the loop,
    // leaving earlier namespaces already committed.
    if (auto committed = std::move(*pending).commit(); !committed) {
      return write_failure(committed.error());
    }
  }
  // The labels come back sorted, in the order their catalogs were written.
  return labels;
}

}  // namespace quarvel::tools
