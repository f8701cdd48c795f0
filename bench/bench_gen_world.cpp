// World generator benchmark.
//
//   gen_world    generate_world of a 1 GiB world (seed 1, spawn 0xA9B4) into a fresh
//                directory: planning, record encoding, LRS compression of its share,
//                DatWriter's block chains and directories, and the renames.
//                bytes_per_second = bytes of the three databases.
//   plain_write  the reference: the same number of bytes written with write(2), 1 MiB at
//                a time, from a buffer filled before timing, into one new file.
//
// Both leave their output in the page cache; neither syncs. The output is removed
// between iterations, outside the timed region. After the table the generator's rate
// is printed with its ratio to the plain write.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "quarvel/gen/world_gen.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "ratios.hpp"

namespace {

constexpr std::uint64_t kWorldSize = 1ull << 30;

quarvel::common::ScratchDir& scratch() {
  static quarvel::common::ScratchDir dir("bench-gen-world");
  return dir;
}

// The bytes the generator writes for the benchmark world, measured once.
std::uint64_t world_bytes = 0;

void BM_gen_world(benchmark::State& state) {
  const auto dir = scratch() / "world";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto summary = quarvel::tools::gen_world::generate_world({dir, kWorldSize, 1, 0xA9B4});
    if (!summary) {
      state.SkipWithError(summary.error().c_str());
      return;
    }
    bytes += summary->bytes();
    world_bytes = summary->bytes();
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_plain_write(benchmark::State& state) {
  const std::uint64_t total = world_bytes != 0 ? world_bytes : kWorldSize;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const auto path = scratch() / "plain.bin";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      state.SkipWithError("cannot create the output file");
      return;
    }
    for (std::uint64_t done = 0; done < total;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - done));
      const ssize_t w = ::write(fd, buffer.data(), n);
      if (w <= 0) {
        ::close(fd);
        state.SkipWithError("write failed");
        return;
      }
      done += static_cast<std::uint64_t>(w);
    }
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total * state.iterations()));
}

BENCHMARK(BM_gen_world)->Name("gen_world")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_plain_write)->Name("plain_write")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return quarvel::bench::run_with_ratios(argc, argv, {{"gen_world", "plain_write", ""}});
}
