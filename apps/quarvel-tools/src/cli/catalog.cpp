#include "cli/cli.hpp"

namespace quarvel::tools::cli {

void register_catalog(CLI::App& /*app*/, Runner& /*selected*/) {}

}  // namespace quarvel::tools::cli
