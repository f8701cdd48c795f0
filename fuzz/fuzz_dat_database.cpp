// A DAT database of fuzzed bytes: open it (from a per-process scratch file, as the reader
// opens a path), then get every file of its directory.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/dat_database.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = fuzz::scratch_path("dat");
  if (!common::write_file(path, fuzz::bytes(data, size))) __builtin_trap();
  auto db = dat::DatDatabase::create(path);
  if (!db) {
    (void)db.error().to_string();
    return 0;
  }
  for (const auto& [id, entry] : db->files()) {
    fuzz::check(entry.id == id);
    auto file = db->get_file(id);
    if (!file) (void)file.error().to_string();
  }
  return 0;
}
