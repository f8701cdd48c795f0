// Changed-files decoding of fuzzed bytes: whatever decodes holds only paths a tree may
// have, each once, and reads back the same after encoding.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_util.hpp"
#include "quarvel/manifest/changed_files.hpp"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = manifest::read_changed_files(fuzz::bytes(data, size));
  if (!files) return 0;
  std::set<std::string> paths;
  for (const auto& f : *files) {
    fuzz::check(manifest::changed_file_path_ok(f.path));
    fuzz::check(paths.insert(f.path).second);
  }
  const auto encoded = manifest::encode_changed_files(*files);
  auto again = manifest::read_changed_files(encoded);
  fuzz::check(again && again->size() == files->size());
  for (std::size_t i = 0; i < files->size(); ++i) {
    fuzz::check((*again)[i].path == (*files)[i].path);
    fuzz::check(std::ranges::equal((*again)[i].bytes, (*files)[i].bytes));
  }
  return 0;
}
