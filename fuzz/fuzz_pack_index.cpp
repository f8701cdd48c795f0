// Pack index decoding of fuzzed bytes: whatever decodes reads back the same after encoding,
// and every record it lists locates to a range inside its pack.
#include <cstdint>

#include "fuzz_util.hpp"
#include "quarvel/manifest/pack_index.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto index = manifest::PackIndex::read_from(fuzz::bytes(data, size));
  if (!index) return 0;
  auto again = manifest::PackIndex::read_from(index->encode());
  fuzz::check(again && *again == *index);
  for (const auto& ns : index->namespaces) {
    for (const auto& record : ns.records) {
      const auto at = index->locate(ns.label, record.file_id);
      fuzz::check(at.has_value() && at->pack < index->packs.size());
      fuzz::check(at->offset >= manifest::kPackDataStart &&
                  at->offset + at->stored_length <= index->packs[at->pack].size);
      fuzz::check(at->offset + at->stored_length >= at->offset);
    }
  }
  return 0;
}
