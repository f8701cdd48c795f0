/* fetch_record_c DIST NAMESPACE FILE_ID [OUTPUT]: the C version of fetch_record, through
 * quarvel/client.h. Without OUTPUT it prints the record's size and first bytes; with
 * OUTPUT it writes the record there. */
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarvel/client.h"

/* FILE_ID: 0x-prefixed hexadecimal or decimal. */
static int parse_id(const char* text, uint32_t* id) {
  int base = 10;
  char* end = NULL;
  unsigned long long value;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text += 2;
    base = 16;
  }
  /* strtoull would also take leading spaces, a sign, or a second 0x. */
  if ((base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) || !(base == 16 ? isxdigit((unsigned char)text[0]) : isdigit((unsigned char)text[0]))) {
    return 0;
  }
  errno = 0;
  value = strtoull(text, &end, base);
  if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull) return 0;
  *id = (uint32_t)value;
  return 1;
}

int main(int argc, char** argv) {
  quarvel_client_options options;
  quarvel_client* client = NULL;
  quarvel_error* err = NULL;
  quarvel_buffer record;
  uint32_t file_id = 0;
  size_t i;
  int status = 0;

  if ((argc != 4 && argc != 5) || !parse_id(argv[3], &file_id)) {
    fprintf(stderr, "usage: fetch_record_c DIST NAMESPACE FILE_ID [OUTPUT]\n");
    return 2;
  }

  quarvel_client_options_init(&options);
  options.parallel = 4;
  if (quarvel_client_open(argv[1], &options, &client, &err) != QUARVEL_OK ||
      quarvel_client_get(client, argv[2], file_id, &record, &err) != QUARVEL_OK) {
    fprintf(stderr, "error: %s\n", quarvel_error_message(err));
    quarvel_error_free(err);
    quarvel_client_close(client);
    return 1;
  }

  if (argc == 5) {
    FILE* out = fopen(argv[4], "wb");
    if (out == NULL || (record.size > 0 && fwrite(record.data, 1, record.size, out) != record.size)) {
      fprintf(stderr, "error: cannot write %s: %s\n", argv[4], strerror(errno));
      status = 1;
    }
    if (out != NULL && fclose(out) != 0 && status == 0) {
      fprintf(stderr, "error: cannot write %s: %s\n", argv[4], strerror(errno));
      status = 1;
    }
  } else {
    printf("%s 0x%08X: %lu bytes:", argv[2], (unsigned)file_id, (unsigned long)record.size);
    for (i = 0; i < record.size && i < 16; ++i) printf(" %02x", record.data[i]);
    printf("\n");
  }

  quarvel_buffer_free(&record);
  quarvel_client_close(client);
  return status;
}
