/*
 * Registers the `qva` command group, which demands exactly one subcommand, inspect's or pack's, on
 * each run.
 */
#include "cli/cli.hpp"

namespace quarvel::tools::cli {

void register_qva(CLI::App& app, Runner& selected) {
  CLI::App* qva = app.add_subcommand("qva", "Inspect, verify and pack QVA archives");
  qva->require_subcommand(1);
  add_qva_inspect(*qva, selected);
  add_qva_pack(*qva, selected);
}

}  // namespace quarvel::tools::cli
