/*
 * Loads the canonical dat databases into an InputBundle. Each file's bytes are copied into the
 * bundle's arena and keyed by namespace label and file id in the record map. Each database's
 * master map id is recorded as its iteration in the source metadata. read_from_canonical_dats
 * takes portal (required), then cell and local (optional), in that order, and hands each to
 * ingest_dat_into.
 */
#include "quarvel/tools/dat_ingest.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace quarvel::tools {

ToolResult<void> ingest_dat_into(const dat::DatDatabase& database, std::string_view namespace_label,
                                 InputBundle& bundle, const ProgressFn& progress) {
  std::vector<std::uint32_t> ids;
  ids.reserve(database.files().size());
  for (const auto& [id, entry] : database.files()) ids.push_back(id);
  // Ids are sorted so records are read, and failures met, in id order regardless of how files()
  // iterates.
  std::sort(ids.begin(), ids.end());

  // The count restarts for each database, so progress runs from 1 to that database's file count.
  std::uint64_t done = 0;
  for (const std::uint32_t id : ids) {
    auto data = database.get_file(id);
    auto fail = [&](const std::string& cause) {
      return std::unexpected(
          ToolError::validation(fmt::format("read {}/{:#x}: {}", namespace_label, id, cause)));
    };
    if (!data) return fail(data.error().to_string());
    auto stored = bundle.arena.copy(*data);
    if (!stored) return fail(stored.error().to_string());
    // The map holds a span into the arena, so the arena must outlive the records; an existing key
    // has its bytes replaced.
    bundle.records.insert_or_assign(dat::NamespacedKey{std::string(namespace_label), id}, *stored);
    if (progress) progress(ProgressStage::Loading, ++done, ids.size());
  }
  return {};
}

ToolResult<InputBundle> read_from_canonical_dats(const std::filesystem::path& eor_portal,
                                                 const std::optional<std::filesystem::path>& eor_cell,
                                                 const std::optional<std::filesystem::path>& eor_local,
                                                 const ProgressFn& progress) {
  InputBundle bundle;
  struct Input {
    const std::filesystem::path* path;
    const char* namespace_label;
    // A member pointer picks which SourceMeta field receives this database's iteration.
    std::uint32_t manifest::SourceMeta::*iteration;
  };
  const Input inputs[] = {
      {&eor_portal, "eor/portal", &manifest::SourceMeta::portal_dat_iteration},
      {eor_cell ? &*eor_cell : nullptr, "eor/cell", &manifest::SourceMeta::cell_dat_iteration},
      {eor_local ? &*eor_local : nullptr, "eor/local", &manifest::SourceMeta::local_dat_iteration},
  };
  for (const auto& input : inputs) {
    // Cell and local are skipped when not given; portal always has a path.
    if (input.path == nullptr) continue;
    // Each database is closed (destroyed) before the next one is opened.
    auto database = dat::DatDatabase::create(*input.path);
    if (!database) {
      return std::unexpected(ToolError::DatOpen{*input.path, database.error().to_string()});
    }
    // Stored bytes cannot exceed the file; LRS-compressed files grow past it in further
    // arena chunks.
    bundle.arena.expect(static_cast<std::size_t>(database->file_len()));
    bundle.source.*input.iteration = database->header().master_map_id;
    auto ingested = ingest_dat_into(*database, input.namespace_label, bundle, progress);
    if (!ingested) return std::unexpected(std::move(ingested).error());
  }
  return bundle;
}

}  // namespace quarvel::tools
