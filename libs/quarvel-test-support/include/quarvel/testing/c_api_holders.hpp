#pragma once
// Owners of what a C API call hands back, so that a failing assertion leaks nothing.

#include <string>

#include "quarvel/client.h"

namespace quarvel::tools::testing {

struct ErrorHolder {
  quarvel_error* e = nullptr;
  ~ErrorHolder() { quarvel_error_free(e); }
  quarvel_error** operator&() { return &e; }
  std::string message() const { return quarvel_error_message(e); }
};
struct ClientHolder {
  quarvel_client* c = nullptr;
  ~ClientHolder() { quarvel_client_close(c); }
};
struct BufferHolder {
  quarvel_buffer b{};
  ~BufferHolder() { quarvel_buffer_free(&b); }
};

}  // namespace quarvel::tools::testing
