// Text for the libraries loaded with LD_PRELOAD, put together by hand with async-signal-safe
// code only: their wrappers may run in a signal handler (the process's _exit above all).
#pragma once

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static inline size_t text_length(const char* text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

// Whether `data` (of `size` bytes) holds `part`.
static inline int holds(const char* data, size_t size, const char* part) {
  const size_t length = text_length(part);
  for (size_t at = 0; at + length <= size; ++at) {
    if (memcmp(data + at, part, length) == 0) return 1;
  }
  return 0;
}

// Appends `length` bytes of `text` to the line of `capacity` bytes that has `used` of them
// (what does not fit is left out); the new length.
static inline size_t append(char* line, size_t used, size_t capacity, const char* text, size_t length) {
  if (used >= capacity) return used;
  if (length > capacity - used) length = capacity - used;
  memcpy(line + used, text, length);
  return used + length;
}

static inline size_t append_text(char* line, size_t used, size_t capacity, const char* text) {
  return append(line, used, capacity, text, text_length(text));
}

static inline size_t append_number(char* line, size_t used, size_t capacity, long number) {
  char digits[24];
  size_t count = 0;
  unsigned long left = number < 0 ? 0UL - (unsigned long)number : (unsigned long)number;
  do {
    digits[sizeof digits - 1 - count++] = (char)('0' + left % 10);
    left /= 10;
  } while (left != 0);
  if (number < 0) digits[sizeof digits - 1 - count++] = '-';
  return append(line, used, capacity, digits + sizeof digits - count, count);
}

// Writes all of `data` to `fd` by the system call itself (no wrapper of write sees it); errno
// is kept.
static inline void write_all(int fd, const char* data, size_t size) {
  const int saved_errno = errno;
  while (size > 0) {
    const long n = syscall(SYS_write, fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    size -= (size_t)n;
  }
  errno = saved_errno;
}
