// Archives whose one entry is a small Zstandard frame of run-length blocks that expands
// to gigabytes: reading them must cost memory in proportion to what is kept, not to
// what the frame declares.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "run_cli.hpp"

namespace quarvel::tools::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One frame with a 4-byte content size, a 128 KiB window and `content / 128 KiB` RLE
// blocks of zeros (`content` must be a multiple of 128 KiB).
Bytes rle_frame(std::uint32_t content) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x38};  // magic, FCS 4 bytes, window 2^17
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(content >> (8 * i)));
  constexpr std::uint32_t kBlock = 128 * 1024;
  for (std::uint32_t left = content; left > 0; left -= kBlock) {
    const std::uint32_t header = (kBlock << 3) | (1u << 1) | (left == kBlock ? 1u : 0u);
    f.push_back(static_cast<std::uint8_t>(header));
    f.push_back(static_cast<std::uint8_t>(header >> 8));
    f.push_back(static_cast<std::uint8_t>(header >> 16));
    f.push_back(0);  // the repeated byte
  }
  return f;
}

// An archive holding `frame` as the compressed entry eor/portal:0x01000001 with the
// given `size`. The writer stores a small placeholder; the frame and size are patched in.
void write_bomb(const std::string& path, const Bytes& frame, std::uint32_t size) {
  auto writer = dat::QvaStreamWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->add("eor/portal", 0x01000001, 0, Bytes(1000, 0)));
  ASSERT_TRUE(std::move(*writer).finish());
  auto file = *common::read_file(path);
  const std::size_t old_data = file.size() - 24 - 44 - 60;  // data between header and spans
  Bytes out(file.begin(), file.begin() + 24);
  out.insert(out.end(), frame.begin(), frame.end());
  out.insert(out.end(), file.begin() + 24 + static_cast<std::ptrdiff_t>(old_data), file.end());
  const std::uint64_t index = 24 + frame.size() + 44;
  for (int i = 0; i < 8; ++i) out[12 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    out[index + 48 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    out[index + 52 + i] = static_cast<std::uint8_t>(frame.size() >> (8 * i));
  }
  ASSERT_TRUE(common::write_file(path, out));
}

// Counts what it is given and keeps nothing.
class CountingBuf : public std::streambuf {
 public:
  std::uint64_t count = 0;

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    count += static_cast<std::uint64_t>(n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) ++count;
    return traits_type::not_eof(c);
  }
};

struct Expect {
  std::vector<std::string> args;
  int code;
  std::string out;  // stdout, or its length in bytes for `cat`
  std::string err;
};

// Runs each command in a child whose address space is limited to `limit` bytes, so a
// command that allocates what the frame declares dies instead of succeeding slowly.
// Returns the description of the first command that did not behave.
void run_limited(const std::vector<Expect>& cases, rlim_t limit) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_AS, &r) != 0) ::_exit(90);
      int status = 91;
      try {
        CountingBuf sink;
        std::ostream out(&sink);
        auto o = run_cli(c.args, &out);
        const bool ok = o.code == c.code && o.err == c.err &&
                        (c.args[1] == "cat" ? std::to_string(sink.count) == c.out
                                            : o.code != 0 || sink.count > 0);
        status = ok ? 0 : 92;
        if (!ok) std::fprintf(stderr, "code %d, %llu bytes out, err: %s", o.code,
                              static_cast<unsigned long long>(sink.count), o.err.c_str());
      } catch (...) {
        status = 93;  // std::bad_alloc: the command tried to hold the content
      }
      ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressLimitWorks = false;  // the sanitizer reserves terabytes up front
#else
constexpr bool kAddressLimitWorks = true;
#endif

constexpr rlim_t kLimit = 768u << 20;

TEST(QvaBomb, FrameDeclaringMoreThanTheEntrySizeFailsWithoutAllocating) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "address-space limits do not work under ASan";
  common::ScratchDir dir("qva-bomb");
  const auto path = (dir / "bomb.qva").string();
  const std::uint32_t declared = 3u << 30;
  write_bomb(path, rle_frame(declared), declared - 1);
  const std::string error =
      "error: " + common::quoted_form(path) + ": Failed to recover compressed file 01000001\n";
  run_limited({{{"qva", "verify", path}, 1, "", error},
               {{"qva", "cat", path, "eor/portal", "0x01000001"}, 1, "0", error}},
              kLimit);
  // The library refuses before it decodes a byte.
  const auto frame = rle_frame(declared);
  auto decoded = dat::decompress_zstd(frame, declared - 1);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "frame declares 3221225472 bytes, more than the expected 3221225471");
}

TEST(QvaBomb, VerifyAndCatStreamLargeEntries) {
  if (!kAddressLimitWorks) GTEST_SKIP() << "address-space limits do not work under ASan";
  common::ScratchDir dir("qva-bomb");
  const auto path = (dir / "big.qva").string();
  const std::uint32_t size = 1u << 30;  // more than the child may hold
  write_bomb(path, rle_frame(size), size);
  run_limited({{{"qva", "verify", path}, 0, "", ""},
               {{"qva", "cat", path, "eor/portal", "0x01000001"}, 0, std::to_string(size), ""}},
              kLimit);
  // The same content one byte short of what the entry says: the frame is shorter than
  // promised, which verify reports as the reader does.
  write_bomb(path, rle_frame(size), size + 1);
  run_limited({{{"qva", "verify", path},
                1,
                "",
                "error: " + common::quoted_form(path) +
                    ": Corruption detected: Decompressed size mismatch for 0x01000001: expected "
                "1073741825, got 1073741824\n"}},
              kLimit);
}

}  // namespace
}  // namespace quarvel::tools::cli
