// A library for LD_PRELOAD that holds chosen calls of the process it is loaded into, as a file
// system that hangs would: the calling thread stays in the call, with every signal held (no
// handler runs on it, as on a thread in an uninterruptible system call), while the rest of the
// process goes on. Unlike a tracer, it does not keep the process alive: once the process ends,
// the held call ends with it, so that a run's status and the moment of its end are its own.
//
// QUORVEL_HELD_CALLS holds rules separated by commas, each CALL[/KIND][#N|@BYTES][~TEXT]=ACTION:
//   CALL    write, fsync, fchown, fchmod, fsetxattr, open (open, openat and fopen, with their
//           64-bit names; an O_PATH opening, which opens no file, only as open/ref), rename (rename and renameat), renameat2, pthread_create,
//           pthread_join or _exit;
//   KIND    for calls on a descriptor: "tmp" (its path holds ".tmp-"), "dir" (a folder) or
//           "fifo"; for calls on a path (open, and the first path of a rename): "tmp"; for
//           open also "ref" (an O_PATH opening, and only those); any descriptor or path
//           without it;
//   #N      only the N-th call that matches (from 1 to 1000000000); every one without it;
//   @BYTES  only the write after which the writes that match have written BYTES bytes in all
//           (the one that completes that much data; at most 2^50); the action must be >MS;
//   ~TEXT   only a write whose data holds TEXT, or a call on a path that holds it (at most 95
//           bytes, no comma or equals sign);
//   ACTION  the milliseconds to hold the call before it is made; ?FILE to hold it before it is
//           made until FILE exists (at most 60 s); +MS to hold it once it has been made, before
//           it returns (until a signal is pending on the thread, when one comes first; write,
//           open and the renames); >MS to hold a write's return for that long once it is made
//           (its bytes are written, the caller does not know yet); or !ERRNO to fail it with
//           that error number instead (any call but _exit; the pthread calls return it).
// A rule that cannot be read (an unknown call or kind, a bad number, a part that does not
// apply to its call, more than 16 rules) ends the process at once, as it loads, with status 125
// and a line on standard error naming the rule and why (a rule too long for the line quoted cut,
// ending in "..."): a test never runs with a rule it did not mean.
// QUORVEL_HELD_CALLS_LOG names a file to which "held CALL" is appended when a hold starts,
// "released CALL" when it ends and "failed CALL" when a call is failed (one line each).
//
// The wrappers run where the process calls them, signal handlers included (_exit above all):
// they call only async-signal-safe functions. The real functions are found once, as the library
// loads, and log lines are put together by hand.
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

#include "signal_safe_text.h"

// ---- the calls and their real functions

enum call {
  CALL_WRITE,
  CALL_FSYNC,
  CALL_FCHOWN,
  CALL_FCHMOD,
  CALL_FSETXATTR,
  CALL_OPEN,
  CALL_RENAME,
  CALL_RENAMEAT2,
  CALL_PTHREAD_CREATE,
  CALL_PTHREAD_JOIN,
  CALL_EXIT,
  CALL_COUNT
};

// What a call acts on, which says which parts of a rule apply to it.
enum operand { ON_DESCRIPTOR, ON_PATH, ON_NOTHING };

static const struct {
  const char* name;
  enum operand operand;
  int holds_after;  // can be held once it has been made
  int can_fail;
} calls[CALL_COUNT] = {
    [CALL_WRITE] = {"write", ON_DESCRIPTOR, 1, 1},
    [CALL_FSYNC] = {"fsync", ON_DESCRIPTOR, 0, 1},
    [CALL_FCHOWN] = {"fchown", ON_DESCRIPTOR, 0, 1},
    [CALL_FCHMOD] = {"fchmod", ON_DESCRIPTOR, 0, 1},
    [CALL_FSETXATTR] = {"fsetxattr", ON_DESCRIPTOR, 0, 1},
    [CALL_OPEN] = {"open", ON_PATH, 1, 1},
    [CALL_RENAME] = {"rename", ON_PATH, 1, 1},
    [CALL_RENAMEAT2] = {"renameat2", ON_PATH, 1, 1},
    [CALL_PTHREAD_CREATE] = {"pthread_create", ON_NOTHING, 0, 1},
    [CALL_PTHREAD_JOIN] = {"pthread_join", ON_NOTHING, 0, 1},
    [CALL_EXIT] = {"_exit", ON_NOTHING, 0, 0},
};

static struct {
  ssize_t (*write)(int, const void*, size_t);
  int (*fsync)(int);
  int (*fchown)(int, uid_t, gid_t);
  int (*fchmod)(int, mode_t);
  int (*fsetxattr)(int, const char*, const void*, size_t, int);
  int (*openat)(int, const char*, int, ...);
  FILE* (*fopen)(const char*, const char*);
  FILE* (*fopen64)(const char*, const char*);
  int (*rename)(const char*, const char*);
  int (*renameat)(int, const char*, int, const char*);
  int (*renameat2)(int, const char*, int, const char*, unsigned int);
  int (*pthread_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  int (*pthread_join)(pthread_t, void**);
  void (*exit)(int);
} real;

#define FIND(field, name) real.field = (__typeof__(real.field))dlsym(RTLD_NEXT, name)
static void find_real_functions(void) {
  FIND(write, "write");
  FIND(fsync, "fsync");
  FIND(fchown, "fchown");
  FIND(fchmod, "fchmod");
  FIND(fsetxattr, "fsetxattr");
  FIND(openat, "openat");
  FIND(fopen, "fopen");
  FIND(fopen64, "fopen64");
  FIND(rename, "rename");
  FIND(renameat, "renameat");
  FIND(renameat2, "renameat2");
  FIND(pthread_create, "pthread_create");
  FIND(pthread_join, "pthread_join");
  FIND(exit, "_exit");
}

// The real function of a wrapper. Only a call made while the process loads, before this
// library's constructor has run (from another library's constructor), finds it here; no
// handler of the program can run yet then.
#define REAL(field) (real.field != NULL ? real.field : (find_real_functions(), real.field))

// ---- the rules

enum kind { KIND_ANY, KIND_TEMPORARY, KIND_DIRECTORY, KIND_FIFO, KIND_REFERENCE };

enum { MAX_RULES = 16, MAX_TEXT = 95, MAX_RELEASE_FILE = 511, MAX_HOLD_MS = 86400000 };

struct rule {
  enum call call;
  enum kind kind;
  long nth;           // 0: every matching call
  char text[MAX_TEXT + 1];  // the data written, or the path, must hold it ("": any)
  long hold_ms;
  long long bytes;    // 0: no byte count
  int hold_after;     // hold once the call has been made
  int until_signal;   // a hold after the call ends once a signal is pending
  char release_file[MAX_RELEASE_FILE + 1];  // hold until this file exists, when not empty
  int fail_errno;     // 0: hold instead
  atomic_long seen;
  atomic_llong written;
};

static struct rule rules[MAX_RULES];
static int rule_count;
static int log_fd = -1;

static void log_line(const char* what, enum call call) {
  if (log_fd < 0) return;
  char line[64];
  size_t used = append_text(line, 0, sizeof line, what);
  used = append_text(line, used, sizeof line, " ");
  used = append_text(line, used, sizeof line, calls[call].name);
  used = append_text(line, used, sizeof line, "\n");
  write_all(log_fd, line, used);
}

// ---- reading the rules

// Ends the process as it loads: the rule `rule` (of `length` bytes) cannot be read. The line
// always fits its buffer whole, up to its newline: a rule too long for it is quoted cut, at a
// character boundary, and marked so by "...".
__attribute__((noreturn)) static void refuse(const char* rule, size_t length, const char* why) {
  static const char start[] = "held_calls: cannot read the rule \"";
  static const char middle[] = "\" of QUORVEL_HELD_CALLS: ";
  static const char cut_mark[] = "...";
  char line[512];
  const size_t around = (sizeof start - 1) + (sizeof middle - 1) + text_length(why) + 1;
  const size_t room = sizeof line - around;
  size_t shown = length;
  const int cut = length > room;
  if (cut) {
    shown = room - (sizeof cut_mark - 1);
    while (shown > 0 && ((unsigned char)rule[shown] & 0xC0) == 0x80) --shown;
  }
  size_t used = append(line, 0, sizeof line, start, sizeof start - 1);
  used = append(line, used, sizeof line, rule, shown);
  if (cut) used = append(line, used, sizeof line, cut_mark, sizeof cut_mark - 1);
  used = append(line, used, sizeof line, middle, sizeof middle - 1);
  used = append_text(line, used, sizeof line, why);
  used = append_text(line, used, sizeof line, "\n");
  write_all(STDERR_FILENO, line, used);
  REAL(exit)(125);
  __builtin_unreachable();
}

// The number of the digits in [*at, end), which must be there, at most `most`; *at moves past
// them. -1 when there are none or the number is larger.
static long long read_number(const char** at, const char* end, long long most) {
  long long number = 0;
  const char* digit = *at;
  for (; digit < end && *digit >= '0' && *digit <= '9'; ++digit) {
    number = number * 10 + (*digit - '0');
    if (number > most) return -1;
  }
  if (digit == *at) return -1;
  *at = digit;
  return number;
}

// The length of the part of [at, end) before the first of `stops`.
static size_t span_until(const char* at, const char* end, const char* stops) {
  size_t length = 0;
  while (at + length < end && strchr(stops, at[length]) == NULL) ++length;
  return length;
}

static int same_word(const char* at, size_t length, const char* word) {
  return text_length(word) == length && memcmp(at, word, length) == 0;
}

// Reads the rule [start, end) into `r`, or ends the process.
static void read_rule(const char* start, const char* end, struct rule* r) {
#define REFUSE(why) refuse(start, (size_t)(end - start), why)
  if (start == end) REFUSE("an empty rule");
  const char* at = start;
  const size_t name_length = span_until(at, end, "/#@~=");
  int found = 0;
  for (int c = 0; c < CALL_COUNT && !found; ++c) {
    if (same_word(at, name_length, calls[c].name)) {
      r->call = (enum call)c;
      found = 1;
    }
  }
  if (!found) REFUSE("unknown call (write, fsync, fchown, fchmod, fsetxattr, open, rename, renameat2, pthread_create, pthread_join or _exit)");
  const enum operand operand = calls[r->call].operand;
  at += name_length;
  if (at < end && *at == '/') {
    const size_t length = span_until(++at, end, "#@~=");
    if (same_word(at, length, "tmp")) r->kind = KIND_TEMPORARY;
    else if (same_word(at, length, "dir")) r->kind = KIND_DIRECTORY;
    else if (same_word(at, length, "fifo")) r->kind = KIND_FIFO;
    else if (same_word(at, length, "ref")) r->kind = KIND_REFERENCE;
    else REFUSE("unknown kind (tmp, dir, fifo or ref)");
    const int fits_path = r->kind == KIND_TEMPORARY || (r->kind == KIND_REFERENCE && r->call == CALL_OPEN);
    const int fits = operand == ON_PATH ? fits_path : operand != ON_NOTHING && r->kind != KIND_REFERENCE;
    if (!fits) {
      REFUSE("a kind that does not apply to the call");
    }
    at += length;
  }
  if (at < end && *at == '#') {
    ++at;
    if ((r->nth = (long)read_number(&at, end, 1000000000)) < 1) REFUSE("#N needs a number from 1 to 1000000000");
  } else if (at < end && *at == '@') {
    ++at;
    if ((r->bytes = read_number(&at, end, 1125899906842624LL)) < 1) REFUSE("@BYTES needs a number from 1 to 1125899906842624");
    if (r->call != CALL_WRITE) REFUSE("@BYTES applies to write only");
  }
  if (at < end && *at == '~') {
    const size_t length = span_until(++at, end, "=");
    if (length == 0) REFUSE("~TEXT needs a text");
    if (length > MAX_TEXT) REFUSE("~TEXT is longer than 95 bytes");
    if (operand == ON_NOTHING || (operand == ON_DESCRIPTOR && r->call != CALL_WRITE)) {
      REFUSE("~TEXT applies to write and to calls on a path only");
    }
    memcpy(r->text, at, length);
    at += length;
  }
  if (at == end || *at != '=') REFUSE("CALL[/KIND][#N|@BYTES][~TEXT] must be followed by =ACTION");
  ++at;
  if (at == end) REFUSE("an empty ACTION");
  const char action = *at;
  if (action == '?') {
    const size_t length = (size_t)(end - ++at);
    if (length == 0 || length > MAX_RELEASE_FILE) REFUSE("?FILE needs a file name of at most 511 bytes");
    memcpy(r->release_file, at, length);
    r->hold_ms = 60000;
    at = end;
  } else if (action == '!') {
    ++at;
    if ((r->fail_errno = (int)read_number(&at, end, 4095)) < 1) REFUSE("!ERRNO needs an error number from 1 to 4095");
    if (!calls[r->call].can_fail) REFUSE("the call cannot fail");
  } else {
    if (action == '+' || action == '>') {
      ++at;
      r->hold_after = 1;
      r->until_signal = action == '+';
      if (!calls[r->call].holds_after) REFUSE("the call cannot be held once it has been made");
      if (action == '>' && r->call != CALL_WRITE) REFUSE(">MS applies to write only");
    }
    if ((r->hold_ms = (long)read_number(&at, end, MAX_HOLD_MS)) < 0) {
      REFUSE("ACTION must be MS, +MS, >MS (milliseconds up to a day), ?FILE or !ERRNO");
    }
  }
  if (at != end) REFUSE("text after the ACTION");
  if (r->bytes != 0 && !(r->hold_after && !r->until_signal)) REFUSE("@BYTES needs the action >MS");
#undef REFUSE
}

__attribute__((constructor)) static void load_rules(void) {
  find_real_functions();
  const char* rules_left = getenv("QUORVEL_HELD_CALLS");
  if (rules_left == NULL || *rules_left == '\0') return;
  for (;;) {
    const char* end = strchr(rules_left, ',');
    if (end == NULL) end = rules_left + strlen(rules_left);
    if (rule_count == MAX_RULES) refuse(rules_left, (size_t)(end - rules_left), "more than 16 rules");
    read_rule(rules_left, end, &rules[rule_count]);
    ++rule_count;
    if (*end == '\0') break;
    rules_left = end + 1;
  }
  const char* log_path = getenv("QUORVEL_HELD_CALLS_LOG");
  if (log_path != NULL) {
    log_fd = REAL(openat)(AT_FDCWD, log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
}

// ---- applying them

// "/proc/self/fd/FD".
static void descriptor_link(char* link, size_t capacity, int fd) {
  static const char start[] = "/proc/self/fd/";
  size_t used = append(link, 0, capacity - 1, start, sizeof start - 1);
  used = append_number(link, used, capacity - 1, fd);
  link[used] = '\0';
}

static int kind_matches(enum kind kind, int fd) {
  if (kind == KIND_ANY) return 1;
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) return 0;
  if (kind == KIND_DIRECTORY) return S_ISDIR(info.st_mode);
  if (kind == KIND_FIFO) return S_ISFIFO(info.st_mode);
  char link[64];
  char path[4096];
  descriptor_link(link, sizeof link, fd);
  const ssize_t length = readlink(link, path, sizeof path);
  return length > 0 && holds(path, (size_t)length, ".tmp-");
}

// What a call acts on: a descriptor (or -1), a path (or NULL) and, for write, its data and,
// once made, what it wrote (none when negative).
struct target {
  int fd;
  const char* path;
  const void* data;
  size_t size;
  long long written;
  int reference;  // an O_PATH opening
};

static int target_matches(const struct rule* r, const struct target* t) {
  if (t->reference != (r->kind == KIND_REFERENCE)) return 0;
  if (t->path != NULL) {
    if (r->kind == KIND_TEMPORARY && !holds(t->path, text_length(t->path), ".tmp-")) return 0;
  } else if (!kind_matches(r->kind, t->fd)) {
    return 0;
  }
  if (r->text[0] == '\0') return 1;
  if (t->path != NULL) return holds(t->path, text_length(t->path), r->text);
  return t->data != NULL && holds(t->data, t->size, r->text);
}

// Holds the calling thread with every signal blocked for the rule's time; a hold after the call
// ends early once a signal is pending (for the thread or the process).
static void hold(const struct rule* r) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  log_line("held", r->call);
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
  log_line("released", r->call);
  pthread_sigmask(SIG_SETMASK, &previous, NULL);
}

// Applies the rules of one side of the call (before it is made, or once it has been): holds
// or fails it when a rule says so. The error number to fail it with, or 0 to go on.
static int apply_rules(enum call call, const struct target* t, int after) {
  for (int i = 0; i < rule_count; ++i) {
    struct rule* r = &rules[i];
    if (r->hold_after != after || r->call != call || !target_matches(r, t)) continue;
    const long n = atomic_fetch_add(&r->seen, 1) + 1;
    if (r->nth != 0 && n != r->nth) continue;
    if (r->bytes != 0) {
      // Only the call that completes that much data.
      const long long count = t->written > 0 ? t->written : 0;
      const long long before = atomic_fetch_add(&r->written, count);
      if (!(before < r->bytes && before + count >= r->bytes)) continue;
    }
    if (r->fail_errno != 0) {
      log_line("failed", call);
      return r->fail_errno;
    }
    hold(r);
    return 0;
  }
  return 0;
}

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
#define APPLY_OR_FAIL(call, fd) APPLY_OR_FAIL_ON(call, fd, NULL, NULL, 0, 0, 0)
// Holds a call that has been made, when a rule says so; its result and errno are kept.
#define HOLD_AFTER(call, ...)                                     \
  do {                                                            \
    const int saved_errno = errno;                                \
    const struct target held_target = {__VA_ARGS__};              \
    apply_rules(call, &held_target, 1);                           \
    errno = saved_errno;                                          \
  } while (0)

ssize_t write(int fd, const void* buffer, size_t size) {
  if (rule_count > 0) APPLY_OR_FAIL_ON(CALL_WRITE, fd, NULL, buffer, size, 0, 0);
  const ssize_t written = REAL(write)(fd, buffer, size);
  if (rule_count > 0) HOLD_AFTER(CALL_WRITE, fd, NULL, buffer, size, written, 0);
  return written;
}

int fsync(int fd) {
  APPLY_OR_FAIL(CALL_FSYNC, fd);
  return REAL(fsync)(fd);
}

int fchown(int fd, uid_t owner, gid_t group) {
  APPLY_OR_FAIL(CALL_FCHOWN, fd);
  return REAL(fchown)(fd, owner, group);
}

int fchmod(int fd, mode_t mode) {
  APPLY_OR_FAIL(CALL_FCHMOD, fd);
  return REAL(fchmod)(fd, mode);
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  APPLY_OR_FAIL(CALL_FSETXATTR, fd);
  return REAL(fsetxattr)(fd, name, value, size, flags);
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
// An O_PATH opening opens no file (it only takes a reference to one): only open/ref rules see it.
static int openat_with_rules(int folder, const char* path, int flags, mode_t mode) {
  const int reference = (flags & O_PATH) != 0;
  if (rule_count > 0) APPLY_OR_FAIL_ON(CALL_OPEN, -1, path, NULL, 0, 0, reference);
  const int fd = REAL(openat)(folder, path, flags, mode);
  if (rule_count > 0) HOLD_AFTER(CALL_OPEN, -1, path, NULL, 0, 0, reference);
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
    const struct target held_target = {-1, path, NULL, 0, 0, 0};           \
    const int err = apply_rules(CALL_OPEN, &held_target, 0);               \
    if (err != 0) {                                                        \
      errno = err;                                                         \
      return NULL;                                                         \
    }                                                                      \
    errno = saved_errno;                                                   \
  } while (0)

FILE* fopen(const char* path, const char* mode) {
  if (rule_count > 0) APPLY_TO_STREAM_OR_FAIL(path);
  return REAL(fopen)(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
  if (rule_count > 0) APPLY_TO_STREAM_OR_FAIL(path);
  return REAL(fopen64)(path, mode);
}

int rename(const char* from, const char* to) {
  APPLY_OR_FAIL_ON(CALL_RENAME, -1, from, NULL, 0, 0, 0);
  const int result = REAL(rename)(from, to);
  HOLD_AFTER(CALL_RENAME, -1, from, NULL, 0, 0, 0);
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  APPLY_OR_FAIL_ON(CALL_RENAME, -1, from, NULL, 0, 0, 0);
  const int result = REAL(renameat)(from_dir, from, to_dir, to);
  HOLD_AFTER(CALL_RENAME, -1, from, NULL, 0, 0, 0);
  return result;
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  APPLY_OR_FAIL_ON(CALL_RENAMEAT2, -1, from, NULL, 0, 0, 0);
  const int result = REAL(renameat2)(from_dir, from, to_dir, to, flags);
  HOLD_AFTER(CALL_RENAMEAT2, -1, from, NULL, 0, 0, 0);
  return result;
}

static const struct target no_target = {-1, NULL, NULL, 0, 0, 0};

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  const int err = apply_rules(CALL_PTHREAD_CREATE, &no_target, 0);
  if (err != 0) return err;
  return REAL(pthread_create)(thread, attributes, start, argument);
}

int pthread_join(pthread_t thread, void** result) {
  const int err = apply_rules(CALL_PTHREAD_JOIN, &no_target, 0);
  if (err != 0) return err;
  return REAL(pthread_join)(thread, result);
}

void _exit(int status) {
  apply_rules(CALL_EXIT, &no_target, 0);
  REAL(exit)(status);
  __builtin_unreachable();
}
