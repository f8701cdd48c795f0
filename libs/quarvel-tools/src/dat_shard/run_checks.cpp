#include "quarvel/tools/run_checks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "fs_util.hpp"
#include "quarvel/common/publish.hpp"

namespace quarvel::tools {

namespace {

using common::FileIdentity;

std::optional<FileIdentity> identity_at(int dir_fd, const char* name, int flags) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, flags) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

struct Input {
  std::filesystem::path path;
  FileIdentity identity;
};

// The first file under the directory `dir_fd` (whose path is `dir`) that is one of the
// inputs: a regular file, or what a symbolic link names (a write may go through it).
// Directories are entered, links to them are not.
std::optional<std::pair<std::filesystem::path, const Input*>> find_input_in_tree(
    int dir_fd, const std::filesystem::path& dir, const std::vector<Input>& inputs, int depth) {
  if (depth > 64) return std::nullopt;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::optional<std::pair<std::filesystem::path, const Input*>> found;
  while (!found) {
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        found = find_input_in_tree(sub, dir / entry->d_name, inputs, depth + 1);
        ::close(sub);
      }
      continue;
    }
    std::optional<FileIdentity> id =
        FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    if (S_ISLNK(st.st_mode)) id = identity_at(fd, entry->d_name, 0);
    if (!id) continue;
    for (const auto& input : inputs) {
      if (input.identity == *id) found.emplace(dir / entry->d_name, &input);
    }
  }
  ::closedir(stream);
  return found;
}

ToolError refusal(const std::filesystem::path& input, std::string_view why,
                  const std::filesystem::path& other) {
  return ToolError::validation(fmt::format("input {} is {} {}; refusing to write the tree over it",
                                           detail::quoted(input), why, detail::quoted(other)));
}

}  // namespace

ToolResult<void> check_inputs_outside_output(const DatShardOptions& options) {
  const auto out = common::file_identity(options.output_dir);
  if (!out) return {};  // no tree yet: nothing of it can be an input
  std::vector<std::filesystem::path> paths;
  if (options.input) {
    paths.push_back(*options.input);
  } else {
    for (const auto& dat : {options.eor_portal, options.eor_cell, options.eor_local}) {
      if (dat) paths.push_back(*dat);
    }
  }
  std::vector<Input> inputs;
  for (const auto& path : paths) {
    const auto id = common::file_identity(path);
    if (!id) continue;  // reading it will report the problem
    inputs.push_back({path, *id});
    // The directories that really hold the file, links resolved, from its own upwards.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) continue;
    std::filesystem::path dir = std::filesystem::path(real).parent_path();
    std::free(real);
    for (;;) {
      if (common::file_identity(dir) == out) {
        return std::unexpected(refusal(path, "inside the output directory", options.output_dir));
      }
      const auto parent = dir.parent_path();
      if (parent == dir || parent.empty()) break;
      dir = parent;
    }
  }
  // Another name of an input inside the tree is a hard link: only an input with more
  // than one name can have one, so the tree (a walk of every file) is looked through
  // only for those.
  std::erase_if(inputs, [](const Input& input) {
    struct stat st {};
    return ::stat(input.path.c_str(), &st) != 0 || st.st_nlink < 2;
  });
  if (inputs.empty()) return {};
  const int root = ::open(options.output_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return {};
  const auto found = find_input_in_tree(root, options.output_dir, inputs, 0);
  ::close(root);
  if (found) return std::unexpected(refusal(found->second->path, "the same file as", found->first));
  return {};
}

std::vector<std::string> run_warnings(const DatShardOptions& options, const InputIndex& index,
                                      std::size_t boot_records) {
  std::vector<std::string> warnings;
  if (options.input) {
    std::string ignored;
    const std::pair<const char*, bool> dats[] = {{"--eor-portal", options.eor_portal.has_value()},
                                                 {"--eor-cell", options.eor_cell.has_value()},
                                                 {"--eor-local", options.eor_local.has_value()}};
    for (const auto& [name, given] : dats) {
      if (given) ignored += (ignored.empty() ? "" : ", ") + std::string(name);
    }
    if (!ignored.empty()) warnings.push_back(ignored + " ignored: --input is given");
  }
  const std::uint32_t landblock = options.spawn_landblock & 0xFFFF;
  const std::uint32_t terrain = (landblock << 16) | 0xFFFF;
  const std::uint32_t info = (landblock << 16) | 0xFFFE;
  if (!index.find("eor/cell", terrain) && !index.find("eor/cell", info)) {
    warnings.push_back(fmt::format(
        "spawn landblock 0x{:04X} has no records in the input (eor/cell 0x{:08X} and 0x{:08X} "
        "are absent)",
        landblock, terrain, info));
  }
  if (boot_records == 0) warnings.push_back("boot pack is empty: the input holds none of its records");
  return warnings;
}

}  // namespace quarvel::tools
