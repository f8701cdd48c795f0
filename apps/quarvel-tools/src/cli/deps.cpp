#include "cli/cli.hpp"

namespace quarvel::tools::cli {

void register_deps(CLI::App& /*app*/, Runner& /*selected*/) {}

}  // namespace quarvel::tools::cli
