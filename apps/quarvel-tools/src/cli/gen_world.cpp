// `gen-world`: writes a synthetic world (portal, cell and local DAT databases) for demos,
// tests and benchmarks.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/gen/world_gen.hpp"

namespace quarvel::tools::cli {
namespace {

// The numbers stay as text and are parsed again in run_gen_world; an empty text means the option
// was not given, and WorldOptions keeps its own default for it.
struct GenWorldArgs {
  std::string output_dir;
  std::string size;
  std::string seed;
  std::string spawn_landblock;
  bool json = false;
  ProgressMode progress = ProgressMode::Auto;
};

// Accepts a text only when parse_size reads it and the size is at most kMaxWorldSize; the empty
// string returned means the text is valid.
CLI::Validator size_value() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const auto size = gen_world::parse_size(text);
        if (!size) return "not a size (bytes, or a number with B, KB, MB, GB, KiB, MiB, GiB): " + text;
        if (*size > gen_world::kMaxWorldSize) {
          return fmt::format("size {} is above the largest world, {} bytes", text,
                             gen_world::kMaxWorldSize);
        }
        return {};
      },
      "SIZE", "world_size");
}

// Same contract as u32_number but with the whole 64-bit range as the upper bound, for the seed.
CLI::Validator u64_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return parse_number(text, UINT64_MAX) ? std::string{}
                                              : "not a number (0x-prefixed hexadecimal or decimal): " + text;
      },
      "NUMBER", "u64_number");
}

int run_gen_world(Context& ctx, const GenWorldArgs& args) {
  // The validators have accepted the texts already.
  gen_world::WorldOptions options;
  options.output_dir = args.output_dir;
  // Dereferencing is sound only because size_value and u64_number have accepted these texts; an
  // empty text skips the assignment.
  if (!args.size.empty()) options.size = *gen_world::parse_size(args.size);
  if (!args.seed.empty()) options.seed = *parse_number(args.seed, UINT64_MAX);
  // The whole 32-bit value is passed on here; nothing in this function keeps only the low 16 bits.
  if (!args.spawn_landblock.empty()) options.spawn_landblock = *parse_u32(args.spawn_landblock);

  // The progress display is created on the first report, since only then is the total known; if
  // the generator never reports, none is shown.
  std::optional<Progress> progress;
  auto report = [&](std::uint64_t done, std::uint64_t total) {
    if (!progress) progress.emplace(ctx, args.progress, "gen-world bytes", total);
    progress->update(done);
  };
  auto summary = gen_world::generate_world(options, report);
  // The display is closed before the result is checked, so that a failure's message does not land
  // in the middle of a progress line.
  if (progress) progress->finish();
  if (!summary) return fail(ctx, summary.error());

  std::string text;
  if (args.json) {
    nlohmann::ordered_json databases = nlohmann::ordered_json::array();
    for (const auto& db : summary->databases) {
      databases.push_back({{"file", db.file},
                           {"records", db.records},
                           {"compressed", db.compressed},
                           {"duplicates", db.duplicates},
                           {"bytes", db.bytes}});
    }
    // The seed is read from the options, so the default appears when --seed was not given, while
    // the spawn landblock is the one the generator reports back in its summary.
    nlohmann::ordered_json doc = {{"output_dir", args.output_dir},
                                  {"seed", options.seed},
                                  {"spawn_landblock", summary->spawn_landblock},
                                  {"records", summary->records()},
                                  {"bytes", summary->bytes()},
                                  {"databases", std::move(databases)}};
    text = doc.dump(2) + "\n";
  } else {
    for (const auto& db : summary->databases) {
      text += fmt::format("{}\t{} records\t{} compressed\t{} duplicates\t{} bytes\n", db.file,
                          db.records, db.compressed, db.duplicates, db.bytes);
    }
    // Landblocks print as four hex digits, so 0xA9B4 prints as "spawn 0xA9B4" and the grid as its
    // lowest and highest landblock.
    text += fmt::format(
        "total\t{} records\t{} bytes\tlandblocks 0x{:04X}..0x{:04X}\tspawn 0x{:04X}\n",
        summary->records(), summary->bytes(), summary->grid_min, summary->grid_max,
        summary->spawn_landblock);
  }
  return write_out(ctx, text);
}

}  // namespace

void register_gen_world(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<GenWorldArgs>();
  CLI::App* cmd = app.add_subcommand(
      "gen-world", "Write a synthetic world: portal.dat, cell.dat and local.dat");
  cmd->add_option("--output-dir", args->output_dir, "Directory to write the databases into")
      ->type_name("DIR")
      ->required();
  cmd->add_option("--size", args->size,
                  "Approximate total size: bytes, or e.g. 2MB, 500MiB, 1GiB (default 2MB)")
      ->check(size_value());
  cmd->add_option("--seed", args->seed, "Seed; the same seed and size give the same files (default 1)")
      ->check(u64_number());
  cmd->add_option("--spawn-landblock", args->spawn_landblock,
                  "Landblock the grid is centred on (default 0xA9B4; low 16 bits used)")
      ->check(u32_number());
  cmd->add_flag("--json", args->json, "Print the summary as one JSON object");
  add_progress_option(cmd, args->progress);
  // This subcommand adds no check of its own; parsing and the validators decide everything before
  // the run is selected.
  cmd->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_gen_world(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
