// Both manifest readers on documents built from the input (structure-aware): the input is
// a program whose steps add texts to a list ("covers" in layout 1, "namespaces" in layout
// 2), records to "shards", unknown members nested in arrays and objects, or repeat the
// step before, so that a few bytes make documents of megabytes shaped as a hostile server
// would shape them. Whatever the document, reading it takes from the heap no more than a
// fixed multiple of its text (the readers' budget of three bytes per byte, with room for
// the text being read and the error message). A document that reads writes back to text
// that reads the same, or that the budget refuses: the written text can be shorter than
// the one read (escapes written as UTF-8, no padding), and the budget is of the text. (A
// manifest the pipeline writes lists a record for each text of "covers", which keeps it
// well inside the budget: json_memory_test reads one.)
#define QUARVEL_HEAP_PEAK_DEFINE
#include "quarvel/testing/heap_peak.hpp"

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "fuzz_util.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/v2.hpp"

using namespace quarvel;

namespace {

constexpr std::size_t kMaxText = std::size_t{512} << 10;

// Texts of a given length, some with escapes and UTF-8 (which read back shorter).
std::string text_of(std::uint8_t arg) {
  std::string out = "\"";
  const std::size_t length = arg % 48;
  for (std::size_t i = 0; i < length; ++i) {
    switch ((arg >> 6) & 3) {
      case 0: out.push_back(static_cast<char>('a' + i % 26)); break;
      case 1: out += "\\u00e9"; break;
      case 2: out += "\xC3\xA9"; break;
      default: out += "\\\""; break;
    }
  }
  return out + "\"";
}

struct Document {
  bool layout2 = false;
  std::string list;     // elements of covers / namespaces, comma-separated
  std::string shards;   // members of "shards"
  std::string unknown;  // members of an unknown object at the top
  std::size_t records = 0;

  std::size_t size() const { return list.size() + shards.size() + unknown.size(); }

  void step(std::uint8_t op, std::uint8_t arg) {
    auto comma = [](std::string& s) {
      if (!s.empty()) s.push_back(',');
    };
    switch (op % 5) {
      case 0:
        comma(list);
        list += text_of(arg);
        break;
      case 1: {
        comma(shards);
        const std::string digest(arg % 2 ? 64 : 0, 'a');
        shards += fmt::format("\"{:x}\":{{\"sha256\":\"{}\",\"size\":{},\"url\":{}}}", records++, digest, arg,
                              text_of(arg));
        break;
      }
      case 2: {
        comma(unknown);
        const int depth = arg % 8;
        std::string value = "\"\"";
        for (int d = 0; d < depth; ++d) value = d % 2 ? "{\"k\":" + value + "}" : "[" + value + ",\"\"]";
        unknown += fmt::format("\"u{}\":{}", unknown.size(), value);
        break;
      }
      case 3:
        comma(list);
        list += std::string(arg % 16, ' ') + "\"\"";
        break;
      default:
        break;
    }
  }

  std::string text() const {
    const std::string head = R"({"version": )" + std::string(layout2 ? "2" : "1") +
                             R"(, "generated_at": "g", "source": {"portal_dat_iteration": 1, )"
                             R"("cell_dat_iteration": 2, "local_dat_iteration": 3}, "unknown": {)" +
                             unknown + "}, ";
    if (layout2) {
      return head + R"("boot_pack": {"url": "b", "size": 1, "sha256": "s"}, "catalog_version": 1, )"
                    R"("shard_url_template": "t", "catalog_url_template": null, "namespaces": [)" +
             list + "]}";
    }
    return head + R"("boot_pack": {"url": "b", "size": 1, "sha256": "s", "covers": [)" + list +
           R"(]}, "shards": {)" + shards + "}}";
  }
};

bool refused_for_memory(const manifest::JsonReadError& error) {
  return error.message.starts_with("the document would take more than ");
}

// The bound for `what`'s reading of `text`; says what it took when it took more.
void check_peak(const char* what, const std::string& text, std::size_t bound) {
  const std::size_t peak = testing::heap_peak_since_reset();
  if (peak <= bound) return;
  std::fprintf(stderr, "%s took %zu bytes of heap for %zu bytes of text (bound %zu)\n", what, peak, text.size(),
               bound);
  fuzz::check(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Document doc;
  doc.layout2 = data[0] & 1;
  std::uint8_t last_op = 0, last_arg = 0;
  for (std::size_t i = 1; i + 1 < size && doc.size() < kMaxText; i += 2) {
    std::uint8_t op = data[i], arg = data[i + 1];
    if (op % 8 == 7) {
      // Repeat the step before, up to 64 times the argument.
      for (std::size_t n = 0; n < std::size_t{arg} * 64 && doc.size() < kMaxText; ++n) doc.step(last_op, last_arg);
      continue;
    }
    doc.step(op, arg);
    last_op = op;
    last_arg = arg;
  }
  const std::string text = doc.text();
  const std::size_t bound = 4 * text.size() + (std::size_t{128} << 10);

  testing::heap_peak_reset();
  auto version = manifest::read_manifest_version(text);
  check_peak("read_manifest_version", text, bound);
  fuzz::check(version.has_value() && *version == (doc.layout2 ? 2u : 1u));

  testing::heap_peak_reset();
  {
    auto v1 = manifest::parse_manifest(text);
    check_peak("parse_manifest", text, bound);
    if (v1) {
      auto again = manifest::parse_manifest(manifest::to_json(*v1));
      fuzz::check(again ? *again == *v1 : refused_for_memory(again.error()));
    }
  }
  testing::heap_peak_reset();
  {
    auto v2 = manifest::parse_manifest_v2(text);
    check_peak("parse_manifest_v2", text, bound);
    if (v2) {
      auto again = manifest::parse_manifest_v2(manifest::to_json(*v2));
      fuzz::check(again ? *again == *v2 : refused_for_memory(again.error()));
    }
  }
  return 0;
}
