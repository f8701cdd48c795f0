#pragma once
// How the input stages fill an InputIndex. Internal to quarvel_tools.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools {

/// The input files an index reads from, held open for its lifetime.
struct InputIndex::Inputs {
  std::optional<dat::QvaReader> archive;
  std::optional<common::File> archive_file;  // raw archive records, read straight into a buffer
  std::vector<dat::DatDatabase> databases;   // by IndexedRecord::source
};

struct IndexBuilder {
  static InputIndex::Inputs& inputs(InputIndex& index) { return *index.inputs_; }
  static std::vector<IndexedRecord>& records(InputIndex& index) { return index.records_; }
  static std::vector<std::string>& labels(InputIndex& index) { return index.labels_; }
};

/// The DAT branch of read_input_index (dat_ingest.hpp).
[[nodiscard]] ToolResult<InputIndex> index_canonical_dats(
    const std::filesystem::path& eor_portal, const std::optional<std::filesystem::path>& eor_cell,
    const std::optional<std::filesystem::path>& eor_local, const ProgressFn& progress);

/// Every record of `index` read into memory, in load order (read_input_bundle).
[[nodiscard]] ToolResult<InputBundle> load_index(const InputIndex& index);

}  // namespace quarvel::tools
