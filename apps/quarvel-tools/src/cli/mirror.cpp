// `mirror`: copies a distribution tree, one namespace of it, or the records of its boot
// pack from any store into a directory or a bucket, checking every digest; a rerun
// fetches only what is missing.

#include <memory>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "quarvel/publish/mirror.hpp"
#include "quarvel/publish/store_writer.hpp"
#include "quarvel/client/counting_store.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

struct MirrorArgs {
  std::string src;
  std::string dest;
  std::string endpoint;
  std::optional<std::string> namespace_label;
  bool boot = false;
  // With a 25 ms round trip, N transfers in flight fetch at most N shards per 25 ms: 64
  // keep a distant server busy where 8 would leave a mirror 8 times slower.
  std::size_t jobs = 64;
  ProgressMode progress = ProgressMode::Auto;
  TrustArgs trust;
  bool no_packs = false;
};

bool is_directory_argument(std::string_view dist) {
  return !dist.starts_with("s3://") && !dist.starts_with("http://") && !dist.starts_with("https://");
}

int run_mirror(Context& ctx, const MirrorArgs& args) {
  // A copy inside the tree it copies would be served as part of it (and a rerun would copy
  // the copy): a destination directory within a local source is refused before anything
  // is created.
  // (The tree itself as DEST is refused as a copy onto itself, below.)
  if (is_directory_argument(args.src) && is_directory_argument(args.dest) && lies_within(args.dest, args.src) &&
      !lies_within(args.src, args.dest)) {
    return fail_file(ctx, args.dest, "the destination lies inside the source tree; refusing to copy a tree into itself");
  }
  // A destination that cannot be written (an http:// URL) is refused before the source is
  // opened.
  auto dest = publish::open_store_writer(args.dest, args.endpoint);
  if (!dest) return fail_with(ctx, dest.error());
  // With --trusted-key the source is checked before anything is copied, and every catalog
  // and the boot pack as they are read.
  auto opened = open_tree(args.src, args.trust, args.endpoint);
  if (!opened) return fail(ctx, opened.error());
  // Counted, so that a copy of a tree with packs can say how few requests it took.
  auto counting = std::make_unique<client::CountingStore>(std::move(opened->store));
  client::CountingStore& counter = *counting;
  opened->store = std::move(counting);
  auto* src = &opened->store;

  publish::MirrorOptions options;
  if (args.namespace_label) {
    options.scope = publish::MirrorOptions::Scope::Namespace;
    options.namespace_label = *args.namespace_label;
  } else if (args.boot) {
    options.scope = publish::MirrorOptions::Scope::Boot;
  }
  options.jobs = args.jobs;
  options.use_packs = !args.no_packs;
  std::unique_ptr<Progress> progress;
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!progress) progress = std::make_unique<Progress>(ctx, args.progress, "mirror bytes", total);
    progress->update(done);
  };
  auto report = publish::mirror_tree(**src, **dest, options);
  if (progress) progress->finish();
  if (!report) return fail_with(ctx, report.error());
  if (opened->trusted != nullptr) {
    if (auto recorded = opened->trusted->commit(); !recorded) return fail_with(ctx, recorded.error());
  }

  const std::string scope =
      args.namespace_label ? fmt::format("namespace {}", common::quoted_form(*args.namespace_label))
      : args.boot          ? std::string("boot pack records")
                           : std::string("tree");
  std::string line = fmt::format("mirrored {} (layout {}): {} records, {} files copied, {} kept, "
                                 "{} links, {} bytes fetched",
                                 scope, report->layout, report->records, report->files_copied,
                                 report->files_kept, report->links, report->bytes_fetched);
  if (report->source_packs) {
    line += fmt::format("; {} packs fetched, {} shards from packs; {} requests", report->packs_fetched,
                        report->shards_from_packs, counter.requests());
  }
  return write_out(ctx, line + "\n");
}

}  // namespace

void register_mirror(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<MirrorArgs>();
  CLI::App* cmd = app.add_subcommand(
      "mirror",
      "Copy a distribution tree (or one namespace, or the boot pack's records) into a directory "
      "or a bucket, checking every digest; a rerun fetches only what is missing");
  cmd->add_option("SRC", args->src,
                  "The tree to copy: a directory, an http(s):// base URL, or s3://BUCKET/PREFIX")
      ->required();
  cmd->add_option("DEST", args->dest,
                  "The directory to copy into (created if missing), or s3://BUCKET/PREFIX: shards "
                  "first, then catalogs and boot pack, manifest.json last, no links")
      ->required();
  cmd->add_option("--endpoint", args->endpoint,
                  "The S3 endpoint of an s3:// source or destination (default: AWS_ENDPOINT_URL, "
                  "else AWS itself)")
      ->option_text("URL");
  auto* ns = cmd->add_option("--namespace", args->namespace_label,
                             "Only this namespace: its catalog, shards and links, with the manifest "
                             "and the boot pack")
                 ->option_text("NS");
  cmd->add_flag("--boot", args->boot,
                "Only the manifest, the boot pack, and the catalogs, shards and links of the "
                "records the boot pack holds")
      ->excludes(ns);
  cmd->add_option("--jobs", args->jobs, "Fetches in flight at once (default 64)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
  cmd->add_flag("--no-packs", args->no_packs,
                "Fetch every shard by itself even when the source has packs (the packs are still "
                "copied whole, as the manifest names them)");
  add_progress_option(cmd, args->progress);
  add_trust_options(cmd, args->trust);
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_mirror(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
