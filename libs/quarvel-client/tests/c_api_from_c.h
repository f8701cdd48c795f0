#pragma once
// The C side of the C API tests (c_api_from_c.c).

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Opens `dist` from C, fetches one record into `dst` (at most `capacity` bytes; its whole
/// size goes to *size) and closes the client. Returns the quarvel_status; on failure the
/// error's message is copied to `message`.
int quarvel_test_fetch_from_c(const char* dist, const char* namespace_label, uint32_t file_id,
                              unsigned char* dst, size_t capacity, size_t* size, char* message,
                              size_t message_capacity);

#ifdef __cplusplus
}
#endif
