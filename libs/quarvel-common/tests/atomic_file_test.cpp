/*
 * Tests that AtomicFile leaves the target untouched until commit, removes only its temporary when
 * dropped or when the commit fails, and gives the output a umask-derived mode. Also tests that
 * same_file compares device and inode rather than path spelling. Small helpers read, write and
 * count directory entries through the standard library.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "quarvel/common/atomic_file.hpp"
#include "quarvel/common/scratch_dir.hpp"

namespace quarvel::common {
namespace {

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
// Counting entries shows whether a temporary is present beside the target.
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}
void write_fd(int fd, std::string_view text) {
  // ASSERT_EQ in a void helper only returns from the helper, so a short write fails the test but
  // the caller keeps running.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(AtomicFile, TargetChangesOnlyOnCommit) {
  ScratchDir dir("atomic");
  const auto target = dir / "out.bin";
  put(target, "old");
  // With umask 027, a file created with mode 0666 gets 0640, which the mode check at the end
  // expects.
  const mode_t old_mask = ::umask(027);
  auto file = AtomicFile::create(target);
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->temp_path().parent_path(), dir.path());
  write_fd(file->fd(), "new");
  // Until the commit the old content stands.
  EXPECT_EQ(contents(target), "old");
  // Two entries: the old target and the temporary beside it.
  EXPECT_EQ(entries(dir.path()), 2u);
  ASSERT_TRUE(std::move(*file).commit());
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask, not mkstemp's 0600
}

TEST(AtomicFile, AbandonedOrFailedOutputRemovesOnlyTheTemporary) {
  ScratchDir dir("atomic");
  const auto target = dir / "out.bin";
  put(target, "old");
  {
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file);
    write_fd(file->fd(), "partial");
  }  // dropped without commit
  // Dropping the object without commit leaves the old content and no temporary.
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A commit that cannot rename (the target is now a non-empty directory).
  const auto blocked = dir / "blocked";
  auto file = AtomicFile::create(blocked);
  ASSERT_TRUE(file);
  // The directory is made after create, so only the rename at commit meets it.
  std::filesystem::create_directory(blocked);
  put(blocked / "inside", "x");
  auto committed = std::move(*file).commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(contents(blocked / "inside"), "x");
  EXPECT_EQ(entries(dir.path()), 2u);  // out.bin and blocked/, no temporary

  // A directory that does not exist: the error is the system's.
  auto missing = AtomicFile::create(dir / "no" / "out.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value(), ENOENT);
}

TEST(SameFile, ComparesDeviceAndInodeNotSpelling) {
  ScratchDir dir("atomic");
  const auto a = dir / "a";
  put(a, "x");
  put(dir / "b", "x");
  std::filesystem::create_hard_link(a, dir / "hard");
  std::filesystem::create_symlink(a, dir / "soft");
  EXPECT_TRUE(same_file(a, dir.path() / "." / "a"));
  EXPECT_TRUE(same_file(a, dir / "hard"));
  EXPECT_TRUE(same_file(dir / "soft", a));
  EXPECT_FALSE(same_file(a, dir / "b"));  // equal content is not the same file
  EXPECT_FALSE(same_file(a, dir / "missing"));
  // Two missing paths have no identity, so they are not the same file even with equal spelling.
  EXPECT_FALSE(same_file(dir / "missing", dir / "missing"));
}

}  // namespace
}  // namespace quarvel::common
