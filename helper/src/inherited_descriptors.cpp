#include "helper/inherited_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace helper::inherited_descriptors {
namespace {

struct Record {
  bool taken = false;
  std::vector<int> open;  // sorted
};

Record& the_record() noexcept {
  static Record record;
  return record;
}

// The numbers in the process's own table of descriptors, but the one the listing itself is
// read through; false when the table cannot be read (no /proc).
bool list_table(std::vector<int>& open) {
  const int table = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (table < 0) return false;
  alignas(dirent64) char buffer[4096];
  bool read_whole = true;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, table, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      read_whole = false;
      break;
    }
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != table) open.push_back(fd);
    }
  }
  ::close(table);
  return read_whole;
}

// Each number below the process's limit that is open: the same list where /proc cannot be read.
void probe_each(std::vector<int>& open) {
  rlimit limit{};
  const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  const int last = static_cast<int>(std::min<rlim_t>(most, 1 << 20));
  for (int fd = 0; fd < last; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
}

}  // namespace

void record() noexcept {
  Record& record = the_record();
  std::vector<int> open;
  open.reserve(16);
  if (!list_table(open)) {
    open.clear();
    probe_each(open);
  }
  std::sort(open.begin(), open.end());
  record.open = std::move(open);
  record.taken = true;
}

bool inherited(int fd) noexcept {
  const Record& record = the_record();
  return !record.taken || std::binary_search(record.open.begin(), record.open.end(), fd);
}

}  // namespace helper::inherited_descriptors
