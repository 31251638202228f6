// A library for LD_PRELOAD that holds chosen calls of the process it is loaded into, as a file
// system that hangs would: the calling thread stays in the call, with every signal held (no
// handler runs on it, as on a thread in an uninterruptible system call), while the rest of the
// process goes on. Unlike a tracer, it does not keep the process alive: once the process ends,
// the held call ends with it, so that a run's status and the moment of its end are its own.
//
// QUORVEL_HELD_CALLS holds rules separated by commas, each CALL[/KIND][#N]=ACTION:
//   CALL    write, fsync, fchown, fchmod, fsetxattr, pthread_create, pthread_join, or open
//           (open, openat and fopen, with their 64-bit names);
//   KIND    for calls on a descriptor: "tmp" (its path holds ".tmp-"), "dir" (a folder) or
//           "fifo"; for open: "@TEXT", a path that holds TEXT; any without it;
//   #N      only the N-th call that matches (from 1); every one without it;
//   ACTION  the milliseconds to hold the call before it is made, ?FILE to hold it until FILE
//           exists (at most 60 s), or !ERRNO to fail it with that error number instead.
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

enum kind { KIND_ANY, KIND_TEMPORARY, KIND_DIRECTORY, KIND_FIFO, KIND_PATH };

struct rule {
  char call[32];
  enum kind kind;
  char path_text[256];  // KIND_PATH: what the path holds
  long nth;             // 0: every matching call
  long hold_ms;
  char release_file[512];  // held until this file exists, when not empty
  int fail_errno;       // 0: hold instead
  atomic_long seen;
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
      size_t name_end = strcspn(rules_left, "/#=");
      if (name_end < sizeof r->call) {
        memcpy(r->call, rules_left, name_end);
        r->call[name_end] = '\0';
        const char* at = rules_left + name_end;
        if (*at == '/') {
          const size_t length = strcspn(at + 1, "#=");
          if (at[1] == '@' && length - 1 < sizeof r->path_text) {
            r->kind = KIND_PATH;
            memcpy(r->path_text, at + 2, length - 1);
            r->path_text[length - 1] = '\0';
          } else {
            r->kind = parse_kind(at + 1, length);
          }
          at += 1 + length;
        }
        if (*at == '#') r->nth = strtol(at + 1, NULL, 10);
        const size_t action_length = (size_t)(end - equals - 1);
        if (equals[1] == '!') {
          r->fail_errno = (int)strtol(equals + 2, NULL, 10);
        } else if (equals[1] == '?' && action_length - 1 < sizeof r->release_file) {
          memcpy(r->release_file, equals + 2, action_length - 1);
          r->release_file[action_length - 1] = '\0';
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

static int kind_matches(const struct rule* r, int fd, const char* opened) {
  const enum kind kind = r->kind;
  if (kind == KIND_ANY) return 1;
  if (kind == KIND_PATH) return opened != NULL && strstr(opened, r->path_text) != NULL;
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

// Holds or fails the call when a rule says so: the error number to fail it with, or 0 to make
// it.
static int apply_path_rules(const char* call, int fd, const char* path) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (strcmp(r->call, call) != 0 || !kind_matches(r, fd, path)) continue;
    const long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (r->nth != 0 && n != r->nth) continue;
    if (r->fail_errno != 0) return r->fail_errno;
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    log_line("held", call);
    if (r->release_file[0] != '\0') {
      struct stat info;
      for (int waited_ms = 0; waited_ms < 60000 && stat(r->release_file, &info) != 0; ++waited_ms) {
        struct timespec millisecond = {0, 1000000L};
        nanosleep(&millisecond, NULL);
      }
    } else {
      struct timespec left = {r->hold_ms / 1000, (r->hold_ms % 1000) * 1000000L};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
    log_line("released", call);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    return 0;
  }
  return 0;
}

static int apply_rules(const char* call, int fd) { return apply_path_rules(call, fd, NULL); }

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
  return NEXT(write)(fd, buffer, size);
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

// The opening calls, held or failed by the path they open.
#define OPEN_MODE(flags, mode)                                  \
  do {                                                          \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                      \
      va_list arguments;                                        \
      va_start(arguments, flags);                               \
      mode = va_arg(arguments, mode_t);                         \
      va_end(arguments);                                        \
    }                                                           \
  } while (0)
#define APPLY_TO_PATH_OR_FAIL(path, failed)                     \
  do {                                                          \
    const int saved_errno = errno;                              \
    const int err = apply_path_rules("open", -1, path);         \
    if (err != 0) {                                             \
      errno = err;                                              \
      return failed;                                            \
    }                                                           \
    errno = saved_errno;                                        \
  } while (0)

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  APPLY_TO_PATH_OR_FAIL(path, -1);
  return NEXT(open)(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  APPLY_TO_PATH_OR_FAIL(path, -1);
  return NEXT(open64)(path, flags, mode);
}

int openat(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  APPLY_TO_PATH_OR_FAIL(path, -1);
  return NEXT(openat)(folder, path, flags, mode);
}

int openat64(int folder, const char* path, int flags, ...) {
  mode_t mode = 0;
  OPEN_MODE(flags, mode);
  APPLY_TO_PATH_OR_FAIL(path, -1);
  return NEXT(openat64)(folder, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) {
  APPLY_TO_PATH_OR_FAIL(path, NULL);
  return NEXT(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  APPLY_TO_PATH_OR_FAIL(path, NULL);
  return NEXT(fopen64)(path, mode);
}
