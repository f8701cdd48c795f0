#pragma once
// Making a ClientError from a message: one helper for the client library and the host's,
// so that every error site names its kind the same way.

#include <string>
#include <utility>

#include "quarvel/client/store.hpp"

namespace quarvel::client {

/// A ClientError of `kind` (Failed unless a more specific kind says what a caller can do).
[[nodiscard]] inline ClientError failed(std::string message,
                                        ClientError::Kind kind = ClientError::Kind::Failed) {
  return ClientError{kind, std::move(message)};
}

}  // namespace quarvel::client
