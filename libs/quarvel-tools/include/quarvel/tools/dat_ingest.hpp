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

#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// Opens the databases in the order portal, cell, local and loads every file of each
/// (LRS-decompressed where flagged) under (namespace, id), in ascending id order, so the
/// first unreadable one is always the same. DatOpen(path, library text) when one does
/// not open, unless a file of an earlier one does not read: Validation
/// "read {}/{:#x}: {}". `progress` hears about every file indexed (stage Loading).
/// The pipeline itself indexes the databases (read_input_index) and reads each file
/// when a stage needs it.
[[nodiscard]] ToolResult<InputBundle> read_from_canonical_dats(
    const std::filesystem::path& eor_portal, const std::optional<std::filesystem::path>& eor_cell,
    const std::optional<std::filesystem::path>& eor_local, const ProgressFn& progress = {});

}  // namespace quarvel::tools
