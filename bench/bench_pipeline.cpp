// Sharding pipeline benchmark, both layouts beside the floor each is measured against.
//
// One bundle is generated per process: a QVA archive (written uncompressed, so the
// generation is quick) of at least 100,000 records and 1 GiB in three namespaces, sizes
// mixed from a few hundred bytes to 256 KiB, about one record in ten repeating an
// earlier record's content. It lives in a scratch directory on the same disk as the
// output.
//
//   floor_v1         the work no layout-v1 run can avoid: read the index, read every
//                    record by its index record into one reused buffer, SHA-256 it, and
//                    write each distinct content once as shards/<sha256>.bin.
//   floor_v2         the same for layout v2: short digest, shards/PP/DIGEST.bin once per
//                    distinct content, and one relative link per record
//                    (shards/SLUG/0xNNNNNNNN.bin -> ../PP/DIGEST.bin).
//   shard_bundle_j1     the layout-v1 pipeline on the archive, one worker.
//   shard_bundle_v2_j1  the layout-v2 pipeline on the archive, one worker.
//   shard_bundle_v2     the same with one worker per CPU.
//   shard_bundle_v2_rerun  the same into the tree of an untimed run over the same input.
//   peak_rss_v1/_v2     one pipeline run in a forked child; its ru_maxrss.
//
// Every run writes into a fresh output directory, removed between iterations outside
// the timed region; nothing syncs. bytes_per_second counts the records' bytes. Counters
// cpu_s / user_s / sys_s are the process's user+sys time per iteration (getrusage), to
// read beside the wall time on a shared machine. After the table each layout's rate is
// printed with its ratio to its reference, then a summary of peak memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "quarvel/common/binary.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/manifest/catalog.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/manifest.hpp"
#include "quarvel/manifest/v2.hpp"
#include "quarvel/tools/dat_shard.hpp"
#include "ratios.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinRecords = 100'000;
constexpr std::uint64_t kMinBytes = 1ull << 30;

struct Bundle {
  fs::path archive;
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;      // sum of record sizes
  std::uint64_t distinct = 0;   // distinct contents
};

quarvel::common::ScratchDir& scratch() {
  // The temporary directory is on the same disk as everything else here.
  static quarvel::common::ScratchDir dir("bench-pipeline");
  return dir;
}

// Deterministic bytes for content number `seed`: distinct seeds give distinct contents.
void fill_content(std::vector<std::uint8_t>& out, std::size_t size, std::uint64_t seed) {
  out.resize(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(x >> (8 * (i & 7)));
  // The seed itself, so that two contents never coincide even if the streams did.
  if (size >= 8) std::memcpy(out.data(), &seed, 8);
}

const Bundle& bundle() {
  static const Bundle made = [] {
    Bundle b;
    b.archive = scratch() / "bundle.qva";
    auto writer = quarvel::dat::QvaStreamWriter::create(b.archive);
    if (!writer) {
      std::fprintf(stderr, "create archive: %s\n", writer.error().to_string().c_str());
      std::exit(1);
    }
    writer->set_compression(false);
    std::mt19937_64 rng(7);
    struct Content {
      std::uint64_t seed;
      std::uint32_t size;
    };
    std::vector<Content> contents;
    std::vector<std::uint8_t> buffer;
    const std::array<const char*, 3> labels = {"eor/portal", "eor/cell", "eor/local"};
    std::array<std::uint32_t, 3> next_id = {0x01000000, 0x00010000, 0x21000000};
    const auto add = [&](const char* label, std::uint32_t id, const Content& c) {
      fill_content(buffer, c.size, c.seed);
      if (auto added = writer->add(label, id, 0, buffer); !added) {
        std::fprintf(stderr, "add: %s\n", added.error().to_string().c_str());
        std::exit(1);
      }
      ++b.records;
      b.bytes += c.size;
    };
    // The boot pack's essential ids, so that stage has something to pack.
    for (const std::uint32_t id : quarvel::tools::kEssentialIds) {
      contents.push_back({contents.size() + 1, 512});
      add("eor/portal", id, contents.back());
    }
    while (b.records < kMinRecords || b.bytes < kMinBytes) {
      const std::uint64_t pick = rng() % 100;
      const std::size_t ns = pick < 40 ? 0 : pick < 90 ? 1 : 2;
      std::uint32_t& id = next_id[ns];
      id += 1 + static_cast<std::uint32_t>(rng() % 3);
      if (rng() % 10 == 0 && !contents.empty()) {
        add(labels[ns], id, contents[rng() % contents.size()]);
        continue;
      }
      const std::uint64_t band = rng() % 100;
      std::uint32_t size;
      if (band < 70) {
        size = 256 + static_cast<std::uint32_t>(rng() % (8192 - 256));
      } else if (band < 97) {
        size = 8192 + static_cast<std::uint32_t>(rng() % (32768 - 8192));
      } else {
        size = 65536 + static_cast<std::uint32_t>(rng() % (262144 - 65536));
      }
      contents.push_back({contents.size() + 1, size});
      add(labels[ns], id, contents.back());
    }
    b.distinct = contents.size();
    if (auto done = std::move(*writer).finish(); !done) {
      std::fprintf(stderr, "finish: %s\n", done.error().to_string().c_str());
      std::exit(1);
    }
    std::vector<std::uint8_t>().swap(buffer);
    std::fprintf(stderr, "bundle: %llu records, %.3f GiB, %llu distinct contents (%.1f%% repeats), archive %s\n",
                 static_cast<unsigned long long>(b.records), static_cast<double>(b.bytes) / (1ull << 30),
                 static_cast<unsigned long long>(b.distinct),
                 100.0 * static_cast<double>(b.records - b.distinct) / static_cast<double>(b.records),
                 b.archive.c_str());
    return b;
  }();
  return made;
}

// ---- CPU time ----

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

struct Cpu {
  double user = 0, sys = 0;
  double faults = 0;  // minor page faults
  static Cpu now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {seconds(ru.ru_utime), seconds(ru.ru_stime), static_cast<double>(ru.ru_minflt)};
  }
  Cpu operator-(const Cpu& o) const { return {user - o.user, sys - o.sys, faults - o.faults}; }
  Cpu& operator+=(const Cpu& o) {
    user += o.user;
    sys += o.sys;
    faults += o.faults;
    return *this;
  }
};

void report_cpu(benchmark::State& state, const Cpu& total) {
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_s"] = (total.user + total.sys) / n;
  state.counters["user_s"] = total.user / n;
  state.counters["sys_s"] = total.sys / n;
  state.counters["minflt"] = total.faults / n;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- the floors ----

struct IndexRecord {
  std::string label;
  std::uint32_t file_id;
  std::uint64_t offset;
  std::uint32_t size;
};

// The whole index in one read, decoded.
std::vector<IndexRecord> read_index(int fd) {
  std::array<std::uint8_t, quarvel::dat::kQvaHeaderSize> head{};
  if (::pread(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) std::exit(2);
  quarvel::common::BinReader hr(head);
  const auto header = quarvel::dat::QvaHeader::decode(hr);
  if (!header) std::exit(2);
  std::vector<std::uint8_t> raw(std::size_t{header->entry_count} * quarvel::dat::kQvaEntrySize);
  if (::pread(fd, raw.data(), raw.size(), static_cast<off_t>(header->index_offset)) !=
      static_cast<ssize_t>(raw.size())) {
    std::exit(2);
  }
  std::vector<IndexRecord> out;
  out.reserve(header->entry_count);
  quarvel::common::BinReader r(raw);
  for (std::uint32_t i = 0; i < header->entry_count; ++i) {
    auto e = quarvel::dat::QvaEntry::decode(r);
    if (!e) std::exit(2);
    auto ns = e->namespace_id();
    if (!ns) std::exit(2);
    out.push_back({std::string(ns->as_str()), e->file_id, e->offset, e->comp_size});
  }
  return out;
}

bool write_whole(int dir_fd, const char* name, const std::uint8_t* data, std::size_t size) {
  const int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

// One floor run into `out` (created here). Returns false on any failure.
bool floor_run(const fs::path& archive, const fs::path& out, int layout) {
  const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const auto index = read_index(in);
  ::mkdir(out.c_str(), 0777);
  const auto shards = out / "shards";
  ::mkdir(shards.c_str(), 0777);
  const int shards_fd = ::open(shards.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::uint8_t> buffer;
  bool ok = shards_fd >= 0;
  if (layout == 1) {
    std::unordered_set<std::string> written;
    for (const auto& rec : index) {
      if (!ok) break;
      buffer.resize(rec.size);
      ok = ::pread(in, buffer.data(), rec.size, static_cast<off_t>(rec.offset)) == static_cast<ssize_t>(rec.size);
      std::string digest = quarvel::manifest::hex_lower(quarvel::manifest::sha256(buffer));
      if (ok && written.insert(digest).second) {
        ok = write_whole(shards_fd, (digest + ".bin").c_str(), buffer.data(), buffer.size());
      }
    }
  } else {
    struct Hash {
      std::size_t operator()(const quarvel::manifest::ShortDigest& d) const noexcept {
        std::size_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
      }
    };
    std::unordered_set<quarvel::manifest::ShortDigest, Hash> written;
    std::array<int, 256> prefix_fd;
    prefix_fd.fill(-1);
    std::string label;
    int link_dir = -1;
    for (const auto& rec : index) {
      if (!ok) break;
      buffer.resize(rec.size);
      ok = ::pread(in, buffer.data(), rec.size, static_cast<off_t>(rec.offset)) == static_cast<ssize_t>(rec.size);
      const auto digest = quarvel::manifest::short_digest(buffer);
      const std::string text = quarvel::manifest::hex_lower(digest);
      if (ok && written.insert(digest).second) {
        int& pfd = prefix_fd[digest[0]];
        if (pfd < 0) {
          ::mkdirat(shards_fd, text.substr(0, 2).c_str(), 0777);
          pfd = ::openat(shards_fd, text.substr(0, 2).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        ok = pfd >= 0 && write_whole(pfd, (text + ".bin").c_str(), buffer.data(), buffer.size());
      }
      if (ok && rec.label != label) {
        if (link_dir >= 0) ::close(link_dir);
        label = rec.label;
        const std::string slug = quarvel::manifest::namespace_slug(label);
        ::mkdirat(shards_fd, slug.c_str(), 0777);
        link_dir = ::openat(shards_fd, slug.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = link_dir >= 0;
      }
      if (ok) {
        const std::string target = fmt::format("../{}/{}.bin", text.substr(0, 2), text);
        const std::string name = fmt::format("0x{:08X}.bin", rec.file_id);
        ok = ::symlinkat(target.c_str(), link_dir, name.c_str()) == 0;
      }
    }
    if (link_dir >= 0) ::close(link_dir);
    for (const int fd : prefix_fd) {
      if (fd >= 0) ::close(fd);
    }
  }
  if (shards_fd >= 0) ::close(shards_fd);
  ::close(in);
  return ok;
}

void remove_output(const fs::path& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
}

void BM_floor(benchmark::State& state, int layout) {
  const auto& b = bundle();
  const auto out = scratch() / "out";
  Cpu cpu;
  for (auto _ : state) {
    const Cpu c0 = Cpu::now();
    if (!floor_run(b.archive, out, layout)) {
      state.SkipWithError("floor run failed");
      return;
    }
    cpu += Cpu::now() - c0;
    state.PauseTiming();
    remove_output(out);
    state.ResumeTiming();
  }
  report_cpu(state, cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(b.bytes * state.iterations()));
}

// ---- the pipeline ----

quarvel::tools::DatShardOptions options_for(const fs::path& out, unsigned jobs) {
  quarvel::tools::DatShardOptions options;
  options.output_dir = out;
  options.input = bundle().archive;
  options.jobs = jobs;
  return options;
}

bool pipeline_run(const fs::path& out, int layout, std::string* error, unsigned jobs = 0) {
  const auto options = options_for(out, jobs);
  if (layout == 1) {
    auto done = quarvel::tools::shard_bundle(options);
    if (!done && error) *error = done.error().debug_string();
    return done.has_value();
  }
  auto done = quarvel::tools::shard_bundle_v2(options);
  if (!done && error) *error = done.error().debug_string();
  return done.has_value();
}

// `jobs` workers (0: one per CPU). With `rerun`, each timed run goes into the tree of an
// untimed first run over the same input: the cost of republishing unchanged content.
void BM_pipeline(benchmark::State& state, int layout, unsigned jobs, bool rerun) {
  const auto& b = bundle();
  const auto out = scratch() / "out";
  Cpu cpu;
  for (auto _ : state) {
    if (rerun) {
      state.PauseTiming();
      std::string error;
      if (!pipeline_run(out, layout, &error, jobs)) {
        state.SkipWithError(error.c_str());
        return;
      }
      state.ResumeTiming();
    }
    const Cpu c0 = Cpu::now();
    std::string error;
    if (!pipeline_run(out, layout, &error, jobs)) {
      state.SkipWithError(error.c_str());
      return;
    }
    cpu += Cpu::now() - c0;
    state.PauseTiming();
    remove_output(out);
    state.ResumeTiming();
  }
  report_cpu(state, cpu);
  state.SetBytesProcessed(static_cast<std::int64_t>(b.bytes * state.iterations()));
}

// ---- peak memory ----

struct Peak {
  double child_mib = 0;      // ru_maxrss of the child that ran the pipeline once
  double parent_mib = 0;     // the parent's resident size when it forked
  double limit_mib = 0;      // 150 MiB: the input is streamed, never held
  double wall_s = 0;
  double cpu_s = 0;
};
std::map<int, Peak> peaks;

double resident_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

void BM_peak_rss(benchmark::State& state, int layout) {
  (void)bundle();  // generated before the fork, outside the measured child
  const auto out = scratch() / "out";
  Peak peak;
  for (auto _ : state) {
    peak.parent_mib = resident_mib();
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string error;
      const bool ok = pipeline_run(out, layout, &error);
      if (!ok) std::fprintf(stderr, "pipeline: %s\n", error.c_str());
      std::fflush(nullptr);
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("pipeline child failed");
      return;
    }
    peak.wall_s = since(t0);
    peak.cpu_s = seconds(ru.ru_utime) + seconds(ru.ru_stime);
    peak.child_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
    state.PauseTiming();
    remove_output(out);
    state.ResumeTiming();
  }
  peak.limit_mib = 150.0;
  peaks[layout] = peak;
  state.counters["peak_MiB"] = peak.child_mib;
  state.counters["limit_MiB"] = peak.limit_mib;
  state.counters["parent_MiB"] = peak.parent_mib;
  state.counters["child_cpu_s"] = peak.cpu_s;
}

void print_summary() {
  const auto& b = bundle();
  std::printf("\nbundle: %llu records, %.1f MiB of record bytes, %llu distinct contents\n",
              static_cast<unsigned long long>(b.records), static_cast<double>(b.bytes) / (1 << 20),
              static_cast<unsigned long long>(b.distinct));
  for (const auto& [layout, p] : peaks) {
    std::printf("peak RSS layout %d: %.1f MiB (limit %.1f MiB, %.2fx of it; parent at fork %.1f MiB); "
                "child wall %.2f s, cpu %.2f s\n",
                layout, p.child_mib, p.limit_mib, p.child_mib / p.limit_mib, p.parent_mib, p.wall_s,
                p.cpu_s);
  }
}

BENCHMARK_CAPTURE(BM_floor, v1, 1)->Name("floor_v1")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_pipeline, v1j1, 1, 1, false)->Name("shard_bundle_j1")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_floor, v2, 2)->Name("floor_v2")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_pipeline, v2j1, 2, 1, false)->Name("shard_bundle_v2_j1")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_pipeline, v2, 2, 0, false)->Name("shard_bundle_v2")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_pipeline, v2re, 2, 0, true)->Name("shard_bundle_v2_rerun")->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_peak_rss, v1, 1)->Name("peak_rss_v1")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_peak_rss, v2, 2)->Name("peak_rss_v2")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int rc = quarvel::bench::run_with_ratios(
      argc, argv,
      {{"shard_bundle_j1", "floor_v1", ">= 0.87 (time <= 1.15x)"},
       {"shard_bundle_v2_j1", "floor_v2", ">= 0.87 (time <= 1.15x)"},
       {"shard_bundle_v2", "floor_v2", ">= 1.33 (time <= 0.75x)"},
       {"shard_bundle_v2_rerun", "shard_bundle_v2", ">= 2.86 (time <= 0.35x)"}});
  print_summary();
  return rc;
}
