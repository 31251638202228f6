// A library for LD_PRELOAD that holds chosen calls of the process it is loaded into, as a file
// system that hangs would: the calling thread stays in the call, with every signal held (no
// handler runs on it, as on a thread in an uninterruptible system call), while the rest of the
// process goes on. Unlike a tracer, it does not keep the process alive: once the process ends,
// the held call ends with it, so that a run's status and the moment of its end are its own.
//
// QUORVEL_HELD_CALLS holds rules separated by commas, each CALL[/KIND][#N|@BYTES]=ACTION:
//   CALL    write, fsync, fchown, fchmod, fsetxattr, pthread_create or pthread_join;
//   KIND    for calls on a descriptor: "tmp" (its path holds ".tmp-"), "dir" (a folder) or
//           "fifo"; any descriptor without it;
//   #N      only the N-th call that matches (from 1); every one without it;
//   @BYTES  only the write after which the writes that match have written BYTES bytes in all
//           (the one that completes that much data); the action must be >MS;
//   ACTION  the milliseconds to hold the call before it is made; >MS (write only) to hold its
//           return for that long once it is made (its bytes are written, the caller does not
//           know yet); or !ERRNO to fail it with that error number instead.
// QUORVEL_HELD_CALLS_LOG names a file to which "held CALL" is appended when a hold starts and
// "released CALL" when it ends (one line each).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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
  long long bytes;    // 0: no byte count
  long hold_ms;
  int after;          // hold the return of the call rather than the call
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
  const char* spec = getenv("QUORVEL_HELD_CALLS");
  if (spec == NULL) return;
  const char* log_path = getenv("QUORVEL_HELD_CALLS_LOG");
  if (log_path != NULL) log_fd = open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  while (*spec != '\0' && rule_count < MAX_RULES) {
    const char* end = strchr(spec, ',');
    if (end == NULL) end = spec + strlen(spec);
    const char* equals = memchr(spec, '=', (size_t)(end - spec));
    if (equals != NULL) {
      struct rule* r = &rules[rule_count];
      size_t name_end = strcspn(spec, "/#@=");
      if (name_end < sizeof r->call) {
        memcpy(r->call, spec, name_end);
        r->call[name_end] = '\0';
        const char* at = spec + name_end;
        if (*at == '/') {
          const size_t length = strcspn(at + 1, "#@=");
          r->kind = parse_kind(at + 1, length);
          at += 1 + length;
        }
        if (*at == '#') r->nth = strtol(at + 1, NULL, 10);
        if (*at == '@') r->bytes = strtoll(at + 1, NULL, 10);
        if (equals[1] == '!') {
          r->fail_errno = (int)strtol(equals + 2, NULL, 10);
        } else if (equals[1] == '>') {
          r->after = 1;
          r->hold_ms = strtol(equals + 2, NULL, 10);
        } else {
          r->hold_ms = strtol(equals + 1, NULL, 10);
        }
        ++rule_count;
      }
    }
    spec = *end == ',' ? end + 1 : end;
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

// Holds the calling thread for the rule's time, with every signal held.
static void hold(const struct rule* r, const char* call) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  log_line("held", call);
  struct timespec left = {r->hold_ms / 1000, (r->hold_ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  log_line("released", call);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

// Whether the `n`-th call that matches the rule is the one it selects, once the calls that
// match have written `written` bytes in all (`before` before this call).
static int selects(const struct rule* r, long n, long long before, long long written) {
  if (r->nth != 0) return n == r->nth;
  if (r->bytes != 0) return before < r->bytes && written >= r->bytes;
  return 1;
}

// Holds or fails the call before it is made when a rule says so: the error number to fail it
// with, or 0 to make it.
static int apply_rules(const char* call, int fd) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (r->after || strcmp(r->call, call) != 0 || !kind_matches(r->kind, fd)) continue;
    const long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (!selects(r, n, 0, 0)) continue;
    if (r->fail_errno != 0) return r->fail_errno;
    hold(r, call);
    return 0;
  }
  return 0;
}

// Holds the return of a call that has been made, which wrote `written` bytes (none when
// negative), when a rule says so.
static void apply_rules_after(const char* call, int fd, long long written) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (!r->after || strcmp(r->call, call) != 0 || !kind_matches(r->kind, fd)) continue;
    const long n = atomic_fetch_add(&r->seen, 1) + 1;
    const long long count = written > 0 ? written : 0;
    const long long before = atomic_fetch_add(&r->written, count);
    if (!selects(r, n, before, before + count)) continue;
    hold(r, call);
    return;
  }
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define APPLY_OR_FAIL(call, fd)             \
  do {                                      \
    const int saved_errno = errno;          \
    const int err = apply_rules(call, fd);  \
    if (err != 0) {                         \
      errno = err;                          \
      return -1;                            \
    }                                       \
    errno = saved_errno;                    \
  } while (0)

ssize_t write(int fd, const void* buffer, size_t size) {
  if (rule_count > 0) APPLY_OR_FAIL("write", fd);
  const ssize_t written = NEXT(write)(fd, buffer, size);
  if (rule_count > 0) {
    const int saved_errno = errno;
    apply_rules_after("write", fd, written);
    errno = saved_errno;
  }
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

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  if (apply_rules("pthread_create", -1) != 0) return EAGAIN;
  return NEXT(pthread_create)(thread, attributes, start, argument);
}

int pthread_join(pthread_t thread, void** result) {
  if (apply_rules("pthread_join", -1) != 0) return EINVAL;
  return NEXT(pthread_join)(thread, result);
}
