// `mirror`: copying trees between stores (directory -> directory, nginx -> directory over
// HTTP/1.1 and HTTP/2), what a rerun fetches, the one-namespace and boot-pack copies,
// digest failures, the refusals (a destination that is the source, resolve --output into
// the tree), and the directory store's writing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarvel/testing/recording_store.hpp"
#include "quarvel/testing/file_text.hpp"
#include "quarvel/testing/nginx_server.hpp"
#include "quarvel/publish/mirror.hpp"
#include "quarvel/publish/store_writer.hpp"
#include "quarvel/client/resolve.hpp"
#include "quarvel/client/store.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/common/text.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/manifest/v2.hpp"
#include "run_cli.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/tree_writer.hpp"
#include "quarvel/testing/verify_util.hpp"

namespace quarvel::tools::cli {
namespace {

namespace fs = std::filesystem;
using testing::TreeWriter;

// The client tests' world: eight records in three namespaces, seven shards.
using Record = testing::WorldRecord;
const std::vector<Record>& records() { return testing::client_world(); }

std::string hex_id(std::uint32_t id) { return fmt::format("0x{:08X}", id); }

std::string shard_rel(int layout, std::string_view bytes) {
  return testing::shard_path({}, layout, bytes).string();
}
std::string link_rel(std::string_view ns, std::uint32_t id) {
  return fmt::format("shards/{}/{}.bin", manifest::namespace_slug(ns), hex_id(id));
}
std::string catalog_rel(std::string_view ns) {
  return "manifest/" + manifest::namespace_slug(ns) + ".bin";
}

void write_tree(const fs::path& dist, int layout) {
  ASSERT_TRUE(testing::write_client_world(dist, layout, 1));
}

// The closure index of the world's layout-2 tree: its directory and its two parts, by path.
const std::set<std::string>& closure_rels() {
  static const std::set<std::string> rels = [] {
    common::ScratchDir scratch("mirror-closure");
    std::set<std::string> out;
    if (!testing::write_client_world(scratch.path(), 2, 1)) return out;
    for (const auto& e : fs::directory_iterator(scratch.path() / "closure")) {
      out.insert("closure/" + e.path().filename().string());
    }
    return out;
  }();
  return rels;
}

using tools::testing::slurp;

// Every entry under `root` that is not a directory, relative, links marked "@".
std::set<std::string> listing(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out.insert("@" + it->path().lexically_relative(root).string());
    } else if (!it->is_directory()) {
      out.insert(it->path().lexically_relative(root).string());
    }
  }
  return out;
}

// What a copy of the records that `keep` accepts holds, in either layout.
template <class Keep>
std::set<std::string> expected_listing(int layout, Keep keep) {
  std::set<std::string> out{"manifest.json", "boot.qva"};
  // The closure index whatever the selection: the manifest copied names it.
  if (layout == 2) out.insert(closure_rels().begin(), closure_rels().end());
  for (const auto& r : records()) {
    if (!keep(r)) continue;
    out.insert(shard_rel(layout, r.bytes));
    if (layout == 2) {
      out.insert(catalog_rel(r.ns));
      out.insert("@" + link_rel(r.ns, r.id));
    }
  }
  return out;
}

// The mirrored tree passes verify and gives every record the source gives.
void expect_same_records(const fs::path& src, const fs::path& dest) {
  const auto report = testing::verify_dir(dest);
  EXPECT_TRUE(report.ok()) << testing::problems_of(report);
  EXPECT_EQ(slurp(dest / "manifest.json"), slurp(src / "manifest.json"));
  for (const auto& r : records()) {
    SCOPED_TRACE(r.ns + " " + hex_id(r.id));
    auto a = run_cli({"resolve", src.string(), r.ns, hex_id(r.id)});
    auto b = run_cli({"resolve", dest.string(), r.ns, hex_id(r.id)});
    ASSERT_EQ(b.code, 0) << b.err;
    EXPECT_TRUE(a.out == b.out && b.out == r.bytes);
  }
}

using testing::RecordingStore;

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// What a rerun over an unchanged source fetches: the envelope (absent here), the manifest
// and the catalogs.
std::vector<std::string> rerun_fetches(int layout) {
  std::vector<std::string> out{"manifest.json", "manifest.sig"};
  if (layout == 2) {
    for (const char* ns : {"eor/cell", "eor/local", "eor/portal"}) out.push_back(catalog_rel(ns));
  }
  return sorted(out);
}

class MirrorLayout : public ::testing::TestWithParam<int> {
 protected:
  int layout() const { return GetParam(); }
  common::ScratchDir dir_{"mirror"};
};

TEST_P(MirrorLayout, DirectoryCopyVerifiesAndARerunFetchesOnlyWhatIsMissing) {
  const fs::path src = dir_ / "src";
  const fs::path dest = dir_ / "deep" / "dest";  // parents created
  write_tree(src, layout());

  auto r = run_cli({"mirror", src.string(), dest.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 8 records, 7 shards; layout 2 adds 3 catalogs, 8 links and the closure index's 3 files.
  std::uint64_t bytes = (3 << 19) + 11 + 14 + 13 + 11 + 13 + slurp(src / "boot.qva").size() +
                        slurp(src / "manifest.json").size() +
                        (layout() == 2 ? slurp(src / catalog_rel("eor/cell")).size() +
                                             slurp(src / catalog_rel("eor/local")).size() +
                                             slurp(src / catalog_rel("eor/portal")).size()
                                       : 0);
  if (layout() == 2) {
    for (const auto& rel : closure_rels()) bytes += slurp(src / rel).size();
  }
  EXPECT_EQ(r.out, fmt::format("mirrored tree (layout {}): 8 records, {} files copied, 0 kept, {} links, "
                               "{} bytes fetched\n",
                               layout(), layout() == 2 ? 15 : 9, layout() == 2 ? 8 : 0, bytes));
  EXPECT_EQ(listing(dest), expected_listing(layout(), [](const Record&) { return true; }));
  expect_same_records(src, dest);

  // Rerun: the manifest and the catalogs, nothing else (the closure index, named by its
  // content, is read back from the destination); every file kept as it is.
  RecordingStore counted(client::make_directory_store(src));
  auto to = publish::make_directory_writer(dest);
  auto report = publish::mirror_tree(counted, *to, {});
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(sorted(counted.fetched), rerun_fetches(layout()));
  EXPECT_EQ(report->files_copied, 0u);
  EXPECT_EQ(report->files_kept, layout() == 2 ? 15u : 9u);

  // A shard, the boot pack, a link and a closure index part lost at the destination:
  // only those come back.
  const std::string lost = shard_rel(layout(), "model bytes");
  fs::remove(dest / lost);
  fs::remove(dest / "boot.qva");
  const std::string lost_part = *closure_rels().begin();  // a part: "index-" sorts after digits
  if (layout() == 2) {
    fs::remove(dest / link_rel("eor/portal", 0x01000828));
    fs::remove(dest / lost_part);
  }
  counted.fetched.clear();
  report = publish::mirror_tree(counted, *to, {});
  ASSERT_TRUE(report) << report.error().message;
  auto want = rerun_fetches(layout());
  want.push_back(lost);
  want.push_back("boot.qva");
  if (layout() == 2) want.push_back(lost_part);
  EXPECT_EQ(sorted(counted.fetched), sorted(want));
  EXPECT_EQ(report->files_copied, layout() == 2 ? 3u : 2u);
  EXPECT_EQ(listing(dest), expected_listing(layout(), [](const Record&) { return true; }));
  expect_same_records(src, dest);
}

TEST_P(MirrorLayout, OneNamespaceOrTheBootPackRecords) {
  const fs::path src = dir_ / "src";
  write_tree(src, layout());
  struct Case {
    std::vector<std::string> flags;
    bool (*keep)(const Record&);
    std::string summary;
  };
  const std::vector<Case> cases = {
      {{"--namespace", "eor/portal"}, [](const Record& r) { return r.ns == "eor/portal"; },
       "mirrored namespace \"eor/portal\""},
      {{"--boot"}, [](const Record& r) { return r.boot; }, "mirrored boot pack records"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    const fs::path dest = dir_ / fmt::format("dest{}", n++);
    std::vector<std::string> args{"mirror", src.string(), dest.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.summary)) << r.out;
    EXPECT_EQ(listing(dest), expected_listing(layout(), c.keep));
    // What was copied resolves as at the source; nothing else does.
    for (const auto& rec : records()) {
      SCOPED_TRACE(rec.ns + " " + hex_id(rec.id));
      auto got = run_cli({"resolve", dest.string(), rec.ns, hex_id(rec.id)});
      if (c.keep(rec)) {
        EXPECT_EQ(got.code, 0) << got.err;
        EXPECT_TRUE(got.out == rec.bytes);
      } else {
        EXPECT_EQ(got.code, 1);
      }
    }
    EXPECT_EQ(slurp(dest / "boot.qva"), slurp(src / "boot.qva"));
    // A rerun of the same selection copies nothing.
    r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" 0 files copied"), std::string::npos) << r.out;
  }
  auto r = run_cli({"mirror", src.string(), (dir_ / "none").string(), "--namespace", "eor/nothing"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: namespace \"eor/nothing\"")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "none"));
  r = run_cli({"mirror", src.string(), (dir_ / "none").string(), "--namespace", "eor/cell", "--boot"});
  EXPECT_EQ(r.code, 2);
}

TEST_P(MirrorLayout, ACorruptShardFailsNamingItAndIsNeverWritten) {
  const fs::path src = dir_ / "src";
  write_tree(src, layout());
  // Same size, other bytes: only the digest tells.
  const std::string bad = shard_rel(layout(), "spawn terrain");
  ASSERT_TRUE(common::write_file(src / bad, testing::as_bytes(std::string("spawn terrane"))));
  const fs::path dest = dir_ / "dest";
  auto r = run_cli({"mirror", src.string(), dest.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  const std::string digest_text =
      layout() == 1 ? manifest::sha256_hex(std::string_view("spawn terrane"))
                    : manifest::hex_lower(manifest::short_digest(testing::as_bytes("spawn terrane")));
  EXPECT_EQ(r.err, fmt::format("error: eor/cell:0xA9B4FFFF: shard {} has {} {}, {} listed\n",
                               common::quoted_form((src / bad).string()),
                               layout() == 1 ? "sha256" : "short digest", digest_text,
                               layout() == 1 ? "\"" + bad.substr(7, 64) + "\"" : bad.substr(10, 32)));
  EXPECT_FALSE(fs::exists(dest / bad));
  // Nothing after the shards was written: no tree at the destination claims the shard.
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
  EXPECT_FALSE(fs::exists(dest / "boot.qva"));
  for (const auto& path : listing(dest)) {
    EXPECT_EQ(path.find(".tmp-"), std::string::npos) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MirrorLayout, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("Layout{}", info.param); });

// ---- over HTTP ----

template <class Options>
bool ask_for_http2(Options& options) {
  if constexpr (requires { options.http2_prior_knowledge = true; }) {
    options.http2_prior_knowledge = true;
    return true;
  } else {
    return false;
  }
}

class MirrorHttp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    for (int layout : {1, 2}) write_tree(dir_ / fmt::format("v{}", layout), layout);
    server_ = std::make_unique<testing::NginxServer>(dir_.path(), true, http2());
    ASSERT_EQ(server_->error(), "");
  }
  bool http2() const { return GetParam(); }
  std::string url(int layout) const { return fmt::format("{}/v{}", server_->base_url(), layout); }

  // The request lines of the access log (URI, status, protocol) once it holds `count`.
  std::vector<std::string> requests(std::size_t count) const {
    std::vector<std::string> lines;
    for (int attempt = 0; attempt < 300; ++attempt) {
      lines.clear();
      std::istringstream log(server_->access_log());
      for (std::string line; std::getline(log, line);) lines.push_back(line.substr(line.find(' ') + 1));
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  common::ScratchDir dir_{"mirror-http"};
  std::unique_ptr<testing::NginxServer> server_;
};

TEST_P(MirrorHttp, ServedTreeCopiesAndARerunFetchesManifestAndCatalogs) {
  client::HttpOptions options;
  if (http2() && !ask_for_http2(options)) {
    GTEST_SKIP() << "this HTTP store has no HTTP/2 without TLS";
  }
  std::size_t logged = 0;
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    const fs::path dest = dir_ / fmt::format("copy{}", layout);
    auto src = client::make_http_store(url(layout), options);
    ASSERT_TRUE(src) << src.error().message;
    auto to = publish::make_directory_writer(dest);
    publish::MirrorOptions parallel;
    parallel.jobs = 4;
    auto report = publish::mirror_tree(**src, *to, parallel);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->records, 8u);
    EXPECT_EQ(report->links, layout == 2 ? 8u : 0u);
    EXPECT_EQ(listing(dest), expected_listing(layout, [](const Record&) { return true; }));
    expect_same_records(dir_ / fmt::format("v{}", layout), dest);
    // manifest, catalogs, the closure index's 3 files, 7 shards, boot pack: each once,
    // all answered 200 over the protocol asked for; and the envelope looked for (this
    // tree is unsigned: 404).
    const std::size_t first = (layout == 2 ? 3 + 3 : 0) + 10;
    auto lines = requests(logged + first);
    ASSERT_EQ(lines.size(), logged + first);
    const std::string protocol = http2() ? "HTTP/2.0" : "HTTP/1.1";
    for (std::size_t i = logged; i < lines.size(); ++i) {
      const bool envelope = lines[i].find("/manifest.sig ") != std::string::npos;
      EXPECT_TRUE(lines[i].ends_with((envelope ? " 404 " : " 200 ") + protocol)) << lines[i];
    }
    logged = lines.size();

    // Rerun through the command line, over the same protocol: the manifest and the
    // catalogs only.
    std::vector<std::string> argv = {"mirror", url(layout), dest.string(), "--progress", "never"};
    if (http2()) argv.push_back("--http2-prior-knowledge");
    auto r = run_cli(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(" 0 files copied"), std::string::npos) << r.out;
    const std::size_t again = layout == 2 ? 5 : 2;
    lines = requests(logged + again);
    ASSERT_EQ(lines.size(), logged + again);
    std::vector<std::string> uris;
    for (std::size_t i = logged; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(" " + protocol)) << lines[i];
      const std::string uri = lines[i].substr(0, lines[i].find(' '));
      uris.push_back(uri.substr(uri.find('/', 1) + 1));  // without "/vN/"
    }
    EXPECT_EQ(sorted(uris), rerun_fetches(layout));
    logged = lines.size();
  }
}

TEST_P(MirrorHttp, ACorruptServedShardFailsWithOneLine) {
  client::HttpOptions options;
  if (http2() && !ask_for_http2(options)) {
    GTEST_SKIP() << "this HTTP store has no HTTP/2 without TLS";
  }
  const std::string bad = shard_rel(2, "chargen table");
  ASSERT_TRUE(common::write_file(dir_ / "v2" / bad, testing::as_bytes(std::string("chargen tablE"))));
  const fs::path dest = dir_ / "copy";
  std::string error;
  if (!http2()) {
    auto r = run_cli({"mirror", url(2), dest.string()});
    EXPECT_EQ(r.code, 1);
    error = r.err;
  } else {
    auto src = client::make_http_store(url(2), options);
    ASSERT_TRUE(src) << src.error().message;
    auto to = publish::make_directory_writer(dest);
    auto report = publish::mirror_tree(**src, *to, {});
    ASSERT_FALSE(report);
    error = "error: " + report.error().message + "\n";
  }
  EXPECT_TRUE(error.starts_with(fmt::format("error: eor/portal:0x0E000002: shard \"{}/{}\" has short digest ",
                                            url(2), bad)))
      << error;
  EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(dest / bad));
  EXPECT_FALSE(fs::exists(dest / "manifest.json"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, MirrorHttp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http2" : "Http11"; });

// ---- refusals ----

TEST(MirrorRefusal, ADestinationThatIsTheSourceIsRefused) {
  common::ScratchDir dir("mirror-refuse");
  const fs::path src = dir / "src";
  write_tree(src, 2);
  const std::set<std::string> before = listing(src);
  const std::string manifest_before = slurp(src / "manifest.json");
  fs::create_symlink("src", dir / "alias");
  // DEST's shards directory is the source's: writing there would write into the source.
  fs::create_directories(dir / "half");
  fs::create_directory_symlink(fs::absolute(src / "shards"), dir / "half" / "shards");
  std::string first_shard = shard_rel(2, records()[0].bytes);  // the first one written
  for (const auto& rec : records()) first_shard = std::min(first_shard, shard_rel(2, rec.bytes));
  struct Case {
    std::string dest;
    std::string error_start;
  };
  const std::string onto_itself = "refusing to mirror a tree onto itself\n";
  std::vector<Case> cases = {
      {src.string(), ""},
      {src.string() + "/", ""},
      {src.string() + "/.", ""},
      {(dir / "src" / ".." / "src").string(), ""},
      {(dir / "alias").string(), ""},
      {(dir / "half").string(), "error: " + common::quoted_form((dir / "half" / first_shard).string()) +
                                    ": is a file of the tree being read"},
  };
  // A directory inside the tree, however it is spelled: nothing is created there.
  for (const fs::path& inside : {src / "sub", dir / "alias" / "copy", src / "shards" / ".." / "new" / "deeper"}) {
    cases.push_back({inside.string(), "error: " + common::quoted_form(inside.string()) +
                                          ": the destination lies inside the source tree; refusing to copy a "
                                          "tree into itself"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    auto r = run_cli({"mirror", src.string(), c.dest});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (c.error_start.empty()) {
      EXPECT_TRUE(r.err.starts_with("error: ") && r.err.ends_with(onto_itself)) << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.error_start)) << r.err;
    }
    EXPECT_EQ(listing(src), before);
    EXPECT_EQ(slurp(src / "manifest.json"), manifest_before);
  }
  EXPECT_FALSE(fs::exists(dir / "half" / "manifest.json"));
  auto r = run_cli({"mirror", src.string(), "http://127.0.0.1:9/x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: \"http://127.0.0.1:9/x\": mirror writes into a local directory or an s3:// bucket\n");
}

TEST(MirrorRefusal, ResolveOutputIntoTheTreeIsRefused) {
  common::ScratchDir dir("resolve-into");
  const fs::path dist = dir / "dist";
  write_tree(dist, 2);
  fs::create_symlink("dist", dir / "alias");
  // Resolving eor/portal 0x0E000002 reads the manifest, that catalog and that shard; every
  // other file of the tree is refused as well.
  const std::vector<std::string> tree_files = {
      "manifest.json",
      "boot.qva",
      catalog_rel("eor/portal"),
      catalog_rel("eor/cell"),
      shard_rel(2, "chargen table"),
      shard_rel(2, "model bytes"),
      link_rel("eor/portal", 0x0E000002),
      link_rel("eor/cell", 0xA9B4FFFF),
  };
  auto check = [&](const fs::path& output, const fs::path& real) {
    SCOPED_TRACE(output.string());
    struct stat before {};
    ASSERT_EQ(::lstat(real.c_str(), &before), 0);
    const std::string bytes = slurp(real);
    auto r = run_cli({"resolve", dist.string(), "eor/portal", "0x0E000002", "--output", output.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("error: {}: the output is one of the tree's files; refusing to overwrite it\n",
                                 common::quoted_form(output.string())));
    struct stat after {};
    ASSERT_EQ(::lstat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // a link stays the link it was
    EXPECT_EQ(slurp(real), bytes);
  };
  for (const auto& rel : tree_files) {
    check(dist / rel, dist / rel);
    check(dir / "alias" / "." / rel, dist / rel);  // another spelling
  }
  // Nor is a new file anywhere inside the tree written, however it is spelled.
  for (const fs::path& output : {dist / "new.bin", dir / "alias" / "shards" / ".." / "new.bin",
                                 dist / "shards" / "eor-portal" / "new.bin"}) {
    SCOPED_TRACE(output.string());
    auto r = run_cli({"resolve", dist.string(), "eor/portal", "0x0E000002", "--output", output.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, fmt::format("error: {}: the output lies inside the tree; refusing to write into it\n",
                                 common::quoted_form(output.string())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
  }
  // Outside the tree, the output is written and renamed into place.
  const fs::path out = dir / "out.bin";
  auto r = run_cli({"resolve", dist.string(), "eor/portal", "0x0E000002", "--output", out.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(out), "chargen table");
}

// ---- the directory writer ----

TEST(DirectoryStoreWriting, PutPublishesWholeFilesAndRefusesUnsafePaths) {
  common::ScratchDir dir("dir-store");
  auto store = publish::make_directory_writer(dir.path());
  const auto bytes = [](std::string_view s) { return testing::as_bytes(s); };

  ASSERT_TRUE(store->put("a/b/c.bin", bytes("first"), false));
  EXPECT_EQ(slurp(dir / "a/b/c.bin"), "first");
  EXPECT_EQ(store->size_of("a/b/c.bin"), 5u);
  EXPECT_EQ(store->size_of("a/b/none.bin"), std::nullopt);
  EXPECT_EQ(store->size_of("a/b"), std::nullopt);  // a directory is not a file

  // keep_existing: a file of the same size is taken for the content (its name is its
  // digest) and left alone; another size is replaced.
  ASSERT_TRUE(store->put("a/b/c.bin", bytes("other"), true));
  EXPECT_EQ(slurp(dir / "a/b/c.bin"), "first");
  ASSERT_TRUE(store->put("a/b/c.bin", bytes("longer"), true));
  EXPECT_EQ(slurp(dir / "a/b/c.bin"), "longer");
  ASSERT_TRUE(store->put("a/b/c.bin", bytes("second"), false));
  EXPECT_EQ(slurp(dir / "a/b/c.bin"), "second");

  for (const char* rel : {"", "/etc/x", "../x", "a/../x", "a//x", "a/./x", "a\\x", "a\nx"}) {
    SCOPED_TRACE(rel);
    auto put = store->put(rel, bytes("x"), false);
    ASSERT_FALSE(put);
    EXPECT_EQ(std::count(put.error().message.begin(), put.error().message.end(), '\n'), 0);
    EXPECT_FALSE(store->put_link(rel, "target"));
  }

  // A directory in the way fails with its name; nothing is left behind.
  fs::create_directories(dir / "d" / "in-the-way");
  auto put = store->put("d/in-the-way", bytes("x"), false);
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().message.starts_with(common::quoted_form((dir / "d/in-the-way").string())))
      << put.error().message;
  EXPECT_EQ(listing(dir.path()), (std::set<std::string>{"a/b/c.bin"}));
}

// A batch through the write interface every store shares: each request answered once with
// its own index, a failing one not stopping the others; a directory says it holds links
// and is asked after its files one by one, not through a listing.
TEST(DirectoryStoreWriting, PutManyAnswersEachRequestByIndex) {
  common::ScratchDir dir("dir-store-many");
  auto store = publish::make_directory_writer(dir.path());
  fs::create_directories(dir / "in-the-way");
  const auto request = [](std::string rel, std::string_view text) {
    publish::PutRequest r;
    r.rel = std::move(rel);
    r.bytes = testing::as_bytes(text);
    return r;
  };
  const std::vector<publish::PutRequest> puts{request("x/one.bin", "one"), request("in-the-way", "no"),
                                             request("../out.bin", "no"), request("x/two.bin", "two")};
  std::vector<int> answers(puts.size(), 0);
  store->put_many(puts, 4, [&](std::size_t index, std::expected<void, client::ClientError> result) {
    ASSERT_LT(index, answers.size());
    answers[index] += result ? 1 : -1;
  });
  EXPECT_EQ(answers, (std::vector<int>{1, -1, -1, 1}));
  EXPECT_EQ(slurp(dir / "x/one.bin"), "one");
  EXPECT_EQ(slurp(dir / "x/two.bin"), "two");
  EXPECT_TRUE(store->holds_links());
  auto sizes = store->list_sizes();
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, std::nullopt);
}

TEST(DirectoryStoreWriting, PutLinkCreatesOrReplacesInOneStep) {
  common::ScratchDir dir("dir-store-links");
  auto store = publish::make_directory_writer(dir.path());
  ASSERT_TRUE(store->put_link("shards/ns/0x00000001.bin", "../ab/one.bin"));
  EXPECT_EQ(fs::read_symlink(dir / "shards/ns/0x00000001.bin"), "../ab/one.bin");
  struct stat first {};
  ASSERT_EQ(::lstat((dir / "shards/ns/0x00000001.bin").c_str(), &first), 0);
  // The same target again: the link is left as it is.
  ASSERT_TRUE(store->put_link("shards/ns/0x00000001.bin", "../ab/one.bin"));
  struct stat same {};
  ASSERT_EQ(::lstat((dir / "shards/ns/0x00000001.bin").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, first.st_ino);
  // Another target, or a file there: replaced by the link.
  ASSERT_TRUE(store->put_link("shards/ns/0x00000001.bin", "../cd/two.bin"));
  EXPECT_EQ(fs::read_symlink(dir / "shards/ns/0x00000001.bin"), "../cd/two.bin");
  ASSERT_TRUE(common::write_file(dir / "shards/ns/0x00000002.bin", testing::as_bytes("a file")));
  ASSERT_TRUE(store->put_link("shards/ns/0x00000002.bin", "../ef/three.bin"));
  EXPECT_EQ(fs::read_symlink(dir / "shards/ns/0x00000002.bin"), "../ef/three.bin");
  // A directory is not replaced.
  fs::create_directories(dir / "shards/ns/0x00000003.bin");
  EXPECT_FALSE(store->put_link("shards/ns/0x00000003.bin", "../ab/one.bin"));
  EXPECT_EQ(listing(dir.path()),
            (std::set<std::string>{"@shards/ns/0x00000001.bin", "@shards/ns/0x00000002.bin"}));
}

TEST(DirectoryStoreWriting, PutLinksInABatchGivesEachItsOwnResult) {
  // Made on several threads: new links, one left as it is, one replaced, and two that
  // cannot be made, each answered by its index.
  common::ScratchDir dir("dir-store-link-batch");
  auto store = publish::make_directory_writer(dir.path());
  ASSERT_TRUE(store->put_link("a/kept.bin", "../ab/one.bin"));
  ASSERT_TRUE(store->put_link("a/replaced.bin", "../ab/one.bin"));
  struct stat kept {};
  ASSERT_EQ(::lstat((dir / "a/kept.bin").c_str(), &kept), 0);
  fs::create_directories(dir / "a/dir.bin");
  std::vector<std::string> rels;
  for (int i = 0; i < 300; ++i) rels.push_back(fmt::format("{}/{:08x}.bin", i % 3 == 0 ? "a" : "b", i));
  rels.insert(rels.begin() + 100, "a/kept.bin");
  rels.insert(rels.begin() + 150, "a/replaced.bin");
  rels.insert(rels.begin() + 200, "a/dir.bin");
  rels.insert(rels.begin() + 250, "../out.bin");
  std::vector<publish::LinkRequest> requests;
  for (const auto& rel : rels) requests.push_back({rel, rel == "a/kept.bin" ? "../ab/one.bin" : "../cd/two.bin"});
  std::vector<int> answers(requests.size(), 0);
  store->put_links(requests, 8, [&](std::size_t index, std::expected<void, client::ClientError> result) {
    ASSERT_LT(index, answers.size());
    answers[index] += result ? 1 : -1;
  });
  for (std::size_t i = 0; i < rels.size(); ++i) {
    SCOPED_TRACE(rels[i]);
    const bool fails = rels[i] == "a/dir.bin" || rels[i] == "../out.bin";
    EXPECT_EQ(answers[i], fails ? -1 : 1);
    if (!fails) {
      EXPECT_EQ(fs::read_symlink(dir / rels[i]), requests[i].target);
    }
  }
  struct stat after {};
  ASSERT_EQ(::lstat((dir / "a/kept.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, kept.st_ino);
  EXPECT_TRUE(fs::is_directory(dir / "a/dir.bin"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "out.bin"));
}

}  // namespace
}  // namespace quarvel::tools::cli
