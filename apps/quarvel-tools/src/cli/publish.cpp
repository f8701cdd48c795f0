// `publish`: uploads a distribution tree to s3://BUCKET/PREFIX, shards first and the
// manifest last, so that the bucket serves one complete version at every instant.

#include <memory>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "quarvel/publish/publish.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/common/duration.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

// Filled by CLI11 from the options of register_publish and read once by run_publish; the parse
// callback and the runner share it through a shared_ptr.
struct PublishArgs {
  std::string dist;
  std::string bucket;
  std::optional<std::string> endpoint;
  // Each upload is a round trip: many in flight keep a distant endpoint busy.
  std::size_t jobs = 32;
  ProgressMode progress = ProgressMode::Auto;
  std::optional<std::string> sign_key;
  // Parsed only when sign_key is set; otherwise the text is never looked at.
  std::string expires_in = "30d";
};

// Checks run from cheapest to costliest before anything is uploaded: the bucket URL, that DIST is
// a local tree, the signing key and its duration, the S3 configuration, then the writer. A failure
// at any step returns before publish_tree is reached.
int run_publish(Context& ctx, const PublishArgs& args) {
  std::string why;
  const auto location = client::parse_s3_url(args.bucket, &why);
  // parse_s3_url may fail without filling `why`; the generic text covers that case.
  if (!location) return fail(ctx, about_file(args.bucket, why.empty() ? "not an s3://BUCKET/PREFIX URL" : why));
  // URLs are turned away here with their own message, before wrong_kind gets a chance to report
  // them as the wrong kind of input.
  if (args.dist.starts_with("http://") || args.dist.starts_with("https://") || client::is_s3_url(args.dist)) {
    return fail(ctx, about_file(args.dist, "publish reads a tree in a local directory"));
  }
  if (auto wrong = wrong_kind(args.dist, InputKind::Tree, "publish reads the directory that holds manifest.json")) {
    return fail(ctx, *wrong);
  }
  // The key is read before anything is sent, so a key that does not load costs nothing.
  std::optional<publish::PrivateKey> key;
  // Stays zero unless a key is given; only sign_published reads it.
  std::chrono::seconds expires_in{};
  if (args.sign_key) {
    auto duration = common::parse_duration(args.expires_in);
    if (!duration) {
      return fail(ctx, fmt::format("--expires-in {}: {}", common::quoted_form(args.expires_in), duration.error()));
    }
    expires_in = *duration;
    auto loaded = publish::load_private_key(*args.sign_key);
    if (!loaded) return fail_with(ctx, loaded.error());
    key = std::move(*loaded);
  }
  // An empty string stands for no --endpoint.
  auto config = client::s3_config_from_environment(args.endpoint.value_or(""));
  if (!config) return fail(ctx, about_file(args.bucket, config.error().message));
  auto dest = publish::make_s3_writer(*location, std::move(*config));
  if (!dest) return fail_with(ctx, dest.error());
  auto src = client::make_directory_store(args.dist);

  publish::PublishOptions options;
  options.jobs = args.jobs;
  // The hook is installed only with a key, so an unsigned publish uploads no manifest.sig.
  if (key) options.before_manifest = publish::sign_published(*src, **dest, *key, expires_in);
  // The bar is made on the first progress call, because only publish_tree knows the byte total.
  std::unique_ptr<Progress> progress;
  // Captures `progress` and `ctx` by reference; publish_tree calls it synchronously, so it never
  // outlives this frame.
  options.progress = [&](std::uint64_t done, std::uint64_t total) {
    if (!progress) progress = std::make_unique<Progress>(ctx, args.progress, "publish bytes", total);
    progress->update(done);
  };
  auto report = publish::publish_tree(*src, **dest, options);
  // Reached on failure too, so a started bar is always closed; when no progress call was made,
  // there is nothing to finish.
  if (progress) progress->finish();
  if (!report) return fail_with(ctx, report.error());
  return write_out(ctx, fmt::format("published version {} (layout {}) to {}: {} shards, {} uploaded; "
                                    "{} files uploaded, {} kept, {} bytes uploaded\n",
                                    report->version, report->layout, location->url(), report->shards,
                                    report->shards_uploaded, report->files_uploaded, report->files_kept,
                                    report->bytes_uploaded));
}

}  // namespace

// The shared_ptr keeps the option targets alive after this returns, since both CLI11 and the
// runner lambda hold them.
void register_publish(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<PublishArgs>();
  CLI::App* cmd = app.add_subcommand(
      "publish",
      "Upload a distribution tree to an S3 bucket: missing shards, the version's boot pack and "
      "catalogs, then manifest.json last");
  cmd->add_option("DIST", args->dist, "The tree's directory")->required();
  cmd->add_option("BUCKET", args->bucket, "Where to publish: s3://BUCKET/PREFIX")->required();
  cmd->add_option("--endpoint", args->endpoint,
                  "The S3 endpoint, e.g. http://127.0.0.1:8080 (default: AWS_ENDPOINT_URL, or AWS)")
      ->type_name("URL")
      ->option_text("URL");
  cmd->add_option("--jobs", args->jobs, "Uploads in flight at once (default 32)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1024}));
  add_progress_option(cmd, args->progress);
  auto* sign = cmd->add_option("--sign-key", args->sign_key,
                               "Sign the published manifest with this private key (from keygen): "
                               "manifest.sig goes up just before manifest.json, one version above "
                               "the bucket's and the tree's; needed when DIST is signed")
                   ->type_name("KEY");
  cmd->add_option("--expires-in", args->expires_in,
                  "With --sign-key, how long the signature holds: a number and s, m, h or d "
                  "(default 30d)")
      ->type_name("DURATION")
      ->check(duration_text())
      ->needs(sign);
  // `selected` is captured by reference and must outlive parsing; it is set only when `publish` is
  // the chosen subcommand.
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_publish(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
