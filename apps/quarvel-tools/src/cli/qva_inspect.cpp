// `qva ls`, `qva cat`, `qva verify`: read-only views of a QVA archive.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"

namespace quarvel::tools::cli {
namespace {

using dat::QvaEntry;
using dat::QvaReader;

struct LsArgs {
  std::string archive;
  bool json = false;
};

struct CatArgs {
  std::string archive;
  std::string namespace_label;
  std::string file_id;
};

struct QvaVerifyArgs {
  std::string archive;
  ProgressMode progress = ProgressMode::Auto;
};

// Output is assembled whole before anything reaches stdout, so a failure part way
// through the index prints the error alone rather than a truncated listing.
int run_ls(Context& ctx, const LsArgs& args) {
  auto reader = QvaReader::open(args.archive);
  if (!reader) return fail_file_with(ctx, args.archive, reader.error());
  const std::uint32_t count = reader->header().entry_count;

  nlohmann::ordered_json json = nlohmann::ordered_json::array();
  std::string text;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) return fail_file_with(ctx, args.archive, entry.error());
    auto ns = entry->namespace_id();
    if (!ns) return fail_file_with(ctx, args.archive, ns.error());
    if (args.json) {
      json.push_back({{"namespace", std::string(ns->as_str())},
                      {"file_id", entry->file_id},
                      {"type_id", entry->type_id},
                      {"offset", entry->offset},
                      {"size", entry->size},
                      {"comp_size", entry->comp_size},
                      {"flags", entry->flags}});
    } else {
      text += fmt::format("{}\t0x{:08X}\t{}\t{}\t{}\t{}\t{}\n", ns->as_str(), entry->file_id,
                          entry->type_id, entry->offset, entry->size, entry->comp_size,
                          entry->flags);
    }
  }
  if (args.json) text = json.dump(2) + "\n";
  return write_out(ctx, text);
}

// The record's bytes go to stdout as they are read and decoded, a piece at a time, so
// a large entry never sits in memory whole.
int run_cat(Context& ctx, const CatArgs& args) {
  // The validator has accepted the text already.
  const std::uint32_t file_id = *parse_u32(args.file_id);
  auto reader = QvaReader::open(args.archive);
  if (!reader) return fail_file_with(ctx, args.archive, reader.error());
  auto entry = reader->find_entry(args.namespace_label, file_id);
  if (!entry) return fail_file_with(ctx, args.archive, entry.error());
  bool refused = false;
  auto streamed = reader->stream_entry_data(
      *entry, [&](std::span<const std::uint8_t> piece) -> dat::DatResult<void> {
        ctx.out.write(reinterpret_cast<const char*>(piece.data()),
                      static_cast<std::streamsize>(piece.size()));
        if (!ctx.out) {
          refused = true;
          return std::unexpected(dat::DatError::other("cannot write to standard output"));
        }
        return {};
      });
  if (refused) return fail(ctx, "cannot write to standard output");
  if (!streamed) return fail_file_with(ctx, args.archive, streamed.error());
  return write_out(ctx, std::string_view());
}

int compare_keys(const QvaEntry& a, const QvaEntry& b) {
  const int c = std::memcmp(a.namespace_bytes.data(), b.namespace_bytes.data(), a.namespace_bytes.size());
  if (c != 0) return c;
  return a.file_id < b.file_id ? -1 : a.file_id > b.file_id ? 1 : 0;
}

// A stored label as text, up to its first zero byte.
std::string_view label_text(const dat::ResourceNamespace::Bytes& label) {
  const auto* p = reinterpret_cast<const char*>(label.data());
  return std::string_view(p, strnlen(p, label.size()));
}

// "label:0x0000001A".
std::string key_text(const QvaEntry& entry) {
  return fmt::format("{}:0x{:08X}", label_text(entry.namespace_bytes), entry.file_id);
}

// Reads every entry back the way the archive's users do: the index record, its
// namespace, then a lookup by key, which also proves the index is searchable. Before
// the lookup, each record is checked against what the lookup relies on (it lies in its
// namespace's span, in ascending key order), so such damage is named rather than
// reported as a missing key. The data is decoded through a fixed buffer and counted.
int run_qva_verify(Context& ctx, const QvaVerifyArgs& args) {
  auto reader = QvaReader::open(args.archive);
  if (!reader) return fail_file_with(ctx, args.archive, reader.error());
  const std::string archive = common::quoted_form(args.archive);
  const auto& spans = reader->spans();
  const std::uint32_t count = reader->header().entry_count;
  Progress progress(ctx, args.progress, "verify", count);
  std::optional<QvaEntry> previous;
  std::size_t span = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    auto entry = reader->read_entry_at(i);
    if (!entry) return fail_file_with(ctx, args.archive, entry.error());
    auto ns = entry->namespace_id();
    if (!ns) return fail_file_with(ctx, args.archive, ns.error());
    // Spans are contiguous from 0 and cover every record (checked at open).
    while (span + 1 < spans.size() && i >= std::uint64_t{spans[span].start_index} + spans[span].entry_count) {
      ++span;
    }
    const std::string key = key_text(*entry);
    if (span < spans.size() && spans[span].namespace_bytes != entry->namespace_bytes) {
      return fail(ctx, fmt::format("{}: index record {} ({}) lies in the span of {}", archive, i,
                                   key, label_text(spans[span].namespace_bytes)));
    }
    if (previous && compare_keys(*previous, *entry) >= 0) {
      return fail(ctx, fmt::format("{}: index record {} ({}) is out of order: it follows {}",
                                   archive, i, key,
                                   key_text(*previous)));
    }
    previous = *entry;
    auto found = reader->find_entry(ns->as_str(), entry->file_id);
    if (!found) return fail_file_with(ctx, args.archive, found.error());
    if (!found->is_compressed() && found->size != found->comp_size) {
      return fail(ctx, fmt::format("{}: raw entry {} has size {} but comp_size {}", archive, key,
                                   found->size, found->comp_size));
    }
    auto streamed = reader->stream_entry_data(
        *found, [](std::span<const std::uint8_t>) -> dat::DatResult<void> { return {}; });
    if (!streamed) return fail_file_with(ctx, args.archive, streamed.error());
    progress.update(i + 1);
  }
  progress.finish();
  return write_out(ctx, fmt::format("{} entries\n", count));
}

}  // namespace

void add_qva_inspect(CLI::App& qva, Runner& selected) {
  auto ls_args = std::make_shared<LsArgs>();
  CLI::App* ls = qva.add_subcommand("ls", "List the index records, one per line, in index order");
  ls->add_option("ARCHIVE", ls_args->archive, "The QVA archive")->required();
  ls->add_flag("--json", ls_args->json, "One JSON array of records on stdout");
  ls->callback([&selected, ls_args] {
    selected = [ls_args](Context& ctx) { return run_ls(ctx, *ls_args); };
  });

  auto cat_args = std::make_shared<CatArgs>();
  CLI::App* cat = qva.add_subcommand("cat", "Write one record's bytes, decompressed, to stdout");
  cat->add_option("ARCHIVE", cat_args->archive, "The QVA archive")->required();
  cat->add_option("NAMESPACE", cat_args->namespace_label, "Namespace label, e.g. eor/portal")
      ->required();
  cat->add_option("FILE_ID", cat_args->file_id, "File id: 0x-prefixed hexadecimal or decimal")
      ->required()
      ->check(u32_number());
  cat->callback([&selected, cat_args] {
    selected = [cat_args](Context& ctx) { return run_cat(ctx, *cat_args); };
  });

  auto verify_args = std::make_shared<QvaVerifyArgs>();
  CLI::App* verify =
      qva.add_subcommand("verify", "Open the archive and read every entry back");
  verify->add_option("ARCHIVE", verify_args->archive, "The QVA archive")->required();
  add_progress_option(verify, verify_args->progress);
  verify->callback([&selected, verify_args] {
    selected = [verify_args](Context& ctx) { return run_qva_verify(ctx, *verify_args); };
  });
}

}  // namespace quarvel::tools::cli
