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

/// What quarvel_test_async_from_c saw.
struct quarvel_test_async_seen {
  int wakeup_fd;
  size_t completions;    // polled in all
  size_t record_size;    // of the record, when it completed as asked
  size_t closure_count;  // records of the closure, when it completed as asked
  int cancel_status;     // of cancelling the record once it had completed
  size_t listed;         // files of the record's namespace
};

/// Opens `dist` from C without blocking, submits the record and the closure of
/// `model_id`, polls until both complete, cancels the completed record and lists the
/// record's namespace. Returns the first status that was not QUARVEL_OK (-1: the opening
/// never finished), else QUARVEL_OK.
int quarvel_test_async_from_c(const char* dist, const char* namespace_label, uint32_t file_id,
                              uint32_t model_id, struct quarvel_test_async_seen* seen);

#ifdef __cplusplus
}
#endif
