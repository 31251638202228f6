// A library for LD_PRELOAD that holds chosen calls of the process it is loaded into, as a file
// system that hangs would: the calling thread stays in the call, with every signal held (no
// handler runs on it, as on a thread in an uninterruptible system call), while the rest of the
// process goes on. Unlike a tracer, it does not keep the process alive: once the process ends,
// the held call ends with it, so that a run's status and the moment of its end are its own.
//
// QUORVEL_HELD_CALLS holds rules separated by commas, each CALL[/KIND][#N|@BYTES][~TEXT]=ACTION:
//   CALL    write, fsync, fchown, fchmod, fsetxattr, open (open, openat and fopen, with their
//           64-bit names), rename (rename and renameat), renameat2, pthread_create,
//           pthread_join or _exit;
//   KIND    for calls on a descriptor: "tmp" (its path holds ".tmp-"), "dir" (a folder) or
//           "fifo"; for calls on a path (open, and the first path of a rename): "tmp"; any
//           descriptor or path without it;
//   #N      only the N-th call that matches (from 1); every one without it;
//   @BYTES  only the write after which the writes that match have written BYTES bytes in all
//           (the one that completes that much data); the action must be >MS;
//   ~TEXT   only a write whose data holds TEXT, or a call on a path that holds it;
//   ACTION  the milliseconds to hold the call before it is made; ?FILE to hold it before it is
//           made until FILE exists (at most 60 s); +MS to hold it once it has been made, before
//           it returns (until a signal is pending on the thread, when one comes first); >MS to
//           hold a write's return for that long once it is made (its bytes are written, the
//           caller does not know yet); or !ERRNO to fail it with that error number instead.
// QUORVEL_HELD_CALLS_LOG names a file to which "held CALL" is appended when a hold starts and
// "released CALL" when it ends (one line each).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum kind { KIND_ANY, KIND_TEMPORARY, KIND_DIRECTORY, KIND_FIFO };

struct rule {
  char call[32];
  enum kind kind;
  long nth;           // 0: every matching call
  char text[96];      // the data written, or the path, must hold it ("": any)
  long hold_ms;
  long long bytes;    // 0: no byte count
  int hold_after;     // hold once the call has been made
  int until_signal;   // a hold after the call ends once a signal is pending
  char release_file[512];  // hold until this file exists, when not empty
  int fail_errno;     // 0: hold instead
  atomic_long seen;
  atomic_llong written;
};

enum { MAX_RULES = 16 };
static struct rule rules[MAX_RULES];
static int rule_count;
static int log_fd = -1;

static enum kind parse_kind(const char* text, size_t length) {
  if (length == 3 && strncmp(text, "tmp", 3) == 0) return KIND_TEMPORARY;
  if (length == 3 && strncmp(text, "dir", 3) == 0) return KIND_DIRECTORY;
  if (length == 4 && strncmp(text, "fifo", 4) == 0) return KIND_FIFO;
  return KIND_ANY;
}

__attribute__((constructor)) static void load_rules(void) {
  const char* rules_left = getenv("QUORVEL_HELD_CALLS");
  if (rules_left == NULL) return;
  const char* log_path = getenv("QUORVEL_HELD_CALLS_LOG");
  if (log_path != NULL) log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  while (*rules_left != '\0' && rule_count < MAX_RULES) {
    const char* end = strchr(rules_left, ',');
    if (end == NULL) end = rules_left + strlen(rules_left);
    const char* equals = memchr(rules_left, '=', (size_t)(end - rules_left));
    if (equals != NULL) {
      struct rule* r = &rules[rule_count];
      size_t name_end = strcspn(rules_left, "/#@~=");
      if (name_end < sizeof r->call) {
        memcpy(r->call, rules_left, name_end);
        r->call[name_end] = '\0';
        const char* at = rules_left + name_end;
        if (*at == '/') {
          const size_t length = strcspn(at + 1, "#@~=");
          r->kind = parse_kind(at + 1, length);
          at += 1 + length;
        }
        if (*at == '#') r->nth = strtol(at + 1, (char**)&at, 10);
        if (*at == '@') r->bytes = strtoll(at + 1, (char**)&at, 10);
        const size_t text_length = *at == '~' ? (size_t)(equals - at - 1) : 0;
        if (text_length < sizeof r->text) memcpy(r->text, at + 1, text_length);
        if (equals[1] == '!') {
          r->fail_errno = (int)strtol(equals + 2, NULL, 10);
        } else if (equals[1] == '?' && (size_t)(end - equals - 2) < sizeof r->release_file) {
          memcpy(r->release_file, equals + 2, (size_t)(end - equals - 2));
          r->hold_ms = 60000;
        } else if (equals[1] == '+' || equals[1] == '>') {
          r->hold_after = 1;
          r->until_signal = equals[1] == '+';
          r->hold_ms = strtol(equals + 2, NULL, 10);
        } else {
          r->hold_ms = strtol(equals + 1, NULL, 10);
        }
        ++rule_count;
      }
    }
    rules_left = *end == ',' ? end + 1 : end;
  }
}

static void log_line(const char* what, const char* call) {
  if (log_fd < 0) return;
  char line[80];
  const int length = snprintf(line, sizeof line, "%s %s\n", what, call);
  if (length > 0) syscall(SYS_write, log_fd, line, (size_t)length);
}

static int kind_matches(enum kind kind, int fd) {
  if (kind == KIND_ANY) return 1;
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return 0;
  if (kind == KIND_DIRECTORY) return S_ISDIR(info.st_mode);
  if (kind == KIND_FIFO) return S_ISFIFO(info.st_mode);
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return 0;
  path[length] = '\0';
  return strstr(path, ".tmp-") != NULL;
}

// What a call acts on: a descriptor (or -1), a path (or NULL) and, for write, its data and,
// once made, what it wrote (none when negative).
struct target {
  int fd;
  const char* path;
  const void* data;
  size_t size;
  long long written;
};

static int target_matches(const struct rule* r, const struct target* t) {
  if (t->path != NULL) {
    if (r->kind != KIND_ANY && (r->kind != KIND_TEMPORARY || strstr(t->path, ".tmp-") == NULL)) return 0;
  } else if (!kind_matches(r->kind, t->fd)) {
    return 0;
  }
  if (r->text[0] == '\0') return 1;
  if (t->path != NULL) return strstr(t->path, r->text) != NULL;
  return t->data != NULL && memmem(t->data, t->size, r->text, strlen(r->text)) != NULL;
}

// Holds the calling thread with every signal blocked for the rule's time; a hold after the call
// ends early once a signal is pending (for the thread or the process).
static void hold(const struct rule* r, const char* call) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  log_line("held", call);
  struct timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += r->hold_ms / 1000;
  end.tv_nsec += (r->hold_ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec += 1;
    end.tv_nsec -= 1000000000L;
  }
  for (;;) {
    struct stat released;
    if (r->release_file[0] != '\0' && stat(r->release_file, &released) == 0) break;
    if (r->until_signal) {
      sigset_t pending;
      sigemptyset(&pending);
      if (sigpending(&pending) == 0 && !sigisemptyset(&pending)) break;
    }
    // Held for a time: asleep until its end; otherwise looking again every millisecond.
    const int polling = r->hold_after || r->release_file[0] != '\0';
    struct timespec step = {0, 1000000L};
    if (!polling) step = end;
    if (clock_nanosleep(CLOCK_MONOTONIC, polling ? 0 : TIMER_ABSTIME, &step, NULL) == EINTR) continue;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec > end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec >= end.tv_nsec)) break;
  }
  log_line("released", call);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

// Applies the rules of one side of the call (before it is made, or once it has been): holds
// or fails it when a rule says so. The error number to fail it with, or 0 to go on.
static int apply_rules(const char* call, const struct target* t, int after) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (r->hold_after != after || strcmp(r->call, call) != 0 || !target_matches(r, t)) continue;
    const long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (r->nth != 0 && n != r->nth) continue;
    if (r->bytes != 0) {
      // Only the call that completes that much data.
      const long long count = t->written > 0 ? t->written : 0;
      const long long before = atomic_fetch_add(&r->written, count);
      if (!(before < r->bytes && before + count >= r->bytes)) continue;
    }
    if (r->fail_errno != 0) return r->fail_errno;
    hold(r, call);
    return 0;
  }
  return 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define APPLY_OR_FAIL_ON(call, ...)                               \
  do {                                                            \
    const int saved_errno = errno;                                \
    const struct target held_target = {__VA_ARGS__};              \
    const int err = apply_rules(call, &held_target, 0);           \
    if (err != 0) {                                               \
      errno = err;                                                \
      return -1;                                                  \
    }                                                             \
    errno = saved_errno;                                          \
  } while (0)
#define APPLY_OR_FAIL(call, fd) APPLY_OR_FAIL_ON(call, fd, NULL, NULL, 0, 0)
// Holds a call that has been made, when a rule says so; its result and errno are kept.
#define HOLD_AFTER(call, ...)                                     \
  do {                                                            \
    const int saved_errno = errno;                                \
    const struct target held_target = {__VA_ARGS__};              \
    apply_rules(call, &held_target, 1);                           \
    errno = saved_errno;                                          \
  } while (0)

ssize_t write(int fd, const void* buffer, size_t size) {
  if (rule_count > 0) APPLY_OR_FAIL_ON("write", fd, NULL, buffer, size, 0);
  const ssize_t written = NEXT(write)(fd, buffer, size);
  if (rule_count > 0) HOLD_AFTER("write", fd, NULL, buffer, size, written);
  return written;
}

int fsync(int fd) {
  APPLY_OR_FAIL("fsync", fd);
  return NEXT(fsync)(fd);
}

int fchown(int fd, uid_t owner, gid_t group) {
  APPLY_OR_FAIL("fchown", fd);
  return NEXT(fchown)(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  APPLY_OR_FAIL("fchmod", fd);
  return NEXT(fchmod)(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  APPLY_OR_FAIL("fsetxattr", fd);
  return NEXT(fsetxattr)(fd, name, value, size, flags);
}

// The mode argument of an opening call, which only a call that may create a file passes.
#define OPEN_MODE(flags)                                                   \
  ({                                                                       \
    mode_t mode_given = 0;                                                 \
    if (((flags) & O_CREAT) != 0 || ((flags) & O_TMPFILE) == O_TMPFILE) {  \
      va_list args;                                                        \
      va_start(args, flags);                                               \
      mode_given = va_arg(args, mode_t);                                   \
      va_end(args);                                                        \
    }                                                                      \
    mode_given;                                                            \
  })

// Every opening by descriptor: open(path) is openat(AT_FDCWD, path).
static int openat_with_rules(int folder, const char* path, int flags, mode_t mode) {
  if (rule_count > 0) APPLY_OR_FAIL_ON("open", -1, path, NULL, 0, 0);
  const int fd = NEXT(openat)(folder, path, flags, mode);
  if (rule_count > 0) HOLD_AFTER("open", -1, path, NULL, 0, 0);
  return fd;
}

int open(const char* path, int flags, ...) { return openat_with_rules(AT_FDCWD, path, flags, OPEN_MODE(flags)); }

int open64(const char* path, int flags, ...) { return openat_with_rules(AT_FDCWD, path, flags, OPEN_MODE(flags)); }

int openat(int folder, const char* path, int flags, ...) {
  return openat_with_rules(folder, path, flags, OPEN_MODE(flags));
}

int openat64(int folder, const char* path, int flags, ...) {
  return openat_with_rules(folder, path, flags, OPEN_MODE(flags));
}

// The streams' openings fail as the descriptors' do, with no stream.
#define APPLY_TO_STREAM_OR_FAIL(path)                                      \
  do {                                                                     \
    const int saved_errno = errno;                                         \
    const struct target held_target = {-1, path, NULL, 0, 0};              \
    const int err = apply_rules("open", &held_target, 0);                  \
    if (err != 0) {                                                        \
      errno = err;                                                         \
      return NULL;                                                         \
    }                                                                      \
    errno = saved_errno;                                                   \
  } while (0)

FILE* fopen(const char* path, const char* mode) {
  if (rule_count > 0) APPLY_TO_STREAM_OR_FAIL(path);
  return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (rule_count > 0) APPLY_TO_STREAM_OR_FAIL(path);
  return NEXT(fopen64)(path, mode);
}

int rename(const char* from, const char* to) {
  APPLY_OR_FAIL_ON("rename", -1, from, NULL, 0, 0);
  const int result = NEXT(rename)(from, to);
  HOLD_AFTER("rename", -1, from, NULL, 0, 0);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  APPLY_OR_FAIL_ON("rename", -1, from, NULL, 0, 0);
  const int result = NEXT(renameat)(from_dir, from, to_dir, to);
  HOLD_AFTER("rename", -1, from, NULL, 0, 0);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  APPLY_OR_FAIL_ON("renameat2", -1, from, NULL, 0, 0);
  const int result = NEXT(renameat2)(from_dir, from, to_dir, to, flags);
  HOLD_AFTER("renameat2", -1, from, NULL, 0, 0);
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  const struct target none = {-1, NULL, NULL, 0, 0};
  if (apply_rules("pthread_create", &none, 0) != 0) return EAGAIN;
  return NEXT(pthread_create)(thread, attributes, start, argument);
}

int pthread_join(pthread_t thread, void** result) {
  const struct target none = {-1, NULL, NULL, 0, 0};
  if (apply_rules("pthread_join", &none, 0) != 0) return EINVAL;
  return NEXT(pthread_join)(thread, result);
}

void _exit(int status) {
  const struct target none = {-1, NULL, NULL, 0, 0};
  apply_rules("_exit", &none, 0);
  NEXT(_exit)(status);
  __builtin_unreachable();
}
