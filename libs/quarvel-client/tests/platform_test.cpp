// The platform seam under the client library, and the client over it, on every system the
// library builds for (Linux, and Windows under Wine): replacing and removing a file that
// another handle holds open, paths in UTF-8, one cache shared by two processes, the
// wake-up a game's loop waits on, and a tree read over HTTP. The same cases run on both;
// where the systems differ, each says what it checks.

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarvel/client.h"
#include "quarvel/client/cache.hpp"
#include "quarvel/common/file.hpp"
#include "quarvel/common/publish.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/testing/client_world.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"
#ifndef _WIN32
#include "quarvel/testing/nginx_server.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using quarvel::common::File;
using quarvel::common::Links;
using quarvel::common::ScratchDir;
using quarvel::common::path_from_utf8;
using quarvel::common::path_to_utf8;
using quarvel::tools::testing::as_bytes;
using quarvel::tools::testing::client_world;
using quarvel::tools::testing::write_client_world;

// A directory name in three scripts, with a space: what a player's profile path may hold.
constexpr const char* kUtf8Name = "Spiel Donn\xC3\xA9" "es \xE3\x83\x84\xE3\x83\xAA\xE3\x83\xBC";

std::string text_of(const fs::path& path) {
  auto bytes = quarvel::common::read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<unreadable>");
}

std::string read_all(File& file) {
  std::string out(64, '\0');
  auto n = file.read_some(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!n) return "<" + n.error().to_string() + ">";
  out.resize(*n);
  return out;
}

// ---- replacing and removing files ----

TEST(PublishFile, ReplacesATargetAnotherHandleHoldsOpen) {
  ScratchDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(quarvel::common::write_file(target, as_bytes("old")));
  auto reader = File::open_read(target);
  ASSERT_TRUE(reader) << reader.error().to_string();

  // The reader keeps the content it opened; the name gives the new one at once.
  ASSERT_TRUE(quarvel::common::publish_file(target, as_bytes("new")));
  EXPECT_EQ(text_of(target), "new");
  EXPECT_EQ(read_all(*reader), "old");
  // And, once the reader is done, no temporary stays beside it.
  ASSERT_TRUE(reader->close());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(path_to_utf8(e.path().filename()));
  EXPECT_EQ(names, std::set<std::string>{"state.json"});
}

TEST(PublishFile, NoReplaceLeavesAnExistingTargetAndSaysSo) {
  ScratchDir dir;
  const fs::path target = dir / "ab.bin";
  ASSERT_TRUE(quarvel::common::write_file(target, as_bytes("first")));
  auto second = quarvel::common::publish_file(target, as_bytes("second"),
                                              quarvel::common::PublishOptions{.no_replace = true});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().raw_os_error(), EEXIST) << second.error().to_string();
  EXPECT_EQ(text_of(target), "first");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(RemoveFile, FreesTheNameOfAFileAnotherHandleHoldsOpen) {
  ScratchDir dir;
  const fs::path target = dir / "0a1b.bin";
  ASSERT_TRUE(quarvel::common::write_file(target, as_bytes("held")));
  auto reader = File::open_read(target);
  ASSERT_TRUE(reader);

  ASSERT_TRUE(quarvel::common::remove_file(target));
  const auto gone = quarvel::common::path_info(target, Links::NoFollow);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().raw_os_error(), ENOENT);
  // The name takes a new file at once, while the reader still reads the old one.
  ASSERT_TRUE(quarvel::common::publish_file(target, as_bytes("again"),
                                            quarvel::common::PublishOptions{.no_replace = true}));
  EXPECT_EQ(text_of(target), "again");
  EXPECT_EQ(read_all(*reader), "held");
}

TEST(FileInfo, TellsFilesFromDirectoriesAndNamesOneFileOneIdentity) {
  ScratchDir dir;
  const fs::path file = dir / "f";
  ASSERT_TRUE(quarvel::common::write_file(file, as_bytes("12345")));
  const auto by_path = quarvel::common::path_info(file);
  auto opened = File::open_read(file);
  ASSERT_TRUE(by_path && opened);
  const auto by_handle = opened->info();
  ASSERT_TRUE(by_handle);
  EXPECT_TRUE(by_path->regular);
  EXPECT_EQ(by_path->size, 5u);
  EXPECT_EQ(by_path->identity, by_handle->identity);
  EXPECT_TRUE(quarvel::common::same_file(file, dir.path() / "." / "f"));

  const auto directory = quarvel::common::path_info(dir.path());
  ASSERT_TRUE(directory);
  EXPECT_FALSE(directory->regular);
  const auto missing = File::open_read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), quarvel::common::IoError::from_errno(ENOENT).to_string());
}

// ---- UTF-8 paths ----

TEST(Utf8Paths, RoundTripToTheSystemsForm) {
  const fs::path path = path_from_utf8(kUtf8Name);
  EXPECT_EQ(path_to_utf8(path), kUtf8Name);
#ifdef _WIN32
  // Three scripts in UTF-16: 17 code units, not the 24 bytes.
  EXPECT_EQ(path.native().size(), 17u);
#endif
}

TEST(Utf8Paths, TheCApiReadsATreeAndKeepsItsCacheUnderANonAsciiDirectory) {
  ScratchDir scratch;
  const fs::path base = scratch.path() / path_from_utf8(kUtf8Name);
  const fs::path dist = base / "dist";
  ASSERT_TRUE(write_client_world(dist, 2, 1));
  const std::string dist_text = path_to_utf8(dist);
  const std::string cache_text = path_to_utf8(base / "cache");

  quarvel_client_options options;
  quarvel_client_options_init(&options);
  options.cache_dir = cache_text.c_str();
  options.use_boot_pack = 0;
  quarvel_client* client = nullptr;
  quarvel_error* err = nullptr;
  ASSERT_EQ(quarvel_client_open(dist_text.c_str(), &options, &client, &err), QUARVEL_OK)
      << quarvel_error_message(err);
  for (const auto& r : client_world()) {
    SCOPED_TRACE(r.ns + " " + std::to_string(r.id));
    quarvel_buffer record{};
    ASSERT_EQ(quarvel_client_get(client, r.ns.c_str(), r.id, &record, &err), QUARVEL_OK)
        << quarvel_error_message(err);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data), record.size), r.bytes);
    quarvel_buffer_free(&record);
  }
  quarvel_client_close(client);
  // The shards went into the cache under the name given.
  std::size_t cached = 0;
  for (const auto& e : fs::recursive_directory_iterator(base / "cache")) cached += e.is_regular_file();
  EXPECT_GT(cached, 0u);

  // A tree that is not there is named in the message as it was given.
  const std::string missing = path_to_utf8(base / "nowhere");
  ASSERT_EQ(quarvel_client_open(missing.c_str(), nullptr, &client, &err), QUARVEL_ERR_NOT_FOUND);
  EXPECT_NE(std::string(quarvel_error_message(err)).find(kUtf8Name), std::string::npos)
      << quarvel_error_message(err);
  quarvel_error_free(err);
}

TEST(Utf8Paths, ATrustedKeyThatIsMissingOrATreeThatIsNotSignedIsRefused) {
  ScratchDir scratch;
  const fs::path base = scratch.path() / path_from_utf8(kUtf8Name);
  ASSERT_TRUE(write_client_world(base / "dist", 2, 1));
  const std::string dist = path_to_utf8(base / "dist");
  const std::string state = path_to_utf8(base / "state");

  struct Case {
    const char* name;
    std::string key_file;
    quarvel_status want;
    std::string in_message;
  };
  // A key that parses, so that what is refused is the tree: no manifest.sig.
  const std::string pem =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n";
  ASSERT_TRUE(quarvel::common::write_file(base / "tree.pub", as_bytes(pem)));
  const std::vector<Case> cases = {
      {"missing key file", path_to_utf8(base / "absent.pub"), QUARVEL_ERR_FAILED, kUtf8Name},
      {"unsigned tree", path_to_utf8(base / "tree.pub"), QUARVEL_ERR_UNTRUSTED, "manifest.sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarvel_client_options options;
    quarvel_client_options_init(&options);
    const char* keys[] = {c.key_file.c_str()};
    options.trusted_keys = keys;
    options.trusted_key_count = 1;
    options.state_dir = state.c_str();
    quarvel_client* client = nullptr;
    quarvel_error* err = nullptr;
    ASSERT_EQ(quarvel_client_open(dist.c_str(), &options, &client, &err), c.want) << quarvel_error_message(err);
    EXPECT_NE(std::string(quarvel_error_message(err)).find(c.in_message), std::string::npos)
        << quarvel_error_message(err);
    quarvel_error_free(err);
    EXPECT_EQ(client, nullptr);
  }
}

// ---- one cache, two processes ----

// This test program run again as a second process, with one test selected and the
// environment given.
class SelfProcess {
 public:
  SelfProcess(const std::string& filter, const std::map<std::string, std::string>& env) {
    const std::string flag = "--gtest_filter=" + filter;
#ifdef _WIN32
    for (const auto& [k, v] : env) ::SetEnvironmentVariableW(path_from_utf8(k).c_str(), path_from_utf8(v).c_str());
    wchar_t exe[32768];
    const DWORD n = ::GetModuleFileNameW(nullptr, exe, 32768);
    std::wstring command = L"\"" + std::wstring(exe, n) + L"\" " + path_from_utf8(flag).native();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ::CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    for (const auto& [k, v] : env) ::SetEnvironmentVariableW(path_from_utf8(k).c_str(), nullptr);
#else
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const char* argv[] = {exe.c_str(), flag.c_str(), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), envp.data()) != 0) pid_ = -1;
#endif
  }
  SelfProcess(const SelfProcess&) = delete;
  SelfProcess& operator=(const SelfProcess&) = delete;
  ~SelfProcess() { (void)wait(); }

  /// The exit code; -1 when it could not run.
  int wait() {
#ifdef _WIN32
    if (process_ == nullptr) return code_;
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    code_ = ::GetExitCodeProcess(process_, &code) ? static_cast<int>(code) : -1;
    ::CloseHandle(process_);
    process_ = nullptr;
#else
    if (pid_ <= 0) return code_;
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code_ = WEXITSTATUS(status);
    pid_ = -1;
#endif
    return code_;
  }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  int code_ = -1;
};

// Reads every record of the tree at `dist` through the cache at `cache`, `rounds` times,
// the first time with an empty cache for this client: whether every record was right.
::testing::AssertionResult read_world_through_cache(const std::string& dist, const std::string& cache,
                                                    int rounds) {
  for (int round = 0; round < rounds; ++round) {
    quarvel_client_options options;
    quarvel_client_options_init(&options);
    options.cache_dir = cache.c_str();
    options.use_boot_pack = 0;
    quarvel_client* client = nullptr;
    quarvel_error* err = nullptr;
    if (quarvel_client_open(dist.c_str(), &options, &client, &err) != QUARVEL_OK) {
      auto failure = ::testing::AssertionFailure() << "open: " << quarvel_error_message(err);
      quarvel_error_free(err);
      return failure;
    }
    for (const auto& r : client_world()) {
      quarvel_buffer record{};
      if (quarvel_client_get(client, r.ns.c_str(), r.id, &record, &err) != QUARVEL_OK) {
        auto failure = ::testing::AssertionFailure() << "get " << r.ns << " " << r.id << ": "
                                                     << quarvel_error_message(err);
        quarvel_error_free(err);
        quarvel_client_close(client);
        return failure;
      }
      const std::string got(reinterpret_cast<const char*>(record.data), record.size);
      quarvel_buffer_free(&record);
      if (got != r.bytes) {
        quarvel_client_close(client);
        return ::testing::AssertionFailure() << r.ns << " " << r.id << ": other bytes";
      }
    }
    quarvel_client_close(client);
  }
  return ::testing::AssertionSuccess();
}

constexpr int kCacheRounds = 20;

// The second process of SharedCache.TwoProcessesFillAndReadOneCache; skipped unless that
// test started it.
TEST(SharedCacheChild, ReadsTheWorldThroughTheCache) {
  const char* dist = std::getenv("QUARVEL_TEST_CHILD_DIST");
  const char* cache = std::getenv("QUARVEL_TEST_CHILD_CACHE");
  if (dist == nullptr || cache == nullptr) GTEST_SKIP() << "run by SharedCache.TwoProcessesFillAndReadOneCache";
  EXPECT_TRUE(read_world_through_cache(dist, cache, kCacheRounds));
}

TEST(SharedCache, TwoProcessesFillAndReadOneCache) {
  ScratchDir scratch;
  const fs::path dist = scratch / "dist";
  ASSERT_TRUE(write_client_world(dist, 2, 1));
  const fs::path cache = scratch / "cache";
  const std::string dist_text = path_to_utf8(dist), cache_text = path_to_utf8(cache);

  // Both start with the cache empty, so both write the same shards at the same time; each
  // later round reads what either wrote (and replaces nothing: the names are digests).
  SelfProcess child("SharedCacheChild.*",
                    {{"QUARVEL_TEST_CHILD_DIST", dist_text}, {"QUARVEL_TEST_CHILD_CACHE", cache_text}});
  EXPECT_TRUE(read_world_through_cache(dist_text, cache_text, kCacheRounds));
  EXPECT_EQ(child.wait(), 0) << "the second process failed (its output is above)";

  // One file per content, named by its digest and holding it; no temporary is left.
  std::set<std::string> want;
  for (const auto& r : client_world()) {
    want.insert(quarvel::manifest::hex_lower(quarvel::manifest::short_digest(as_bytes(r.bytes))) + ".bin");
  }
  std::set<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(cache)) {
    if (!e.is_regular_file()) continue;
    const std::string name = path_to_utf8(e.path().filename());
    EXPECT_NE(name.front(), '.') << "temporary left: " << name;
    auto bytes = quarvel::common::read_file(e.path());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(quarvel::manifest::hex_lower(quarvel::manifest::short_digest(*bytes)) + ".bin", name);
    found.insert(name);
  }
  EXPECT_EQ(found, want);
}

TEST(SharedCache, AFileThatDoesNotHoldItsNameIsRemovedEvenWhileAnotherHandleReadsIt) {
  ScratchDir scratch;
  auto cache = quarvel::client::ShardCache::open(scratch / "cache", 1 << 20);
  ASSERT_TRUE(cache);
  const std::string bytes = "shard bytes";
  const std::string digest = quarvel::manifest::hex_lower(quarvel::manifest::short_digest(as_bytes(bytes)));
  (*cache)->put(digest, as_bytes(bytes));
  const fs::path path = (*cache)->path_of(digest);
  ASSERT_TRUE(quarvel::common::write_file(path, as_bytes("other bytes")));  // damaged, same size
  auto holder = File::open_read(path);
  ASSERT_TRUE(holder);

  EXPECT_FALSE((*cache)->get(digest, bytes.size()));
  EXPECT_FALSE(quarvel::common::path_info(path, Links::NoFollow)) << "the damaged file is still there";
  (*cache)->put(digest, as_bytes(bytes));
  const auto again = (*cache)->get(digest, bytes.size());
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->begin(), again->end()), bytes);
}

// ---- the wake-up of a game's loop ----

// Whether the client's wake-up is signalled within `timeout_ms`: its descriptor readable
// (POSIX) or its event set (Windows).
bool woken(const quarvel_client* client, int timeout_ms) {
#ifdef _WIN32
  EXPECT_EQ(quarvel_client_wakeup_fd(client), -1);
  void* event = quarvel_client_wakeup_handle(client);
  EXPECT_NE(event, nullptr);
  return ::WaitForSingleObject(static_cast<HANDLE>(event), static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
#else
  EXPECT_EQ(quarvel_client_wakeup_handle(client), nullptr);
  pollfd p{quarvel_client_wakeup_fd(client), POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
#endif
}

TEST(Wakeup, IsSignalledWhileCompletionsWaitAndClearedOnceTaken) {
  ScratchDir scratch;
  ASSERT_TRUE(write_client_world(scratch / "dist", 2, 1));
  const std::string dist = path_to_utf8(scratch / "dist");
  quarvel_client* client = nullptr;
  quarvel_error* err = nullptr;
  ASSERT_EQ(quarvel_client_open(dist.c_str(), nullptr, &client, &err), QUARVEL_OK) << quarvel_error_message(err);
  EXPECT_FALSE(woken(client, 0));

  quarvel_request_id id = 0;
  ASSERT_EQ(quarvel_client_submit(client, "eor/portal", 0x01000827u, nullptr, &id, &err), QUARVEL_OK);
  EXPECT_TRUE(woken(client, 10000));
  quarvel_completions done{};
  ASSERT_EQ(quarvel_client_poll(client, 16, 0, &done, &err), QUARVEL_OK);
  ASSERT_EQ(done.count, 1u);
  EXPECT_EQ(done.items[0]->id, id);
  EXPECT_EQ(done.items[0]->status, QUARVEL_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(done.items[0]->record.data), done.items[0]->record.size),
            "model bytes");
  quarvel_completions_free(&done);
  EXPECT_FALSE(woken(client, 0));
  quarvel_client_close(client);
}

// ---- over HTTP ----

// A tree served over HTTP on loopback: on Linux an nginx of the test's own; on Windows
// (under Wine) the nginx scripts/windows/test.sh starts on the Linux side, whose root and
// URL come in QUARVEL_TEST_HTTP_ROOT and QUARVEL_TEST_HTTP_URL.
struct HttpTree {
  fs::path root;
  std::string url;
  std::string skip;
#ifndef _WIN32
  ScratchDir scratch;
  std::optional<quarvel::tools::testing::NginxServer> nginx;
#endif
};

void serve(HttpTree& tree) {
#ifdef _WIN32
  const char* root = std::getenv("QUARVEL_TEST_HTTP_ROOT");
  const char* url = std::getenv("QUARVEL_TEST_HTTP_URL");
  if (root == nullptr || url == nullptr) {
    tree.skip = "no server: QUARVEL_TEST_HTTP_ROOT and QUARVEL_TEST_HTTP_URL unset";
    return;
  }
  tree.root = path_from_utf8(root);
  tree.url = url;
#else
  tree.root = tree.scratch.path();
  tree.nginx.emplace(tree.root, false);
  if (!tree.nginx->error().empty()) {
    tree.skip = tree.nginx->error();
    return;
  }
  tree.url = tree.nginx->base_url();
#endif
}

TEST(OverHttp, EveryRecordThroughTheCacheAndTheBootPack) {
  HttpTree http;
  serve(http);
  if (!http.skip.empty()) GTEST_SKIP() << http.skip;
  // A tree of its own under the served root: two runs never share one.
  ScratchDir mine;
  const std::string sub = path_to_utf8(mine.path().filename());
  ASSERT_TRUE(write_client_world(http.root / sub, 2, 1));
  const std::string url = http.url + "/" + sub;

  for (int use_boot_pack : {1, 0}) {
    SCOPED_TRACE(use_boot_pack ? "boot pack" : "shards only");
    quarvel_client_options options;
    quarvel_client_options_init(&options);
    const std::string cache = path_to_utf8(mine / ("cache" + std::to_string(use_boot_pack)));
    options.cache_dir = cache.c_str();
    options.use_boot_pack = use_boot_pack;
    quarvel_client* client = nullptr;
    quarvel_error* err = nullptr;
    ASSERT_EQ(quarvel_client_open(url.c_str(), &options, &client, &err), QUARVEL_OK) << quarvel_error_message(err);
    for (const auto& r : client_world()) {
      SCOPED_TRACE(r.ns + " " + std::to_string(r.id));
      quarvel_buffer record{};
      ASSERT_EQ(quarvel_client_get(client, r.ns.c_str(), r.id, &record, &err), QUARVEL_OK)
          << quarvel_error_message(err);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data), record.size), r.bytes);
      quarvel_buffer_free(&record);
    }
    quarvel_buffer absent{};
    EXPECT_EQ(quarvel_client_get(client, "eor/portal", 0x0E00FFFFu, &absent, &err), QUARVEL_ERR_NOT_FOUND);
    quarvel_error_free(err);
    quarvel_client_close(client);
  }
  std::error_code ec;
  fs::remove_all(http.root / sub, ec);
}

}  // namespace
