// `qva pack`: every file of the given DAT databases into one QVA archive, under the
// namespaces the pipeline's DAT ingestion uses, so an archive packed here and the
// databases themselves feed the pipeline the same records.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/dat_database.hpp"

namespace quarvel::tools::cli {
namespace {

using dat::DatDatabase;

struct PackArgs {
  std::string output;
  bool no_compress = false;
  std::string eor_portal;
  std::optional<std::string> eor_cell;
  std::optional<std::string> eor_local;
  ProgressMode progress = ProgressMode::Auto;
};

struct Source {
  const char* namespace_label;
  std::string path;
  DatDatabase db;
  std::vector<std::uint32_t> ids;  // ascending, so the archive's data order is stable
};

int run_pack(Context& ctx, const PackArgs& args) {
  const struct {
    const char* namespace_label;
    const char* option;
    const std::optional<std::string>& path;
  } inputs[] = {{"eor/portal", "--eor-portal", args.eor_portal},
                {"eor/cell", "--eor-cell", args.eor_cell},
                {"eor/local", "--eor-local", args.eor_local}};
  const std::string output = common::quoted_form(args.output);
  // An output that is one of the inputs would be destroyed by the pack that reads it.
  for (const auto& input : inputs) {
    if (input.path && common::same_file(args.output, *input.path)) {
      return fail(ctx, fmt::format("{}: the output is the input of {}; refusing to overwrite it",
                                   output, input.option));
    }
  }

  // A tree's files are dat-shard's to write: an archive packed over its boot pack (or
  // beside its manifest) would be served to clients as part of the tree.
  {
    const std::filesystem::path parent = std::filesystem::path(args.output).parent_path();
    std::error_code ec;
    if (std::filesystem::exists((parent.empty() ? std::filesystem::path(".") : parent) / "manifest.json", ec)) {
      return fail(ctx, fmt::format("{}: lies in the tree {}, whose files dat-shard writes; refusing to write "
                                   "there (give a path outside the tree)",
                                   output, common::quoted_form((parent.empty() ? "." : parent.string()))));
    }
  }

  // Every database is opened before the output is created: a bad input leaves no file.
  std::vector<Source> sources;
  std::uint64_t total = 0;
  for (const auto& input : inputs) {
    if (!input.path) continue;
    if (auto wrong = wrong_kind(*input.path, InputKind::DatDatabase, "an archive is read as it is; it needs no packing")) {
      return fail(ctx, *wrong);
    }
    auto db = DatDatabase::create(*input.path);
    if (!db) return fail_file_with(ctx, *input.path, db.error());
    Source source{input.namespace_label, *input.path, std::move(*db), {}};
    for (const auto& [id, entry] : source.db.files()) source.ids.push_back(id);
    std::sort(source.ids.begin(), source.ids.end());
    total += source.ids.size();
    sources.push_back(std::move(source));
  }

  // The archive is written under a temporary name beside --output and renamed into
  // place only when complete: whatever stood at --output survives a failed pack.
  auto temp = common::PendingFile::create(args.output);
  if (!temp) return fail(ctx, fmt::format("{}: {}", output, temp.error().to_string()));
  if (auto closed = temp->close_file(); !closed) {
    return fail(ctx, fmt::format("{}: {}", output, closed.error().to_string()));
  }
  // The writer's failures name --output: its temporary is this command's own business.
  auto writer = dat::QvaStreamWriter::create(temp->temp_path());
  if (!writer) {
    temp->discard();
    return fail_file(ctx, args.output, write_error_text(writer.error()));
  }
  writer->set_compression(!args.no_compress);
  auto abandon = [&](const std::string& message) {
    writer = std::unexpected(dat::DatError::other(""));  // closes the file
    temp->discard();
    return fail(ctx, message);
  };

  Progress progress(ctx, args.progress, "pack", total);
  std::uint64_t done = 0;
  for (const auto& source : sources) {
    for (std::uint32_t id : source.ids) {
      auto data = read_dat_file(source.db, source.path, id);
      if (!data) return abandon(data.error());
      auto added = writer->add(source.namespace_label, id, 0, *data);
      if (!added) return abandon(about_file(args.output, write_error_text(added.error())));
      progress.update(++done);
    }
  }
  auto finished = std::move(*writer).finish();
  if (!finished) return abandon(about_file(args.output, write_error_text(finished.error())));
  if (auto committed = std::move(*temp).commit(); !committed) {
    return fail(ctx, fmt::format("{}: {}", output, committed.error().to_string()));
  }
  progress.finish();
  return write_out(ctx, fmt::format("{} records\n", done));
}

}  // namespace

void add_qva_pack(CLI::App& qva, Runner& selected) {
  auto args = std::make_shared<PackArgs>();
  CLI::App* pack = qva.add_subcommand(
      "pack", "Pack every file of the given DAT databases into one archive");
  pack->add_option("--output", args->output, "The archive to write")
      ->type_name("ARCHIVE")->required();
  pack->add_flag("--no-compress", args->no_compress, "Store every record raw");
  pack->add_option("--eor-portal", args->eor_portal, "Portal DAT (records under eor/portal)")
      ->type_name("DAT")
      ->required();
  pack->add_option("--eor-cell", args->eor_cell, "Cell DAT (records under eor/cell)")->type_name("DAT");
  pack->add_option("--eor-local", args->eor_local, "Local DAT (records under eor/local)")->type_name("DAT");
  add_progress_option(pack, args->progress);
  pack->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_pack(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
