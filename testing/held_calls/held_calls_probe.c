// The process that the held-calls library's own test loads it into: makes the calls its
// arguments name, in order, and reports on standard output how each one went ("NAME ok" or
// "NAME errno N"), written by the system call itself so that no rule on write sees it.
//   write:PATH:TEXT     TEXT written to PATH (opened for reading and writing, to append, created
//                       when missing: a FIFO needs no reader)
//   open:PATH           PATH opened for reading (fopen:PATH by a stream, reference:PATH as a
//                       reference only, O_PATH)
//   fsync:PATH, fchown:PATH, fchmod:PATH, fsetxattr:PATH
//                       the call on PATH opened for reading (a folder too)
//   rename:FROM:TO, renameat2:FROM:TO
//   thread              a thread started and joined
//   pend                SIGUSR1 blocked and raised: it stays pending
//   exit:STATUS         _exit(STATUS)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

static void report(const char* name, int result) {
  char line[128];
  const int length = result == 0 ? snprintf(line, sizeof line, "%s ok\n", name)
                                 : snprintf(line, sizeof line, "%s errno %d\n", name, result);
  syscall(SYS_write, STDOUT_FILENO, line, (size_t)length);
}

// The error number of a call that returned `result` (failed when negative).
static int error_of(long result) { return result < 0 ? errno : 0; }

static void* nothing(void* argument) { return argument; }

// The call `name` on the descriptor of `path` opened for reading.
static int on_descriptor(const char* name, const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  int result = 0;
  if (strcmp(name, "fsync") == 0) result = error_of(fsync(fd));
  if (strcmp(name, "fchown") == 0) result = error_of(fchown(fd, (uid_t)-1, (gid_t)-1));
  if (strcmp(name, "fchmod") == 0) result = error_of(fchmod(fd, 0644));
  if (strcmp(name, "fsetxattr") == 0) result = error_of(fsetxattr(fd, "user.probe", "1", 1, 0));
  close(fd);
  return result;
}

static int write_to(const char* path, const char* text) {
  const int fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const int result = error_of(write(fd, text, strlen(text)));
  close(fd);
  return result;
}

static int start_and_join(void) {
  pthread_t thread;
  const int started = pthread_create(&thread, NULL, nothing, NULL);
  return started != 0 ? started : pthread_join(thread, NULL);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* name = argv[i];
    char* first = strchr(name, ':');
    char* second = NULL;
    if (first != NULL) {
      *first++ = '\0';
      second = strchr(first, ':');
      if (second != NULL) *second++ = '\0';
    }
    int result = EINVAL;
    if (strcmp(name, "write") == 0 && second != NULL) {
      result = write_to(first, second);
    } else if (strcmp(name, "open") == 0 && first != NULL) {
      const int fd = open(first, O_RDONLY | O_CLOEXEC);
      result = error_of(fd);
      if (fd >= 0) close(fd);
    } else if (strcmp(name, "reference") == 0 && first != NULL) {
      const int fd = open(first, O_PATH | O_CLOEXEC);
      result = error_of(fd);
      if (fd >= 0) close(fd);
    } else if (strcmp(name, "fopen") == 0 && first != NULL) {
      FILE* stream = fopen(first, "r");
      result = stream == NULL ? errno : 0;
      if (stream != NULL) fclose(stream);
    } else if ((strcmp(name, "fsync") == 0 || strcmp(name, "fchown") == 0 || strcmp(name, "fchmod") == 0 ||
                strcmp(name, "fsetxattr") == 0) && first != NULL) {
      result = on_descriptor(name, first);
    } else if (strcmp(name, "rename") == 0 && second != NULL) {
      result = error_of(rename(first, second));
    } else if (strcmp(name, "renameat2") == 0 && second != NULL) {
      result = error_of(renameat2(AT_FDCWD, first, AT_FDCWD, second, 0));
    } else if (strcmp(name, "thread") == 0) {
      result = start_and_join();
    } else if (strcmp(name, "pend") == 0) {
      sigset_t user;
      sigemptyset(&user);
      sigaddset(&user, SIGUSR1);
      result = sigprocmask(SIG_BLOCK, &user, NULL) != 0 || raise(SIGUSR1) != 0 ? errno : 0;
    } else if (strcmp(name, "exit") == 0 && first != NULL) {
      _exit(atoi(first));
    } else {
      fprintf(stderr, "held_calls_probe: unknown step %s\n", argv[i]);
      return 2;
    }
    report(name, result);
  }
  return 0;
}
