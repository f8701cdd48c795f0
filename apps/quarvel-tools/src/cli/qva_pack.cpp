#include "cli/cli.hpp"

namespace quarvel::tools::cli {

void add_qva_pack(CLI::App& /*qva*/, Runner& /*selected*/) {}

}  // namespace quarvel::tools::cli
