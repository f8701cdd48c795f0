// Runs the command line in-process, as the executable would with these arguments, with
// stdout and stderr captured and stderr not a terminal.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace quarvel::tools::cli {

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

/// `args` are the arguments after the program name. With `stdout_stream`, standard
/// output goes there instead of into `Outcome::out`.
inline Outcome run_cli(std::vector<std::string> args, std::ostream* stdout_stream = nullptr) {
  args.insert(args.begin(), "quarvel-tools");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Context ctx{stdout_stream ? *stdout_stream : out, err, false};
  const int code = run(static_cast<int>(argv.size()), argv.data(), ctx);
  return {code, out.str(), err.str()};
}

}  // namespace quarvel::tools::cli
