/* Compiled as C99 with -pedantic-errors: quarvel/client.h must be plain C, and a C
 * caller's whole round trip (options, open, get, free, close) must work from C. */
#include "c_api_from_c.h"

#include <string.h>

#include "quarvel/client.h"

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
    if (message_capacity > 0) {
      strncpy(message, quarvel_error_message(err), message_capacity - 1);
      message[message_capacity - 1] = '\0';
    }
    quarvel_error_free(err);
    quarvel_client_close(client);
    return (int)status;
  }
  *size = record.size;
  if (record.size > 0) memcpy(dst, record.data, record.size < capacity ? record.size : capacity);
  quarvel_buffer_free(&record);
  quarvel_client_close(client);
  return (int)QUARVEL_OK;
}
