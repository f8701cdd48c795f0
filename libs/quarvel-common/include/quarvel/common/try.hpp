#pragma once
// Early-return helpers for std::expected.
//
//   QUARVEL_TRY(auto value, read_something());   // declares `value` or returns the error
//   QUARVEL_TRY_VOID(write_something());          // returns the error, if any
//
// The error is returned as std::unexpected, so it converts into any error type
// that is constructible from it (a BinError or IoError into DatError, say).

#include <expected>
#include <utility>

#define QUARVEL_CONCAT_INNER(a, b) a##b
#define QUARVEL_CONCAT(a, b) QUARVEL_CONCAT_INNER(a, b)

#define QUARVEL_TRY_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define QUARVEL_TRY(lhs, expr) QUARVEL_TRY_IMPL(QUARVEL_CONCAT(quarvel_try_, __LINE__), lhs, expr)

#define QUARVEL_TRY_VOID(expr)                                          \
  do {                                                                  \
    auto quarvel_try_void_ = (expr);                                    \
    if (!quarvel_try_void_) return std::unexpected(std::move(quarvel_try_void_).error()); \
  } while (false)
