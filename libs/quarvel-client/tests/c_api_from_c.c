/* Compiled as C99 with -pedantic-errors: quarvel/client.h must be plain C, and a C
 * caller's whole round trip (options, open, get, free, close) must work from C. */
#include "c_api_from_c.h"

#include <string.h>

#include "quarvel/client.h"

/* Opens a client with parallel set to 2 and fetches one record synchronously. At most capacity
   bytes are copied into dst, while *size gets the full record size. Returns the status as an int,
   and on failure copies the error text into message, truncated if needed. */
int quarvel_test_fetch_from_c(const char* dist, const char* namespace_label, uint32_t file_id,
                              unsigned char* dst, size_t capacity, size_t* size,
                              char* message, size_t message_capacity) {
  quarvel_client_options options;
  quarvel_client* client = NULL;
  quarvel_error* err = NULL;
  quarvel_buffer record;
  quarvel_status status;

  quarvel_client_options_init(&options);
  options.parallel = 2;
  status = quarvel_client_open(dist, &options, &client, &err);
  if (status == QUARVEL_OK) {
    status = quarvel_client_get(client, namespace_label, file_id, &record, &err);
  }
  if (status != QUARVEL_OK) {
    /* strncpy does not add a terminator when it truncates, so the last byte is set by hand; a zero
       capacity leaves message untouched. */
    if (message_capacity > 0) {
      strncpy(message, quarvel_error_message(err), message_capacity - 1);
      message[message_capacity - 1] = '\0';
    }
    quarvel_error_free(err);
    quarvel_client_close(client);
    return (int)status;
  }
  *size = record.size;
  /* For example, a 100-byte record with capacity 64 copies 64 bytes yet reports *size as 100. */
  if (record.size > 0) memcpy(dst, record.data, record.size < capacity ? record.size : capacity);
  quarvel_buffer_free(&record);
  quarvel_client_close(client);
  return (int)QUARVEL_OK;
}

/* Opens asynchronously, submits a record and a model closure, and polls until two completions
   arrive. It then cancels the record and lists the namespace, storing each result in seen. Returns
   -1 if the opening never produced a client. */
int quarvel_test_async_from_c(const char* dist, const char* namespace_label, uint32_t file_id,
                              uint32_t model_id, struct quarvel_test_async_seen* seen) {
  quarvel_opening* opening = NULL;
  quarvel_client* client = NULL;
  quarvel_error* err = NULL;
  quarvel_submit_options options;
  quarvel_request_id record_id = 0;
  quarvel_request_id closure_id = 0;
  quarvel_file_list files;
  quarvel_status status;
  int round;
  size_t i;

  memset(seen, 0, sizeof *seen);
  status = quarvel_client_open_async(dist, NULL, &opening, &err);
  /* At most 100 rounds, each polling with 100 as the wait argument. */
  for (round = 0; status == QUARVEL_OK && client == NULL && round < 100; ++round) {
    status = quarvel_opening_poll(opening, 100, &client, &err);
  }
  quarvel_opening_free(opening);
  if (status != QUARVEL_OK || client == NULL) {
    quarvel_error_free(err);
    return status != QUARVEL_OK ? (int)status : -1;
  }
  seen->wakeup_fd = quarvel_client_wakeup_fd(client);

  quarvel_submit_options_init(&options);
  options.priority = 3;
  options.user_data = 77;
  status = quarvel_client_submit(client, namespace_label, file_id, &options, &record_id, &err);
  if (status == QUARVEL_OK) {
    options.user_data = 78;
    status = quarvel_client_submit_closure(client, QUARVEL_CLOSURE_MODEL, model_id, &options, &closure_id, &err);
  }
  /* The distinct user_data values 77 and 78 let each completion be matched to its own submit, as
     well as by id. */
  for (round = 0; status == QUARVEL_OK && seen->completions < 2 && round < 100; ++round) {
    quarvel_completions done;
    status = quarvel_client_poll(client, 8, 100, &done, &err);
    for (i = 0; status == QUARVEL_OK && i < done.count; ++i) {
      const quarvel_completion* c = done.items[i];
      /* Every completion counts, even one that matches neither check, so the loop can end after
         any two. */
      ++seen->completions;
      if (c->id == record_id && c->user_data == 77 && c->status == QUARVEL_OK && !c->is_closure) {
        seen->record_size = c->record.size;
      }
      if (c->id == closure_id && c->user_data == 78 && c->status == QUARVEL_OK && c->is_closure) {
        seen->closure_count = c->closure_count;
      }
    }
    quarvel_completions_free(&done);
  }
  if (status == QUARVEL_OK) {
    quarvel_error* not_found = NULL;
    /* The record may already be done, so the cancel status is stored rather than checked, and its
       error goes to a separate pointer so that err stays free for the list call. */
    seen->cancel_status = (int)quarvel_client_cancel(client, record_id, &not_found);
    quarvel_error_free(not_found);
    status = quarvel_client_list(client, namespace_label, &files, &err);
    if (status == QUARVEL_OK) {
      seen->listed = files.count;
      quarvel_file_list_free(&files);
    }
  }
  quarvel_error_free(err);
  quarvel_client_close(client);
  return (int)status;
}
