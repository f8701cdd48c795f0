// `dat-shard`: build a distribution tree with the sharding pipeline.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/common/duration.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools::cli {
namespace {

struct ShardArgs {
  std::string output_dir;
  std::optional<std::string> input;
  std::optional<std::string> eor_portal;
  std::optional<std::string> eor_cell;
  std::optional<std::string> eor_local;
  unsigned layout = 2;
  std::string spawn_landblock = "0xA9B4";
  unsigned jobs = 0;
  bool json = false;
  ProgressMode progress = ProgressMode::Auto;
  std::optional<std::string> sign_key;
  std::string expires_in = "30d";
};

struct Summary {
  unsigned layout;
  std::size_t records, shards, namespaces, boot_records;
  std::uint64_t boot_size;
  // Layout 2 only.
  std::uint64_t catalogs_size = 0, closure_index_size = 0;
};

/// Turns the pipeline's progress calls into one display per stage.
class StageDisplay {
 public:
  StageDisplay(Context& ctx, ProgressMode mode) : ctx_(ctx), mode_(mode) {}
  void operator()(ProgressStage stage, std::uint64_t done, std::uint64_t total) {
    if (!current_ || stage != stage_ || total != total_) {
      current_.reset();  // finishes the previous line
      stage_ = stage;
      total_ = total;
      current_.emplace(ctx_, mode_, label(stage), total);
    }
    current_->update(done);
  }

 private:
  static const char* label(ProgressStage stage) {
    switch (stage) {
      case ProgressStage::Loading: return "loading";
      case ProgressStage::Shards: return "shards";
      case ProgressStage::BootPack: return "boot pack";
    }
    return "";
  }
  Context& ctx_;
  ProgressMode mode_;
  ProgressStage stage_ = ProgressStage::Loading;
  std::uint64_t total_ = 0;
  std::optional<Progress> current_;
};

Summary summarize(const manifest::Manifest& m) {
  std::set<std::string> urls, namespaces;
  for (const auto& [key, entry] : m.shards) {
    urls.insert(entry.url);
    auto parsed = manifest::parse_shard_key(key);
    namespaces.insert(parsed ? parsed->first : key);
  }
  return {1, m.shards.size(), urls.size(), namespaces.size(), m.boot_pack.covers.size(),
          m.boot_pack.size};
}

Summary summarize(const ShardReportV2& r) {
  return {2, r.record_count, r.shard_count, r.namespace_count, r.boot_record_count,
          r.manifest.boot_pack.size, r.catalogs_size, r.closure_index_size};
}

int run_dat_shard(Context& ctx, const ShardArgs& args) {
  // The key is read before anything is built: a key that cannot be used fails the run
  // while the previous tree is still whole.
  std::optional<publish::PrivateKey> sign_key;
  auto expires_in = common::parse_duration(args.expires_in);
  if (!expires_in) {
    return fail(ctx, fmt::format("--expires-in {}: {}", common::quoted_form(args.expires_in), expires_in.error()));
  }
  if (args.sign_key) {
    auto key = publish::load_private_key(*args.sign_key);
    if (!key) return fail_with(ctx, key.error());
    sign_key = std::move(*key);
  }
  DatShardOptions options;
  options.output_dir = args.output_dir;
  if (args.input) options.input = *args.input;
  if (args.eor_portal) options.eor_portal = *args.eor_portal;
  if (args.eor_cell) options.eor_cell = *args.eor_cell;
  if (args.eor_local) options.eor_local = *args.eor_local;
  options.spawn_landblock = *parse_u32(args.spawn_landblock);  // validated by the parser
  options.layout = static_cast<std::uint8_t>(args.layout);
  options.jobs = args.jobs;
  auto display = std::make_shared<StageDisplay>(ctx, args.progress);
  options.progress = [display](ProgressStage stage, std::uint64_t done, std::uint64_t total) {
    (*display)(stage, done, total);
  };

  Summary summary{};
  std::vector<std::string> warnings;
  if (args.layout == 1) {
    auto report = shard_bundle_report(options);
    display.reset();
    options.progress = nullptr;  // ends the display before any output
    if (!report) return fail_with(ctx, report.error());
    summary = summarize(report->manifest);
    warnings = std::move(report->warnings);
  } else {
    auto report = shard_bundle_v2(options);
    options.progress = nullptr;
    display.reset();
    if (!report) return fail_with(ctx, report.error());
    summary = summarize(*report);
    warnings = std::move(report->warnings);
  }
  for (const auto& warning : warnings) warn(ctx, warning);
  const std::filesystem::path envelope_path = std::filesystem::path(args.output_dir) / manifest::kEnvelopeFile;
  if (sign_key) {
    auto envelope = publish::sign_directory(args.output_dir, *sign_key, *expires_in);
    if (!envelope) return fail_with(ctx, envelope.error());
  } else if (std::error_code ec; std::filesystem::exists(envelope_path, ec)) {
    warn(ctx, fmt::format("{} signs the previous tree and no longer matches it; sign this one "
                          "(quarvel-tools sign, or --sign-key) or clients that check signatures refuse it",
                          common::quoted_form(envelope_path.string())));
  }

  if (args.json) {
    nlohmann::ordered_json json;
    json["layout"] = summary.layout;
    json["records"] = summary.records;
    json["shards"] = summary.shards;
    json["namespaces"] = summary.namespaces;
    json["boot_records"] = summary.boot_records;
    json["boot_size"] = summary.boot_size;
    if (summary.layout == 2) {
      json["catalogs_size"] = summary.catalogs_size;
      json["closure_index_size"] = summary.closure_index_size;
    }
    return write_out(ctx, json.dump() + "\n");
  }
  std::string line = fmt::format("layout {}: {} records, {} shards, {} namespaces; boot pack {} records, {} bytes",
                                 summary.layout, summary.records, summary.shards, summary.namespaces,
                                 summary.boot_records, summary.boot_size);
  if (summary.layout == 2) {
    line += fmt::format("; catalogs {} bytes, closure index {} bytes", summary.catalogs_size,
                        summary.closure_index_size);
  }
  return write_out(ctx, line + "\n");
}

}  // namespace

void register_dat_shard(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<ShardArgs>();
  CLI::App* cmd = app.add_subcommand(
      "dat-shard", "Build a distribution tree from a QVA archive or the DAT databases");
  cmd->add_option("--output-dir", args->output_dir, "Directory of the distribution tree")
      ->required();
  cmd->add_option("--input", args->input, "QVA archive to read (the DAT options are then ignored)");
  cmd->add_option("--eor-portal", args->eor_portal, "Portal DAT (records under eor/portal)");
  cmd->add_option("--eor-cell", args->eor_cell, "Cell DAT (records under eor/cell)");
  cmd->add_option("--eor-local", args->eor_local, "Local DAT (records under eor/local)");
  cmd->add_option("--layout", args->layout, "Tree layout: 1 or 2 (default 2)")
      ->check(CLI::IsMember({1u, 2u}));
  cmd->add_option("--spawn-landblock", args->spawn_landblock,
                  "Landblock the boot pack is built around: 0x-prefixed hexadecimal or decimal "
                  "(default 0xA9B4)")
      ->check(u32_number());
  cmd->add_option("--jobs", args->jobs,
                  "Workers that read, hash and write at once (default: one per online CPU); "
                  "the tree is the same for every count")
      ->check(CLI::Range(1u, 1024u));
  cmd->add_flag("--json", args->json, "One JSON summary object on stdout");
  add_progress_option(cmd, args->progress);
  cmd->add_option("--sign-key", args->sign_key,
                  "Sign the tree once written with this private key (see sign): manifest.sig, "
                  "version one above the previous envelope's")
      ->type_name("KEY");
  cmd->add_option("--expires-in", args->expires_in,
                  "With --sign-key: how long the signature holds (default 30d)")
      ->type_name("DURATION");
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_dat_shard(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
