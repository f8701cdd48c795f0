#pragma once
// Outputs a run builds completely under temporary names first and renames into place
// together at its end, immediately before manifest.json, so that a served tree changes
// in as short a window as file names allow. An output whose bytes are already at its
// name is not replaced. Internal to quarvel_tools.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fs_util.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/tools/boot_pack.hpp"
#include "quarvel/tools/input.hpp"
#include "quarvel/tools/shards_v2.hpp"

namespace quarvel::tools::detail {

/// What packing the boot pack needs of the input.
struct BootInput {
  const dat::ResourceSource& source;  // for the walks
  std::function<bool(const dat::NamespacedKey&)> has;
  std::function<ToolResult<std::vector<std::uint8_t>>(const dat::NamespacedKey&)> read;
};

struct StagedBootPack {
  manifest::BootPack pack;
  /// The new boot.qva under its temporary name; empty when boot.qva holds these bytes.
  std::optional<PendingFile> pending;
  /// Renames the new boot pack into place (QvaWrite on failure).
  [[nodiscard]] ToolResult<void> commit(const std::filesystem::path& output_dir);
  /// The file holding the new boot pack's bytes until commit.
  [[nodiscard]] std::filesystem::path staged_path(const std::filesystem::path& output_dir) const;
};

/// Builds the boot pack under a temporary name beside OUTPUT/boot.qva. Errors as
/// write_boot_pack.
[[nodiscard]] ToolResult<StagedBootPack> stage_boot_pack(const BootInput& input,
                                                         std::uint32_t landblock,
                                                         const std::filesystem::path& output_dir,
                                                         const ProgressFn& progress);

/// True when `path` is a regular file holding exactly `bytes`.
[[nodiscard]] bool holds_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace quarvel::tools::detail

namespace quarvel::tools::detail {

/// The catalogs of a run, built under temporary names beside manifest/SLUG.bin.
struct StagedCatalogs {
  std::vector<std::string> labels;  // every namespace, ascending
  struct Pending {
    std::filesystem::path path;
    PendingFile file;
  };
  std::vector<Pending> pending;  // only the catalogs whose bytes change
  /// Renames them into place in label order: "write catalog {}: {}" on failure.
  [[nodiscard]] ToolResult<void> commit();
  /// Each label with the file holding its new catalog's bytes until commit.
  [[nodiscard]] std::vector<std::pair<std::string, std::filesystem::path>> staged_paths(
      const std::filesystem::path& output_dir) const;
};

/// Errors as write_namespace_catalogs.
[[nodiscard]] ToolResult<StagedCatalogs> stage_catalogs(const EntriesByNamespace& entries,
                                                        const std::filesystem::path& output_dir);

/// The convention links of a run: what each link needs, found before the manifest is
/// replaced (so a directory standing where a link belongs fails the run in its place),
/// and done after it.
class LinkPlan {
 public:
  /// Creates shards/SLUG/ per namespace and looks at every link. Errors as
  /// write_convention_symlinks.
  [[nodiscard]] static ToolResult<LinkPlan> make(const EntriesByNamespace& entries,
                                                 const std::filesystem::path& output_dir,
                                                 unsigned jobs);
  /// Makes every link that is missing or points elsewhere ("symlink {} -> {}: {}"),
  /// each replaced in one step, then removes the links of ids the namespace no longer
  /// has, and the temporaries of killed runs.
  [[nodiscard]] ToolResult<void> apply(unsigned jobs);

  LinkPlan(LinkPlan&&) = default;
  ~LinkPlan();

 private:
  LinkPlan() = default;
  enum Action : std::uint8_t { Keep, Create, Replace };
  struct Namespace {
    std::filesystem::path dir;
    int fd = -1;
    const std::vector<manifest::CatalogEntry>* entries = nullptr;
    std::vector<Action> actions;
  };
  std::vector<Namespace> namespaces_;
};

/// Removes what namespaces that the tree no longer has left: the links in their
/// shards/SLUG/ directories (and the directory, once empty) and their catalogs. Slugs
/// `keep` still uses are left alone. Best effort.
void remove_namespaces(const std::filesystem::path& output_dir, const std::vector<std::string>& gone,
                       const std::vector<std::string>& keep);

}  // namespace quarvel::tools::detail

namespace quarvel::tools::detail {

/// manifest.json of a run, written under a temporary name.
struct StagedManifest {
  std::string text;  // what the tree's manifest.json holds once committed
  std::string generated_at;  // the generation time `text` carries
  std::optional<PendingFile> pending;  // empty when manifest.json already holds it
  /// Renames it into place: "write {}: {}".
  [[nodiscard]] ToolResult<void> commit(const std::filesystem::path& output_dir);
};

/// Serialises the manifest with `serialise(generated_at)` and stages it. When `unchanged`
/// (nothing else of the tree changes) and manifest.json differs from the new text only
/// in its generation time, the manifest in place is kept, generation time included.
/// Errors: "write {}: {}".
/// manifest.sig of a run, written under a temporary name.
struct StagedEnvelope {
  std::optional<PendingFile> pending;  // empty when the envelope in place is kept
  /// Renames it into place: "write {}: {}".
  [[nodiscard]] ToolResult<void> commit(const std::filesystem::path& output_dir);
};

/// Asks `sign` (when set) for the envelope of `tree` and stages it. Errors: those of
/// `sign`, "write {}: {}".
[[nodiscard]] ToolResult<StagedEnvelope> stage_envelope(const std::filesystem::path& output_dir,
                                                        const SignFn& sign, const StagedTree& tree);

[[nodiscard]] ToolResult<StagedManifest> stage_manifest(
    const std::filesystem::path& output_dir, const std::string& generated_at, bool unchanged,
    const std::function<std::string(const std::string& generated_at)>& serialise);

}  // namespace quarvel::tools::detail
