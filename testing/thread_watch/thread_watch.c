// A library for LD_PRELOAD that watches the threads of the process it is loaded into and, as
// the process ends, says which of them could have outlived its run unseen: CI loads it into
// the tool's runs under ThreadSanitizer (scripts/test.sh), which reports neither a detached
// thread nor one still running at the end of the process.
//
// Every thread the tool starts must be one of helper::named_thread's, which name themselves as
// their body starts and are joined, or one of the threads named in
// QUORVEL_THREAD_WATCH_LEFT_TO_THE_END (names separated by commas), which may be detached or
// still run when the process ends. So, at the end of the process, a thread is a fault when it
//   - was joined without ever having been given a name (pthread_setname_np): a thread of its
//     own, outside helper::named_thread (std::thread, std::async, pthread_create);
//   - was detached, or was neither joined nor detached, and its last name is not on the list.
// The watch sees the threads however the source spells their start or detach: std::thread,
// std::jthread and std::async all start theirs through pthread_create.
//
// QUORVEL_THREAD_WATCH_LOG names the file to which it appends, as the process ends (by _exit,
// exit or a return from main), one line "threads: STARTED started, JOINED joined, left to the
// end: NAMES" and a line "fault: ..." for each fault. A run that ends otherwise (killed by a
// signal) writes nothing, which the caller takes for a fault too.
//
// The end may come in a signal handler (the tool's handlers end the process by _exit): the
// watch's end uses async-signal-safe code only, and its real functions are found as it loads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "signal_safe_text.h"

enum { MAX_THREADS = 4096, NAME_SIZE = 16, MAX_LIST = 256 };
enum { JOINED = 1, DETACHED = 2 };

struct watched {
  atomic_ulong id;  // its pthread_t; 0 until known
  atomic_int state;
  atomic_int named;
  char name[NAME_SIZE];
  void* (*start)(void*);
  void* argument;
};

static struct watched threads[MAX_THREADS];
static atomic_int thread_count;
static atomic_int overflow;
static atomic_int reported;
static int log_fd = -1;
static char left_to_the_end[MAX_LIST + 1];

static struct {
  int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*pthread_join)(pthread_t, void**);
  int (*pthread_tryjoin_np)(pthread_t, void**);
  int (*pthread_timedjoin_np)(pthread_t, void**, const struct timespec*);
  int (*pthread_detach)(pthread_t);
  int (*pthread_setname_np)(pthread_t, const char*);
  void (*exit)(int);
} real;

#define FIND(field, name) real.field = (__typeof__(real.field))dlsym(RTLD_NEXT, name)
static void find_real_functions(void) {
  FIND(pthread_create, "pthread_create");
  FIND(pthread_join, "pthread_join");
  FIND(pthread_tryjoin_np, "pthread_tryjoin_np");
  FIND(pthread_timedjoin_np, "pthread_timedjoin_np");
  FIND(pthread_detach, "pthread_detach");
  FIND(pthread_setname_np, "pthread_setname_np");
  FIND(exit, "_exit");
}

// The real function of a wrapper; only a call made before this library's constructor has run
// (from another library's constructor, as the process loads) finds it here.
#define REAL(field) (real.field != NULL ? real.field : (find_real_functions(), real.field))

__attribute__((constructor)) static void start_watching(void) {
  find_real_functions();
  const char* names = getenv("QUORVEL_THREAD_WATCH_LEFT_TO_THE_END");
  if (names != NULL) strncpy(left_to_the_end, names, MAX_LIST);
  const char* log_path = getenv("QUORVEL_THREAD_WATCH_LOG");
  if (log_path != NULL) log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// The newest watched thread with that id that has not been joined; NULL when none.
static struct watched* find(pthread_t thread) {
  for (int i = atomic_load(&thread_count) - 1; i >= 0; --i) {
    if (i < MAX_THREADS && atomic_load(&threads[i].id) == (unsigned long)thread &&
        (atomic_load(&threads[i].state) & JOINED) == 0) {
      return &threads[i];
    }
  }
  return NULL;
}

static void mark(pthread_t thread, int state) {
  struct watched* w = find(thread);
  if (w != NULL) atomic_fetch_or(&w->state, state);
}

static void* start_watched(void* slot) {
  struct watched* w = slot;
  atomic_store(&w->id, (unsigned long)pthread_self());
  return w->start(w->argument);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  const int index = atomic_fetch_add(&thread_count, 1);
  if (index >= MAX_THREADS) {
    atomic_store(&overflow, 1);
    return REAL(pthread_create)(thread, attributes, start, argument);
  }
  struct watched* w = &threads[index];
  w->start = start;
  w->argument = argument;
  int detach_state = PTHREAD_CREATE_JOINABLE;
  if (attributes != NULL) pthread_attr_getdetachstate(attributes, &detach_state);
  if (detach_state == PTHREAD_CREATE_DETACHED) atomic_store(&w->state, DETACHED);
  const int err = REAL(pthread_create)(thread, attributes, start_watched, w);
  if (err != 0) {
    atomic_store(&w->state, JOINED);  // never started: nothing to watch
    atomic_store(&w->named, 1);
    return err;
  }
  atomic_store(&w->id, (unsigned long)*thread);
  return 0;
}

int pthread_join(pthread_t thread, void** result) {
  const int err = REAL(pthread_join)(thread, result);
  if (err == 0) mark(thread, JOINED);
  return err;
}

int pthread_tryjoin_np(pthread_t thread, void** result) {
  const int err = REAL(pthread_tryjoin_np)(thread, result);
  if (err == 0) mark(thread, JOINED);
  return err;
}

int pthread_timedjoin_np(pthread_t thread, void** result, const struct timespec* until) {
  const int err = REAL(pthread_timedjoin_np)(thread, result, until);
  if (err == 0) mark(thread, JOINED);
  return err;
}

int pthread_detach(pthread_t thread) {
  mark(thread, DETACHED);
  return REAL(pthread_detach)(thread);
}

int pthread_setname_np(pthread_t thread, const char* name) {
  struct watched* w = find(thread);
  if (w != NULL) {
    size_t length = text_length(name);
    if (length > NAME_SIZE - 1) length = NAME_SIZE - 1;
    memcpy(w->name, name, length);
    w->name[length] = '\0';
    atomic_store(&w->named, 1);
  }
  return REAL(pthread_setname_np)(thread, name);
}

// Whether `name` is on the list of threads left to the end of the process.
static int may_be_left(const char* name) {
  const size_t length = text_length(name);
  const char* at = left_to_the_end;
  while (*at != '\0') {
    size_t item = 0;
    while (at[item] != '\0' && at[item] != ',') ++item;
    if (item == length && length > 0 && memcmp(at, name, length) == 0) return 1;
    at += item;
    if (*at == ',') ++at;
  }
  return 0;
}

static void log_text(const char* text) { write_all(log_fd, text, text_length(text)); }

static void report_fault(int index, const struct watched* w, const char* what) {
  char line[256];
  size_t used = append_text(line, 0, sizeof line, "fault: thread ");
  used = append_number(line, used, sizeof line, index + 1);
  if (atomic_load(&w->named)) {
    used = append_text(line, used, sizeof line, " '");
    used = append_text(line, used, sizeof line, w->name);
    used = append_text(line, used, sizeof line, "'");
  } else {
    used = append_text(line, used, sizeof line, " (never named)");
  }
  used = append_text(line, used, sizeof line, what);
  used = append_text(line, used, sizeof line - 1, "\n");
  write_all(log_fd, line, used);
}

// Writes what the watch saw, once, as the process ends.
static void report(void) {
  if (log_fd < 0 || atomic_exchange(&reported, 1)) return;
  const int count = atomic_load(&thread_count) < MAX_THREADS ? atomic_load(&thread_count) : MAX_THREADS;
  int joined = 0;
  char line[512];
  size_t used = 0;
  char left[384];
  size_t left_used = 0;
  for (int i = 0; i < count; ++i) {
    const struct watched* w = &threads[i];
    const int state = atomic_load(&w->state);
    if ((state & JOINED) != 0) {
      ++joined;
    } else if (may_be_left(w->name)) {
      left_used = append_text(left, left_used, sizeof left, left_used == 0 ? "" : ", ");
      left_used = append_text(left, left_used, sizeof left, w->name);
    }
  }
  used = append_text(line, used, sizeof line, "threads: ");
  used = append_number(line, used, sizeof line, count);
  used = append_text(line, used, sizeof line, " started, ");
  used = append_number(line, used, sizeof line, joined);
  used = append_text(line, used, sizeof line, " joined, left to the end: ");
  used = append(line, used, sizeof line - 1, left, left_used);
  used = append_text(line, used, sizeof line, "\n");
  write_all(log_fd, line, used);
  if (atomic_load(&overflow)) log_text("fault: more threads than the watch can follow\n");
  for (int i = 0; i < count; ++i) {
    const struct watched* w = &threads[i];
    const int state = atomic_load(&w->state);
    if ((state & JOINED) != 0) {
      if (!atomic_load(&w->named)) report_fault(i, w, " was started outside helper::named_thread");
    } else if (!may_be_left(w->name)) {
      report_fault(i, w,
                   (state & DETACHED) != 0 ? " was detached" : " was neither joined nor detached by the end");
    }
  }
}

__attribute__((destructor)) static void end_watching(void) { report(); }

void _exit(int status) {
  report();
  REAL(exit)(status);
  __builtin_unreachable();
}
