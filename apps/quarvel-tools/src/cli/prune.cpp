// `prune`: removes what a tree in a directory no longer refers to, after a rebuild in
// place left the previous tree's shards, links and temporaries behind.

#include <memory>
#include <string>

#include "cli/cli.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/client/prune.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::tools::cli {
namespace {

struct PruneArgs {
  std::string dist;
  bool dry_run = false;
};

int run_prune(Context& ctx, const PruneArgs& args) {
  if (args.dist.starts_with("http://") || args.dist.starts_with("https://")) {
    return fail(ctx, about_file(args.dist, "prune works on a tree in a local directory"));
  }
  const std::filesystem::path root(args.dist);
  // Every catalog must read before anything goes: what the tree refers to has to be
  // known in full.
  auto fetcher = client::make_directory_store(root);
  auto refs = client::read_references(*fetcher);
  if (!refs) return fail_with(ctx, refs.error());
  auto strays = client::find_stray_files(root, *refs);
  if (!strays) return fail_with(ctx, strays.error());

  std::string text;
  std::size_t files = 0;
  std::size_t kept = 0;
  std::uint64_t bytes = 0;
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
    if (stray.recent) {
      ++kept;
      continue;
    }
    if (!args.dry_run) {
      auto removed = client::remove_stray_file(root, stray);
      if (!removed) {
        text += summary();
        if (const int written = write_out(ctx, text); written != kOk) return written;
        return fail_with(ctx, removed.error());
      }
      if (!*removed) continue;  // gone already, or replaced by another file
    }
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
      "refers to");
  cmd->add_option("DIST", args->dist, "The tree's directory")->required();
  cmd->add_flag("--dry-run", args->dry_run, "Print what would be removed and remove nothing");
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_prune(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
