#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>

#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"

namespace quarvel::common {
namespace {

// A FIFO nobody writes to: opening it must not wait for a writer, and a positioned read
// (what every reader of ours does) fails at once instead of blocking.
TEST(File, FifoWithoutWriterOpensAndFailsToReadInsteadOfBlocking) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto file = File::open_read(fifo);
  ASSERT_TRUE(file) << file.error().to_string();
  std::array<std::uint8_t, 4> buffer{};
  auto read = file->read_exact_at(buffer, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().raw_os_error(), ESPIPE) << read.error().to_string();
}

}  // namespace
}  // namespace quarvel::common
