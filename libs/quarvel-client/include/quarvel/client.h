/*
 * quarvel/client.h: the client library from C (C99 or later) and from any language that
 * calls C. It opens a distribution tree (a directory, a base URL starting with http://
 * or https://, or s3://BUCKET/PREFIX with the AWS_* variables' credentials and endpoint)
 * and hands out records, every byte checked against its digest first.
 *
 * Paths (the tree's directory, the cache and state directories, key files) are UTF-8 on
 * every system; on Windows they are converted to UTF-16 for the system's calls.
 *
 * Conventions of every function:
 * - The return value is QUARVEL_OK or the code of what went wrong. When it is not
 *   QUARVEL_OK and `err` is not NULL, *err receives an error the caller frees with
 *   quarvel_error_free (its message says what failed, naming the file or URL and the
 *   record). *err is written only on failure; `err` may be NULL to ignore the details.
 * - A NULL where a pointer is required gives QUARVEL_ERR_INVALID_ARGUMENT.
 * - Nothing is thrown or aborted across this interface: an allocation that fails is
 *   QUARVEL_ERR_OUT_OF_MEMORY.
 * - A client may be used from several threads at once; close it once nothing uses it.
 *
 *   quarvel_client* client = NULL;
 *   quarvel_error* err = NULL;
 *   if (quarvel_client_open("dist", NULL, &client, &err) != QUARVEL_OK) { ... }
 *   quarvel_buffer record;
 *   if (quarvel_client_get(client, "eor/portal", 0x0E000002u, &record, &err) == QUARVEL_OK) {
 *     use(record.data, record.size);
 *     quarvel_buffer_free(&record);
 *   }
 *   quarvel_client_close(client);
 */
#ifndef QUARVEL_CLIENT_H
#define QUARVEL_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#include "quarvel/version.h"

/* The functions below are what the shared library exports, and all it exports (on
 * Windows its .def file lists them, read from this header). A program that links
 * quarvel-client.dll through its import library may define QUARVEL_DLL (the CMake
 * package's quarvel::client_c does) for direct calls; without it the calls go through the
 * import library's stubs, which works as well. A program linking the static library
 * defines nothing. */
#if defined(_WIN32)
#if defined(QUARVEL_DLL)
#define QUARVEL_API __declspec(dllimport)
#else
#define QUARVEL_API
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define QUARVEL_API __attribute__((visibility("default")))
#else
#define QUARVEL_API
#endif

#ifdef __cplusplus
#define QUARVEL_NOEXCEPT noexcept
extern "C" {
#else
#define QUARVEL_NOEXCEPT
#endif

typedef enum quarvel_status {
  QUARVEL_OK = 0,
  /* The record, or the file or URL it lives in, does not exist. */
  QUARVEL_ERR_NOT_FOUND = 1,
  /* A file is larger than it may be. */
  QUARVEL_ERR_TOO_LARGE = 2,
  /* Anything not named by another code (a local file that cannot be read, say). */
  QUARVEL_ERR_FAILED = 3,
  /* A NULL or otherwise unusable argument. */
  QUARVEL_ERR_INVALID_ARGUMENT = 4,
  QUARVEL_ERR_OUT_OF_MEMORY = 5,
  /* Bytes that do not match their digest or size: the server or the tree is wrong.
     Retrying the same source will not help; report it. */
  QUARVEL_ERR_INTEGRITY = 6,
  /* A signed tree was refused: no trusted signature, expired, or older than one seen. */
  QUARVEL_ERR_UNTRUSTED = 7,
  /* A connection, a timeout or a server error (5xx) that outlasted the retries: worth
     trying again later. */
  QUARVEL_ERR_TRANSPORT = 8,
  /* A manifest, catalog or envelope that does not parse. */
  QUARVEL_ERR_MALFORMED = 9,
  /* A request cancelled (quarvel_client_cancel) before it completed. */
  QUARVEL_ERR_CANCELLED = 10
} quarvel_status;

/* The version of the library running, QUARVEL_VERSION_NUMBER as it was built; compare it
 * with QUARVEL_VERSION_NUMBER (the headers compiled with) to notice a mismatch. */
QUARVEL_API unsigned quarvel_version(void) QUARVEL_NOEXCEPT;
/* The same as "MAJOR.MINOR.PATCH"; a static string. */
QUARVEL_API const char* quarvel_version_string(void) QUARVEL_NOEXCEPT;

/* A fixed text naming the code (e.g. "integrity check failed" for QUARVEL_ERR_INTEGRITY),
 * a static string; a value that is no code gives "unknown status". Never NULL. */
QUARVEL_API const char* quarvel_status_string(quarvel_status status) QUARVEL_NOEXCEPT;

typedef struct quarvel_client quarvel_client;
typedef struct quarvel_error quarvel_error;

/* The error's code; QUARVEL_OK for NULL. */
QUARVEL_API quarvel_status quarvel_error_code(const quarvel_error* err) QUARVEL_NOEXCEPT;
/* The error's message, one line of UTF-8; valid until the error is freed. "" for NULL. */
QUARVEL_API const char* quarvel_error_message(const quarvel_error* err) QUARVEL_NOEXCEPT;
/* Frees an error; NULL is ignored. */
QUARVEL_API void quarvel_error_free(quarvel_error* err) QUARVEL_NOEXCEPT;

/* Bytes the library hands over: `size` bytes at `data` (NULL when size is 0), owned by the
 * caller until quarvel_buffer_free. `owner` belongs to the library. */
typedef struct quarvel_buffer {
  uint8_t* data;
  size_t size;
  void* owner;
} quarvel_buffer;

/* Frees the bytes and empties the buffer; NULL and an empty buffer are ignored. */
QUARVEL_API void quarvel_buffer_free(quarvel_buffer* buffer) QUARVEL_NOEXCEPT;

/* How a client is opened. Fill it with quarvel_client_options_init, then change what
 * differs: the library reads only the fields that `struct_size` covers, so a program
 * built against this header keeps working with a later library that adds fields. */
typedef struct quarvel_client_options {
  /* sizeof(quarvel_client_options) as the caller was compiled; set by _init. */
  size_t struct_size;
  /* A directory for checked shards, shared by the clients that name it; NULL or "" for
   * none (the default). Copied by quarvel_client_open. */
  const char* cache_dir;
  /* The most bytes the cache keeps (default 1 GiB); least recently used shards go first. */
  uint64_t cache_max_bytes;
  /* Nonzero (the default): records are served from the boot pack when it holds them. */
  int use_boot_pack;
  /* How many transfers quarvel_client_get_many keeps going at once (default 16, at
   * least 1). */
  size_t parallel;
  /* HTTP: the longest a connection may take (default 10000 ms), and how long a transfer
   * may move no byte before it is abandoned (default 30 s). 0 keeps the default. */
  long connect_timeout_ms;
  long stall_timeout_s;
  /* Added later: read only when struct_size covers them. */
  /* PEM public key files the tree must be signed by, any one of them: an array of
   * `trusted_key_count` paths (NULL and 0, the default: signatures are not checked).
   * With keys, opening refuses a tree whose manifest.sig is missing, signed by no trusted
   * key, expired, or older than one this client accepted before; catalogs and the boot
   * pack are checked against it as they are read. Copied by quarvel_client_open. */
  const char* const* trusted_keys;
  size_t trusted_key_count;
  /* Where the highest accepted version of each tree is kept; NULL or "" for
   * $XDG_STATE_HOME/quarvel or ~/.local/state/quarvel (%LOCALAPPDATA%\quarvel on
   * Windows). Copied by quarvel_client_open. */
  const char* state_dir;
  /* Added later: read only when struct_size covers them. */
  /* HTTP and S3: how many times a request whose failure may pass (a 5xx, a timeout, a
   * connection refused or broken) is tried (default 4, at least 1); the wait before the
   * second try (default 200 ms), doubling for each further try up to the cap (default
   * 2000 ms). A negative value is refused. */
  int attempts;
  long retry_delay_ms;
  long retry_delay_max_ms;
  /* HTTP: redirects followed before a request fails (default 5; 0 follows none). */
  int max_redirects;
  /* s3:// trees: the endpoint URL (http:// or https://), overriding AWS_ENDPOINT_URL;
   * NULL or "" (the default) for the environment's. Copied by quarvel_client_open. */
  const char* s3_endpoint;
  /* Added later: read only when struct_size covers it. */
  /* The most bytes of completed requests held for quarvel_client_poll (default 64 MiB).
   * Past it, with a cache, a record's bytes wait in the cache and poll reads them back;
   * without one, no new transfer starts until the caller polls. */
  uint64_t max_unpolled_bytes;
  /* Added later: read only when struct_size covers it. */
  /* The largest record the client holds in memory (default 64 MiB): a record the tree
   * lists larger is refused with QUARVEL_ERR_TOO_LARGE before any of it is fetched, and a
   * boot pack larger is not loaded over the network (its records come from the shards). */
  uint64_t max_record_bytes;
  /* Added later: read only when struct_size covers it. */
  /* https: the CA certificates (a PEM file) servers are checked against, for a private CA;
   * NULL or "" (the default) for CURL_CA_BUNDLE when set, else the system's. Copied by
   * quarvel_client_open. */
  const char* ca_file;
} quarvel_client_options;

/* Sets every field to its default, struct_size included. NULL is ignored. */
QUARVEL_API void quarvel_client_options_init(quarvel_client_options* options) QUARVEL_NOEXCEPT;

/* Opens the tree at `dist` and reads its manifest. `options` may be NULL (the defaults).
 * On success *out receives the client; on failure *out is set to NULL. */
QUARVEL_API quarvel_status quarvel_client_open(const char* dist, const quarvel_client_options* options,
                                               quarvel_client** out, quarvel_error** err) QUARVEL_NOEXCEPT;

/* Closes a client; NULL is ignored. */
QUARVEL_API void quarvel_client_close(quarvel_client* client) QUARVEL_NOEXCEPT;

/* The bytes of one record (namespace label such as "eor/portal", and file id), checked.
 * On success *out holds them (free with quarvel_buffer_free); on failure *out is empty. */
QUARVEL_API quarvel_status quarvel_client_get(quarvel_client* client, const char* namespace_label,
                                              uint32_t file_id, quarvel_buffer* out,
                                              quarvel_error** err) QUARVEL_NOEXCEPT;

/* A record to fetch in a batch. */
typedef struct quarvel_key {
  const char* namespace_label;
  uint32_t file_id;
} quarvel_key;

/* Receives one record of a batch: `index` into the keys, its status, and on success its
 * bytes in `record`, on failure the error in `err` (valid during the call only). The
 * library frees `record` when the callback returns; to keep the bytes, copy the struct
 * and set *record to all zeros. Must not throw or longjmp out. */
typedef void (*quarvel_record_done)(void* user, size_t index, quarvel_status status,
                                    quarvel_buffer* record, const quarvel_error* err);

/* Fetches `count` records at once: boot pack and cache first, then the shards still
 * needed, each fetched once however many keys share it. `on_done` is called exactly once
 * per key, on the calling thread, in the order records complete (when the batch itself
 * fails part way, the keys not yet reported get its error). The return value is about the
 * call itself (arguments, memory): each record's own outcome goes to `on_done`. `keys`
 * may be NULL when `count` is 0. With an invalid argument (a NULL client or callback,
 * NULL keys, a NULL label) no callback is made. */
QUARVEL_API quarvel_status quarvel_client_get_many(quarvel_client* client, const quarvel_key* keys,
                                                   size_t count, quarvel_record_done on_done, void* user,
                                                   quarvel_error** err) QUARVEL_NOEXCEPT;

/* ---- Requests that never block ----
 *
 * A client runs its requests on a thread of its own. quarvel_client_submit returns at
 * once with the request's id; quarvel_client_poll hands out requests that have completed;
 * quarvel_client_wakeup_fd is a descriptor readable while completions wait, for a game's
 * own event loop (select, poll, epoll):
 *
 *   quarvel_request_id id;
 *   quarvel_client_submit(client, "eor/portal", 0x01000827u, NULL, &id, NULL);
 *   ... each frame, or when quarvel_client_wakeup_fd(client) is readable:
 *   quarvel_completions done;
 *   if (quarvel_client_poll(client, 64, 0, &done, NULL) == QUARVEL_OK) {
 *     for (size_t i = 0; i < done.count; ++i) use(done.items[i]);
 *     quarvel_completions_free(&done);
 *   }
 *
 * quarvel_client_get and quarvel_client_get_many wait for requests of the same kind;
 * their results never come through quarvel_client_poll. */

/* Names a submitted request; never 0. */
typedef uint64_t quarvel_request_id;

/* How a request is made. Fill it with quarvel_submit_options_init; NULL gives the
 * defaults. Read only as far as `struct_size` covers. */
typedef struct quarvel_submit_options {
  size_t struct_size;
  /* A higher priority takes the next free transfer slot first (default 0); ties go in
   * submission order. Running transfers are never stopped. */
  int priority;
  /* Handed back in the request's completion (default 0). */
  uint64_t user_data;
} quarvel_submit_options;

QUARVEL_API void quarvel_submit_options_init(quarvel_submit_options* options) QUARVEL_NOEXCEPT;

/* Asks for one record; returns at once with its id in *id. */
QUARVEL_API quarvel_status quarvel_client_submit(quarvel_client* client, const char* namespace_label,
                                                 uint32_t file_id, const quarvel_submit_options* options,
                                                 quarvel_request_id* id, quarvel_error** err) QUARVEL_NOEXCEPT;

typedef enum quarvel_closure_kind {
  /* What a model (a file id in "eor/portal") needs: its parts, surfaces, textures and
   * palettes, as deep as the dependency walk goes. */
  QUARVEL_CLOSURE_MODEL = 0,
  /* What landblock 0xXXYY needs: its terrain and info records and the closure of every
   * object and building the info places. */
  QUARVEL_CLOSURE_LANDBLOCK = 1
} quarvel_closure_kind;

/* Asks for a closure; returns at once with its id in *id. A record the tree does not
 * hold is left out of the walk; any other failure fails the closure. */
QUARVEL_API quarvel_status quarvel_client_submit_closure(quarvel_client* client, quarvel_closure_kind kind,
                                                         uint32_t root, const quarvel_submit_options* options,
                                                         quarvel_request_id* id, quarvel_error** err) QUARVEL_NOEXCEPT;

/* One record a closure reached. `data` and `size` are its bytes when `present` is
 * nonzero (borrowed: valid until the completions are freed). */
typedef struct quarvel_closure_record {
  const char* namespace_label;
  uint32_t file_id;
  int present;
  const uint8_t* data;
  size_t size;
} quarvel_closure_record;

/* A completed request. Everything it points to lives until quarvel_completions_free,
 * except `record`, which the caller may take over: copy the struct and set `record` to
 * all zeros, then free it later with quarvel_buffer_free. */
typedef struct quarvel_completion {
  /* sizeof(quarvel_completion) as the library was built: later libraries add fields
   * at the end, and a caller reads only those this size covers. */
  size_t struct_size;
  quarvel_request_id id;
  uint64_t user_data;
  /* QUARVEL_OK, QUARVEL_ERR_CANCELLED, or the code of the failure (in `error`). */
  quarvel_status status;
  /* The record; for a closure its root: the model ("eor/portal", model id) or the
   * landblock's info record ("eor/cell", 0xXXYYFFFE). */
  const char* namespace_label;
  uint32_t file_id;
  /* A record that completed with QUARVEL_OK: its bytes. */
  quarvel_buffer record;
  /* A failure: its error (owned by the completion). NULL otherwise. */
  const quarvel_error* error;
  /* Nonzero for a closure: its records, in key order. */
  int is_closure;
  size_t closure_count;
  const quarvel_closure_record* closure_records;
} quarvel_completion;

/* Completions handed out by quarvel_client_poll: `count` pointers at `items`. */
typedef struct quarvel_completions {
  size_t count;
  quarvel_completion* const* items;
  void* owner;
} quarvel_completions;

/* Takes up to `max` completed requests (at most 1024 a call) into *out, waiting at most
 * `timeout_ms` for the first (0: never waits). Safe from several threads: each completion goes to one caller.
 * Free *out with quarvel_completions_free, also when it holds none. */
QUARVEL_API quarvel_status quarvel_client_poll(quarvel_client* client, size_t max, int timeout_ms,
                                               quarvel_completions* out, quarvel_error** err) QUARVEL_NOEXCEPT;

/* Frees completions and empties the struct; NULL is ignored. */
QUARVEL_API void quarvel_completions_free(quarvel_completions* completions) QUARVEL_NOEXCEPT;

/* Cancels a request that has not completed: it completes once, with
 * QUARVEL_ERR_CANCELLED. QUARVEL_ERR_NOT_FOUND when the id is unknown or the request has
 * completed already. A shard in flight is still checked and cached when it arrives. */
QUARVEL_API quarvel_status quarvel_client_cancel(quarvel_client* client, quarvel_request_id id,
                                                 quarvel_error** err) QUARVEL_NOEXCEPT;

/* A descriptor readable while completions wait (reading it is not needed: polling every
 * completion takes the readiness away). -1 for NULL, and on Windows. Do not close it. */
QUARVEL_API int quarvel_client_wakeup_fd(const quarvel_client* client) QUARVEL_NOEXCEPT;

/* On Windows, the same as an event HANDLE, signalled while completions wait (for
 * WaitForSingleObject or MsgWaitForMultipleObjects); NULL for NULL and on other systems.
 * Do not close or reset it. */
QUARVEL_API void* quarvel_client_wakeup_handle(const quarvel_client* client) QUARVEL_NOEXCEPT;

/* Called whenever completions become available: on the client's own thread, or for a
 * cancelled request on the thread that cancelled it. It must not block and must not call
 * quarvel_client_get or _get_many (polling is allowed). */
typedef void (*quarvel_completion_callback)(void* user);

/* Sets the callback (NULL: none). */
QUARVEL_API quarvel_status quarvel_client_set_completion_callback(quarvel_client* client,
                                                                  quarvel_completion_callback callback,
                                                                  void* user, quarvel_error** err) QUARVEL_NOEXCEPT;

/* ---- Listing ---- */

typedef struct quarvel_file_entry {
  uint32_t file_id;
  uint64_t size;
} quarvel_file_entry;

typedef struct quarvel_file_list {
  size_t count;
  const quarvel_file_entry* files;
  void* owner;
} quarvel_file_list;

/* The file ids and sizes a namespace's catalog lists, in id order, into *out (free it
 * with quarvel_file_list_free). */
QUARVEL_API quarvel_status quarvel_client_list(quarvel_client* client, const char* namespace_label,
                                               quarvel_file_list* out, quarvel_error** err) QUARVEL_NOEXCEPT;

/* Frees a list and empties the struct; NULL is ignored. */
QUARVEL_API void quarvel_file_list_free(quarvel_file_list* list) QUARVEL_NOEXCEPT;

/* ---- Installing ---- */

/* How far quarvel_client_install has come: records (distinct contents) and their bytes. */
typedef struct quarvel_install_progress {
  uint64_t records_done;
  uint64_t records_total;
  uint64_t bytes_done;
  uint64_t bytes_total;
} quarvel_install_progress;

typedef void (*quarvel_install_progress_fn)(void* user, const quarvel_install_progress* progress);

/* What quarvel_client_install did. */
typedef struct quarvel_install_report {
  uint64_t records;     /* distinct contents of the tree */
  uint64_t cached;      /* in the cache or the boot pack already */
  uint64_t from_packs;
  uint64_t from_shards;
  uint64_t requests;    /* requests made for packs and shards */
  uint64_t bytes;       /* bytes received for them */
} quarvel_install_report;

/* Fills the client's cache (opened with options.cache_dir; QUARVEL_ERR_FAILED without
 * one) with every record of the tree: the tree's packs read whole, each record
 * split off, checked and cached one by one, then the shards of what the packs did not
 * give. Blocks; other requests wait meanwhile. `progress` (may be NULL) is called with
 * `user` on the client's engine thread as records are cached and must not call the
 * client. `report` (may be NULL) receives what was done. A record that cannot be fetched
 * fails the call once the others are in. */
QUARVEL_API quarvel_status quarvel_client_install(quarvel_client* client, quarvel_install_progress_fn progress,
                                                  void* user, quarvel_install_report* report,
                                                  quarvel_error** err) QUARVEL_NOEXCEPT;

/* ---- Opening without blocking ---- */

typedef struct quarvel_opening quarvel_opening;

/* Starts opening the tree at `dist` (as quarvel_client_open) on a thread of its own and
 * returns at once with *out. */
QUARVEL_API quarvel_status quarvel_client_open_async(const char* dist, const quarvel_client_options* options,
                                                     quarvel_opening** out, quarvel_error** err) QUARVEL_NOEXCEPT;

/* A descriptor readable once the outcome is ready; -1 for NULL and on Windows. Do not
 * close it. */
QUARVEL_API int quarvel_opening_wakeup_fd(const quarvel_opening* opening) QUARVEL_NOEXCEPT;

/* On Windows, an event HANDLE signalled once the outcome is ready; NULL for NULL and on
 * other systems. Do not close or reset it. */
QUARVEL_API void* quarvel_opening_wakeup_handle(const quarvel_opening* opening) QUARVEL_NOEXCEPT;

/* Waits at most `timeout_ms` (0: never waits) for the outcome. QUARVEL_OK with *client
 * set: opened (the caller closes it). QUARVEL_OK with *client NULL: still opening, or the
 * outcome was taken already. Another code: the open failed, as quarvel_client_open says. */
QUARVEL_API quarvel_status quarvel_opening_poll(quarvel_opening* opening, int timeout_ms, quarvel_client** client,
                                                quarvel_error** err) QUARVEL_NOEXCEPT;

/* Frees the opening, waiting for its thread; a client not taken is closed. NULL is ignored. */
QUARVEL_API void quarvel_opening_free(quarvel_opening* opening) QUARVEL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#undef QUARVEL_NOEXCEPT
#undef QUARVEL_API

#endif /* QUARVEL_CLIENT_H */
