// `verify`: every check a client relies on, over a whole distribution tree.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/verify.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

struct VerifyArgs {
  std::string dist;
  bool json = false;
  ProgressMode progress = ProgressMode::Auto;
};

int run_verify(Context& ctx, const VerifyArgs& args) {
  auto fetcher = client::open_store(args.dist);
  if (!fetcher) return fail_with(ctx, fetcher.error());

  std::unique_ptr<Progress> progress;
  auto report = client::verify_tree(**fetcher, [&](std::uint64_t done, std::uint64_t total) {
    if (!progress) progress = std::make_unique<Progress>(ctx, args.progress, "verify bytes", total);
    progress->update(done);
  });
  if (progress) progress->finish();

  std::string text;
  if (args.json) {
    nlohmann::ordered_json json;
    json["ok"] = report.ok();
    json["records"] = report.records;
    json["shards"] = report.shards;
    // null where the directory could not be listed (over HTTP).
    json["unreferenced"] = report.unreferenced ? nlohmann::ordered_json(*report.unreferenced)
                                               : nlohmann::ordered_json(nullptr);
    json["problems"] = report.problems;
    // Problems quote paths and labels, which need not be UTF-8; replace rather than throw.
    text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    for (const auto& p : report.problems) text += p + "\n";
    text += fmt::format("{}: layout {}, {} records, {} shards, {} bytes hashed{}{}\n",
                        report.ok() ? "ok" : fmt::format("{} problems", report.problems.size()),
                        report.layout, report.records, report.shards, report.bytes_hashed,
                        report.unreferenced
                            ? fmt::format(", {} unreferenced shard files", *report.unreferenced)
                            : "",
                        report.links_checked ? "" : "; links not checked (not a local directory)");
  }
  if (const int written = write_out(ctx, text); written != kOk) return written;
  if (!report.ok()) {
    return fail(ctx, fmt::format("{}: {} problems", common::quoted_form(args.dist),
                                 report.problems.size()));
  }
  return kOk;
}

}  // namespace

void register_verify(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<VerifyArgs>();
  CLI::App* cmd = app.add_subcommand(
      "verify", "Check a whole distribution tree: manifest, catalogs, links, shards, boot pack");
  cmd->add_option("DIST", args->dist, "The tree: a directory, an http(s):// base URL, or s3://BUCKET/PREFIX (credentials and endpoint from AWS_* variables)")->required();
  cmd->add_flag("--json", args->json, "One JSON object on stdout");
  add_progress_option(cmd, args->progress);
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_verify(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
