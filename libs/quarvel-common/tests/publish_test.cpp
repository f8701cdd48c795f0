#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "quarvel/common/publish.hpp"
#include "quarvel/testing/scratch_dir.hpp"

namespace quarvel::common {
namespace {

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void put(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::size_t entries(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
// The id of a process that has exited and been reaped.
pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(PendingFile, TargetChangesOnlyOnCommit) {
  ScratchDir dir("publish");
  const auto target = dir / "out.bin";
  put(target, "old");
  const mode_t old_mask = ::umask(027);
  auto file = PendingFile::create(target);
  ::umask(old_mask);
  ASSERT_TRUE(file) << file.error().to_string();
  // ".TARGET.tmp-PID-N" beside the target: the owner is in the name.
  EXPECT_EQ(file->temp_path().parent_path(), dir.path());
  EXPECT_TRUE(file->temp_path().filename().string().starts_with(
      ".out.bin.tmp-" + std::to_string(::getpid()) + "-"))
      << file->temp_path();
  ASSERT_TRUE(file->write_all(bytes("new")));
  // Until the commit the old content stands.
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(dir.path()), 2u);
  ASSERT_TRUE(std::move(*file).commit());
  EXPECT_EQ(contents(target), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 less the umask, not mkstemp's 0600
}

TEST(PendingFile, AbandonedOrFailedOutputRemovesOnlyTheTemporary) {
  ScratchDir dir("publish");
  const auto target = dir / "out.bin";
  put(target, "old");
  {
    auto file = PendingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all(bytes("partial")));
  }  // dropped without commit
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A write that fails (the descriptor is gone) publishes nothing.
  {
    auto file = PendingFile::create(target);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->close_file());
    auto written = file->write_all(bytes("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().raw_os_error(), EBADF);
  }
  EXPECT_EQ(contents(target), "old");
  EXPECT_EQ(entries(dir.path()), 1u);

  // A commit that cannot rename (the target is now a non-empty directory).
  const auto blocked = dir / "blocked";
  auto file = PendingFile::create(blocked);
  ASSERT_TRUE(file);
  std::filesystem::create_directory(blocked);
  put(blocked / "inside", "x");
  auto committed = std::move(*file).commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(contents(blocked / "inside"), "x");
  EXPECT_EQ(entries(dir.path()), 2u);  // out.bin and blocked/, no temporary

  // A directory that does not exist: the error is the system's.
  auto missing = publish_file(dir / "no" / "out.bin", bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(PendingFile, NoReplaceKeepsAnExistingTarget) {
  ScratchDir dir("publish");
  const auto target = dir / "ab12.bin";
  ASSERT_TRUE(publish_file(target, bytes("first"), {.no_replace = true}));
  EXPECT_EQ(contents(target), "first");
  auto again = publish_file(target, bytes("second"), {.no_replace = true});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().raw_os_error(), EEXIST);
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(entries(dir.path()), 1u);
}

// An unnamed temporary: nothing at all shows in the directory until the commit links the
// whole file in, over a file already there unless no_replace; an abandoned one leaves
// nothing, and the mode is a plainly created file's. Relative to a path and to an open
// directory alike.
TEST(PendingFile, UnnamedTemporaryAppearsOnlyWhole) {
  ScratchDir dir("publish");
  const int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto create = [&](bool at_dir, const std::string& name, bool no_replace) {
    const PublishOptions options{.no_replace = no_replace, .unnamed = true};
    return at_dir ? PendingFile::create_at(fd, name, options)
                  : PendingFile::create(dir / name, options);
  };
  for (const bool at_dir : {false, true}) {
    SCOPED_TRACE(at_dir ? "at an open directory" : "by path");
    const std::string name = at_dir ? "at.bin" : "path.bin";
    const auto target = dir / name;
    const std::size_t before = entries(dir.path());

    const mode_t old_mask = ::umask(027);
    auto fresh = create(at_dir, name, false);
    ::umask(old_mask);
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_TRUE(fresh->temp_path().empty());
    ASSERT_TRUE(fresh->write_all(bytes("first")));
    EXPECT_EQ(entries(dir.path()), before);  // no name of any kind yet
    ASSERT_TRUE(std::move(*fresh).commit());
    EXPECT_EQ(contents(target), "first");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A name already taken: replaced through a temporary name, which does not stay.
    auto over = create(at_dir, name, false);
    ASSERT_TRUE(over);
    ASSERT_TRUE(over->write_all(bytes("second")));
    ASSERT_TRUE(std::move(*over).commit());
    EXPECT_EQ(contents(target), "second");
    EXPECT_EQ(entries(dir.path()), before + 1);

    auto kept = create(at_dir, name, true);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->write_all(bytes("third")));
    auto refused = std::move(*kept).commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().raw_os_error(), EEXIST);

    {
      auto dropped = create(at_dir, name, false);
      ASSERT_TRUE(dropped);
      ASSERT_TRUE(dropped->write_all(bytes("partial")));
    }
    EXPECT_EQ(contents(target), "second");
    EXPECT_EQ(entries(dir.path()), before + 1);
  }
  ::close(fd);
}

// Relative to an open directory (an O_PATH handle, as the pipeline holds its shard
// directories): the temporary and the rename stay in that directory.
TEST(PendingFile, PublishesRelativeToAnOpenDirectory) {
  ScratchDir dir("publish");
  std::filesystem::create_directory(dir / "sub");
  const int fd = ::open((dir / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string dead = temporary_name("x.bin", static_cast<std::uint64_t>(gone_pid()), 0);
  put(dir / "sub" / dead, "left by a killed run");
  ASSERT_TRUE(publish_file_at(fd, "x.bin", bytes("content")));
  auto pending = PendingFile::create_at(fd, "y.bin");
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->temp_path().parent_path(), "");
  ASSERT_TRUE(pending->write_all(bytes("why")));
  ASSERT_TRUE(std::move(*pending).commit());
  ::close(fd);
  EXPECT_EQ(contents(dir / "sub" / "x.bin"), "content");
  EXPECT_EQ(contents(dir / "sub" / "y.bin"), "why");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub" / dead));
  EXPECT_EQ(entries(dir / "sub"), 2u);
  EXPECT_FALSE(PendingFile::create_at(-1, "z.bin"));
}

// Creating a temporary clears the dead temporaries of the same target, and only those.
TEST(PendingFile, RemovesOnlyDeadTemporariesOfTheSameTarget) {
  const pid_t gone = gone_pid();
  const pid_t alive = ::getppid();
  const pid_t self = ::getpid();
  const struct {
    std::string name;
    bool directory;
    bool removed;
  } kCases[] = {
      {fmt::format(".out.bin.tmp-{}-0", gone), false, true},
      {fmt::format(".out.bin.tmp-{}-77", gone), false, true},
      {fmt::format(".out.bin.tmp-{}-0", alive), false, false},  // a run still going
      {fmt::format(".out.bin.tmp-{}-9", self), false, false},   // this process's own
      {fmt::format(".other.bin.tmp-{}-0", gone), false, false}, // another target
      {fmt::format("out.bin.tmp-{}-0", gone), false, false},    // no leading dot
      {fmt::format(".out.bin.tmp-{}-x", gone), false, false},
      {fmt::format(".out.bin.tmp-{}", gone), false, false},
      {fmt::format(".out.bin.{}-0.tmp", gone), false, false},
      {fmt::format(".out.bin.tmp-{}-1", gone), true, false},    // a directory
  };
  ScratchDir dir("publish");
  for (const auto& c : kCases) {
    if (c.directory) {
      std::filesystem::create_directory(dir / c.name);
    } else {
      put(dir / c.name, "left over");
    }
  }
  ASSERT_TRUE(publish_file(dir / "out.bin", bytes("x")));
  for (const auto& c : kCases) {
    EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  }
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
  EXPECT_FALSE(same_file(dir / "missing", dir / "missing"));
}

}  // namespace
}  // namespace quarvel::common
