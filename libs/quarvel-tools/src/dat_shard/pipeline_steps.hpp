#pragma once
// Steps of the two pipelines over an input index. Internal to quarvel_tools.

#include <cstdint>
#include <filesystem>

#include "staged.hpp"
#include "quarvel/tools/input.hpp"

namespace quarvel::tools::detail {

/// stage_boot_pack reading the walked and kept records from `index` as it needs them.
[[nodiscard]] ToolResult<StagedBootPack> stage_index_boot_pack(const InputIndex& index,
                                                               std::uint32_t landblock,
                                                               const std::filesystem::path& output_dir,
                                                               const ProgressFn& progress);

}  // namespace quarvel::tools::detail
