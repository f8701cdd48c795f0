#pragma once
// What a caller's event loop can wait on, readable (signalled) while set: on POSIX a
// descriptor, an eventfd or the read end of a pipe where there is none
// (wakeup_fd_posix.cpp); on Windows a manual-reset event HANDLE for WaitForSingleObject
// or MsgWaitForMultipleObjects (wakeup_fd_windows.cpp). Not synchronised: its owner's
// lock covers it.

namespace quarvel::client::detail {

class WakeupFd {
 public:
  WakeupFd();
  ~WakeupFd();
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

#ifdef _WIN32
  /// There are no descriptors to wait on: -1.
  [[nodiscard]] int fd() const { return -1; }
  /// The event; nullptr when none could be made.
  [[nodiscard]] void* handle() const { return event_; }
#else
  /// -1 when no descriptor could be made.
  [[nodiscard]] int fd() const { return read_; }
  /// No handles here: nullptr.
  [[nodiscard]] void* handle() const { return nullptr; }
#endif

  void set();
  void clear();

 private:
#ifdef _WIN32
  void* event_ = nullptr;
#else
  int read_ = -1;
  int write_ = -1;
#endif
  bool set_ = false;
};

}  // namespace quarvel::client::detail
