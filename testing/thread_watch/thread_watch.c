// A library for LD_PRELOAD that watches the threads of the process it is loaded into and, as
// the process ends, says which of them could have outlived its run unseen: CI loads it into
// the tool's runs under ThreadSanitizer (scripts/test.sh), which reports neither a detached
// thread nor one still running at the end of the process.
//
// Every thread the tool starts must be one of helper::named_thread's and joined, or one of the
// threads named in QUORVEL_THREAD_WATCH_LEFT_TO_THE_END (names separated by commas), which may
// be started otherwise, detached or still run when the process ends. A thread counts as
// helper::named_thread's when it started with every signal blocked (named_thread's start blocks
// them until its body takes the starting thread's mask) and named itself
// (pthread_setname_np on itself, as named_thread's body does first). So, at the end of the
// process, a thread is a fault when
//   - it was started by pthread_create (std::thread, std::jthread and std::async start theirs
//     so) and is not named_thread's, joined or not, named or not;
//   - it was started by thrd_create;
//   - it was detached, or was neither joined nor detached;
//   - it was started where the watch does not see a start (a raw clone, a thread the C library
//     starts for itself, as for timer_create's SIGEV_THREAD, a pthread_create found by dlsym in
//     a library opened by dlopen) and still runs (the process's own list of its threads,
//     /proc/self/task, shows it), or was joined or detached through pthread_join,
//     pthread_tryjoin_np, pthread_timedjoin_np, pthread_detach, thrd_join or thrd_detach;
// unless its last name is on the list (a thread whose start the watch did not see has no name
// it knows: never on it). The main thread is none of these, nor are the threads of the
// process's runtimes: as it loads, the watch starts and joins a thread of its own, so that a
// runtime that starts a thread for itself with the process's first thread (ThreadSanitizer
// does) has done so, and the threads the process then has beside the main one are the
// runtimes'.
//
// QUORVEL_THREAD_WATCH_LOG names the file to which it appends, as the process ends (by _exit,
// exit or a return from main), one line "threads: STARTED started, JOINED joined, left to the
// end: NAMES" and a line "fault: ..." for each fault. A run that ends otherwise (killed by a
// signal) writes nothing, which the caller takes for a fault too.
//
// The end may come in a signal handler (the tool's handlers end the process by _exit): the
// watch's end uses async-signal-safe code only (system calls made directly, text put together
// by hand), and its real functions are found as it loads.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <threads.h>
#include <time.h>
#include <unistd.h>

#include "signal_safe_text.h"

enum { MAX_THREADS = 4096, NAME_SIZE = 16, MAX_LIST = 256, MAX_RUNTIME_THREADS = 16 };
enum { JOINED = 1, DETACHED = 2 };

// How the watch came to know a thread.
enum origin {
  STARTED_BY_PTHREAD_CREATE = 1,
  STARTED_BY_THRD_CREATE,
  FIRST_SEEN_AT_ITS_JOIN,    // started where the watch does not see, then joined
  FIRST_SEEN_AT_ITS_DETACH,  // started where the watch does not see, then detached
};

struct watched {
  atomic_int origin;  // 0 until the slot is filled
  atomic_ulong id;    // its pthread_t; 0 until known
  atomic_long tid;    // its kernel thread id; 0 until its body starts
  atomic_int state;
  atomic_int named;
  atomic_int named_itself;
  atomic_int started_with_signals_blocked;
  char name[NAME_SIZE];
  void* (*start)(void*);
  int (*c11_start)(void*);
  void* argument;
};

static struct watched threads[MAX_THREADS];
static atomic_int thread_count;
static atomic_int overflow;
// The report: not begun, being written, written.
enum { REPORT_NOT_BEGUN, REPORT_WRITING, REPORT_WRITTEN };
static atomic_int report_state;
static int log_fd = -1;
static char left_to_the_end[MAX_LIST + 1];
static long runtime_threads[MAX_RUNTIME_THREADS];
static int runtime_thread_count;

static struct {
  int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*pthread_join)(pthread_t, void**);
  int (*pthread_tryjoin_np)(pthread_t, void**);
  int (*pthread_timedjoin_np)(pthread_t, void**, const struct timespec*);
  int (*pthread_detach)(pthread_t);
  int (*pthread_setname_np)(pthread_t, const char*);
  int (*thrd_create)(thrd_t*, thrd_start_t, void*);
  int (*thrd_join)(thrd_t, int*);
  int (*thrd_detach)(thrd_t);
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
  FIND(thrd_create, "thrd_create");
  FIND(thrd_join, "thrd_join");
  FIND(thrd_detach, "thrd_detach");
  FIND(exit, "_exit");
}

// The real function of a wrapper; only a call made before this library's constructor has run
// (from another library's constructor, as the process loads) finds it here.
#define REAL(field) (real.field != NULL ? real.field : (find_real_functions(), real.field))

// ---- the process's own list of its threads (/proc/self/task), read by system calls only

struct directory_entry {  // what getdents64 returns, one after the other
  uint64_t inode;
  int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[];
};

// Calls `visit(tid, context)` for every thread the process has now; 0 when the list cannot be
// read.
static int for_each_task(void (*visit)(long, void*), void* context) {
  const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  _Alignas(8) char buffer[4096];
  for (;;) {
    const long size = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (size <= 0) break;
    for (long at = 0; at < size;) {
      const struct directory_entry* entry = (const struct directory_entry*)(buffer + at);
      long tid = 0;
      const char* digit = entry->name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) tid = tid * 10 + (*digit - '0');
      if (*digit == '\0' && digit != entry->name) visit(tid, context);
      at += entry->length;
    }
  }
  syscall(SYS_close, fd);
  return 1;
}

// The kernel's name of thread `tid` (its comm, at most 15 bytes) into `name`; "" when gone.
static void task_name(long tid, char name[NAME_SIZE]) {
  char path[64];
  size_t used = append_text(path, 0, sizeof path - 1, "/proc/self/task/");
  used = append_number(path, used, sizeof path - 1, tid);
  used = append_text(path, used, sizeof path - 1, "/comm");
  path[used] = '\0';
  name[0] = '\0';
  const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  long length = syscall(SYS_read, fd, name, NAME_SIZE - 1);
  syscall(SYS_close, fd);
  if (length < 0) length = 0;
  if (length > 0 && name[length - 1] == '\n') --length;
  name[length] = '\0';
}

// ---- loading

static void* warm_up(void* argument) { return argument; }

static void note_runtime_thread(long tid, void* context) {
  (void)context;
  if (tid != getpid() && runtime_thread_count < MAX_RUNTIME_THREADS) runtime_threads[runtime_thread_count++] = tid;
}

__attribute__((constructor)) static void start_watching(void) {
  find_real_functions();
  const char* names = getenv("QUORVEL_THREAD_WATCH_LEFT_TO_THE_END");
  if (names != NULL) strncpy(left_to_the_end, names, MAX_LIST);
  const char* log_path = getenv("QUORVEL_THREAD_WATCH_LOG");
  if (log_path != NULL) log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // The first thread of the process, which brings the runtimes' own threads; not the program's.
  pthread_t first;
  if (REAL(pthread_create)(&first, NULL, warm_up, NULL) == 0) REAL(pthread_join)(first, NULL);
  for_each_task(note_runtime_thread, NULL);
}

// ---- following the threads

// A new slot for a thread known by `origin`; NULL when there are more than the watch follows.
static struct watched* new_slot(enum origin origin) {
  const int index = atomic_fetch_add(&thread_count, 1);
  if (index >= MAX_THREADS) {
    atomic_store(&overflow, 1);
    return NULL;
  }
  struct watched* w = &threads[index];
  atomic_store(&w->origin, origin);
  return w;
}

// The newest watched thread with that id that has not been joined; NULL when none.
static struct watched* find(pthread_t thread) {
  const int count = atomic_load(&thread_count);
  for (int i = (count < MAX_THREADS ? count : MAX_THREADS) - 1; i >= 0; --i) {
    if (atomic_load(&threads[i].id) == (unsigned long)thread && (atomic_load(&threads[i].state) & JOINED) == 0) {
      return &threads[i];
    }
  }
  return NULL;
}

// Marks the thread joined or detached; a thread whose start the watch did not see gets a slot.
static void mark(pthread_t thread, int state) {
  struct watched* w = find(thread);
  if (w == NULL) {
    w = new_slot(state == JOINED ? FIRST_SEEN_AT_ITS_JOIN : FIRST_SEEN_AT_ITS_DETACH);
    if (w == NULL) return;
    atomic_store(&w->id, (unsigned long)thread);
  }
  atomic_fetch_or(&w->state, state);
}

// Whether the calling thread blocks every signal that can be blocked.
static int every_signal_blocked(void) {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, NULL, &mask) != 0) return 0;
  for (int signal_number = 1; signal_number < 32; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    if (!sigismember(&mask, signal_number)) return 0;
  }
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
    if (!sigismember(&mask, signal_number)) return 0;
  }
  return 1;
}

// What every watched thread does first.
static void begin(struct watched* w) {
  atomic_store(&w->started_with_signals_blocked, every_signal_blocked());
  atomic_store(&w->id, (unsigned long)pthread_self());
  atomic_store(&w->tid, syscall(SYS_gettid));
}

static void* start_watched(void* slot) {
  struct watched* w = slot;
  begin(w);
  return w->start(w->argument);
}

static int start_watched_c11(void* slot) {
  struct watched* w = slot;
  begin(w);
  return w->c11_start(w->argument);
}

// A start that failed: nothing to watch.
static void never_started(struct watched* w) {
  atomic_store(&w->state, JOINED);
  atomic_store(&w->named, 1);
  atomic_store(&w->named_itself, 1);
  atomic_store(&w->started_with_signals_blocked, 1);
  atomic_store(&w->tid, -1);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  struct watched* w = new_slot(STARTED_BY_PTHREAD_CREATE);
  if (w == NULL) return REAL(pthread_create)(thread, attributes, start, argument);
  w->start = start;
  w->argument = argument;
  int detach_state = PTHREAD_CREATE_JOINABLE;
  if (attributes != NULL) pthread_attr_getdetachstate(attributes, &detach_state);
  if (detach_state == PTHREAD_CREATE_DETACHED) atomic_store(&w->state, DETACHED);
  const int err = REAL(pthread_create)(thread, attributes, start_watched, w);
  if (err != 0) {
    never_started(w);
    return err;
  }
  atomic_store(&w->id, (unsigned long)*thread);
  return 0;
}

int thrd_create(thrd_t* thread, thrd_start_t start, void* argument) {
  struct watched* w = new_slot(STARTED_BY_THRD_CREATE);
  if (w == NULL) return REAL(thrd_create)(thread, start, argument);
  w->c11_start = start;
  w->argument = argument;
  const int result = REAL(thrd_create)(thread, start_watched_c11, w);
  if (result != thrd_success) {
    never_started(w);
    return result;
  }
  atomic_store(&w->id, (unsigned long)*thread);
  return result;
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

int thrd_join(thrd_t thread, int* result) {
  const int outcome = REAL(thrd_join)(thread, result);
  if (outcome == thrd_success) mark(thread, JOINED);
  return outcome;
}

// A detach is marked first: once detached, the thread may end and its id be another's.
int pthread_detach(pthread_t thread) {
  struct watched* w = find(thread);
  if (w != NULL) atomic_fetch_or(&w->state, DETACHED);
  const int err = REAL(pthread_detach)(thread);
  if (w == NULL && err == 0) mark(thread, DETACHED);
  return err;
}

int thrd_detach(thrd_t thread) {
  struct watched* w = find(thread);
  if (w != NULL) atomic_fetch_or(&w->state, DETACHED);
  const int outcome = REAL(thrd_detach)(thread);
  if (w == NULL && outcome == thrd_success) mark(thread, DETACHED);
  return outcome;
}

int pthread_setname_np(pthread_t thread, const char* name) {
  struct watched* w = find(thread);
  if (w != NULL) {
    size_t length = text_length(name);
    if (length > NAME_SIZE - 1) length = NAME_SIZE - 1;
    memcpy(w->name, name, length);
    w->name[length] = '\0';
    atomic_store(&w->named, 1);
    if (pthread_equal(thread, pthread_self())) atomic_store(&w->named_itself, 1);
  }
  return REAL(pthread_setname_np)(thread, name);
}

// ---- the report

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

// "fault: thread N 'NAME' WHAT" (or "(never named)" for the name).
static void report_fault(long number, const char* name, const char* what) {
  char line[256];
  size_t used = append_text(line, 0, sizeof line, "fault: thread ");
  used = append_number(line, used, sizeof line, number);
  if (name != NULL) {
    used = append_text(line, used, sizeof line, " '");
    used = append_text(line, used, sizeof line, name);
    used = append_text(line, used, sizeof line, "'");
  } else {
    used = append_text(line, used, sizeof line, " (never named)");
  }
  used = append_text(line, used, sizeof line - 1, what);
  used = append_text(line, used, sizeof line, "\n");
  write_all(log_fd, line, used);
}

static int watched_count(void) {
  const int count = atomic_load(&thread_count);
  return count < MAX_THREADS ? count : MAX_THREADS;
}

// The faults of the threads whose start, join or detach the watch saw.
static void report_watched_threads(void) {
  const int count = watched_count();
  for (int i = 0; i < count; ++i) {
    const struct watched* w = &threads[i];
    const int origin = atomic_load(&w->origin);
    const int state = atomic_load(&w->state);
    const char* name = atomic_load(&w->named) ? w->name : NULL;
    if (origin == FIRST_SEEN_AT_ITS_JOIN || origin == FIRST_SEEN_AT_ITS_DETACH) {
      report_fault(i + 1, NULL,
                   origin == FIRST_SEEN_AT_ITS_JOIN
                       ? " was joined, but started where the watch does not see a start (not by pthread_create)"
                       : " was detached, and started where the watch does not see a start (not by pthread_create)");
      continue;
    }
    if (origin == 0 || (name != NULL && may_be_left(name))) continue;
    if (origin == STARTED_BY_THRD_CREATE) {
      report_fault(i + 1, name, " was started by thrd_create, outside helper::named_thread");
    } else if (atomic_load(&w->tid) != 0 &&
               !(atomic_load(&w->started_with_signals_blocked) && atomic_load(&w->named_itself))) {
      // (A thread whose body has not started yet is known only by its end, below.)
      report_fault(i + 1, name, " was started outside helper::named_thread");
    }
    if ((state & JOINED) == 0) {
      report_fault(i + 1, name,
                   (state & DETACHED) != 0 ? " was detached" : " was neither joined nor detached by the end");
    }
  }
}

struct task_check {
  int starting;  // watched threads whose body has not started yet: their ids are not known
};

// A fault when thread `tid` is none that the watch knows (and not one that is starting).
static void check_task(long tid, void* context) {
  struct task_check* check = context;
  if (tid == getpid()) return;
  for (int i = 0; i < runtime_thread_count; ++i) {
    if (runtime_threads[i] == tid) return;
  }
  const int count = watched_count();
  for (int i = 0; i < count; ++i) {
    if (atomic_load(&threads[i].tid) == tid) return;
  }
  if (check->starting > 0) {
    --check->starting;
    return;
  }
  char name[NAME_SIZE];
  task_name(tid, name);
  char line[256];
  size_t used = append_text(line, 0, sizeof line, "fault: a thread '");
  used = append_text(line, used, sizeof line, name);
  used = append_text(line, used, sizeof line, "' (system id ");
  used = append_number(line, used, sizeof line, tid);
  used = append_text(line, used, sizeof line - 1,
                     ") still runs, started where the watch does not see a start (not by pthread_create)");
  used = append_text(line, used, sizeof line, "\n");
  write_all(log_fd, line, used);
}

// The faults of the threads the process still has that the watch never saw start.
static void report_unseen_threads(void) {
  struct task_check check = {0};
  const int count = watched_count();
  for (int i = 0; i < count; ++i) {
    const int origin = atomic_load(&threads[i].origin);
    if ((origin == STARTED_BY_PTHREAD_CREATE || origin == STARTED_BY_THRD_CREATE) && atomic_load(&threads[i].tid) == 0) {
      ++check.starting;
    }
  }
  if (!for_each_task(check_task, &check)) log_text("fault: the process's threads (/proc/self/task) cannot be read\n");
}

// How long an end of the process waits for a report that another thread is writing.
#define REPORT_WAIT_MS 5000

// Writes what the watch saw, once, as the process ends. Two threads may end the process at
// once: the second waits (boundedly) until the first has written the report, so that the end
// it makes cannot cut the report short.
static void write_report(void);
static void report(void) {
  if (log_fd < 0) return;
  int expected = REPORT_NOT_BEGUN;
  if (atomic_compare_exchange_strong(&report_state, &expected, REPORT_WRITING)) {
    write_report();
    atomic_store(&report_state, REPORT_WRITTEN);
    return;
  }
  const struct timespec look = {0, 1000000};
  for (int waited = 0; waited < REPORT_WAIT_MS && atomic_load(&report_state) != REPORT_WRITTEN; ++waited) {
    nanosleep(&look, NULL);
  }
}

static void write_report(void) {
  const int saved_errno = errno;
  const int count = watched_count();
  int started = 0;
  int joined = 0;
  char left[384];
  size_t left_used = 0;
  for (int i = 0; i < count; ++i) {
    const struct watched* w = &threads[i];
    const int origin = atomic_load(&w->origin);
    if (origin != STARTED_BY_PTHREAD_CREATE && origin != STARTED_BY_THRD_CREATE) continue;
    ++started;
    if ((atomic_load(&w->state) & JOINED) != 0) {
      ++joined;
    } else if (atomic_load(&w->named) && may_be_left(w->name)) {
      left_used = append_text(left, left_used, sizeof left, left_used == 0 ? "" : ", ");
      left_used = append_text(left, left_used, sizeof left, w->name);
    }
  }
  char line[512];
  size_t used = append_text(line, 0, sizeof line, "threads: ");
  used = append_number(line, used, sizeof line, started);
  used = append_text(line, used, sizeof line, " started, ");
  used = append_number(line, used, sizeof line, joined);
  used = append_text(line, used, sizeof line, " joined, left to the end: ");
  used = append(line, used, sizeof line - 1, left, left_used);
  used = append_text(line, used, sizeof line, "\n");
  write_all(log_fd, line, used);
  if (atomic_load(&overflow)) log_text("fault: more threads than the watch can follow\n");
  report_watched_threads();
  report_unseen_threads();
  errno = saved_errno;
}

__attribute__((destructor)) static void end_watching(void) { report(); }

void _exit(int status) {
  report();
  REAL(exit)(status);
  __builtin_unreachable();
}
