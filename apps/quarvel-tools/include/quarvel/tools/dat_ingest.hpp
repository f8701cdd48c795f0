#pragma once
// The input stage's other branch: the game's canonical DAT databases read directly.
//
//   database   presence   namespace     SourceMeta member
//   portal     required   eor/portal    portal_dat_iteration
//   cell       optional   eor/cell      cell_dat_iteration
//   local      optional   eor/local     local_dat_iteration
//
// A database's iteration number is its header's master_map_id; an absent one counts 0.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quarvel/dat/dat_database.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// Opens the databases in the order portal, cell, local and ingests each before opening
/// the next. DatOpen(path, library text) when one does not open; the ingestion's
/// error otherwise. `progress` hears about every file read (stage Loading).
[[nodiscard]] ToolResult<InputBundle> read_from_canonical_dats(
    const std::filesystem::path& eor_portal, const std::optional<std::filesystem::path>& eor_cell,
    const std::optional<std::filesystem::path>& eor_local, const ProgressFn& progress = {});

/// Copies every file of `database` (LRS-decompressed where flagged) into `bundle` under
/// (namespace, id), replacing an earlier value of the same key. Files are read in
/// ascending id order, so the first unreadable one is always the same. Validation
/// "read {}/{:#x}: {}" when a file cannot be read.
[[nodiscard]] ToolResult<void> ingest_dat_into(const dat::DatDatabase& database,
                                               std::string_view namespace_label,
                                               InputBundle& bundle,
                                               const ProgressFn& progress = {});

}  // namespace quarvel::tools
