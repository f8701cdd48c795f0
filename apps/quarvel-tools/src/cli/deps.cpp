// `deps`: the dependency closure of one model, or what one landblock needs (the walk the
// boot pack runs for each landblock around the spawn, and the closure index stores).

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/qva_source.hpp"
#include "quarvel/dat/walk.hpp"
#include "quarvel/manifest/keys.hpp"

namespace quarvel::tools::cli {
namespace {

struct DepsArgs {
  std::string input;
  std::string model_id;
  std::string landblock;
  bool json = false;
};

int run_deps(Context& ctx, const DepsArgs& args) {
  auto reader = dat::QvaReader::open(args.input);
  if (!reader) return fail_file_with(ctx, args.input, reader.error());

  // The walk discards unreadable resources itself, so the only failure is opening.
  dat::QvaSource source(*reader);
  dat::VisitedKeys visited;
  if (!args.landblock.empty()) {
    // Only the low 16 bits name a landblock, as dat-shard's --spawn-landblock.
    dat::walk_landblock(source, *parse_u32(args.landblock) & 0xFFFF, visited);  // validated by the parser
  } else {
    dat::walk_model(source, *parse_u32(args.model_id), visited, 0);  // validated by the parser
  }

  std::vector<dat::NamespacedKey> keys(visited.begin(), visited.end());
  std::sort(keys.begin(), keys.end());
  std::string text;
  if (args.json) {
    nlohmann::ordered_json json = nlohmann::ordered_json::array();
    for (const auto& key : keys) {
      json.push_back(manifest::format_shard_key(key.namespace_label, key.file_id));
    }
    text = json.dump(2) + "\n";
  } else {
    for (const auto& key : keys) {
      text += manifest::format_shard_key(key.namespace_label, key.file_id);
      text += '\n';
    }
  }
  return write_out(ctx, text);
}

}  // namespace

void register_deps(CLI::App& app, Runner& selected) {
  auto args = std::make_shared<DepsArgs>();
  CLI::App* deps = app.add_subcommand(
      "deps",
      "Print every key the model dependency walk reaches from MODEL_ID, or that landblock LB "
      "needs, sorted");
  deps->add_option("--input", args->input, "The QVA archive to read records from")
      ->type_name("ARCHIVE")->required();
  auto* model = deps->add_option("MODEL_ID", args->model_id,
                                 "Model file id in eor/portal: 0x-prefixed hexadecimal or decimal")
                    ->check(u32_number());
  deps->add_option("--landblock", args->landblock,
                   "A landblock (x << 8 | y, as dat-shard's --spawn-landblock): its terrain and "
                   "info records and the closure of every object and building its info places")
      ->check(u32_number())
      ->type_name("LB")
      ->excludes(model);
  deps->add_flag("--json", args->json, "One JSON array of shard keys on stdout");
  deps->callback([&selected, args] {
    // One of the two; giving both is refused by `excludes` above.
    if (args->model_id.empty() && args->landblock.empty()) throw CLI::RequiredError("MODEL_ID or --landblock");
    selected = [args](Context& ctx) { return run_deps(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
