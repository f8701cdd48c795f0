/* engine_loop DIST [COUNT]: a game's frame loop that streams records while it draws.
 *
 * It "draws" frames at 60 Hz (about 10 ms of busy work a frame, then it sleeps until the
 * next frame is due) and calls the library once a frame without ever waiting on it: the
 * tree opens while the first frames draw (quarvel_client_open_async), then COUNT records
 * (default 2000, taken from the namespaces' catalogs in turn) are submitted, a batch a
 * frame, and each frame takes what has completed with quarvel_client_poll and a timeout
 * of 0. At the end it prints what it fetched, the time the library took inside each frame
 * and how late the worst frame started; it exits 1 when a record failed.
 *
 * Listing the catalogs is the one blocking step (a loading screen's): it is timed on its
 * own and not counted in the frames. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quarvel/client.h"

#define FRAME_NS 16666667LL
#define WORK_NS 10000000LL
#ifndef SUBMIT_PER_FRAME
#define SUBMIT_PER_FRAME 32
#endif
/* At most this many completions a frame: what a frame takes stays small however many
 * records arrived at once; the rest wait for the next frame. */
#ifndef POLL_PER_FRAME
#define POLL_PER_FRAME 32
#endif
#define MAX_FRAMES (60 * 300)

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_until(int64_t when) {
  struct timespec ts;
  ts.tv_sec = (time_t)(when / 1000000000LL);
  ts.tv_nsec = (long)(when % 1000000000LL);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) == EINTR) {
  }
}

/* The frame's own work: a busy loop, as drawing keeps a core busy. */
static volatile uint64_t sink;
static void draw(int64_t until) {
  uint64_t x = 1;
  while (now_ns() < until) {
    for (int i = 0; i < 1000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  }
  sink = x;
}

static int compare_i64(const void* a, const void* b) {
  const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
  return (x > y) - (x < y);
}

static int fail(const char* what, quarvel_error* err) {
  fprintf(stderr, "error: %s: %s\n", what, quarvel_error_message(err));
  quarvel_error_free(err);
  return 1;
}

typedef struct wanted {
  const char* namespace_label;
  uint32_t file_id;
} wanted;

int main(int argc, char** argv) {
  static const char* const namespaces[] = {"eor/portal", "eor/cell", "eor/local"};
  static int64_t library_ns[MAX_FRAMES];
  quarvel_opening* opening = NULL;
  quarvel_client* client = NULL;
  quarvel_error* err = NULL;
  quarvel_file_list lists[3];
  wanted* records = NULL;
  size_t count = 2000, listed = 0, submitted = 0, completed = 0, failed = 0, frames = 0, open_frames = 0;
  uint64_t bytes = 0;
  int64_t start, next, worst_late = 0, listing_ns = 0;
  size_t i;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: engine_loop DIST [COUNT]\n");
    return 2;
  }
  if (argc == 3) count = (size_t)strtoul(argv[2], NULL, 10);
  memset(lists, 0, sizeof lists);

  if (quarvel_client_open_async(argv[1], NULL, &opening, &err) != QUARVEL_OK) return fail(argv[1], err);
  start = now_ns();
  next = start;
  while (frames < MAX_FRAMES) {
    const int64_t frame_start = now_ns();
    int64_t spent;
    if (frame_start - next > worst_late) worst_late = frame_start - next;
    draw(frame_start + WORK_NS);

    spent = now_ns();
    if (client == NULL) {
      ++open_frames;
      if (quarvel_opening_poll(opening, 0, &client, &err) != QUARVEL_OK) return fail(argv[1], err);
      if (client != NULL) {
        /* The loading screen: what exists, from the catalogs. */
        const int64_t t = now_ns();
        size_t n;
        for (n = 0; n < 3; ++n) {
          if (quarvel_client_list(client, namespaces[n], &lists[n], &err) != QUARVEL_OK) {
            return fail(namespaces[n], err);
          }
        }
        records = calloc(count ? count : 1, sizeof *records);
        if (records == NULL) return fail("memory", NULL);
        for (i = 0; listed < count; ++i) {
          int any = 0;
          for (n = 0; n < 3 && listed < count; ++n) {
            if (i < lists[n].count) {
              records[listed].namespace_label = namespaces[n];
              records[listed].file_id = lists[n].files[i].file_id;
              ++listed;
              any = 1;
            }
          }
          if (!any) break;
        }
        listing_ns = now_ns() - t;
        spent += listing_ns; /* not the frame's: the loading screen's */
        next = now_ns();     /* frames start again after it */
      }
    } else {
      quarvel_completions done;
      size_t k;
      for (k = 0; k < SUBMIT_PER_FRAME && submitted < listed; ++k, ++submitted) {
        quarvel_request_id id;
        if (quarvel_client_submit(client, records[submitted].namespace_label, records[submitted].file_id, NULL, &id,
                                  &err) != QUARVEL_OK) {
          return fail("submit", err);
        }
      }
      if (quarvel_client_poll(client, POLL_PER_FRAME, 0, &done, &err) != QUARVEL_OK) return fail("poll", err);
      for (k = 0; k < done.count; ++k) {
        const quarvel_completion* c = done.items[k];
        ++completed;
        if (c->status == QUARVEL_OK) {
          bytes += c->record.size;
        } else {
          ++failed;
          fprintf(stderr, "error: %s\n", quarvel_error_message(c->error));
        }
      }
      quarvel_completions_free(&done);
    }
    library_ns[frames] = now_ns() - spent;
    ++frames;
    if (client != NULL && submitted == listed && completed == listed) break;
    next += FRAME_NS;
    sleep_until(next);
  }

  {
    const double seconds = (double)(now_ns() - start) / 1e9;
    int64_t* sorted = malloc(frames * sizeof *sorted);
    if (sorted == NULL) return fail("memory", NULL);
    memcpy(sorted, library_ns, frames * sizeof *sorted);
    qsort(sorted, frames, sizeof *sorted, compare_i64);
    printf("%zu records, %llu bytes in %.2f s over %zu frames (%zu while opening); listing %.1f ms\n", completed,
           (unsigned long long)bytes, seconds, frames, open_frames, (double)listing_ns / 1e6);
    printf("library time a frame: median %.1f us, 99th percentile %.1f us, worst %.1f us; worst frame late by %.2f ms\n",
           (double)sorted[frames / 2] / 1e3, (double)sorted[frames * 99 / 100] / 1e3,
           (double)sorted[frames - 1] / 1e3, (double)worst_late / 1e6);
    free(sorted);
  }
  for (i = 0; i < 3; ++i) quarvel_file_list_free(&lists[i]);
  free(records);
  quarvel_client_close(client);
  quarvel_opening_free(opening);
  if (completed != listed) {
    fprintf(stderr, "error: %zu of %zu records did not complete in %d frames\n", listed - completed, listed, MAX_FRAMES);
    return 1;
  }
  return failed ? 1 : 0;
}
