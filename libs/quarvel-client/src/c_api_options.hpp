#pragma once
// How the C API reads quarvel_client_options into ClientOptions; apart from c_api.cpp so
// that the tests can see every field arrive.

#include <string>

#include "quarvel/client.h"
#include "quarvel/client/client.hpp"

namespace quarvel::client::detail {

/// Reads the fields of `in` that its struct_size covers into `out`; empty, or a message
/// when a value cannot be used.
std::string read_options(const quarvel_client_options& in, ClientOptions& out);

}  // namespace quarvel::client::detail
