// Reading a DAT file for output: the library's LRS decoder accepts a stream that ends
// early (the pipeline's ingestion relies on that), but a command that hands the bytes
// on as the file must not pass a short result off as the whole.

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/dat_database.hpp"
#include "quarvel/dat/lrs.hpp"

namespace quarvel::tools::cli {

std::expected<std::vector<std::uint8_t>, std::string> read_dat_file(const dat::DatDatabase& db,
                                                                    std::string_view db_path,
                                                                    std::uint32_t id) {
  const auto it = db.files().find(id);
  if (it == db.files().end()) {
    return std::unexpected(about_file(db_path, dat::DatError::not_found(id).to_string()));
  }
  const dat::DatFileEntry& entry = it->second;
  auto stored = db.read_file_data(entry.offset, entry.size);
  if (!stored) return std::unexpected(about_file(db_path, stored.error().to_string()));
  if (!entry.is_compressed()) return std::move(*stored);

  const auto where = fmt::format("{}: file 0x{:08X}", common::quoted_form(db_path), id);
  if (stored->size() < 4) {
    return std::unexpected(fmt::format("{}: {} stored bytes cannot hold an LRS size prefix",
                                       where, stored->size()));
  }
  const std::uint32_t declared = std::uint32_t((*stored)[0]) | std::uint32_t((*stored)[1]) << 8 |
                                 std::uint32_t((*stored)[2]) << 16 |
                                 std::uint32_t((*stored)[3]) << 24;
  auto data = dat::decompress_lrs(*stored);
  if (data.size() != declared) {
    return std::unexpected(fmt::format("{}: LRS stream decodes to {} bytes, its size prefix says {}",
                                       where, data.size(), declared));
  }
  return data;
}

}  // namespace quarvel::tools::cli
