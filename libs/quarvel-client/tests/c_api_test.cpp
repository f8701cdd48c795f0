// The C API (quarvel/client.h) over small trees of both layouts: records and their bytes,
// the codes failures map to, batches reporting every key once, and arguments a C caller
// can get wrong.

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "c_api_from_c.h"
#include "c_api_options.hpp"
#include "quarvel/client.h"
#include "quarvel/testing/hostile_http_server.hpp"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/manifest/keys.hpp"
#include "quarvel/testing/c_api_holders.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quarvel::tools::testing::TreeWriter;

// One record written into the test tree: its namespace label, file id, bytes, and the flag
// TreeWriter::add takes as its last argument, which the tests treat as membership of the boot
// pack.
struct Record {
  std::string ns;
  std::uint32_t id;
  std::string bytes;
  bool boot;
};

// Two namespaces, a record of the boot pack, two records with equal bytes, an empty one.
const std::vector<Record>& world() {
  // A function-local static, built on the first call and kept for the whole program, so pointers
  // such as r.ns.c_str() stay valid wherever keys are made from it. Its order matters: the batch
  // test reads world()[1] (the 70'000-byte cell record) and world()[5] (the chargen table) by
  // index.
  static const std::vector<Record> records{
      {"eor/cell", 0xA9B4FFFF, "spawn terrain", true},
      {"eor/cell", 0xA9B5FFFF, std::string(70'000, 'c'), false},
      {"eor/local", 0x21000000, "", false},
      {"eor/portal", 0x01000827, "model bytes", false},
      {"eor/portal", 0x01000828, "model bytes", false},
      {"eor/portal", 0x0E000002, "chargen table", true},
  };
  return records;
}

// A zero size gives an empty string without reading data, which for the empty record is null (the
// first test checks that). Any other size copies exactly b.size bytes, so embedded zeros are kept.
std::string as_string(const quarvel_buffer& b) {
  return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

using quarvel::tools::testing::BufferHolder;
using quarvel::tools::testing::ClientHolder;
using quarvel::tools::testing::ErrorHolder;

// Each test gets its own scratch directory with world() written into dist_ in the layout given by
// the parameter (1 or 2). Every TEST_P below therefore runs once per layout.
class CApiTree : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    // An empty scratch path stops the test here, before any directory or tree is written.
    ASSERT_FALSE(dir_.path().empty());
    fs::create_directories(dist_);
    TreeWriter tree(dist_, GetParam());
    for (const auto& r : world()) tree.add(r.ns, r.id, r.bytes, r.boot);
    // finish() reports whether the tree was written; a fatal failure in SetUp skips the test body.
    ASSERT_TRUE(tree.finish());
  }

  // A fatal assertion inside this helper returns from the helper only. The calling test keeps
  // running with whatever client.c holds.
  void open(ClientHolder& client, const quarvel_client_options* options = nullptr) {
    ErrorHolder err;
    ASSERT_EQ(quarvel_client_open(dist_.c_str(), options, &client.c, &err), QUARVEL_OK)
        << err.message();
    ASSERT_NE(client.c, nullptr);
  }

  // The shard file holding `bytes` in this tree's layout.
  fs::path shard_of(std::string_view bytes) const {
    namespace m = quarvel::manifest;
    // Layout 1: shards lie flat under shards/, named by the SHA-256 hex of the record's bytes. The
    // name depends on the bytes alone, so the two "model bytes" records map to the same path.
    if (GetParam() == 1) return dist_ / "shards" / (m::sha256_hex(bytes) + ".bin");
    // Layout 2: the lowercase hex of the short digest, placed in a subdirectory named by its first
    // two characters. For example, a digest "ab12…" gives shards/ab/ab12….bin.
    const std::string d = m::hex_lower(m::short_digest(quarvel::tools::testing::as_bytes(bytes)));
    return dist_ / "shards" / d.substr(0, 2) / (d + ".bin");
  }

  quarvel::common::ScratchDir dir_{"c-api"};
  // Declared after dir_, so dir_ is already constructed when this initializer joins "dist" onto
  // it.
  fs::path dist_ = dir_ / "dist";
};

// The suffix names the instances …/layout1 and …/layout2 instead of numbering them 0 and 1.
INSTANTIATE_TEST_SUITE_P(Layouts, CApiTree, ::testing::Values(1, 2),
                         [](const auto& info) { return fmt::format("layout{}", info.param); });

TEST_P(CApiTree, EveryRecordComesBackWithItsBytes) {
  ClientHolder client;
  open(client);
  for (const auto& r : world()) {
    SCOPED_TRACE(fmt::format("{} 0x{:08X}", r.ns, r.id));
    BufferHolder record;
    ErrorHolder err;
    // The error out-parameter is passed, so a failure prints its message before the test stops.
    ASSERT_EQ(quarvel_client_get(client.c, r.ns.c_str(), r.id, &record.b, &err), QUARVEL_OK)
        << err.message();
    // On success the error out-parameter must stay null, not point at an empty error.
    EXPECT_EQ(err.e, nullptr) << "an error was written on success";
    EXPECT_EQ(record.b.size, r.bytes.size());
    // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print the 70'000-byte
    // record.
    EXPECT_TRUE(as_string(record.b) == r.bytes);
    // The empty record in eor/local comes back with a null data pointer and size 0.
    if (r.bytes.empty()) {
      EXPECT_EQ(record.b.data, nullptr);
    }
  }
  // Options filled by _init and changed: a cache directory, no boot pack, one transfer.
  quarvel_client_options options;
  // _init writes struct_size and the defaults first (the options test checks both), so only the
  // three changed fields differ from the defaults.
  quarvel_client_options_init(&options);
  // Kept in a named local so the pointer placed in options stays valid while second is opened and
  // used.
  const std::string cache = (dir_ / "cache").string();
  options.cache_dir = cache.c_str();
  options.use_boot_pack = 0;
  options.parallel = 1;
  ClientHolder second;
  open(second, &options);
  BufferHolder record;
  // A null error out-parameter is accepted; only the status is checked.
  ASSERT_EQ(quarvel_client_get(second.c, "eor/portal", 0x0E000002, &record.b, nullptr), QUARVEL_OK);
  EXPECT_EQ(as_string(record.b), "chargen table");
}

TEST_P(CApiTree, CallerFromC) {
  // 64 bytes is enough for "model bytes" (11). *size receives the record's whole size, which sizes
  // the string below.
  unsigned char bytes[64] = {};
  std::size_t size = 0;
  char message[512] = {};
  ASSERT_EQ(quarvel_test_fetch_from_c(dist_.c_str(), "eor/portal", 0x01000827, bytes, sizeof bytes,
                                      &size, message, sizeof message),
            QUARVEL_OK)
      << message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), "model bytes");

  // 0x01000829 is not in world(), so the C caller gets NOT_FOUND and a message naming the key as
  // label:0xID.
  EXPECT_EQ(quarvel_test_fetch_from_c(dist_.c_str(), "eor/portal", 0x01000829, bytes, sizeof bytes,
                                      &size, message, sizeof message),
            QUARVEL_ERR_NOT_FOUND);
  EXPECT_NE(std::string(message).find("eor/portal:0x01000829"), std::string::npos) << message;

  // Without blocking: the record and a closure (of a record that is no model: itself).
  quarvel_test_async_seen seen{};
  // The closure is asked for 0x01000828, a second record holding "model bytes".
  ASSERT_EQ(quarvel_test_async_from_c(dist_.c_str(), "eor/portal", 0x01000827, 0x01000828, &seen), QUARVEL_OK);
  EXPECT_GE(seen.wakeup_fd, 0);
  // One completion for the record, one for the closure.
  EXPECT_EQ(seen.completions, 2u);
  EXPECT_EQ(seen.record_size, std::string("model bytes").size());
  EXPECT_EQ(seen.closure_count, 1u);
  // The record had already completed when it was cancelled, so the cancel finds nothing.
  EXPECT_EQ(seen.cancel_status, QUARVEL_ERR_NOT_FOUND);
  // eor/portal holds three records in world().
  EXPECT_EQ(seen.listed, 3u);
}

// Requests that never block, through the C API: the descriptor, the callback, cancel, a
// closure's records, the record buffer a caller takes over, and listing.
TEST_P(CApiTree, SubmitPollAndCancel) {
  ClientHolder client;
  open(client);
  // The descriptor used with ::poll below to wait for completions.
  const int fd = quarvel_client_wakeup_fd(client.c);
  ASSERT_GE(fd, 0);
  // Atomic because the callback may run on a thread other than the test's. The count is read only
  // after the loop.
  std::atomic<int> callbacks{0};
  // A lambda that captures nothing converts to the plain function pointer the C API takes; the
  // counter travels through the user pointer.
  ASSERT_EQ(quarvel_client_set_completion_callback(
                client.c, [](void* user) { ++*static_cast<std::atomic<int>*>(user); }, &callbacks, nullptr),
            QUARVEL_OK);
  quarvel_submit_options options;
  quarvel_submit_options_init(&options);
  quarvel_request_id ids[4] = {};
  // The user_data tags 1 to 3 let the poll loop tell the completions apart. Only tag 1, the
  // 70'000-byte record, is taken over.
  options.user_data = 1;
  ASSERT_EQ(quarvel_client_submit(client.c, "eor/cell", 0xA9B5FFFF, &options, &ids[0], nullptr), QUARVEL_OK);
  options.user_data = 2;
  // 0x0E000009 is absent, so this request completes with NOT_FOUND rather than failing at submit.
  ASSERT_EQ(quarvel_client_submit(client.c, "eor/portal", 0x0E000009, &options, &ids[1], nullptr), QUARVEL_OK);
  options.user_data = 3;
  // The closure of landblock 0xA9B4. Its completion lists 0xA9B4FFFE (absent) and 0xA9B4FFFF
  // (present).
  ASSERT_EQ(quarvel_client_submit_closure(client.c, QUARVEL_CLOSURE_LANDBLOCK, 0xA9B4, &options, &ids[2], nullptr),
            QUARVEL_OK);
  // The empty record, submitted with no options. It must complete OK with no bytes.
  ASSERT_EQ(quarvel_client_submit(client.c, "eor/local", 0x21000000, nullptr, &ids[3], nullptr), QUARVEL_OK);
  EXPECT_NE(ids[0], 0u);
  // Each accepted submit yields a non-zero id, and the ids differ.
  EXPECT_NE(ids[0], ids[1]);

  std::map<quarvel_request_id, std::pair<quarvel_status, std::string>> got;
  quarvel_buffer kept{};
  std::vector<std::pair<std::uint32_t, int>> closure;
  // Bounded at 200 rounds of up to 100 ms each, so a lost completion fails the ASSERT below
  // instead of hanging the test.
  for (int round = 0; round < 200 && got.size() < 4; ++round) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll just starts the next round.
    if (::poll(&p, 1, 100) != 1) continue;
    quarvel_completions done;
    ErrorHolder err;
    // At most 2 completions per call, so the four completions need at least two polls, and
    // leftovers must wait for a later one.
    ASSERT_EQ(quarvel_client_poll(client.c, 2, 0, &done, &err.e), QUARVEL_OK) << err.message();
    for (std::size_t i = 0; i < done.count; ++i) {
      quarvel_completion* c = done.items[i];
      // A completion may be larger than this header's struct; it is never smaller.
      ASSERT_GE(c->struct_size, sizeof(quarvel_completion));
      // A failed completion carries an error and its message is kept. A successful one keeps its
      // bytes.
      got[c->id] = {c->status, c->error ? quarvel_error_message(c->error) : as_string(c->record)};
      if (c->user_data == 1) {
        kept = c->record;  // taken over: the list must not free it
        c->record = quarvel_buffer{};
      }
      if (c->is_closure) {
        EXPECT_STREQ(c->namespace_label, "eor/cell");
        EXPECT_EQ(c->file_id, 0xA9B4FFFEu);
        for (std::size_t k = 0; k < c->closure_count; ++k) {
          closure.emplace_back(c->closure_records[k].file_id, c->closure_records[k].present);
        }
      }
    }
    // Frees every item and its record, except the record zeroed above. It resets count to 0, which
    // the next line checks.
    quarvel_completions_free(&done);
    EXPECT_EQ(done.count, 0u);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[ids[0]].first, QUARVEL_OK);
  // The record taken over is the 70'000-byte eor/cell file, and it is the test's to free.
  EXPECT_EQ(kept.size, 70'000u);
  quarvel_buffer_free(&kept);
  EXPECT_EQ(got[ids[1]].first, QUARVEL_ERR_NOT_FOUND);
  // The not-found message names the key as label:0xID.
  EXPECT_NE(got[ids[1]].second.find("eor/portal:0x0E000009"), std::string::npos) << got[ids[1]].second;
  EXPECT_EQ(got[ids[2]].first, QUARVEL_OK);
  // The terrain is in the tree, the info record is not.
  EXPECT_EQ(closure, (std::vector<std::pair<std::uint32_t, int>>{{0xA9B4FFFE, 0}, {0xA9B4FFFF, 1}}));
  // The empty record: OK, and as_string gives "".
  EXPECT_EQ(got[ids[3]], (std::pair<quarvel_status, std::string>{QUARVEL_OK, ""}));
  // Only at least one call is required, not one per completion.
  EXPECT_GE(callbacks.load(), 1);

  // Cancelled before it could complete, it completes once as cancelled; once it has,
  // cancelling it again finds nothing.
  quarvel_client_options gated;
  quarvel_client_options_init(&gated);
  // One byte: once the first record's bytes sit unpolled, the client's limit is already exceeded.
  gated.max_unpolled_bytes = 1;
  gated.use_boot_pack = 0;
  ClientHolder held;
  open(held, &gated);
  quarvel_request_id first = 0;
  quarvel_request_id second = 0;
  ASSERT_EQ(quarvel_client_submit(held.c, "eor/portal", 0x0E000002, nullptr, &first, nullptr), QUARVEL_OK);
  quarvel_completions done;
  // Waits, for up to about 10 s, until the first record has completed and made the descriptor
  // readable. The first record is deliberately not polled.
  for (int round = 0; round < 100; ++round) {
    pollfd p{quarvel_client_wakeup_fd(held.c), POLLIN, 0};
    if (::poll(&p, 1, 100) == 1) break;
  }
  // Its unpolled bytes now hold every further transfer back.
  ASSERT_EQ(quarvel_client_submit(held.c, "eor/cell", 0xA9B5FFFF, nullptr, &second, nullptr), QUARVEL_OK);
  // The second request is still held back, so it can be cancelled.
  EXPECT_EQ(quarvel_client_cancel(held.c, second, nullptr), QUARVEL_OK);
  ErrorHolder err;
  // With an error out-parameter, the refused second cancel still leaves a message.
  EXPECT_EQ(quarvel_client_cancel(held.c, second, &err.e), QUARVEL_ERR_NOT_FOUND);
  EXPECT_FALSE(err.message().empty());
  // One poll with room for ten and up to a second's wait picks up both completions.
  ASSERT_EQ(quarvel_client_poll(held.c, 10, 1000, &done, nullptr), QUARVEL_OK);
  std::map<quarvel_request_id, quarvel_status> status;
  for (std::size_t i = 0; i < done.count; ++i) status[done.items[i]->id] = done.items[i]->status;
  quarvel_completions_free(&done);
  // Exactly two completions: the first with its bytes, the second once, as cancelled.
  EXPECT_EQ(status, (std::map<quarvel_request_id, quarvel_status>{{first, QUARVEL_OK}, {second, QUARVEL_ERR_CANCELLED}}));

  quarvel_file_list files;
  // Lists through the first client; the gated one is not needed for this.
  ASSERT_EQ(quarvel_client_list(client.c, "eor/cell", &files, nullptr), QUARVEL_OK);
  ASSERT_EQ(files.count, 2u);
  // The files come back in the order the test expects: 0xA9B4FFFF first, then the 70'000-byte
  // 0xA9B5FFFF.
  EXPECT_EQ(files.files[0].file_id, 0xA9B4FFFFu);
  EXPECT_EQ(files.files[1].size, 70'000u);
  quarvel_file_list_free(&files);
  // Freeing resets the list's pointer, so a second free finds nothing to release.
  EXPECT_EQ(files.files, nullptr);
}

// Opening without blocking: the descriptor turns readable, the client comes once; a
// tree that is not there comes back as its error.
TEST_P(CApiTree, OpenAsync) {
  quarvel_opening* opening = nullptr;
  ASSERT_EQ(quarvel_client_open_async(dist_.c_str(), nullptr, &opening, nullptr), QUARVEL_OK);
  pollfd p{quarvel_opening_wakeup_fd(opening), POLLIN, 0};
  // Up to 10 s for the opening thread to finish.
  ASSERT_EQ(::poll(&p, 1, 10'000), 1);
  ClientHolder client;
  // A zero wait is enough, because the descriptor already said the outcome is ready.
  ASSERT_EQ(quarvel_opening_poll(opening, 0, &client.c, nullptr), QUARVEL_OK);
  ASSERT_NE(client.c, nullptr);
  quarvel_client* again = nullptr;
  // The client is handed out once. Polling again succeeds but leaves the out-parameter null.
  EXPECT_EQ(quarvel_opening_poll(opening, 0, &again, nullptr), QUARVEL_OK);
  EXPECT_EQ(again, nullptr);
  // Freeing the opening after the client was taken leaves the client open; it is used next.
  quarvel_opening_free(opening);
  BufferHolder record;
  ASSERT_EQ(quarvel_client_get(client.c, "eor/portal", 0x01000827, &record.b, nullptr), QUARVEL_OK);
  EXPECT_EQ(as_string(record.b), "model bytes");

  const std::string missing = (dir_ / "nothing").string();
  ASSERT_EQ(quarvel_client_open_async(missing.c_str(), nullptr, &opening, nullptr), QUARVEL_OK);
  ErrorHolder err;
  quarvel_client* none = nullptr;
  // Waits up to 10 s for the outcome; a missing tree is NOT_FOUND, and its message names the
  // directory.
  EXPECT_EQ(quarvel_opening_poll(opening, 10'000, &none, &err.e), QUARVEL_ERR_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_NE(err.message().find("nothing"), std::string::npos) << err.message();
  quarvel_opening_free(opening);
  // Freed before the outcome was taken: the thread is waited for, the client closed.
  ASSERT_EQ(quarvel_client_open_async(dist_.c_str(), nullptr, &opening, nullptr), QUARVEL_OK);
  // Freed at once, with no poll: this must neither block forever nor leave the client running.
  quarvel_opening_free(opening);
}

TEST_P(CApiTree, FailuresComeBackAsCodesWithOneLineMessages) {
  // A shard of a record outside the boot pack, its bytes changed (same size).
  const fs::path shard = shard_of("model bytes");
  {
    // Opened for both reading and writing, so the file is not truncated and keeps its size. The
    // block closes the stream before the client opens.
    std::fstream f(shard, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekp(0);
    // Changes the shard's first byte. The path depends only on the bytes, so both "model bytes"
    // records now point at a damaged shard.
    f.put('M');
  }
  ClientHolder client;
  open(client);
  struct Case {
    const char* ns;
    std::uint32_t id;
    quarvel_status code;
    std::string in_message;
  };
  // An absent id in a known namespace, an unknown namespace, and the damaged shard. Each case
  // gives the code expected and a piece of text its message must contain.
  const std::vector<Case> cases{
      {"eor/portal", 0x0E000003, QUARVEL_ERR_NOT_FOUND, "eor/portal:0x0E000003"},
      {"eor/nowhere", 0x01000000, QUARVEL_ERR_NOT_FOUND, "eor/nowhere"},
      {"eor/portal", 0x01000827, QUARVEL_ERR_INTEGRITY, "eor/portal:0x01000827"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} 0x{:08X}", c.ns, c.id));
    // A non-null pointer and a non-zero size that no call wrote. A failing get must reset both,
    // and the pointer must never be freed.
    quarvel_buffer record{reinterpret_cast<std::uint8_t*>(1), 5, nullptr};  // stale contents
    ErrorHolder err;
    EXPECT_EQ(quarvel_client_get(client.c, c.ns, c.id, &record, &err), c.code);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(record.size, 0u);
    ASSERT_NE(err.e, nullptr);
    EXPECT_EQ(quarvel_error_code(err.e), c.code);
    EXPECT_NE(err.message().find(c.in_message), std::string::npos) << err.message();
    // The message stays on one line.
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
    // Without an error out-parameter the code is the same.
    EXPECT_EQ(quarvel_client_get(client.c, c.ns, c.id, &record, nullptr), c.code);
  }

  // A tree that is not there: the open fails, *out is reset.
  quarvel_client* missing = reinterpret_cast<quarvel_client*>(1);
  ErrorHolder err;
  const std::string nowhere = (dir_ / "nowhere").string();
  EXPECT_EQ(quarvel_client_open(nowhere.c_str(), nullptr, &missing, &err), QUARVEL_ERR_NOT_FOUND);
  EXPECT_EQ(missing, nullptr);
  // The message names manifest.json, the document the open reads from the tree.
  EXPECT_NE(err.message().find("manifest.json"), std::string::npos) << err.message();
}

// A port nobody listens on: bound, then closed.
int closed_port() {
  // A port nobody listens on: bound, then closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The zeroed sin_port asks the kernel for any free port; getsockname then reads back which one
  // was bound.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Once the socket is closed nothing listens on that port, so connecting to it fails. 0 is
  // returned if the socket or bind failed.
  if (fd >= 0) ::close(fd);
  return port;
}

// The codes that tell a caller what to do: a tree whose bytes are wrong (INTEGRITY) or
// that no trusted key vouches for (UNTRUSTED, tested with the host's signing) is reported, a server that is down or failing
// (TRANSPORT) is tried again later, a document that does not parse (MALFORMED) is reported.
// Each failure is produced the way it happens: by the tree, the signer or the server.
TEST_P(CApiTree, EachFailureHasTheCodeThatSaysWhatToDo) {
  using quarvel::tools::testing::HostileServer;
  using quarvel::tools::testing::Reply;
  // Serves dist_ over HTTP. A path given a script answers with the scripted replies instead.
  HostileServer server(dist_);
  // An empty error() means the server started.
  ASSERT_EQ(server.error(), "");
  const std::string down = fmt::format("http://127.0.0.1:{}", closed_port());
  // Kept as a string that lives through the loop, because the options store only its c_str()
  // pointer.
  const std::string endpoint = server.base_url();
  // s3:// reads its credentials from the environment; the endpoint comes from the options.
  ::setenv("AWS_ACCESS_KEY_ID", "test", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "test", 1);
  ::setenv("AWS_REGION", "us-east-1", 1);
  ::unsetenv("AWS_ENDPOINT_URL");

  struct Case {
    const char* what;
    // Runs before the open and may damage the tree or script the server.
    std::function<void()> arrange;         // changes the tree or the server
    std::function<std::string()> dist;     // what is opened
    std::function<void(quarvel_client_options&)> options;
    // With nullptr the case checks the open's own status and no get is made.
    const char* get_ns;                    // nullptr: the open itself fails
    std::uint32_t get_id;
    quarvel_status code;
    std::string in_message;
  };
  auto tree = [&] { return dist_.string(); };
  auto defaults = [](quarvel_client_options&) {};
  // Two attempts with 1 ms delays keep the failing cases fast. The expected messages quote "gave
  // up after 2 attempts".
  auto quick = [](quarvel_client_options& o) {
    o.attempts = 2;
    o.retry_delay_ms = 1;
    o.retry_delay_max_ms = 1;
  };
  // The manifest case comes last: after it every open of the tree fails to parse.
  const std::vector<Case> cases{
      {"a shard whose bytes changed",
       [&] {
         std::fstream f(shard_of("model bytes"), std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.put('M');
       },
       tree, defaults, "eor/portal", 0x01000827, QUARVEL_ERR_INTEGRITY, "listed"},
      {"a server that is down", [] {}, [&] { return down; }, quick, nullptr, 0,
       QUARVEL_ERR_TRANSPORT, "gave up after 2 attempts"},
      {"a server answering 503",
       [&] { server.script("/manifest.json", {Reply(503)}); },
       [&] { return server.base_url(); }, quick, nullptr, 0, QUARVEL_ERR_TRANSPORT,
       "HTTP status 503; gave up after 2 attempts"},
      {"a bucket answering 503",
       [&] { server.script("/bucket/p/manifest.json", {Reply(503, "<Error><Code>SlowDown</Code></Error>")}); },
       [] { return std::string("s3://bucket/p"); },
       [&](quarvel_client_options& o) {
         quick(o);
         o.s3_endpoint = endpoint.c_str();
       },
       nullptr, 0, QUARVEL_ERR_TRANSPORT, "HTTP 503 SlowDown; gave up after 2 attempts"},
      {"a manifest that does not parse",
       [&] { std::ofstream(dist_ / "manifest.json", std::ios::binary) << "{\"version\": 2, garbage"; },
       tree, defaults, nullptr, 0, QUARVEL_ERR_MALFORMED, "manifest.json"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The arrangement must happen before the open, since the open reads the manifest.
    k.arrange();
    quarvel_client_options options;
    quarvel_client_options_init(&options);
    k.options(options);
    ClientHolder client;
    ErrorHolder err;
    const std::string dist = k.dist();
    quarvel_status status = quarvel_client_open(dist.c_str(), &options, &client.c, &err);
    // For get cases the open must succeed; the damage shows only when the record's shard is read.
    if (k.get_ns != nullptr) {
      ASSERT_EQ(status, QUARVEL_OK) << err.message();
      BufferHolder record;
      status = quarvel_client_get(client.c, k.get_ns, k.get_id, &record.b, &err);
    }
    // The status text is printed with the message, so a wrong code is readable in the failure.
    EXPECT_EQ(status, k.code) << quarvel_status_string(status) << ": " << err.message();
    EXPECT_EQ(quarvel_error_code(err.e), k.code);
    EXPECT_NE(err.message().find(k.in_message), std::string::npos) << err.message();
  }
  // Two attempts each, as the options said.
  EXPECT_EQ(server.requests("/manifest.json"), 2u);
  EXPECT_EQ(server.requests("/bucket/p/manifest.json"), 2u);
}

// Every field of the options reaches the client's options; a caller built before a group
// of fields existed gets the defaults for them.
TEST(CApiOptions, EveryFieldReachesTheClientOptions) {
  const char* keys[] = {"/k/one.pub", "/k/two.pub"};
  quarvel_client_options in;
  quarvel_client_options_init(&in);
  in.cache_dir = "/cache";
  in.cache_max_bytes = 12345;
  in.use_boot_pack = 0;
  in.parallel = 3;
  in.connect_timeout_ms = 1500;
  in.stall_timeout_s = 7;
  in.trusted_keys = keys;
  in.trusted_key_count = 2;
  in.state_dir = "/state";
  in.attempts = 9;
  in.retry_delay_ms = 11;
  in.retry_delay_max_ms = 222;
  in.max_redirects = 0;
  in.s3_endpoint = "http://127.0.0.1:9000";
  in.max_unpolled_bytes = 4242;
  in.max_record_bytes = 777;

  // read_options returns "" on success, or a problem text beginning with the offending field's
  // name.
  quarvel::client::ClientOptions out;
  ASSERT_EQ(quarvel::client::detail::read_options(in, out), "");
  EXPECT_EQ(out.cache_dir, "/cache");
  EXPECT_EQ(out.cache_max_bytes, 12345u);
  EXPECT_FALSE(out.use_boot_pack);
  EXPECT_EQ(out.parallel, 3u);
  EXPECT_EQ(out.http.connect_timeout_ms, 1500);
  EXPECT_EQ(out.http.stall_timeout_s, 7);
  // Each key file given as a C string becomes one path, in the same order.
  EXPECT_EQ(out.trusted_key_files, (std::vector<fs::path>{"/k/one.pub", "/k/two.pub"}));
  EXPECT_EQ(out.state_dir, "/state");
  EXPECT_EQ(out.http.attempts, 9);
  EXPECT_EQ(out.http.retry_delay_ms, 11);
  EXPECT_EQ(out.http.retry_delay_max_ms, 222);
  EXPECT_EQ(out.http.max_redirects, 0);
  EXPECT_EQ(out.s3_endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(out.max_unpolled_bytes, 4242u);
  EXPECT_EQ(out.max_record_bytes, 777u);

  // _init's defaults are the C++ defaults.
  const quarvel::client::ClientOptions cpp;
  quarvel_client_options fresh;
  quarvel_client_options_init(&fresh);
  // _init stamps the struct size of the header it was built with.
  EXPECT_EQ(fresh.struct_size, sizeof(quarvel_client_options));
  EXPECT_EQ(fresh.attempts, cpp.http.attempts);
  EXPECT_EQ(fresh.retry_delay_ms, cpp.http.retry_delay_ms);
  EXPECT_EQ(fresh.retry_delay_max_ms, cpp.http.retry_delay_max_ms);
  EXPECT_EQ(fresh.max_redirects, cpp.http.max_redirects);
  // The default is a null pointer, which becomes the empty s3_endpoint seen below.
  EXPECT_EQ(fresh.s3_endpoint, nullptr);
  EXPECT_EQ(fresh.max_unpolled_bytes, cpp.max_unpolled_bytes);
  EXPECT_EQ(fresh.max_record_bytes, cpp.max_record_bytes);

  // A caller whose struct ends before the retry fields: they are not read.
  in.struct_size = offsetof(quarvel_client_options, attempts);
  quarvel::client::ClientOptions older;
  ASSERT_EQ(quarvel::client::detail::read_options(in, older), "");
  EXPECT_EQ(older.state_dir, "/state");
  EXPECT_EQ(older.http.attempts, cpp.http.attempts);
  EXPECT_EQ(older.http.max_redirects, cpp.http.max_redirects);
  EXPECT_EQ(older.s3_endpoint, "");
  EXPECT_EQ(older.max_record_bytes, cpp.max_record_bytes);

  // Values that cannot be used are refused, each by name.
  struct Bad {
    const char* field;
    std::function<void(quarvel_client_options&)> set;
  };
  // One value per field that can never be used: zero attempts, or a negative delay or redirect
  // count.
  const std::vector<Bad> bad{
      {"options.attempts", [](auto& o) { o.attempts = 0; }},
      {"options.retry_delay_ms", [](auto& o) { o.retry_delay_ms = -1; }},
      {"options.retry_delay_max_ms", [](auto& o) { o.retry_delay_max_ms = -1; }},
      {"options.max_redirects", [](auto& o) { o.max_redirects = -1; }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.field);
    quarvel_client_options o;
    quarvel_client_options_init(&o);
    b.set(o);
    quarvel::client::ClientOptions ignored;
    const std::string problem = quarvel::client::detail::read_options(o, ignored);
    // The problem names the field as "options.<name>" at its start.
    EXPECT_TRUE(problem.starts_with(b.field)) << problem;
  }
}

// What a batch's callback saw.
struct Seen {
  // One slot per key, sized before the batch runs, so record_done can index them.
  std::vector<int> calls;  // per key
  std::vector<quarvel_status> status;
  std::vector<std::string> bytes;
  std::vector<std::string> messages;
  // Buffers the callback took over, freed by the test after the batch.
  std::vector<quarvel_buffer> kept;  // buffers the callback took over
};

void record_done(void* user, std::size_t index, quarvel_status status, quarvel_buffer* record,
                 const quarvel_error* err) {
  auto& seen = *static_cast<Seen*>(user);
  // An index outside the vectors is reported and ignored, rather than written out of range.
  if (index >= seen.calls.size()) {
    ADD_FAILURE() << "index " << index << " outside the batch";
    return;
  }
  ++seen.calls[index];
  seen.status[index] = status;
  // quarvel_error_message(nullptr) is "" (checked at the end of the argument test), so successes
  // store an empty message.
  seen.messages[index] = quarvel_error_message(err);
  if (status != QUARVEL_OK && err == nullptr) ADD_FAILURE() << "a failure without an error";
  if (status == QUARVEL_OK && err != nullptr) ADD_FAILURE() << "a success with an error";
  // Every other record is taken over by the callback, the rest left to the library.
  seen.bytes[index] = as_string(*record);
  // Even indices: the buffer moves into kept and *record is zeroed, so the library has nothing
  // left to free. Odd indices stay with the library.
  if (index % 2 == 0) {
    seen.kept.push_back(*record);
    std::memset(record, 0, sizeof *record);
  }
}

TEST_P(CApiTree, BatchReportsEveryKeyOnceWithItsOwnOutcome) {
  ClientHolder client;
  open(client);
  std::vector<quarvel_key> keys;
  // The c_str() pointers come from the static world() and stay valid for the whole batch.
  for (const auto& r : world()) keys.push_back({r.ns.c_str(), r.id});
  // Index 6: the same key as world()[5]. It must still be reported on its own.
  keys.push_back({"eor/portal", 0x0E000002});  // a key twice
  // Index 7 (world().size() + 1): the only key expected to fail.
  keys.push_back({"eor/portal", 0x0EFFFFFF});  // absent
  // Index 8: the 70'000-byte record again, at an even index, so its buffer is taken over.
  keys.push_back({"eor/cell", 0xA9B5FFFF});

  Seen seen;
  seen.calls.assign(keys.size(), 0);
  // Preset to a failure, so a key that is never reported cannot pass as OK.
  seen.status.assign(keys.size(), QUARVEL_ERR_FAILED);
  seen.bytes.assign(keys.size(), {});
  seen.messages.assign(keys.size(), {});
  ErrorHolder err;
  // The batch call succeeds as a whole even though one key is not found; that key's failure goes
  // only to the callback.
  ASSERT_EQ(quarvel_client_get_many(client.c, keys.data(), keys.size(), record_done, &seen, &err),
            QUARVEL_OK)
      << err.message();
  // The kept buffers belong to the test now.
  for (auto& b : seen.kept) quarvel_buffer_free(&b);

  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(fmt::format("key {}: {} 0x{:08X}", i, keys[i].namespace_label, keys[i].file_id));
    EXPECT_EQ(seen.calls[i], 1);
    if (i == world().size() + 1) {
      EXPECT_EQ(seen.status[i], QUARVEL_ERR_NOT_FOUND);
      EXPECT_NE(seen.messages[i].find("eor/portal:0x0EFFFFFF"), std::string::npos)
          << seen.messages[i];
      continue;
    }
    EXPECT_EQ(seen.status[i], QUARVEL_OK) << seen.messages[i];
    // Indices 0 to 5 expect world()[i]. Index 6 expects the duplicated chargen table (world()[5]).
    // Index 8 expects the cell record (world()[1]).
    const std::string& want = i < world().size() ? world()[i].bytes
                              : i == world().size() ? world()[5].bytes
                                                    : world()[1].bytes;
    EXPECT_TRUE(seen.bytes[i] == want) << seen.bytes[i].size() << " bytes";
  }

  // An empty batch calls nothing, with or without keys.
  Seen none;
  // none's vectors are empty, so any callback would land in record_done's out-of-range branch and
  // fail the test.
  EXPECT_EQ(quarvel_client_get_many(client.c, nullptr, 0, record_done, &none, nullptr), QUARVEL_OK);
}

TEST_P(CApiTree, UnusableArgumentsAreRefusedBeforeAnythingHappens) {
  ClientHolder client;
  open(client);
  // Every out-parameter starts null or zero. The cases share them, so a write by any refused call
  // shows in the checks after each case.
  quarvel_buffer record{};
  quarvel_client* opened = nullptr;
  const quarvel_key good{"eor/portal", 0x0E000002};
  // A batch whose second key has no label. It must be refused as a whole, with no callback even
  // for the good first key.
  const quarvel_key with_null[] = {good, {nullptr, 1}};
  Seen seen;
  seen.calls.assign(2, 0);
  seen.status.assign(2, QUARVEL_OK);
  seen.bytes.assign(2, {});
  seen.messages.assign(2, {});

  quarvel_client_options small;
  quarvel_client_options_init(&small);
  // Far smaller than any real options struct.
  small.struct_size = sizeof(std::size_t);
  quarvel_client_options no_transfers;
  quarvel_client_options_init(&no_transfers);
  no_transfers.parallel = 0;
  quarvel_client_options negative_timeout;
  quarvel_client_options_init(&negative_timeout);
  negative_timeout.stall_timeout_s = -1;

  quarvel_submit_options small_submit;
  quarvel_submit_options_init(&small_submit);
  // A submit-options struct_size too small to hold its fields.
  small_submit.struct_size = sizeof(int);
  quarvel_request_id id = 0;
  quarvel_completions completions{};
  quarvel_file_list files{};
  quarvel_opening* opening = nullptr;

  const char* dist = dist_.c_str();
  struct Case {
    const char* what;
    std::function<quarvel_status(quarvel_error**)> call;
  };
  const std::vector<Case> cases{
      {"open: NULL dist", [&](auto err) { return quarvel_client_open(nullptr, nullptr, &opened, err); }},
      {"open: NULL out", [&](auto err) { return quarvel_client_open(dist, nullptr, nullptr, err); }},
      {"open: struct_size too small",
       [&](auto err) { return quarvel_client_open(dist, &small, &opened, err); }},
      {"open: parallel 0", [&](auto err) { return quarvel_client_open(dist, &no_transfers, &opened, err); }},
      {"open: negative timeout",
       [&](auto err) { return quarvel_client_open(dist, &negative_timeout, &opened, err); }},
      {"get: NULL client",
       [&](auto err) { return quarvel_client_get(nullptr, "eor/portal", 1, &record, err); }},
      {"get: NULL label", [&](auto err) { return quarvel_client_get(client.c, nullptr, 1, &record, err); }},
      {"get: NULL out", [&](auto err) { return quarvel_client_get(client.c, "eor/portal", 1, nullptr, err); }},
      {"get_many: NULL client",
       [&](auto err) { return quarvel_client_get_many(nullptr, &good, 1, record_done, &seen, err); }},
      {"get_many: NULL callback",
       [&](auto err) { return quarvel_client_get_many(client.c, &good, 1, nullptr, &seen, err); }},
      {"get_many: NULL keys",
       [&](auto err) { return quarvel_client_get_many(client.c, nullptr, 1, record_done, &seen, err); }},
      {"get_many: a NULL label",
       [&](auto err) { return quarvel_client_get_many(client.c, with_null, 2, record_done, &seen, err); }},
      {"submit: NULL client", [&](auto err) { return quarvel_client_submit(nullptr, "eor/portal", 1, nullptr, &id, err); }},
      {"submit: NULL label", [&](auto err) { return quarvel_client_submit(client.c, nullptr, 1, nullptr, &id, err); }},
      {"submit: NULL id", [&](auto err) { return quarvel_client_submit(client.c, "eor/portal", 1, nullptr, nullptr, err); }},
      {"submit: struct_size too small",
       [&](auto err) { return quarvel_client_submit(client.c, "eor/portal", 1, &small_submit, &id, err); }},
      {"submit_closure: NULL id",
       [&](auto err) { return quarvel_client_submit_closure(client.c, QUARVEL_CLOSURE_MODEL, 1, nullptr, nullptr, err); }},
      {"poll: NULL client", [&](auto err) { return quarvel_client_poll(nullptr, 1, 0, &completions, err); }},
      {"poll: NULL out", [&](auto err) { return quarvel_client_poll(client.c, 1, 0, nullptr, err); }},
      {"poll: negative timeout", [&](auto err) { return quarvel_client_poll(client.c, 1, -1, &completions, err); }},
      {"cancel: NULL client", [&](auto err) { return quarvel_client_cancel(nullptr, 1, err); }},
      {"set_completion_callback: NULL client",
       [&](auto err) { return quarvel_client_set_completion_callback(nullptr, nullptr, nullptr, err); }},
      {"list: NULL label", [&](auto err) { return quarvel_client_list(client.c, nullptr, &files, err); }},
      {"list: NULL out", [&](auto err) { return quarvel_client_list(client.c, "eor/cell", nullptr, err); }},
      {"open_async: NULL dist", [&](auto err) { return quarvel_client_open_async(nullptr, nullptr, &opening, err); }},
      {"open_async: parallel 0",
       [&](auto err) { return quarvel_client_open_async(dist, &no_transfers, &opening, err); }},
      {"opening_poll: NULL opening", [&](auto err) { return quarvel_opening_poll(nullptr, 0, &opened, err); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ErrorHolder err;
    // Each case is called twice: with an error out-parameter, then with none. Both calls must give
    // the same code.
    EXPECT_EQ(c.call(&err), QUARVEL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(quarvel_error_code(err.e), QUARVEL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(err.message().empty());
    EXPECT_EQ(c.call(nullptr), QUARVEL_ERR_INVALID_ARGUMENT);
    // Still null or zero after both calls, which means no refused call wrote an out-parameter.
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(record.data, nullptr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(completions.items, nullptr);
    EXPECT_EQ(files.files, nullptr);
    EXPECT_EQ(opening, nullptr);
  }
  // A null handle has no descriptor; -1 is returned.
  EXPECT_EQ(quarvel_client_wakeup_fd(nullptr), -1);
  EXPECT_EQ(quarvel_opening_wakeup_fd(nullptr), -1);
  // Each free function accepts null.
  quarvel_completions_free(nullptr);
  quarvel_file_list_free(nullptr);
  quarvel_opening_free(nullptr);
  // Neither refused batch reached the callback.
  EXPECT_EQ(seen.calls, (std::vector<int>{0, 0})) << "a refused batch made callbacks";

  // A caller built against a later header, with a larger struct, is served.
  struct Later {
    quarvel_client_options options;
    std::uint64_t added_field;
  } later{};
  quarvel_client_options_init(&later.options);
  // A struct_size larger than this header's struct, as a caller built against a later header would
  // send. The open must accept it.
  later.options.struct_size = sizeof later;
  ClientHolder from_later;
  open(from_later, &later.options);

  // Freeing and closing nothing is harmless, and so is freeing a buffer twice.
  quarvel_error_free(nullptr);
  quarvel_buffer_free(nullptr);
  quarvel_client_close(nullptr);
  BufferHolder twice;
  ASSERT_EQ(quarvel_client_get(client.c, "eor/portal", 0x0E000002, &twice.b, nullptr), QUARVEL_OK);
  // Freeing resets data to null, so a second free of the same buffer has nothing to release.
  quarvel_buffer_free(&twice.b);
  EXPECT_EQ(twice.b.data, nullptr);
  EXPECT_EQ(quarvel_error_code(nullptr), QUARVEL_OK);
  // A null error reads as QUARVEL_OK with an empty message.
  EXPECT_STREQ(quarvel_error_message(nullptr), "");
}

// The version the headers state is the library's, and it is the project's.
TEST(CApiVersion, HeaderAndLibraryAgree) {
  // The library's runtime number matches the header's macro.
  EXPECT_EQ(quarvel_version(), static_cast<unsigned>(QUARVEL_VERSION_NUMBER));
  // The number packs the parts in decimal: version 1.2.3 gives 1*10000 + 2*100 + 3 = 10203.
  EXPECT_EQ(QUARVEL_VERSION_NUMBER,
            QUARVEL_VERSION_MAJOR * 10000 + QUARVEL_VERSION_MINOR * 100 + QUARVEL_VERSION_PATCH);
  EXPECT_STREQ(quarvel_version_string(), QUARVEL_VERSION_STRING);
  EXPECT_EQ(std::string(quarvel_version_string()),
            fmt::format("{}.{}.{}", QUARVEL_VERSION_MAJOR, QUARVEL_VERSION_MINOR,
                        QUARVEL_VERSION_PATCH));
}

// Every code has its own fixed text; a value that is no code has one too.
TEST(CApiStatus, EveryCodeHasItsOwnText) {
  // One fixed text per code.
  const std::vector<std::pair<quarvel_status, std::string>> cases{
      {QUARVEL_OK, "ok"},
      {QUARVEL_ERR_NOT_FOUND, "not found"},
      {QUARVEL_ERR_TOO_LARGE, "too large"},
      {QUARVEL_ERR_FAILED, "failed"},
      {QUARVEL_ERR_INVALID_ARGUMENT, "invalid argument"},
      {QUARVEL_ERR_OUT_OF_MEMORY, "out of memory"},
      {QUARVEL_ERR_INTEGRITY, "integrity check failed"},
      {QUARVEL_ERR_UNTRUSTED, "untrusted"},
      {QUARVEL_ERR_TRANSPORT, "transport failure"},
      {QUARVEL_ERR_MALFORMED, "malformed"},
      {QUARVEL_ERR_CANCELLED, "cancelled"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(static_cast<int>(code));
    // Checked for null first, because comparing a null const char* with a std::string is
    // undefined.
    ASSERT_NE(quarvel_status_string(code), nullptr);
    EXPECT_EQ(quarvel_status_string(code), text);
  }
}

}  // namespace
