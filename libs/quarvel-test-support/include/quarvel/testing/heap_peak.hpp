#pragma once
// Measures what code takes from the heap through operator new: the bytes live now and
// the most that were live since the last reset. Under the sanitizers too (their operator
// new is replaced as any other, and malloc below stays theirs).
//
// Include it in exactly one file of a program with QUARVEL_HEAP_PEAK_DEFINE defined before
// it: that file replaces the global operator new and delete (the plain, array and nothrow
// forms; aligned ones keep the library's, since they neither use nor free the header
// added here). Every other file includes it without the macro, for the declarations.

#include <atomic>
#include <cstddef>

namespace quarvel::testing {

/// Bytes requested through operator new and not yet deleted, in the whole program.
std::size_t heap_live();
/// Starts a measurement: the peak becomes what is live now.
void heap_peak_reset();
/// The most that was live since the last reset, less what was live at the reset.
std::size_t heap_peak_since_reset();

}  // namespace quarvel::testing

#ifdef QUARVEL_HEAP_PEAK_DEFINE

#include <cstdlib>
#include <new>

namespace quarvel::testing {
namespace heap_peak_detail {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> base{0};
// Before each block: its size, padded to keep the block's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) noexcept {
  void* raw = std::malloc(size + kHeader);
  if (raw == nullptr) return nullptr;
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t now = live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  void* raw = static_cast<char*>(block) - kHeader;
  live.fetch_sub(*static_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

void* allocate_or_throw(std::size_t size) {
  void* block = allocate(size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace heap_peak_detail

std::size_t heap_live() { return heap_peak_detail::live.load(); }
void heap_peak_reset() {
  heap_peak_detail::base.store(heap_peak_detail::live.load());
  heap_peak_detail::peak.store(heap_peak_detail::live.load());
}
std::size_t heap_peak_since_reset() {
  const std::size_t peak = heap_peak_detail::peak.load();
  const std::size_t base = heap_peak_detail::base.load();
  return peak > base ? peak - base : 0;
}

}  // namespace quarvel::testing

void* operator new(std::size_t size) { return quarvel::testing::heap_peak_detail::allocate_or_throw(size); }
void* operator new[](std::size_t size) { return quarvel::testing::heap_peak_detail::allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return quarvel::testing::heap_peak_detail::allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quarvel::testing::heap_peak_detail::allocate(size);
}
void operator delete(void* block) noexcept { quarvel::testing::heap_peak_detail::release(block); }
void operator delete[](void* block) noexcept { quarvel::testing::heap_peak_detail::release(block); }
void operator delete(void* block, std::size_t) noexcept { quarvel::testing::heap_peak_detail::release(block); }
void operator delete[](void* block, std::size_t) noexcept { quarvel::testing::heap_peak_detail::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
  quarvel::testing::heap_peak_detail::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  quarvel::testing::heap_peak_detail::release(block);
}

#endif  // QUARVEL_HEAP_PEAK_DEFINE
