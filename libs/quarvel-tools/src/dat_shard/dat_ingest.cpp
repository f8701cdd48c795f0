/*
 * Builds an InputIndex from the portal DAT database and the optional cell and local ones. It
 * records each database's master map id in the index's source metadata and adds one IndexedRecord
 * per file. It then sorts the records by label and file id so that key lookups can binary-search
 * them. Each record's load_rank keeps the order in which records were added: database by database,
 * and within a database by ascending file id. read_from_canonical_dats passes this index to
 * load_index to read every record into memory.
 */
#include "quarvel/tools/dat_ingest.hpp"

#include <algorithm>
#include <vector>

#include "index_builder.hpp"
#include "quarvel/common/try.hpp"

namespace quarvel::tools {

// Inputs are visited in the order portal, cell, local. A record's source is its database's
// position in the databases vector, so if cell is absent, local gets source 1 rather than 2.
ToolResult<InputIndex> index_canonical_dats(const std::filesystem::path& eor_portal,
                                            const std::optional<std::filesystem::path>& eor_cell,
                                            const std::optional<std::filesystem::path>& eor_local,
                                            const ProgressFn& progress) {
  // A null path marks an absent optional input. The member pointer names the SourceMeta field that
  // receives that database's master map id.
  struct Input {
    const std::filesystem::path* path;
    const char* namespace_label;
    std::uint32_t manifest::SourceMeta::*iteration;
  };
  const Input inputs[] = {
      {&eor_portal, "eor/portal", &manifest::SourceMeta::portal_dat_iteration},
      {eor_cell ? &*eor_cell : nullptr, "eor/cell", &manifest::SourceMeta::cell_dat_iteration},
      {eor_local ? &*eor_local : nullptr, "eor/local", &manifest::SourceMeta::local_dat_iteration},
  };
  InputIndex index;
  auto& databases = IndexBuilder::inputs(index).databases;
  auto& records = IndexBuilder::records(index);
  auto& labels = IndexBuilder::labels(index);
  for (const auto& input : inputs) {
    if (input.path == nullptr) continue;
    auto database = dat::DatDatabase::create(*input.path);
    if (!database) {
      // A run that loaded each database before opening the next would have stopped at
      // an unreadable file of an earlier one first.
      return std::unexpected(index.prefer_read_error(
          ToolError::DatOpen{*input.path, database.error().to_string()}));
    }
    // Stored through the member pointer: for example, the cell database's header master_map_id
    // lands in source.cell_dat_iteration.
    index.source.*input.iteration = database->header().master_map_id;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> files;  // id, first block
    files.reserve(database->files().size());
    for (const auto& [id, entry] : database->files()) files.emplace_back(id, entry.offset);
    // Sorting by file id gives each database's records ascending load ranks by id; the first-block
    // offset is kept for reading in file order later.
    std::sort(files.begin(), files.end());
    // This equals the database's future index in databases, because the database is only pushed
    // after its records are made.
    const auto source = static_cast<std::uint8_t>(databases.size());
    // This is the label's position before sorting; it is remapped below.
    const auto label = static_cast<std::uint32_t>(labels.size());
    labels.emplace_back(input.namespace_label);
    std::uint64_t done = 0;
    for (const auto& [id, offset] : files) {
      IndexedRecord record;
      record.file_id = id;
      record.label = label;
      record.stored_size = database->files().at(id).size;
      // A count across all databases, so ranks run 0..n-1 in insertion order and survive the key
      // sort below.
      record.load_rank = static_cast<std::uint32_t>(records.size());
      record.source = source;
      record.offset = offset;
      records.push_back(record);
      // done restarts at 0 for each database, and the total is that database's file count.
      if (progress) progress(ProgressStage::Loading, ++done, files.size());
    }
    databases.push_back(std::move(*database));
  }

  // Key order: labels ascending, then file ids. Label positions are remapped to the
  // sorted list.
  std::vector<std::uint32_t> by_label(labels.size());
  for (std::uint32_t i = 0; i < by_label.size(); ++i) by_label[i] = i;
  // Example: labels portal, cell, local sort to cell, local, portal, so by_label is [1,2,0] and
  // new_position becomes [2,0,1]; portal records get label 2.
  std::sort(by_label.begin(), by_label.end(),
            [&](std::uint32_t a, std::uint32_t b) { return labels[a] < labels[b]; });
  std::vector<std::uint32_t> new_position(labels.size());
  std::vector<std::string> sorted;
  for (std::uint32_t i = 0; i < by_label.size(); ++i) {
    new_position[by_label[i]] = i;
    sorted.push_back(labels[by_label[i]]);
  }
  labels = std::move(sorted);
  for (auto& record : records) record.label = new_position[record.label];
  // InputIndex::find depends on this (label, file_id) order through lower_bound.
  std::sort(records.begin(), records.end(), [](const IndexedRecord& a, const IndexedRecord& b) {
    return std::pair{a.label, a.file_id} < std::pair{b.label, b.file_id};
  });
  return index;
}

ToolResult<InputBundle> read_from_canonical_dats(const std::filesystem::path& eor_portal,
                                                 const std::optional<std::filesystem::path>& eor_cell,
                                                 const std::optional<std::filesystem::path>& eor_local,
                                                 const ProgressFn& progress) {
  QUARVEL_TRY(const InputIndex index, index_canonical_dats(eor_portal, eor_cell, eor_local, progress));
  return load_index(index);
}

}  // namespace quarvel::tools
