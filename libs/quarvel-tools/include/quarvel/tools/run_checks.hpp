#pragma once
// Checks around a pipeline run: the refusal of a run that could destroy its own input,
// made before anything is written, and the findings of a run that succeeded but
// probably did not do what was meant.

#include <cstddef>
#include <string>
#include <vector>

#include "quarvel/tools/error.hpp"
#include "quarvel/tools/input.hpp"
#include "quarvel/tools/options.hpp"

namespace quarvel::tools {

/// Refuses a run that would read a file it may replace: an input (the archive, or the
/// DAT databases when no archive is given) that lies inside the output directory tree,
/// judged by the identity of its real parent directories, or that is the same file
/// (device and inode, links followed) as a file of the existing output tree (looked for
/// only when the input has more than one name). Errors:
///   Validation "input {} is inside the output directory {}; refusing to write the tree over it"
///   Validation "input {} is the same file as {}; refusing to write the tree over it"
[[nodiscard]] ToolResult<void> check_inputs_outside_output(const DatShardOptions& options);

/// One line per finding of a run that succeeded: DAT paths given beside an archive
/// (ignored), a spawn landblock whose own terrain and info records are absent, an
/// empty boot pack (`boot_records` == 0).
[[nodiscard]] std::vector<std::string> run_warnings(const DatShardOptions& options,
                                                    const InputIndex& index,
                                                    std::size_t boot_records);

}  // namespace quarvel::tools
