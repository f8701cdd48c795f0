// `keygen` and `sign`: a publisher's key and the signed envelope beside manifest.json;
// and the --trusted-key / --state-dir / --http2-prior-knowledge options of the commands
// that read a tree.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "cli/cli.hpp"
#include "quarvel/publish/signing.hpp"
#include "quarvel/client/s3.hpp"
#include "quarvel/common/duration.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/tree_paths.hpp"

namespace quarvel::tools::cli {

// CLI11 keeps references into `args`, so the caller must keep that TrustArgs alive until the
// command runs.
void add_trust_options(CLI::App* cmd, TrustArgs& args) {
  cmd->add_option("--trusted-key", args.keys,
                  "A PEM public key (KEY.pub) the tree must be signed by; repeatable, any one "
                  "suffices. Refuses a tree that is unsigned, tampered with, expired or older "
                  "than one accepted before")
      ->type_name("PUB")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option("--state-dir", args.state_dir,
                  "Where the highest accepted version of each tree is kept (default "
                  "$XDG_STATE_HOME/quarvel or ~/.local/state/quarvel)")
      ->type_name("DIR");
  cmd->add_flag("--http2-prior-knowledge", args.http2_prior_knowledge,
                "Speak HTTP/2 to an http:// tree without asking first (h2c), for servers that "
                "offer it: many requests share one connection");
  cmd->add_option("--cacert", args.cacert,
                  "CA certificates (PEM) to check https:// servers against, for a private CA; "
                  "default: CURL_CA_BUNDLE when set, else the system's")
      ->type_name("FILE");
}

// The CA file is opened only to prove it readable before any request; HttpOptions receives the
// path, not its contents.
std::expected<client::HttpOptions, std::string> http_options(const TrustArgs& args) {
  client::HttpOptions http;
  http.http2_prior_knowledge = args.http2_prior_knowledge;
  // An empty path means no --cacert, and ca_file keeps its default.
  if (!args.cacert.empty()) {
    std::ifstream in(args.cacert);
    if (!in) {
      // errno is copied at once, before fmt::format or strerror can change it.
      const int code = errno;
      return std::unexpected(fmt::format("{}: --cacert: {} (os error {})", common::quoted_form(args.cacert),
                                         std::strerror(code), code));
    }
    http.ca_file = args.cacert;
  }
  return http;
}

// Steps run in order: kind check, S3 credentials, HTTP options, store, then trust. Without keys
// the plain store comes back and `trusted` stays null; callers test that pointer to know whether a
// commit is owed.
std::expected<OpenedTree, std::string> open_tree(std::string_view dist, const TrustArgs& args,
                                                 std::string_view endpoint) {
  if (auto wrong = wrong_kind(dist, InputKind::Tree, "give the directory that holds manifest.json, or its URL")) {
    return std::unexpected(std::move(*wrong));
  }
  // Credentials are looked for before the store is made, so that their absence names the
  // bucket that wanted them.
  if (client::is_s3_url(dist)) {
    // The configuration is built only to fail early and is then dropped; open_store receives the
    // endpoint again.
    if (auto config = client::s3_config_from_environment(endpoint); !config) {
      return std::unexpected(about_file(dist, config.error().message));
    }
  }
  auto http = http_options(args);
  if (!http) return std::unexpected(std::move(http.error()));
  auto store = client::open_store(dist, endpoint, *http);
  if (!store) return std::unexpected(std::move(store.error().message));
  OpenedTree opened;
  if (args.keys.empty()) {
    opened.store = std::move(*store);
    return opened;
  }
  client::TrustOptions trust;
  // Every listed key must load, and one unreadable file aborts the open even though a single
  // matching key would be enough.
  for (const std::string& file : args.keys) {
    auto key = client::load_public_key(file);
    if (!key) return std::unexpected(std::move(key.error().message));
    trust.keys.push_back(std::move(*key));
  }
  trust.state_dir = args.state_dir;
  auto checked = client::TrustedStore::open(std::move(*store), std::move(trust));
  if (!checked) return std::unexpected(std::move(checked.error().message));
  // The raw pointer is taken before the move; moving the smart pointer leaves the pointee where it
  // is, now owned by opened.store.
  opened.trusted = checked->get();
  opened.store = std::move(*checked);
  return opened;
}

namespace {

struct KeygenArgs {
  std::string output;
};

// The public key's path is the private path plus ".pub", so `--output k` reports k and k.pub.
int run_keygen(Context& ctx, const KeygenArgs& args) {
  auto id = publish::write_new_key(args.output);
  if (!id) return fail_with(ctx, id.error());
  return write_out(ctx, fmt::format("key {}: private key {}, public key {}\n", *id,
                                    common::quoted_form(args.output), common::quoted_form(args.output + ".pub")));
}

struct SignArgs {
  std::string dist;
  std::string key;
  std::string expires_in = "30d";
};

// The duration is parsed before the tree and key are touched, so a bad --expires-in costs no key
// load.
int run_sign(Context& ctx, const SignArgs& args) {
  auto expires_in = common::parse_duration(args.expires_in);
  if (!expires_in) return fail(ctx, fmt::format("--expires-in {}: {}", common::quoted_form(args.expires_in),
                                                expires_in.error()));
  if (auto wrong = wrong_kind(args.dist, InputKind::Tree, "sign signs the directory that holds manifest.json")) {
    return fail(ctx, *wrong);
  }
  auto key = publish::load_private_key(args.key);
  if (!key) return fail_with(ctx, key.error());
  // duration_text accepts zero, so a value such as "0d" reaches this point; it draws a warning,
  // not a refusal, and the tree is still signed.
  if (*expires_in <= std::chrono::seconds{0}) {
    warn(ctx, fmt::format("--expires-in {}: the signature has already expired; clients that check it refuse the tree",
                          common::quoted_form(args.expires_in)));
  }
  auto envelope = publish::sign_directory(args.dist, *key, *expires_in);
  if (!envelope) return fail_with(ctx, envelope.error());
  // The printed path is DIST joined with kEnvelopeFile, where the envelope was written.
  return write_out(ctx, fmt::format("signed {}: version {}, expires {}, key {}, tree {}\n",
                                    common::quoted_form((std::filesystem::path(args.dist) /
                                                         manifest::kEnvelopeFile).string()),
                                    envelope->payload.version, client::format_utc(envelope->payload.expires),
                                    envelope->payload.key_id, envelope->payload.tree_id));
}

}  // namespace

// Each block owns its own shared args, so keygen and sign never share option targets.
void register_trust(CLI::App& app, Runner& selected) {
  {
    auto args = std::make_shared<KeygenArgs>();
    CLI::App* cmd = app.add_subcommand(
        "keygen", "Make an Ed25519 signing key: KEY (private, mode 0600) and KEY.pub; never overwrites");
    cmd->add_option("--output", args->output, "The private key file; the public key goes to KEY.pub")
        ->type_name("KEY")
        ->required();
    cmd->callback([&selected, args] {
      selected = [args](Context& ctx) { return run_keygen(ctx, *args); };
    });
  }
  {
    auto args = std::make_shared<SignArgs>();
    CLI::App* cmd = app.add_subcommand(
        "sign", "Sign a tree: write manifest.sig beside manifest.json, pinning the manifest, the "
                "catalogs and the boot pack, with a version one above the previous envelope's");
    cmd->add_option("DIST", args->dist, "The tree's directory")->required();
    cmd->add_option("--key", args->key, "The private key (from keygen)")->type_name("KEY")->required();
    // No needs() here, unlike publish, because --key is required anyway.
    cmd->add_option("--expires-in", args->expires_in,
                    "How long the signature holds: a number and s, m, h or d (default 30d)")
        ->type_name("DURATION")
      ->check(duration_text());
    cmd->callback([&selected, args] {
      selected = [args](Context& ctx) { return run_sign(ctx, *args); };
    });
  }
}

}  // namespace quarvel::tools::cli
