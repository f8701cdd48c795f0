/*
 * Runs the tools CLI on the standard streams, passing whether stderr is a terminal, and returns
 * its exit code.
 */
#include <unistd.h>

#include <iostream>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  quarvel::tools::cli::Context ctx{std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  const int code = quarvel::tools::cli::run(argc, argv, ctx);
  // Flushes explicitly, since stdio sync was turned off above.
  std::cout.flush();
  return code;
}
