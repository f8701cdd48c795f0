// `deps`: the dependency closure of one model, as the boot pack would collect it.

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
  bool json = false;
};

int run_deps(Context& ctx, const DepsArgs& args) {
  const std::uint32_t model_id = *parse_u32(args.model_id);  // validated by the parser
  auto reader = dat::QvaReader::open(args.input);
  if (!reader) return fail_file_with(ctx, args.input, reader.error());

  // The walk discards unreadable resources itself, so the only failure is opening.
  dat::QvaSource source(*reader);
  dat::VisitedKeys visited;
  dat::walk_model(source, model_id, visited, 0);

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
      "deps", "Print every key the model dependency walk reaches from MODEL_ID, sorted");
  deps->add_option("--input", args->input, "The QVA archive to read records from")
      ->type_name("ARCHIVE")->required();
  deps->add_option("MODEL_ID", args->model_id,
                   "Model file id in eor/portal: 0x-prefixed hexadecimal or decimal")
      ->required()
      ->check(u32_number());
  deps->add_flag("--json", args->json, "One JSON array of shard keys on stdout");
  deps->callback([&selected, args] {
    selected = [args](Context& ctx) { return run_deps(ctx, *args); };
  });
}

}  // namespace quarvel::tools::cli
