#include "cli/cli.hpp"

namespace quarvel::tools::cli {

void add_qva_inspect(CLI::App& /*qva*/, Runner& /*selected*/) {}

}  // namespace quarvel::tools::cli
