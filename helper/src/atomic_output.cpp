#include "helper/atomic_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "helper/errors.hpp"
#include "helper/path_resolution.hpp"
#include "helper/signal_gate.hpp"
#include "replacement_protection.hpp"

namespace fs = std::filesystem;

namespace helper::atomic_output {
namespace {

// ---------------------------------------------------------------------------------------------
// The registry of temporary files, readable from a signal handler.
//
// Each slot is a sequence lock: its counter is odd while the slot changes, and a reader keeps
// a path only when the counter was even and unchanged around its copy. Paths are stored as
// atomic characters, so a reader racing a change never reads torn memory, only a copy it then
// discards. The characters are stored with release and loaded with acquire ordering (no
// fences): a reader that loads a character of a change in progress also sees that change's
// odd counter when it reads the counter again.

constexpr std::size_t kSlots = 16;
constexpr std::size_t kPathBytes = PATH_MAX;

struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<std::uint64_t> sequence{0};
  std::array<std::atomic<char>, kPathBytes> path{};
};

std::array<Slot, kSlots> g_registry;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<char>::is_always_lock_free,
              "read by a signal handler where no signal thread could be started");

void store_path(Slot& slot, const char* text) noexcept {
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);
  std::size_t i = 0;
  for (; text[i] != '\0'; ++i) slot.path[i].store(text[i], std::memory_order_release);
  slot.path[i].store('\0', std::memory_order_release);
  slot.sequence.fetch_add(1, std::memory_order_release);
}

// The slot holding `path`, or -1 when the path is too long or every slot is taken (the file
// is then only removed by its owner's destructor).
int register_path(const fs::path& path) noexcept {
  const std::string& text = path.native();
  if (text.size() >= kPathBytes) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_registry[i].claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      store_path(g_registry[i], text.c_str());
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_path(int slot) noexcept {
  if (slot < 0) return;
  store_path(g_registry[static_cast<std::size_t>(slot)], "");
  g_registry[static_cast<std::size_t>(slot)].claimed.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------

OutputFileError not_put_in_place(int err) {
  return {OutputFileError::Kind::NotPutInPlace, errors::os_error_text(err)};
}

OutputFileError io_error(int err) {
  return {OutputFileError::Kind::Io, errors::os_error_text(err)};
}

OutputFileError protection_not_kept(int err) {
  return {OutputFileError::Kind::ProtectionNotKept, errors::os_error_text(err)};
}

// ".NAME.tmp-XXXXXX" beside the target; the name is shortened to stay within NAME_MAX.
fs::path temporary_name(const fs::path& target, std::mt19937_64& random) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string base = target.filename().native();
  std::string name(1, '.');
  name.append(base, 0, NAME_MAX - 16);
  name.append(".tmp-");
  for (int i = 0; i < 6; ++i) name.push_back(kChars[random() % (sizeof kChars - 1)]);
  return target.parent_path() / name;
}

// Renames without replacing an existing file: EEXIST when the target exists.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // The file system cannot rename without replacing: a hard link fails the same way.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  // Neither is supported: check, then rename.
  struct stat info {};
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// How often a last write that waits for its reader looks whether a signal has ended the run.
constexpr int kEndLookMs = 10;

// Writes all `size` bytes, retrying after interruptions and short writes; `done` counts what
// reached the file. 0 or the system's error number.
int write_all(int fd, const char* bytes, std::size_t size, std::size_t& done) noexcept {
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The descriptor's writes do not block while it lives (the file's own status flags are put
// back afterwards).
class NonBlocking {
 public:
  explicit NonBlocking(int fd) noexcept : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ < 0 || ((flags_ & O_NONBLOCK) == 0 && ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK) != 0)) {
      error_ = errno;
    }
  }
  ~NonBlocking() {
    if (error_ == 0 && (flags_ & O_NONBLOCK) == 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

  int error() const noexcept { return error_; }

 private:
  int fd_;
  int flags_;
  int error_ = 0;
};

// SIGPIPE stays pending on the calling thread while this lives, and is handled once it ends.
class PipeSignalHeld {
 public:
  PipeSignalHeld() noexcept {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous_);
  }
  ~PipeSignalHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

std::expected<AtomicOutputFile, OutputFileError> AtomicOutputFile::create(const fs::path& path, bool overwrite) {
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;
  if (!overwrite && exists) return std::unexpected(OutputFileError{OutputFileError::Kind::Exists, {}});

  AtomicOutputFile file;
  file.path_ = path;
  file.overwrite_ = overwrite;
  if (exists && !S_ISREG(info.st_mode)) {
    // A device, a FIFO or a pipe: nothing to replace, the data goes there directly. It is
    // opened by the name given, so that the system follows the links itself: /dev/stdout
    // leads to /proc/self/fd/1, whose link text for a pipe ("pipe:[N]") names no file.
    file.direct_ = true;
    file.write_path_ = path;
    file.fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (file.fd_ < 0) return std::unexpected(io_error(errno));
    return file;
  }
  auto target = path_resolution::link_target(path);
  if (!target) return std::unexpected(io_error(target.error().code.value()));
  file.target_ = *target;

  // The file to be replaced must be one the user may write, as when it was written in place;
  // its protection carries over to the new file.
  std::optional<replacement_protection::ReplacedFile> replaced;
  if (exists) {
    auto protection = replacement_protection::read_writable(*target);
    if (!protection) return std::unexpected(io_error(protection.error()));
    replaced = std::move(*protection);
  }

  // A replacement starts open to its owner alone (and no more than the old file is to them);
  // it is given the old file's owner, group and ACL once it exists. A new output gets what the
  // system gives a new file (the folder's default ACL, or 0666 less the file-creation mask).
  const mode_t creation_mode = replaced ? replacement_protection::creation_mode(*replaced) : 0666;
  std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = temporary_name(*target, random);
    int err = 0;
    {
      // Created and listed for clean-up as one step for the signals: one in between would
      // leave a file that nothing knows of.
      signal_gate::Transition transition;
      if (!transition.entered()) {
        err = EINTR;  // the run is ending
      } else if (const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
                 fd >= 0) {
        file.fd_ = fd;
        file.write_path_ = std::move(candidate);
        file.registry_slot_ = register_path(file.write_path_);
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) continue;
    if (err != 0) return std::unexpected(io_error(err));
    if (replaced) {
      if (auto kept = replacement_protection::give(file.fd_, *replaced); !kept) {
        return std::unexpected(protection_not_kept(kept.error()));
      }
    }
    return file;
  }
  return std::unexpected(io_error(EEXIST));
}

AtomicOutputFile::AtomicOutputFile(AtomicOutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      write_path_(std::move(other.write_path_)),
      overwrite_(other.overwrite_),
      direct_(other.direct_),
      committed_(std::exchange(other.committed_, true)),
      registry_slot_(std::exchange(other.registry_slot_, -1)) {}

AtomicOutputFile& AtomicOutputFile::operator=(AtomicOutputFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    write_path_ = std::move(other.write_path_);
    overwrite_ = other.overwrite_;
    direct_ = other.direct_;
    committed_ = std::exchange(other.committed_, true);
    registry_slot_ = std::exchange(other.registry_slot_, -1);
  }
  return *this;
}

AtomicOutputFile::~AtomicOutputFile() { release(); }

void AtomicOutputFile::release() noexcept {
  if (!committed_ && !direct_ && !write_path_.empty()) ::unlink(write_path_.c_str());
  unregister_path(std::exchange(registry_slot_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  committed_ = true;
}

int AtomicOutputFile::write_last(int fd, const void* data, std::size_t size, std::size_t* written) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  const auto report = [&](int err) {
    if (written != nullptr) *written = done;
    return err;
  };
  if (!direct_ || committed_) return report(write_all(fd, bytes, size, done));

  const NonBlocking non_blocking(fd);
  if (non_blocking.error() != 0) return report(non_blocking.error());
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    bool ending = false;
    {
      // A SIGPIPE that this write raises is held until the step is over: its handler then
      // finds nothing under way and claims the end of the run before the write is reported.
      const PipeSignalHeld pipe_signal_held;
      signal_gate::Transition transition;
      if (!transition.entered()) {
        ending = true;
      } else {
        n = size == done ? 0 : ::write(fd, bytes + done, size - done);
        if (n < 0) {
          err = errno;
        } else if (static_cast<std::size_t>(n) == size - done) {
          // The reader can have every byte: the run has completed.
          done = size;
          committed_ = true;
          transition.settle();
          return report(0);
        }
      }
    }
    if (ending) return report(0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      // Full: wait (no step under way) until it takes more, or a signal ends the run.
      pollfd out{fd, POLLOUT, 0};
      if (::poll(&out, 1, kEndLookMs) < 0 && errno != EINTR) return report(errno);
    } else if (err != EINTR) {
      // The end claimed meanwhile (a broken pipe's SIGPIPE among others) explains the failure.
      return report(signal_gate::end_claimed() ? 0 : (err != 0 ? err : EIO));
    }
  }
}

std::expected<void, OutputFileError> AtomicOutputFile::commit() {
  if (committed_) return {};
  if (direct_) {
    // Nothing to rename: complete once its last byte is written (`write_last`, here with
    // nothing left to write), unless a signal has ended the run first.
    if (const int err = write_last(fd_, nullptr, 0); err != 0) return std::unexpected(io_error(err));
    if (!committed_) return std::unexpected(io_error(EINTR));
    return {};
  }
  if (::fsync(fd_) != 0) return std::unexpected(not_put_in_place(errno));
  int err = 0;
  bool ending = false;
  {
    // A signal waits while the file takes its name: once it has, the run has completed, and
    // the first signal from then on is dropped; one that came first keeps the rename from
    // happening.
    signal_gate::Transition transition;
    if (!transition.entered()) {
      ending = true;
    } else {
      err = overwrite_ ? (::rename(write_path_.c_str(), target_.c_str()) == 0 ? 0 : errno)
                       : rename_no_replace(write_path_, target_);
      if (err == 0) {
        committed_ = true;
        unregister_path(std::exchange(registry_slot_, -1));
        transition.settle();
      }
    }
  }
  if (ending) return std::unexpected(io_error(EINTR));
  if (err == EEXIST) return std::unexpected(OutputFileError{OutputFileError::Kind::Exists, {}});
  if (err != 0) return std::unexpected(not_put_in_place(err));
  // The new name lasts only once the directory itself reaches the disk.
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

void remove_uncommitted() noexcept {
  char path[kPathBytes];
  for (Slot& slot : g_registry) {
    const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    std::size_t i = 0;
    for (; i + 1 < kPathBytes; ++i) {
      path[i] = slot.path[i].load(std::memory_order_acquire);
      if (path[i] == '\0') break;
    }
    path[i] = '\0';
    if (slot.sequence.load(std::memory_order_relaxed) != before || path[0] == '\0') continue;
    ::unlink(path);
  }
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  remove_uncommitted();
  // _exit rather than std::_Exit: the thread sanitizer intercepts only the former, and runs its
  // end-of-process checks (threads left unjoined among them) there.
  ::_exit(status);
}

}  // namespace helper::atomic_output
