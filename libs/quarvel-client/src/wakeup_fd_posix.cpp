/*
 * Makes a nonblocking, close-on-exec descriptor that polls readable while set: an eventfd on
 * Linux, otherwise a pipe whose write end set() feeds and whose read end clear() drains. The set_
 * flag limits set() to one write until the next clear().
 */
#include "wakeup_fd.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cstdint>

namespace quarvel::client::detail {

WakeupFd::WakeupFd() {
#if defined(__linux__)
  read_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (read_ >= 0) {
    // One eventfd serves as both ends, so the destructor closes it only once.
    write_ = read_;
    return;
  }
#endif
  int fds[2];
  if (::pipe(fds) == 0) {
    for (int fd : fds) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    read_ = fds[0];
    write_ = fds[1];
  }
}

WakeupFd::~WakeupFd() {
  if (write_ >= 0 && write_ != read_) ::close(write_);
  if (read_ >= 0) ::close(read_);
}

void WakeupFd::set() {
  if (set_ || write_ < 0) return;
  const std::uint64_t one = 1;
  // set_ becomes true only when the write succeeds, so after a failed write a later set() tries
  // again.
  set_ = ::write(write_, &one, sizeof one) > 0;
}

void WakeupFd::clear() {
  if (!set_) return;
  std::uint64_t value = 0;
  // Reads until the nonblocking descriptor is empty and read fails.
  while (::read(read_, &value, sizeof value) > 0) {
  }
  set_ = false;
}

}  // namespace quarvel::client::detail
