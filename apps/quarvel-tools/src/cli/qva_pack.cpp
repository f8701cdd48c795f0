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
  DatDatabase db;
  std::vector<std::uint32_t> ids;  // ascending, so the archive's data order is stable
};

int run_pack(Context& ctx, const PackArgs& args) {
  // Every database is opened before the output is created: a bad input leaves no file.
  const std::pair<const char*, std::optional<std::string>> inputs[] = {
      {"eor/portal", args.eor_portal}, {"eor/cell", args.eor_cell}, {"eor/local", args.eor_local}};
  std::vector<Source> sources;
  std::uint64_t total = 0;
  for (const auto& [label, path] : inputs) {
    if (!path) continue;
    auto db = DatDatabase::create(*path);
    if (!db) return fail_with(ctx, db.error());
    Source source{label, std::move(*db), {}};
    for (const auto& [id, entry] : source.db.files()) source.ids.push_back(id);
    std::sort(source.ids.begin(), source.ids.end());
    total += source.ids.size();
    sources.push_back(std::move(source));
  }

  auto writer = dat::QvaStreamWriter::create(args.output);
  if (!writer) return fail_with(ctx, writer.error());
  writer->set_compression(!args.no_compress);
  // An archive left unfinished is no archive: remove it rather than leave it behind.
  auto abandon = [&](const dat::DatError& error) {
    writer = std::unexpected(error);  // closes the file
    std::error_code ec;
    std::filesystem::remove(args.output, ec);
    return fail_with(ctx, error);
  };

  Progress progress(ctx, args.progress, "pack", total);
  std::uint64_t done = 0;
  for (const auto& source : sources) {
    for (std::uint32_t id : source.ids) {
      auto data = source.db.get_file(id);
      if (!data) return abandon(data.error());
      auto added = writer->add(source.namespace_label, id, 0, *data);
      if (!added) return abandon(added.error());
      progress.update(++done);
    }
  }
  auto finished = std::move(*writer).finish();
  if (!finished) return abandon(finished.error());
  progress.finish();
  return write_out(ctx, fmt::format("{} records\n", done));
}

}  // namespace

void add_qva_pack(CLI::App& qva, Runner& selected) {
  auto args = std::make_shared<PackArgs>();
  CLI::App* pack = qva.add_subcommand(
      "pack", "Pack every file of the given DAT databases into one archive");
  pack->add_option("--output", args->output, "The archive to write")->required();
  pack->add_flag("--no-compress", args->no_compress, "Store every record raw");
  pack->add_option("--eor-portal", args->eor_portal, "Portal DAT (records under eor/portal)")
      ->required();
  pack->add_option("--eor-cell", args->eor_cell, "Cell DAT (records under eor/cell)");
  pack->add_option("--eor-local", args->eor_local, "Local DAT (records under eor/local)");
  add_progress_option(pack, args->progress);
  pack->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_pack(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
