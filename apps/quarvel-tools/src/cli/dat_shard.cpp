// `dat-shard`: build a distribution tree with the sharding pipeline.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/trust.hpp"
#include "quarvel/common/duration.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/try.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/tree_paths.hpp"
#include "quarvel/gen/world_gen.hpp"
#include "quarvel/tools/dat_shard.hpp"

namespace quarvel::tools::cli {
namespace {

// The largest --pack-size: a previous pack is read whole to be kept by a later run.
constexpr std::uint64_t kMaxPackSizeOption = std::uint64_t{1} << 30;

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
  bool packs = false;
  std::string pack_size;
};

struct Summary {
  unsigned layout;
  std::size_t records, shards, namespaces, boot_records;
  std::uint64_t boot_size;
  // Layout 2 only.
  std::uint64_t catalogs_size = 0, closure_index_size = 0;
  // With --packs.
  bool packs = false;
  std::uint64_t shards_size = 0, packs_size = 0, pack_index_size = 0;
  std::size_t pack_count = 0, new_packs = 0;
  bool repacked = false;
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
      case ProgressStage::Packs: return "packs";
    }
    return "";
  }
  Context& ctx_;
  ProgressMode mode_;
  ProgressStage stage_ = ProgressStage::Loading;
  std::uint64_t total_ = 0;
  std::optional<Progress> current_;
};

/// While a run writes into a tree, an interrupt (Ctrl-C, SIGTERM, SIGHUP) first removes
/// the temporaries this process has staged there (".NAME.tmp-PID-N"), then ends the
/// process by the same signal: the tree is left as it was, or, past the first rename, as
/// the renames made it. The signals are taken by a thread of their own (sigwait), so the
/// removal runs as ordinary code, not in a signal handler; every thread the run starts
/// inherits the blocked mask.
class InterruptCleanup {
 public:
  explicit InterruptCleanup(std::filesystem::path root) : root_(std::move(root)) {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    if (::pthread_sigmask(SIG_BLOCK, &set_, &previous_) != 0) return;
    active_ = true;
    thread_ = std::thread([this] { wait(); });
  }
  InterruptCleanup(const InterruptCleanup&) = delete;
  InterruptCleanup& operator=(const InterruptCleanup&) = delete;
  ~InterruptCleanup() {
    if (!active_) return;
    stopping_ = true;
    ::pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  void wait() {
    int sig = 0;
    while (::sigwait(&set_, &sig) != 0) {
    }
    if (stopping_) return;
    remove_temporaries();
    // Die of the signal, as the shell expects of an interrupted command.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

  // The tree's root and two levels below it: manifest/, closure/, shards/, and the
  // shards' prefix and namespace directories.
  void remove_temporaries() const {
    const std::string mark = fmt::format(".tmp-{}-", ::getpid());
    std::vector<std::pair<std::filesystem::path, int>> dirs{{root_, 0}};
    while (!dirs.empty()) {
      auto [dir, depth] = std::move(dirs.back());
      dirs.pop_back();
      std::error_code ec;
      for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && !it->is_symlink(kind_ec)) {
          if (depth < 2) dirs.emplace_back(it->path(), depth + 1);
        } else if (name.starts_with(".") && name.find(mark) != std::string::npos) {
          ::unlink(it->path().c_str());
        }
      }
    }
  }

  std::filesystem::path root_;
  sigset_t set_{};
  sigset_t previous_{};
  bool active_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// What signing a run did: the envelope now at manifest.sig, and whether it is the one
/// that was there (the tree did not change).
struct Signed {
  client::EnvelopePayload payload;
  bool kept = false;
};

/// Reads one file the run staged, for its pin.
ToolResult<client::Pin> pin_file(const std::filesystem::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes) {
    return std::unexpected(ToolError::validation(
        fmt::format("{}: {}", common::quoted_form(path.string()), bytes.error().to_string())));
  }
  return client::pin_of(*bytes);
}

/// The envelope in place is kept when it vouches for exactly the staged tree, carries a
/// valid signature by `key` and has at least half of the asked lifetime left: a rerun
/// over unchanged input then changes no byte of the tree and no client's version.
bool keeps(const client::Envelope& env, const publish::TreePins& pins, const publish::PrivateKey& key,
           std::chrono::seconds expires_in) {
  const auto& p = env.payload;
  if (p.manifest != pins.manifest || p.boot_pack != pins.boot_pack || p.catalogs != pins.catalogs) return false;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (p.expires <= now || p.expires - now < expires_in / 2) return false;
  const auto message = client::signed_message(env.payload_type, env.payload_bytes);
  for (const auto& sig : env.signatures) {
    if (sig.key_id == key.public_key().id && client::verify_signature(key.public_key(), message, sig.sig)) {
      return true;
    }
  }
  return false;
}

/// Signs what the run staged, with the rest of the run (see SignFn).
ToolResult<std::optional<std::string>> sign_staged(const std::filesystem::path& output_dir,
                                                   const StagedTree& tree, const publish::PrivateKey& key,
                                                   std::chrono::seconds expires_in, Signed& out) {
  auto failed = [](std::string message) { return std::unexpected(ToolError::validation(std::move(message))); };
  publish::TreePins pins;
  pins.manifest = client::pin_of(tree.manifest);
  QUARVEL_TRY(pins.boot_pack, pin_file(tree.boot_pack));
  for (const auto& [label, path] : tree.catalogs) {
    QUARVEL_TRY(auto pin, pin_file(path));
    pins.catalogs.emplace(label, std::move(pin));
  }

  auto store = client::make_directory_store(output_dir);
  auto previous = publish::previous_envelope(*store);
  if (!previous) {
    return failed(previous.error().message + "; the envelope there does not read (move it away to start again at version 1)");
  }
  if (previous->envelope && keeps(*previous->envelope, pins, key, expires_in)) {
    out = {previous->envelope->payload, true};
    return std::optional<std::string>{};
  }

  // The tree keeps its identifier (and its history in every client) across rebuilds.
  publish::SignOptions sign_options;
  sign_options.expires_in = expires_in;
  sign_options.previous_version = previous->version;
  sign_options.tree_id = previous->tree_id;
  auto text = publish::sign_pins(pins, key, sign_options);
  if (!text) return failed(std::move(text.error().message));
  auto env = client::parse_envelope(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!env) return failed(std::move(env.error().message));
  out = {env->payload, false};
  return std::optional<std::string>(std::move(*text));
}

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
  Summary s{2, r.record_count, r.shard_count, r.namespace_count, r.boot_record_count,
            r.manifest.boot_pack.size, r.catalogs_size, r.closure_index_size};
  s.packs = r.manifest.packs.has_value();
  s.shards_size = r.shards_size;
  s.packs_size = r.packs_size;
  s.pack_index_size = r.pack_index_size;
  s.pack_count = r.pack_count;
  s.new_packs = r.new_pack_count;
  s.repacked = r.repacked;
  return s;
}

CLI::Validator pack_size_text() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto size = gen_world::parse_size(text);
        if (!size) return "not a size (bytes, or a number with B, KB, MB, GB, KiB, MiB, GiB): " + text;
        if (*size == 0 || *size > kMaxPackSizeOption) return fmt::format("pack size {} is not 1 byte to 1GiB", text);
        return {};
      },
      "BYTES", "pack_size");
}

int run_dat_shard(Context& ctx, const ShardArgs& args) {
  // The key is read before anything is built: a key that cannot be used fails the run
  // while the previous tree is still whole.
  std::optional<publish::PrivateKey> sign_key;
  auto expires_in = common::parse_duration(args.expires_in);
  if (!expires_in) {
    return fail(ctx, fmt::format("--expires-in {}: {}", common::quoted_form(args.expires_in), expires_in.error()));
  }
  // An input of the wrong kind is named as what it is, before anything is created.
  // (An input inside the output directory is the pipeline's to refuse, for that.)
  if (args.input && !lies_within(*args.input, args.output_dir)) {
    if (auto wrong = wrong_kind(*args.input, InputKind::QvaArchive, "--input takes an archive, as qva pack writes")) {
      return fail(ctx, *wrong);
    }
  }
  for (const auto& [option, path] : {std::pair{"--eor-portal", &args.eor_portal}, std::pair{"--eor-cell", &args.eor_cell},
                                     std::pair{"--eor-local", &args.eor_local}}) {
    if (!*path || args.input || lies_within(**path, args.output_dir)) continue;
    if (auto wrong = wrong_kind(**path, InputKind::DatDatabase,
                                fmt::format("{} takes a DAT database; give an archive as --input", option))) {
      return fail(ctx, *wrong);
    }
  }
  if (args.sign_key) {
    auto key = publish::load_private_key(*args.sign_key);
    if (!key) return fail_with(ctx, key.error());
    sign_key = std::move(*key);
  }
  const InterruptCleanup cleanup(args.output_dir);
  DatShardOptions options;
  options.output_dir = args.output_dir;
  if (args.input) options.input = *args.input;
  if (args.eor_portal) options.eor_portal = *args.eor_portal;
  if (args.eor_cell) options.eor_cell = *args.eor_cell;
  if (args.eor_local) options.eor_local = *args.eor_local;
  options.spawn_landblock = *parse_u32(args.spawn_landblock);  // validated by the parser
  options.layout = static_cast<std::uint8_t>(args.layout);
  options.jobs = args.jobs;
  if (args.packs && args.layout == 1) return fail(ctx, "--packs needs layout 2");
  options.packs = args.packs;
  // Validated by the parser, which also takes it only with --packs.
  if (!args.pack_size.empty()) options.pack_target_size = *gen_world::parse_size(args.pack_size);
  // The envelope is staged with the tree and renamed into place with it.
  Signed signed_as;
  if (sign_key) {
    options.sign = [&](const StagedTree& tree) {
      return sign_staged(args.output_dir, tree, *sign_key, *expires_in, signed_as);
    };
  }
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
    if (*expires_in <= std::chrono::seconds{0}) {
      warn(ctx, fmt::format("--expires-in {}: the signature has already expired; clients that check it refuse the tree",
                            common::quoted_form(args.expires_in)));
    }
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
    if (summary.packs) {
      json["shards_size"] = summary.shards_size;
      json["packs"] = summary.pack_count;
      json["packs_size"] = summary.packs_size;
      json["pack_index_size"] = summary.pack_index_size;
      json["new_packs"] = summary.new_packs;
      json["repacked"] = summary.repacked;
    }
    if (sign_key) {
      json["signature_version"] = signed_as.payload.version;
      json["signature_expires"] = client::format_utc(signed_as.payload.expires);
      json["signature_kept"] = signed_as.kept;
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
  if (summary.packs) {
    line += fmt::format("; packs {} ({} new{}), {} bytes beside {} bytes of shards, index {} bytes", summary.pack_count,
                        summary.new_packs, summary.repacked ? ", repacked" : "", summary.packs_size,
                        summary.shards_size, summary.pack_index_size);
  }
  line += "\n";
  if (sign_key) {
    line += fmt::format("{} {}: version {}, expires {}, key {}, tree {}\n",
                        signed_as.kept ? "signature kept (tree unchanged)" : "signed",
                        common::quoted_form(envelope_path.string()), signed_as.payload.version,
                        client::format_utc(signed_as.payload.expires), signed_as.payload.key_id,
                        signed_as.payload.tree_id);
  }
  return write_out(ctx, line);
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
  CLI::Option* packs = cmd->add_flag("--packs", args->packs,
                "Layout 2: also write the records into a few large packs (packs/), ordered from the "
                "spawn landblock outward, for installs and mirrors in a few requests; an extra copy "
                "of the records. Over a tree with packs, keeps the packs still in use and writes "
                "only what changed into new ones");
  cmd->add_option("--pack-size", args->pack_size,
                  "With --packs: close a pack once it holds this many bytes (1 to 1GiB; bytes, or a "
                  "number with B, KB, MB, GB, KiB, MiB, GiB; default 32MiB)")
      ->type_name("BYTES")
      ->check(pack_size_text())
      ->needs(packs);
  cmd->add_flag("--json", args->json, "One JSON summary object on stdout");
  add_progress_option(cmd, args->progress);
  cmd->add_option("--sign-key", args->sign_key,
                  "Sign the tree with this private key (see sign): manifest.sig, staged with the "
                  "tree and renamed just before manifest.json, version one above the previous "
                  "envelope's; kept as it is when the tree does not change")
      ->type_name("KEY");
  cmd->add_option("--expires-in", args->expires_in,
                  "With --sign-key: how long the signature holds (default 30d)")
      ->type_name("DURATION")
      ->check(duration_text());
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_dat_shard(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
