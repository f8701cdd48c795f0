// The C API when memory runs out: every C++ allocation after the first N of a call fails,
// for N = 0, 1, 2, ... until the call succeeds. Each failing call must return
// QUARVEL_ERR_OUT_OF_MEMORY with an error, reset its out-parameter, and leak nothing (the
// sanitizer build checks leaks); nothing may throw across the interface or abort.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <map>
#include <string>

#include "quarvel/client.h"
#include "quarvel/testing/scratch_dir.hpp"
#include "quarvel/testing/tree_writer.hpp"

namespace {
// Allocations still allowed; negative: no limit. Once it reaches 0 every allocation fails
// (the error's own message included) until the limit is lifted.
std::atomic<long> allocations_left{-1};
}  // namespace

// The replacements take every unaligned new and delete of the test program; with no limit set
// they are malloc and free. (GCC, seeing free() inlined into the containers of this file,
// takes the replacement pair for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  long left = allocations_left.load();
  while (left >= 0) {
    if (left == 0) throw std::bad_alloc();
    if (allocations_left.compare_exchange_weak(left, left - 1)) break;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// Runs `call` with at most n allocations for n = 0, 1, ... until it returns QUARVEL_OK;
// every earlier run must fail as out of memory. Returns how many runs failed.
template <typename Call>
long until_enough_memory(Call&& call) {
  for (long n = 0; n < 1'000'000; ++n) {
    quarvel_error* err = nullptr;
    allocations_left = n;
    const quarvel_status status = call(&err);
    allocations_left = -1;
    if (status == QUARVEL_OK) {
      EXPECT_EQ(err, nullptr);
      return n;
    }
    EXPECT_EQ(status, QUARVEL_ERR_OUT_OF_MEMORY) << "with " << n << " allocations: "
                                                 << quarvel_error_message(err);
    EXPECT_EQ(quarvel_error_code(err), status);
    quarvel_error_free(err);
    if (status != QUARVEL_ERR_OUT_OF_MEMORY) return -1;
  }
  ADD_FAILURE() << "never succeeded";
  return -1;
}

TEST(CApiOutOfMemory, OpenAndGetFailCleanlyAtEveryAllocation) {
  const quarvel::common::ScratchDir dir("c-api-oom");
  const fs::path dist = dir / "dist";
  // UTF-8, as the C API takes paths (on Windows the path's own form is wide).
  const std::string dist_text = quarvel::common::path_to_utf8(dist);
  for (int layout : {1, 2}) {
    SCOPED_TRACE(layout);
    fs::remove_all(dist);
    fs::create_directories(dist);
    quarvel::tools::testing::TreeWriter tree(dist, layout);
    tree.add("eor/portal", 0x0E000002, "chargen table", true);
    tree.add("eor/portal", 0x01000827, std::string(5000, 'm'), false);
    ASSERT_TRUE(tree.finish());

    quarvel_client* client = nullptr;
    const long open_failures = until_enough_memory([&](quarvel_error** err) {
      const quarvel_status status = quarvel_client_open(dist_text.c_str(), nullptr, &client, err);
      if (status != QUARVEL_OK && client != nullptr) {
        ADD_FAILURE() << "a failed open left a client";
        client = nullptr;
      }
      return status;
    });
    EXPECT_GT(open_failures, 0);
    ASSERT_NE(client, nullptr);

    for (std::uint32_t id : {0x0E000002u, 0x01000827u}) {
      quarvel_buffer record{};
      const long get_failures = until_enough_memory([&](quarvel_error** err) {
        const quarvel_status status = quarvel_client_get(client, "eor/portal", id, &record, err);
        if (status != QUARVEL_OK && record.data != nullptr) ADD_FAILURE() << "a failed get left bytes";
        return status;
      });
      EXPECT_GT(get_failures, 0);
      EXPECT_EQ(record.size, id == 0x0E000002u ? 13u : 5000u);
      quarvel_buffer_free(&record);
    }

    // A batch: either refused as a whole or every key reported once.
    const quarvel_key keys[] = {{"eor/portal", 0x0E000002}, {"eor/portal", 0x01000827}};
    int calls[2] = {0, 0};
    auto count = [](void* user, std::size_t index, quarvel_status, quarvel_buffer*,
                    const quarvel_error*) { ++static_cast<int*>(user)[index]; };
    until_enough_memory([&](quarvel_error** err) {
      calls[0] = calls[1] = 0;
      const quarvel_status status = quarvel_client_get_many(client, keys, 2, count, calls, err);
      if (!(calls[0] == 0 && calls[1] == 0) && !(calls[0] == 1 && calls[1] == 1)) {
        ADD_FAILURE() << "calls " << calls[0] << ", " << calls[1];
      }
      return status;
    });
    quarvel_client_close(client);
  }
}

// Requests that never block, with memory running out on both sides: the caller's (submit,
// poll) and the client's own thread, which shares the limit. Every request submitted
// completes once, with its bytes or an error; nothing crashes or hangs.
TEST(CApiOutOfMemory, SubmitAndPollLoseNoRequest) {
  const quarvel::common::ScratchDir dir("c-api-oom-async");
  const fs::path dist = dir / "dist";
  fs::create_directories(dist);
  quarvel::tools::testing::TreeWriter tree(dist, 2);
  tree.add("eor/portal", 0x0E000002, "chargen table", true);
  tree.add("eor/portal", 0x01000827, std::string(5000, 'm'), false);
  tree.add("eor/cell", 0x0000FFFF, std::string(300, 'c'), false);
  ASSERT_TRUE(tree.finish());
  quarvel_client* client = nullptr;
  ASSERT_EQ(quarvel_client_open(quarvel::common::path_to_utf8(dist).c_str(), nullptr, &client, nullptr), QUARVEL_OK);

  const std::uint32_t ids[] = {0x0E000002, 0x01000827, 0x0000FFFF};
  std::map<quarvel_request_id, int> outstanding;  // id -> completions seen
  long refused = 0;
  for (long n = 0; n < 400; ++n) {
    const std::uint32_t id = ids[n % 3];
    quarvel_request_id request = 0;
    quarvel_error* err = nullptr;
    allocations_left = n % 40;
    const quarvel_status status =
        quarvel_client_submit(client, id == 0x0000FFFF ? "eor/cell" : "eor/portal", id, nullptr, &request, &err);
    allocations_left = -1;
    if (status == QUARVEL_OK) {
      ASSERT_NE(request, 0u);
      outstanding[request] = 0;
    } else {
      EXPECT_EQ(status, QUARVEL_ERR_OUT_OF_MEMORY);
      EXPECT_EQ(request, 0u);
      ++refused;
    }
    quarvel_error_free(err);
    // A poll under a limit too: it either hands out completions or fails as out of memory.
    quarvel_completions done{};
    allocations_left = n % 7;
    const quarvel_status polled = quarvel_client_poll(client, 4, 0, &done, &err);
    allocations_left = -1;
    if (polled == QUARVEL_OK) {
      for (std::size_t i = 0; i < done.count; ++i) ++outstanding[done.items[i]->id];
    } else {
      // Refused before it took any completion.
      EXPECT_EQ(polled, QUARVEL_ERR_OUT_OF_MEMORY);
      EXPECT_EQ(done.count, 0u);
      quarvel_error_free(err);
    }
    quarvel_completions_free(&done);
  }
  EXPECT_GT(refused, 0);
  // What is left comes through with no limit: every request completes exactly once (with
  // its bytes, or an error where memory ran out).
  auto all_seen = [&] {
    return std::all_of(outstanding.begin(), outstanding.end(), [](const auto& o) { return o.second > 0; });
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!all_seen() && std::chrono::steady_clock::now() < until) {
    quarvel_completions done{};
    ASSERT_EQ(quarvel_client_poll(client, 64, 50, &done, nullptr), QUARVEL_OK);
    for (std::size_t i = 0; i < done.count; ++i) {
      ASSERT_TRUE(outstanding.contains(done.items[i]->id));
      ++outstanding[done.items[i]->id];
    }
    quarvel_completions_free(&done);
  }
  quarvel_completions late{};  // and nothing after
  ASSERT_EQ(quarvel_client_poll(client, 64, 100, &late, nullptr), QUARVEL_OK);
  EXPECT_EQ(late.count, 0u);
  quarvel_completions_free(&late);
  for (const auto& [id, seen] : outstanding) EXPECT_EQ(seen, 1) << id;
  quarvel_client_close(client);
}

}  // namespace
