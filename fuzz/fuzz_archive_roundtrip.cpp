// Archive: every resource a writer accepted reads back, by key and by index record, with
// its bytes and type; the refused ones (invalid label, repeated key) are absent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_util.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/dat/archive.hpp"

using namespace quarvel;

namespace {
// Expected result for one accepted key: the type id and bytes that both the by-key and the
// by-index reads must return.
struct Stored {
  std::uint32_t type_id;
  std::vector<std::uint8_t> data;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto& path = fuzz::scratch_path("qva");
  auto writer = dat::QvaStreamWriter::create(path);
  fuzz::check(writer.has_value());

  static const char* const kLabels[] = {"eor/portal", "eor/cell", "eor/local", "a", "\xC3\xA9",
                                        "eor/portal/with/a/long/label/ok"};
  // Keyed by (label, file id), the same pair the writer refuses to repeat, so `fresh` below
  // predicts a refusal and the index walk can look up each entry it reads.
  std::map<std::pair<std::string, std::uint32_t>, Stored> stored;
  // Up to 64 entries, but the loop also stops once input runs out, so short inputs write fewer.
  const int count = in.ConsumeIntegralInRange<int>(0, 64);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    writer->set_compression(in.ConsumeBool());
    // Known labels give mostly valid namespaces, while random strings of up to 40 characters
    // exercise the invalid-label refusal.
    std::string label = in.ConsumeBool() ? std::string(kLabels[in.ConsumeIntegralInRange<int>(0, 5)])
                                         : in.ConsumeRandomLengthString(40);
    // Ids from 0 to 8 make repeated keys likely, so the repeated-key refusal is reached often.
    const std::uint32_t file_id = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>()
                                                   : in.ConsumeIntegralInRange<std::uint32_t>(0, 8);
    const std::uint32_t type_id = in.ConsumeIntegral<std::uint32_t>();
    const bool skip = in.ConsumeBool();
    std::vector<std::uint8_t> bytes;
    // Either a run of one repeated byte, which compresses well, or arbitrary bytes.
    if (in.ConsumeBool()) {
      bytes.assign(in.ConsumeIntegralInRange<std::size_t>(0, 4096), in.ConsumeIntegral<std::uint8_t>());
    } else {
      bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    }
    auto added = writer->write_entry(label, file_id, type_id, bytes, skip);
    const bool valid = dat::ResourceNamespace::create(label).has_value();
    const bool fresh = !stored.contains({label, file_id});
    // The writer must accept exactly when the label forms a namespace and the key is new; a
    // refused write leaves `stored` unchanged.
    fuzz::check(added.has_value() == (valid && fresh));
    if (added) stored[{label, file_id}] = Stored{type_id, std::move(bytes)};
  }
  fuzz::check(std::move(*writer).finish().has_value());

  auto file = common::read_file(path);
  fuzz::check(file.has_value());
  auto reader = dat::QvaReader::from_source(std::make_unique<common::MemorySource>(std::move(*file)));
  // The header's entry count must equal the accepted count, so a refused write must leave no entry
  // behind.
  fuzz::check(reader.has_value() && reader->header().entry_count == stored.size());
  for (const auto& [key, value] : stored) {
    auto got = reader->get_file_in_namespace(key.first, key.second);
    fuzz::check(got && *got == value.data);
  }
  // Walking every index record also proves each record maps back to an accepted key, with its
  // type, size and bytes.
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    fuzz::check(entry.has_value());
    auto ns = entry->namespace_id();
    fuzz::check(ns.has_value());
    auto it = stored.find({std::string(ns->as_str()), entry->file_id});
    fuzz::check(it != stored.end() && it->second.type_id == entry->type_id &&
                entry->size == it->second.data.size());
    auto got = reader->read_entry_data(*entry);
    fuzz::check(got && *got == it->second.data);
  }
  return 0;
}
