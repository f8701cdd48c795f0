// Hostile inputs against the built executable: small files declaring huge sizes,
// counts and lengths, loops and deep nesting, for every reader the commands use. Each
// command runs as a child process, so a crash shows as a signal rather than ending the
// test binary, and its peak resident size is read back with wait4.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/dat/archive.hpp"
#include "quarvel/dat/dat_writer.hpp"
#include "quarvel/manifest/manifest_reader.hpp"
#include "quarvel/manifest/v2.hpp"

#ifndef QUARVEL_TOOLS_BINARY
#error "QUARVEL_TOOLS_BINARY must name the built quarvel-tools executable"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define QUARVEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARVEL_ASAN 1
#endif
#endif
#ifndef QUARVEL_ASAN
#define QUARVEL_ASAN 0
#endif

namespace quarvel::tools::cli {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Every hostile file here is at most a few KiB (the deepest directory about 120 KiB) and
// no command prints more than a few lines, so a command that allocates by what the data
// declares rather than by what it holds shows as far more than this above `--help`.
// 64 MiB leaves room for the allocator's arenas and zstd's contexts (a few MiB) while
// any allocation by a declared size (a GiB and more in these files) stands out.
constexpr long kRssBoundKiB = 64 * 1024;

struct ChildRun {
  bool signaled = false;
  int signal = 0;
  int code = -1;
  std::string err;
  long max_rss_kib = 0;
};

// Runs quarvel-tools with `args`, stdout to /dev/null, stderr to `err_path`. With
// `file_size_limit`, writes beyond that many bytes fail with EFBIG (SIGXFSZ ignored).
ChildRun run_tool(const std::vector<std::string>& args, const std::string& err_path,
                  std::optional<rlim_t> file_size_limit = std::nullopt) {
  std::vector<std::string> argv_text = {QUARVEL_TOOLS_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  ChildRun run;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_WRONLY);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (null_fd < 0 || err_fd < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
        ::dup2(err_fd, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    if (file_size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{*file_size_limit, *file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    ADD_FAILURE() << "wait4: " << std::strerror(errno);
    return run;
  }
  run.signaled = WIFSIGNALED(status);
  run.signal = run.signaled ? WTERMSIG(status) : 0;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.max_rss_kib = usage.ru_maxrss;
  auto err = common::read_file(err_path);
  if (err) run.err.assign(err->begin(), err->end());
  return run;
}

void put_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  put_u32(b, at, static_cast<std::uint32_t>(v));
  put_u32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void append_u32(Bytes& b, std::uint32_t v) { put_u32(b, b.size(), v); }

// ---- QVA archives, laid out by hand so every field can lie ----

struct RawEntry {
  std::uint32_t file_id;
  Bytes stored;
  std::uint32_t size;  // the declared decoded size
  bool compressed = false;
  std::optional<std::uint32_t> comp_size;  // default: the stored length
};

// One namespace, eor/portal; entries must come in ascending id order.
Bytes qva(const std::vector<RawEntry>& entries) {
  Bytes b(dat::kQvaHeaderSize);
  std::copy(dat::kQvaMagic.begin(), dat::kQvaMagic.end(), b.begin());
  put_u32(b, 4, dat::kQvaVersion);
  put_u32(b, 8, static_cast<std::uint32_t>(entries.size()));
  std::vector<std::uint64_t> offsets;
  for (const auto& e : entries) {
    offsets.push_back(b.size());
    b.insert(b.end(), e.stored.begin(), e.stored.end());
  }
  Bytes ns(32, 0);
  const std::string label = "eor/portal";
  std::copy(label.begin(), label.end(), ns.begin());
  const std::size_t metadata = b.size();
  append_u32(b, 1);
  b.insert(b.end(), ns.begin(), ns.end());
  append_u32(b, 0);
  append_u32(b, static_cast<std::uint32_t>(entries.size()));
  const std::size_t index = b.size();
  put_u64(b, 12, index);
  put_u32(b, 20, static_cast<std::uint32_t>(index - metadata));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    b.insert(b.end(), ns.begin(), ns.end());
    append_u32(b, e.file_id);
    append_u32(b, 0);
    put_u64(b, b.size(), offsets[i]);
    append_u32(b, e.size);
    append_u32(b, e.comp_size.value_or(static_cast<std::uint32_t>(e.stored.size())));
    b.push_back(e.compressed ? dat::kQvaFlagCompressed : 0);
    b.insert(b.end(), {0, 0, 0});
  }
  return b;
}

RawEntry raw(std::uint32_t id, Bytes data) {
  const auto size = static_cast<std::uint32_t>(data.size());
  return {id, std::move(data), size, false, std::nullopt};
}

// A zstd frame header declaring `content` bytes (8-byte field), then one raw block that
// holds 16 of them: the frame ends long before what it declares.
Bytes zstd_frame_declaring(std::uint64_t content) {
  Bytes f = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x58};  // magic, FCS 8 bytes, window 2^21
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(content >> (8 * i)));
  const std::uint32_t header = 16u << 3;  // raw block of 16 bytes, not the last
  f.insert(f.end(), {static_cast<std::uint8_t>(header), 0, 0});
  f.insert(f.end(), 16, 0xAB);
  return f;
}

Bytes le32s(std::initializer_list<std::uint32_t> values) {
  Bytes b;
  for (auto v : values) append_u32(b, v);
  return b;
}

// ---- DAT databases: written by the library writer, then damaged ----

constexpr std::uint32_t kBlock = 2048;  // a directory node fits in one block

struct Dat {
  Bytes bytes;
  std::uint32_t root = 0;
  std::uint32_t data_offset = 0;  // the first file's first block
};

Dat dat_with(const std::filesystem::path& scratch, const Bytes& stored, bool compressed) {
  const auto path = scratch / "seed.dat";
  dat::DatHeader header;
  header.block_size = kBlock;
  auto w = dat::DatWriter::create(path, header);
  EXPECT_TRUE(w);
  Dat d;
  dat::DatFileEntry entry;
  entry.bit_flags = compressed ? dat::kDatFlagCompressed : 0;
  entry.id = 0x06000001;
  entry.offset = *w->write_chain(stored);
  entry.size = static_cast<std::uint32_t>(stored.size());
  d.data_offset = entry.offset;
  dat::DatDirectoryNode root;
  root.entries.push_back(entry);
  d.root = *w->write_node(root);
  EXPECT_TRUE(std::move(*w).finish_with_root(d.root));
  d.bytes = *common::read_file(path);
  return d;
}

// A directory `levels` deep: each inner node's only child is the node below it.
Bytes deep_dat(const std::filesystem::path& scratch, int levels) {
  const auto path = scratch / "deep-seed.dat";
  dat::DatHeader header;
  header.block_size = dat::kDatNodeSize + dat::kDatBlockLinkSize;
  auto w = dat::DatWriter::create(path, header);
  EXPECT_TRUE(w);
  dat::DatDirectoryNode leaf;
  dat::DatFileEntry entry;
  entry.id = 0x06000001;
  entry.offset = *w->write_chain(Bytes(8, 1));
  entry.size = 8;
  leaf.entries.push_back(entry);
  std::uint32_t below = *w->write_node(leaf);
  for (int i = 1; i < levels; ++i) {
    dat::DatDirectoryNode inner;
    inner.children[0] = below;
    below = *w->write_node(inner);
  }
  EXPECT_TRUE(std::move(*w).finish_with_root(below));
  return *common::read_file(path);
}

constexpr std::size_t kHeader = dat::kDatHeaderOffset;
// Byte k of the node at `node` (one block: the link, then the node).
std::size_t node_byte(std::uint32_t node, std::size_t k) { return node + dat::kDatBlockLinkSize + k; }
constexpr std::size_t kNodeCount = 4 * dat::kDatNodeChildren;             // entry count
constexpr std::size_t kFirstEntrySize = dat::kDatNodeEntriesOffset + 12;  // its size field

// ---- the table ----

struct Command {
  std::vector<std::string> args;  // "{}" stands for the file's path
  // 1 where the command reads the damage. A command that never touches the damaged
  // part succeeds (qva ls reads no entry data, dat ls no file data), and deps reports
  // only an archive it cannot open: the walk drops a record it cannot decode.
  int code = 1;
};

struct Hostile {
  std::string name;
  Bytes bytes;
  std::vector<Command> commands;
};

// The same commands, with the listed ones expected to succeed.
std::vector<Command> expecting_success(std::vector<Command> commands,
                                       std::initializer_list<std::string_view> succeed) {
  for (auto& c : commands) {
    const std::string name = c.args[0] == "deps" ? "deps" : c.args[0] + " " + c.args[1];
    if (std::find(succeed.begin(), succeed.end(), name) != succeed.end()) c.code = 0;
  }
  return commands;
}

std::vector<Hostile> hostile_files(const std::filesystem::path& scratch) {
  std::vector<Hostile> files;
  const std::vector<Command> qva_all = {
      {{"qva", "ls", "{}"}}, {{"qva", "verify", "{}"}}, {{"qva", "cat", "{}", "eor/portal", "0x01000001"}},
      {{"deps", "--input", "{}", "0x02000001"}}};
  const std::vector<Command> dat_all = {
      {{"dat", "ls", "{}"}},
      {{"dat", "cat", "{}", "0x06000001"}},
      {{"qva", "pack", "--output", (scratch / "packed.qva").string(), "--eor-portal", "{}"}}};
  const auto qva_data = expecting_success(qva_all, {"qva ls", "deps"});
  const auto dat_data = expecting_success(dat_all, {"dat ls"});

  // QVA header fields.
  const Bytes good = qva({raw(0x01000001, Bytes(64, 7))});
  auto qva_patch = [&](std::string name, auto patch) {
    Bytes b = good;
    patch(b);
    files.push_back({std::move(name), std::move(b), qva_all});
  };
  qva_patch("qva-entry-count-max", [](Bytes& b) { put_u32(b, 8, 0xFFFFFFFF); });
  qva_patch("qva-entry-count-million", [](Bytes& b) { put_u32(b, 8, 1000000); });
  qva_patch("qva-index-offset-huge", [](Bytes& b) { put_u64(b, 12, std::uint64_t{1} << 62); });
  qva_patch("qva-metadata-size-huge", [](Bytes& b) { put_u32(b, 20, 0xFFFFFFF0); });
  qva_patch("qva-span-count-huge", [](Bytes& b) { put_u32(b, 24 + 64, 0x10000000); });
  // Entry sizes.
  {
    RawEntry e = raw(0x01000001, Bytes(64, 7));
    e.size = 0xFFFFFFFF;
    e.comp_size = 0xFFFFFFFF;
    files.push_back({"qva-entry-sizes-max", qva({e}), qva_data});
    e.compressed = true;
    files.push_back({"qva-entry-sizes-max-compressed", qva({e}), qva_data});
  }
  // A zstd frame declaring 3 GiB that holds 16 bytes, with an entry size to match.
  {
    RawEntry e{0x01000001, zstd_frame_declaring(3ull << 30), 3u << 30, true, std::nullopt};
    RawEntry model = e;
    model.file_id = 0x02000001;
    files.push_back({"qva-zstd-declares-3GiB", qva({e, model}), qva_data});
  }

  // Records the dependency walk reads. The walk drops a record it cannot decode and
  // goes on, so deps succeeds: what matters is that it neither crashes nor allocates
  // by the declared counts.
  auto deps_case = [&](std::string name, std::vector<RawEntry> entries, std::uint32_t model) {
    files.push_back({std::move(name), qva(entries), {{{"deps", "--input", "{}", fmt::format("{:#x}", model)}, 0}}});
  };
  deps_case("rec-setup-parts-max", {raw(0x02000001, le32s({0x02000001, 0, 0xFFFFFFFF, 0x02000001}))},
            0x02000001);
  deps_case("rec-setup-placements-max",
            {raw(0x02000001, le32s({0x02000001, 0, 1, 0x02000001, 0, 0, 0x7FFFFFFF, 0xFFFFFFFF}))},
            0x02000001);
  deps_case("rec-setup-self-nesting",
            {raw(0x02000001, le32s({0x02000001, 0, 2, 0x02000002, 0x02000001})),
             raw(0x02000002, le32s({0x02000002, 0, 2, 0x02000001, 0x02000002}))},
            0x02000001);
  deps_case("rec-gfxobj-surfaces-max", {raw(0x01000001, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})},
            0x01000001);
  {
    // GfxObj -> two surfaces -> a surface texture with a huge count, and one whose
    // texture declares a huge length.
    Bytes gfx = {0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (auto id : {0x08000001u, 0x08000002u}) put_u32(gfx, gfx.size(), id);
    Bytes st_huge = le32s({0x05000001, 0});
    st_huge.push_back(0);
    put_u32(st_huge, st_huge.size(), 0x7FFFFFFF);
    Bytes st_one = le32s({0x05000002, 0});
    st_one.push_back(0);
    put_u32(st_one, st_one.size(), 1);
    put_u32(st_one, st_one.size(), 0x06000001);
    deps_case("rec-surface-texture-and-texture-counts",
              {raw(0x01000001, gfx),
               raw(0x05000001, st_huge),
               raw(0x05000002, st_one),
               raw(0x06000001, le32s({0x06000001, 0, 64, 64, 21, 0x7FFFFFFF, 1, 2, 3})),
               raw(0x08000001, le32s({0x2, 0x05000001, 0})),
               raw(0x08000002, le32s({0x2, 0x05000002, 0}))},
              0x01000001);
  }

  // DAT header, directory and block chains.
  const Dat d = dat_with(scratch, Bytes(100, 5), false);
  auto dat_patch = [&](std::string name, const std::vector<Command>& commands, auto patch) {
    Bytes b = d.bytes;
    patch(b);
    files.push_back({std::move(name), std::move(b), commands});
  };
  // The block size and file size in the header only bound what is read; the files are
  // still read whole from their chains.
  const auto all_succeed = expecting_success(dat_all, {"dat ls", "dat cat", "qva pack"});
  dat_patch("dat-block-size-max", all_succeed, [](Bytes& b) { put_u32(b, kHeader + 4, 0xFFFFFFFF); });
  dat_patch("dat-block-size-4", dat_all, [](Bytes& b) { put_u32(b, kHeader + 4, 4); });
  dat_patch("dat-file-size-max", all_succeed, [](Bytes& b) { put_u32(b, kHeader + 8, 0xFFFFFFFF); });
  dat_patch("dat-root-offset-max", dat_all, [](Bytes& b) { put_u32(b, kHeader + 32, 0xFFFFFFF0); });
  dat_patch("dat-node-count-max", dat_all, [&](Bytes& b) { put_u32(b, node_byte(d.root, kNodeCount), 0xFFFFFFFF); });
  dat_patch("dat-directory-cycle", dat_all, [&](Bytes& b) { put_u32(b, node_byte(d.root, 0), d.root); });
  dat_patch("dat-file-size-declared-max", dat_data,
            [&](Bytes& b) { put_u32(b, node_byte(d.root, kFirstEntrySize), 0xFFFFFFFF); });
  dat_patch("dat-block-chain-loop", dat_data, [&](Bytes& b) {
    put_u32(b, d.data_offset, d.data_offset);                          // the block links to itself
    put_u32(b, node_byte(d.root, kFirstEntrySize), 3 * kBlock);        // and more is declared
  });
  files.push_back({"dat-directory-70-deep", deep_dat(scratch, 70), dat_all});
  {
    // An LRS stream whose size prefix says 4 GiB.
    Bytes lrs = le32s({0xFFFFFFFF});
    lrs.insert(lrs.end(), {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'});
    Dat l = dat_with(scratch, lrs, true);
    files.push_back({"lrs-size-prefix-max", l.bytes, dat_data});
  }

  // Catalogs: a header that declares every entry there could be.
  {
    Bytes c = {'Q', 'V', 'N', 'S', 1, 0, 0, 0};
    append_u32(c, 0xFFFFFFFF);
    c.resize(4096, 0x80);  // continuation bytes: numbers that never end
    files.push_back({"catalog-entry-count-max", c, {{{"catalog", "dump", "{}", "--namespace", "eor/portal"}}}});
  }
  return files;
}

TEST(HostileFiles, EveryCommandFailsWithOneLineInBoundedMemory) {
  common::ScratchDir scratch("hostile");
  const std::string err_path = (scratch / "stderr.txt").string();
  const ChildRun baseline = run_tool({"--help"}, err_path);
  ASSERT_FALSE(baseline.signaled);
  ASSERT_EQ(baseline.code, 0);

  std::string report = fmt::format("baseline (--help): {} KiB\n", baseline.max_rss_kib);
  for (const auto& file : hostile_files(scratch.path())) {
    const auto path = (scratch / (file.name + ".bin")).string();
    ASSERT_TRUE(common::write_file(path, file.bytes)) << file.name;
    for (const auto& command : file.commands) {
      auto args = command.args;
      for (auto& a : args) {
        if (a == "{}") a = path;
      }
      const std::string what = file.name + ": " + args[0] + " " + args[1];
      SCOPED_TRACE(what);
      const ChildRun run = run_tool(args, err_path);
      EXPECT_FALSE(run.signaled) << "signal " << run.signal << "; stderr: " << run.err;
      EXPECT_EQ(run.code, command.code) << run.err;
      if (command.code != 0) {
        EXPECT_TRUE(run.err.starts_with("error: " + common::quoted_form(path) + ": ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      } else {
        EXPECT_EQ(run.err, "");
      }
      if (!QUARVEL_ASAN) {
        EXPECT_LT(run.max_rss_kib - baseline.max_rss_kib, kRssBoundKiB)
            << "peak " << run.max_rss_kib << " KiB";
      }
      report += fmt::format("{:<40} {:<10} {:>7} B {:>8} KiB  exit {}  {}", file.name,
                            args[0] == "deps" ? "deps" : args[0] + " " + args[1], file.bytes.size(),
                            run.max_rss_kib, run.code, run.err.empty() ? "\n" : run.err);
    }
  }
  std::fputs(report.c_str(), stdout);
}

// A failed write while packing names the output and says it was a write, however the
// library wrapped the system error.
TEST(HostileFiles, PackWriteFailureNamesTheOutput) {
  common::ScratchDir scratch("hostile");
  const std::string err_path = (scratch / "stderr.txt").string();
  Bytes big(40000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const Dat d = dat_with(scratch.path(), big, false);
  const auto portal = (scratch / "portal.dat").string();
  ASSERT_TRUE(common::write_file(portal, d.bytes));
  const auto out = (scratch / "out.qva").string();
  // 20000 bytes: the data itself does not fit; 40030: the data fits but the index does not.
  for (rlim_t limit : {rlim_t{20000}, rlim_t{40030}}) {
    SCOPED_TRACE(limit);
    const ChildRun run = run_tool({"qva", "pack", "--no-compress", "--output", out, "--eor-portal", portal},
                                  err_path, limit);
    EXPECT_FALSE(run.signaled);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "error: \"" + out + "\": write error: File too large (os error 27)\n");
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// The manifest reader bounds its nesting: a deeply nested document is an error, not a
// stack overflow, wherever the nesting sits.
TEST(HostileFiles, DeeplyNestedManifestIsRefused) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  objects += "0" + std::string(kDepth, '}');
  for (const std::string* nested : {&arrays, &objects}) {
    for (const std::string& doc :
         {*nested, "{\"unknown\":" + *nested + "}", "{\"version\":2,\"source\":" + *nested + "}",
          "{\"namespaces\":" + *nested + "}"}) {
      ASSERT_FALSE(manifest::parse_manifest_v2(doc));
      ASSERT_FALSE(manifest::parse_manifest(doc));
    }
    for (const std::string& doc : {"{\"shards\":" + *nested + "}",
                                   "{\"shards\":{\"eor/portal:0x1\":" + *nested + "}}",
                                   "{\"boot_pack\":{\"covers\":" + *nested + "}}"}) {
      ASSERT_FALSE(manifest::parse_manifest(doc));
    }
  }
  auto parsed = manifest::parse_manifest_v2("{\"unknown\":" + arrays + "}");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().to_string().find("nesting too deep"), std::string::npos)
      << parsed.error().to_string();
  // Numbers far beyond any field's range are errors too, not wrapped values.
  parsed = manifest::parse_manifest_v2("{\"version\":" + std::string(5000, '9') + "}");
  ASSERT_FALSE(parsed);
  ASSERT_FALSE(manifest::parse_manifest("{\"version\":" + std::string(5000, '9') + "}"));
}

}  // namespace
}  // namespace quarvel::tools::cli
