// `prune`: removes what a tree in a directory no longer refers to, after a rebuild in
// place left the previous tree's shards, links and temporaries behind; or, in a bucket,
// the versions no longer kept.

#include <memory>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "quarvel/publish/prune.hpp"
#include "quarvel/publish/publish.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/common/duration.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

// --keep, --grace and --endpoint belong to a bucket, and --no-rebuild-running belongs to a
// directory; the callback refuses the wrong mix, and run_prune checks the bucket options again.
struct PruneArgs {
  std::string dist;
  bool dry_run = false;
  std::optional<std::size_t> keep;
  std::optional<std::string> grace;
  std::optional<std::string> endpoint;
  bool no_rebuild_running = false;
};

// Parses the s3 URL, requires --keep, reads --grace, builds an S3 writer from the environment,
// then prunes, listing each object as it goes and ending with one summary line.
int run_bucket_prune(Context& ctx, const PruneArgs& args) {
  std::string why;
  const auto location = client::parse_s3_url(args.dist, &why);
  // When the parser gives no reason, a generic message about the URL form is used instead.
  if (!location) return fail(ctx, about_file(args.dist, why.empty() ? "not an s3://BUCKET/PREFIX URL" : why));
  // --keep is optional in the parser because directories do not take it, so its presence is
  // checked here.
  if (!args.keep) return fail(ctx, about_file(args.dist, "pruning a bucket needs --keep N"));
  publish::BucketPruneOptions options;
  options.keep = *args.keep;
  options.dry_run = args.dry_run;
  if (args.grace) {
    // Without --grace, options.grace keeps its default, and that default is what the young-objects
    // note prints.
    auto grace = common::parse_duration(*args.grace);
    if (!grace) return fail(ctx, fmt::format("--grace {}: {}", common::quoted_form(*args.grace), grace.error()));
    options.grace = *grace;
  }
  // An absent --endpoint is passed as the empty string to the environment lookup.
  auto config = client::s3_config_from_environment(args.endpoint.value_or(""));
  if (!config) return fail(ctx, about_file(args.dist, config.error().message));
  auto store = publish::make_s3_writer(*location, std::move(*config));
  if (!store) return fail_with(ctx, store.error());

  std::string text;
  // Called for each object removed, or for each one that would be removed on a dry run, so the
  // listing grows as the prune proceeds.
  options.on_remove = [&](const client::S3Object& object) {
    text += common::quoted_form(location->url(object.rel)) + "\n";
  };
  auto report = publish::prune_bucket(**store, options);
  if (!report) {
    // What went before the failure did go: say so.
    if (!text.empty() && write_out(ctx, text) != kOk) return kFailed;
    return fail_with(ctx, report.error());
  }
  std::string kept;
  // Joins the kept version names with ", " and no separator before the first one.
  for (const auto& v : report->kept) kept += (kept.empty() ? "" : ", ") + v;
  // With one version kept the word is "version", with two or more it is "versions"; a dry run says
  // "would remove" and leaves out "freed".
  text += fmt::format("{} {} objects, {} bytes{}; kept version{} {}", args.dry_run ? "would remove" : "removed",
                      report->removed, report->bytes_freed, args.dry_run ? "" : " freed",
                      report->kept.size() == 1 ? "" : "s", kept);
  if (report->young_kept > 0) {
    text += fmt::format("; kept {} unreferenced objects younger than {}", report->young_kept,
                        common::format_duration(options.grace));
  }
  return write_out(ctx, text + "\n");
}

// s3 URLs go to the bucket path; for a directory, the bucket options and http(s) URLs are refused,
// and the directory must be the tree's root.
int run_prune(Context& ctx, const PruneArgs& args) {
  if (client::is_s3_url(args.dist)) return run_bucket_prune(ctx, args);
  if (args.keep || args.grace || args.endpoint) {
    return fail(ctx, about_file(args.dist, "--keep, --grace and --endpoint apply to a bucket (s3://BUCKET/PREFIX)"));
  }
  if (args.dist.starts_with("http://") || args.dist.starts_with("https://")) {
    return fail(ctx, about_file(args.dist, "prune works on a tree in a local directory"));
  }
  if (auto wrong = wrong_kind(args.dist, InputKind::Tree, "prune works on the directory that holds manifest.json")) {
    return fail(ctx, *wrong);
  }
  const std::filesystem::path root(args.dist);
  // Every catalog must read before anything goes: what the tree refers to has to be
  // known in full.
  auto fetcher = client::make_directory_store(root);
  // If any catalog fails to read, nothing is removed, because the set of referenced files would be
  // incomplete.
  auto refs = publish::read_references(*fetcher);
  if (!refs) return fail_with(ctx, refs.error());
  auto strays = publish::find_stray_files(root, *refs);
  if (!strays) return fail_with(ctx, strays.error());

  std::string text;
  std::size_t files = 0;
  std::size_t kept = 0;
  std::uint64_t bytes = 0;
  // Captures the counters by reference, so a call at any point reports what has been removed so
  // far, which the early error path below relies on.
  auto summary = [&] {
    std::string line = args.dry_run ? fmt::format("would remove {} files, {} bytes", files, bytes)
                                     : fmt::format("removed {} files, {} bytes freed", files, bytes);
    if (kept > 0) {
      line += fmt::format("; kept {} unreferenced files newer than manifest.json (a rebuild may be "
                          "writing them)",
                          kept);
    }
    return line + "\n";
  };
  for (const auto& stray : *strays) {
    // Files newer than manifest.json may be a running rebuild's, unless the user says
    // none runs (a rebuild that failed, on a full disk say, left them).
    if (stray.recent && !args.no_rebuild_running) {
      ++kept;
      continue;
    }
    if (!args.dry_run) {
      // On a removal error, the files already removed and the summary are printed first, and then
      // the error is returned.
      auto removed = publish::remove_stray_file(root, stray);
      if (!removed) {
        text += summary();
        if (const int written = write_out(ctx, text); written != kOk) return written;
        return fail_with(ctx, removed.error());
      }
      // A stray that is gone already or was replaced is neither counted nor listed.
      if (!*removed) continue;  // gone already, or replaced by another file
    }
    // On a dry run every stray reaching this point is counted, as it would be removed.
    ++files;
    bytes += stray.size;
    text += common::quoted_form((root / stray.rel).string()) + "\n";
  }
  text += summary();
  return write_out(ctx, text);
}

}  // namespace

void register_prune(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<PruneArgs>();
  CLI::App* cmd = app.add_subcommand(
      "prune",
      "Remove shard files, links and dead temporaries that a tree in a directory no longer "
      "refers to, or the objects of a bucket's versions no longer kept");
  cmd->add_option("DIST", args->dist, "The tree's directory, or s3://BUCKET/PREFIX")->required();
  cmd->add_option("--keep", args->keep,
                  "Bucket: versions to keep, the current one included; the newest others are kept")
      ->type_name("N")
      ->option_text("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  cmd->add_option("--grace", args->grace,
                  "Bucket: remove nothing younger than this, and keep a version that stopped being "
                  "current less than this ago (default 24h)")
      ->type_name("DURATION")
      ->option_text("DURATION")
      ->check(duration_text());
  cmd->add_option("--endpoint", args->endpoint, "Bucket: the S3 endpoint URL")
      ->type_name("URL")
      ->option_text("URL");
  cmd->add_flag("--dry-run", args->dry_run, "Print what would be removed and remove nothing");
  cmd->add_flag("--no-rebuild-running", args->no_rebuild_running,
                "Directory: no rebuild is writing into the tree, so remove unreferenced files "
                "newer than manifest.json too (what a failed rebuild left behind)");
  // Repeats run_prune's check so that a wrong mix of options shows as a usage error while the
  // command line is parsed, before any file is read.
  cmd->callback([&selected, args] {
    // Options of the other form are a usage error, found while parsing.
    if (!client::is_s3_url(args->dist) && (args->keep || args->grace || args->endpoint)) {
      throw CLI::ValidationError("--keep, --grace and --endpoint apply to a bucket (s3://BUCKET/PREFIX)");
    }
    // A bucket has no rebuild-in-progress test of this kind; its young objects are protected by
    // --grace instead, so the flag is refused there.
    if (client::is_s3_url(args->dist) && args->no_rebuild_running) {
      throw CLI::ValidationError(
          "--no-rebuild-running applies to a tree in a directory; a bucket's young objects are kept for --grace");
    }
    selected = [args](Context& ctx) { return run_prune(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
