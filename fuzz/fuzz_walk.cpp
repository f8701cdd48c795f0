// The model walk over an archive of fuzzed bytes, started at every graphics object and
// setup model the archive lists in "eor/portal".
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/qva_source.hpp"
#include "quarvel/dat/walk.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reader = dat::QvaReader::from_source(
      std::make_unique<common::MemorySource>(std::vector<std::uint8_t>(data, data + size)));
  if (!reader) return 0;
  // One source reads through the reader and serves every walk below.
  const dat::QvaSource source(*reader);
  dat::VisitedKeys visited;
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) continue;
    auto ns = entry->namespace_id();
    if (!ns || ns->as_str() != dat::kWalkNamespace) continue;
    // The top byte of a file id is taken as its type, just as the corpus writer passes `id >> 24`
    // as the type.
    const std::uint32_t type = entry->file_id >> 24;
    if (type != dat::kGfxObjType && type != dat::kSetupModelType) continue;
    // A fresh set for each start checks that a walk records its own starting key. The walk into
    // `visited` then starts with keys left by earlier starts, so it also runs over trees already
    // partly visited.
    dat::VisitedKeys one;
    dat::walk_model(source, entry->file_id, one);
    fuzz::check(one.contains({std::string(dat::kWalkNamespace), entry->file_id}));
    dat::walk_model(source, entry->file_id, visited);
  }
  return 0;
}
