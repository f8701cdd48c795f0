// An archive of fuzzed bytes, read from memory: open, then every index record read, its
// data read, and its key looked up again.
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.hpp"
#include "quarvel/dat/archive.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = dat::QvaReader::from_source(
      std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size)));
  if (!reader) {
    (void)reader.error().to_string();
    return 0;
  }
  for (const auto& span : reader->spans()) (void)span.namespace_id();
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) continue;
    auto read = reader->read_entry_data(*entry);
    if (!read) (void)read.error().to_string();
    auto ns = entry->namespace_id();
    if (!ns) continue;
    auto found = reader->get_file_in_namespace(ns->as_str(), entry->file_id);
    if (!found) (void)found.error().to_string();
  }
  // One past the end is refused, never read from whatever follows the index.
  fuzz::check(!reader->read_entry_at(reader->header().entry_count));
  return 0;
}
