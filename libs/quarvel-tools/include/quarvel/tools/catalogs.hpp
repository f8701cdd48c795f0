#pragma once
// The per-namespace views of the layout-v2 shard store: a binary catalog per namespace
// (manifest/SLUG.bin) and a relative link per record (shards/SLUG/0xNNNNNNNN.bin ->
// ../PP/DIGEST.bin). Namespaces are visited in ascending label order, so a given input
// always meets the same first error.

#include <filesystem>
#include <string>
#include <vector>

#include "quarvel/tools/input.hpp"
#include "quarvel/tools/shards_v2.hpp"

namespace quarvel::tools {

/// Refuses, with Validation, a set of labels that cannot share one output tree: two
/// labels with the same slug (one catalog and link directory would replace the other's),
/// or a label whose slug is "." or "..", which names no directory of its own.
[[nodiscard]] ToolResult<void> check_namespace_slugs(const std::vector<std::string>& labels);
/// The same check over the distinct namespaces of a records map.
[[nodiscard]] ToolResult<void> check_namespace_slugs(const RecordMap& records);

/// Creates shards/SLUG/ per namespace and one link per entry, replacing a file or link
/// already at the link path (a directory there fails). Errors: Validation
/// "create symlink ns dir {}: {}", "symlink {} -> {}: {}".
[[nodiscard]] ToolResult<void> write_convention_symlinks(const EntriesByNamespace& entries,
                                                         const std::filesystem::path& output_dir);

/// Writes manifest/SLUG.bin per namespace (mode 0666 before umask, under a temporary
/// name renamed into place) and returns the labels in ascending byte order. Errors:
/// Validation "create manifest dir {}: {}", "create catalog {}: {}",
/// "write catalog {}: {}".
[[nodiscard]] ToolResult<std::vector<std::string>> write_namespace_catalogs(
    EntriesByNamespace entries, const std::filesystem::path& output_dir);

}  // namespace quarvel::tools
