#include "wakeup_fd.hpp"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace quarvel::client::detail {

// Manual reset: the event stays signalled for every waiter until clear().
WakeupFd::WakeupFd() : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

WakeupFd::~WakeupFd() {
  if (event_ != nullptr) ::CloseHandle(event_);
}

void WakeupFd::set() {
  if (set_ || event_ == nullptr) return;
  set_ = ::SetEvent(event_) != 0;
}

void WakeupFd::clear() {
  if (!set_) return;
  ::ResetEvent(event_);
  set_ = false;
}

}  // namespace quarvel::client::detail
