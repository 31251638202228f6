#include "helper/atomic_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "helper/utf8.hpp"
#include "helper/write_all.hpp"
#include "replacement_protection.hpp"

namespace fs = std::filesystem;

namespace helper::atomic_output {
namespace {

// ---------------------------------------------------------------------------------------------
// The registry of temporary files, readable from a signal handler.
//
// Each slot is a sequence lock: its counter is odd while the slot changes, and a reader keeps
// an entry (a folder's descriptor and a name in it) only when the counter was even and
// unchanged around its copy. Names are stored as atomic characters, so a reader racing a change never reads torn memory, only a copy it then
// discards. The characters are stored with release and loaded with acquire ordering (no
// fences): a reader that loads a character of a change in progress also sees that change's
// odd counter when it reads the counter again.

constexpr std::size_t kSlots = 16;
constexpr std::size_t kNameBytes = NAME_MAX + 1;  // a name in its folder, with its terminating zero

struct Slot {
  std::atomic<bool> claimed{false};
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<int> folder{-1};  // the descriptor of the folder the file is in
  std::array<std::atomic<char>, kNameBytes> name{};
};

std::array<Slot, kSlots> g_registry;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<char>::is_always_lock_free,
              "read by a signal handler where no signal thread could be started");

void store_entry(Slot& slot, int folder, const char* name) noexcept {
  slot.sequence.fetch_add(1, std::memory_order_acq_rel);
  slot.folder.store(folder, std::memory_order_release);
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) slot.name[i].store(name[i], std::memory_order_release);
  slot.name[i].store('\0', std::memory_order_release);
  slot.sequence.fetch_add(1, std::memory_order_release);
}

// The slot holding the file `name` in the folder open as `folder`, or -1 when the name is too
// long or every slot is taken (the file is then only removed by its owner's destructor). The
// folder stays open while the file is listed.
int register_file(int folder, const std::string& name) noexcept {
  if (name.size() >= kNameBytes) return -1;
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (g_registry[i].claimed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      store_entry(g_registry[i], folder, name.c_str());
      return static_cast<int>(i);
    }
  }
  return -1;
}

void unregister_file(int slot) noexcept {
  if (slot < 0) return;
  store_entry(g_registry[static_cast<std::size_t>(slot)], -1, "");
  g_registry[static_cast<std::size_t>(slot)].claimed.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------

OutputFileError not_put_in_place(int err) {
  return {OutputFileError::Kind::NotPutInPlace, errors::os_error_text(err)};
}

OutputFileError io_error(int err) {
  return {OutputFileError::Kind::Io, errors::os_error_text(err)};
}

// An error of opening or creating the output, naming it.
OutputFileError creation_error(const fs::path& path, int err) {
  return {OutputFileError::Kind::Io, "cannot create " + utf8::path_display(path) + ": " + errors::os_error_text(err)};
}

OutputFileError protection_not_kept(int err) {
  return {OutputFileError::Kind::ProtectionNotKept, errors::os_error_text(err)};
}

OutputFileError walk_error(const fs::path& path, const path_resolution::LinkWalkError& error) {
  if (path_resolution::refused(error)) {
    return {OutputFileError::Kind::LinkRefused, path_resolution::link_walk_text(error)};
  }
  return creation_error(path, error.code.value());
}

// The output changed between the walk that checked where it leads and its opening, every time
// it was tried.
OutputFileError changed_while_opened(const fs::path& path) {
  return {OutputFileError::Kind::LinkRefused, utf8::path_display(path) +
                                                  " changed while it was being opened, so it is not written: " +
                                                  errors::os_error_text(EAGAIN)};
}

// ".NAME.tmp-XXXXXX" for the output NAME; the name is shortened to stay within NAME_MAX.
std::string temporary_name(const std::string& name, std::mt19937_64& random) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string temporary(1, '.');
  temporary.append(name, 0, NAME_MAX - 16);
  temporary.append(".tmp-");
  for (int i = 0; i < 6; ++i) temporary.push_back(kChars[random() % (sizeof kChars - 1)]);
  return temporary;
}

// Renames `from` onto `to` in `folder` without replacing an existing file: EEXIST when `to`
// exists.
int rename_no_replace(int folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  // The file system cannot rename without replacing: a hard link fails the same way.
  if (::linkat(folder, from.c_str(), folder, to.c_str(), 0) == 0) {
    ::unlinkat(folder, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  // Neither is supported: check, then rename.
  struct stat info {};
  if (::fstatat(folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0 ? 0 : errno;
}

// How often the walk and the opening are tried when what the path leads to changes in between.
constexpr int kOpenAttempts = 3;

// How often a last write that waits for its reader looks whether a signal has ended the run.
constexpr int kEndLookMs = 10;

// Writes to a descriptor without waiting for its reader, and without changing the status flags
// of its open file description: other processes may share it (a pipe into the next command, a
// terminal), and O_NONBLOCK set there would make their own writes fail with "Resource
// temporarily unavailable" meanwhile, and stay set if the run ended before putting it back.
// Each kind of file has its own way:
// - a socket: send with MSG_DONTWAIT, which does not block for that one call;
// - a pipe or FIFO: the bytes go into a pipe of the writer's own and are moved on with splice
//   and SPLICE_F_NONBLOCK, which the kernel honours for the pipe it moves them into. A write
//   after poll has said there is room could still wait: another writer (another process, or
//   this one's log when the output is its standard error) may fill the pipe in between. (Where
//   no pipe of its own can be made, as with no descriptor left, the way of a terminal below);
// - a regular file or a block device: write, which waits for no reader;
// - a terminal or another device: write once poll says it takes more, at most PIPE_BUF bytes at
//   a time. A terminal with room for fewer takes the rest as fast as its reader drains it: only
//   flow control stopped in between (Ctrl-S at that terminal) could hold the write longer.
// `write` returns the count written, or -1 with errno (EAGAIN when nothing is taken now).
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(int fd) noexcept : fd_(fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      error_ = errno;
    } else if (S_ISSOCK(info.st_mode)) {
      kind_ = Kind::Socket;
    } else if (S_ISFIFO(info.st_mode)) {
      if (::pipe2(staging_, O_NONBLOCK | O_CLOEXEC) == 0) kind_ = Kind::Pipe;
    } else if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) {
      kind_ = Kind::File;
    }
  }
  ~NonBlockingWriter() {
    if (kind_ == Kind::Pipe) {
      ::close(staging_[0]);
      ::close(staging_[1]);
    }
  }
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // The system's error number of looking at the descriptor, or 0.
  int error() const noexcept { return error_; }

  // Writes the start of `data` (`size` bytes, of which the first ones may be staged already
  // from an earlier call that did not move them all).
  ssize_t write(const char* data, std::size_t size) noexcept {
    switch (kind_) {
      case Kind::Socket:
        return ::send(fd_, data, size, MSG_DONTWAIT);
      case Kind::Pipe:
        return move_through_staging(data, size);
      case Kind::File:
        return ::write(fd_, data, size);
      case Kind::Polled:
        break;
    }
    pollfd out{fd_, POLLOUT, 0};
    const int ready = ::poll(&out, 1, 0);
    if (ready < 0) return -1;
    if (ready == 0 || (out.revents & POLLOUT) == 0) {
      // An error or hang-up shows in the write itself.
      if ((out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
        errno = EAGAIN;
        return -1;
      }
    }
    return ::write(fd_, data, std::min<std::size_t>(size, PIPE_BUF));
  }

 private:
  enum class Kind : std::uint8_t { Polled, Socket, Pipe, File };

  ssize_t move_through_staging(const char* data, std::size_t size) noexcept {
    if (staged_ < size) {
      const ssize_t n = ::write(staging_[1], data + staged_, size - staged_);
      if (n > 0) staged_ += static_cast<std::size_t>(n);
    }
    const ssize_t moved = ::splice(staging_[0], nullptr, fd_, nullptr, staged_, SPLICE_F_NONBLOCK);
    if (moved > 0) staged_ -= static_cast<std::size_t>(moved);
    return moved;
  }

  int fd_;
  int error_ = 0;
  Kind kind_ = Kind::Polled;
  int staging_[2] = {-1, -1};  // the writer's own pipe, with what `write` took and did not move yet
  std::size_t staged_ = 0;
};

}  // namespace

std::expected<AtomicOutputFile, OutputFileError> AtomicOutputFile::create(const path_resolution::OutputPath& output,
                                                                          bool overwrite) {
  const fs::path& path = output.shown();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // Where the path leads is decided once, by the walk that checks its links, and held: the
    // output is opened in the folder the walk reached, by a name that is no link, and must be
    // the very object the walk looked at.
    auto resolved = path_resolution::resolve(output);
    if (!resolved) return std::unexpected(walk_error(path, resolved.error()));
    if (!overwrite && resolved->exists) return std::unexpected(OutputFileError{OutputFileError::Kind::Exists, {}});

    AtomicOutputFile file;
    file.path_ = path;
    file.overwrite_ = overwrite;
    auto opened = resolved->written_in_place() ? file.open_direct(*resolved) : file.open_temporary(*resolved);
    if (!opened) return std::unexpected(opened.error());
    if (*opened == Opened::Done) return file;
  }
  return std::unexpected(changed_while_opened(path));
}

std::expected<AtomicOutputFile::Opened, OutputFileError> AtomicOutputFile::open_direct(
    path_resolution::ResolvedPath& resolved) {
  // A device, a FIFO, a pipe or an open descriptor: nothing to replace, the data goes there
  // directly. A descriptor that the run was given is written through a copy of it, whatever it
  // leads to (a file open to append gets the output where it was opened to append, a file
  // removed since gets it all the same, and a pipe, socket or terminal gets it as it was given);
  // another process's descriptor (/proc/PID/fd/1 for a pipe) is reached through its link, which
  // the system alone knows where it leads; any other name is opened as the walk left it, no
  // link.
  direct_ = true;
  write_path_ = resolved.path();
  UniqueFd fd;
  if (resolved.own_descriptor >= 0) {
    if (const int err = path_resolution::write_access_error(resolved); err != 0) {
      return std::unexpected(creation_error(path_, err));
    }
    fd.reset(::fcntl(resolved.own_descriptor, F_DUPFD_CLOEXEC, 0));
  } else {
    const int no_follow = resolved.system_link ? 0 : O_NOFOLLOW;
    fd.reset(::openat(resolved.folder.get(), resolved.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | no_follow));
    if (!fd && errno == ELOOP && no_follow != 0) return Opened::Changed;  // the name has become a link
  }
  if (!fd) return std::unexpected(creation_error(path_, errno));
  // Before any byte goes there: it is what the walk looked at.
  if (!path_resolution::same_object(fd.get(), resolved.object)) return Opened::Changed;
  fd_ = fd.release();
  folder_ = std::move(resolved.folder);
  return Opened::Done;
}

std::expected<AtomicOutputFile::Opened, OutputFileError> AtomicOutputFile::open_temporary(
    path_resolution::ResolvedPath& resolved) {
  // The file to be replaced must be one the user may write, as when it was written in place;
  // its protection carries over to the new file.
  std::optional<replacement_protection::ReplacedFile> replaced;
  if (resolved.exists) {
    auto protection = replacement_protection::read_writable(resolved.folder.get(), resolved.name, resolved.object);
    if (!protection && (protection.error() == ELOOP || protection.error() == EAGAIN)) return Opened::Changed;
    if (!protection) return std::unexpected(creation_error(path_, protection.error()));
    replaced = std::move(*protection);
  }
  folder_ = std::move(resolved.folder);
  name_ = resolved.name;

  // A replacement starts open to its owner alone (and no more than the old file is to them);
  // it is given the old file's owner, group and ACL once it exists. A new output gets what the
  // system gives a new file (the folder's default ACL, or 0666 less the file-creation mask).
  const mode_t creation_mode = replaced ? replacement_protection::creation_mode(*replaced) : 0666;
  std::mt19937_64 random(std::random_device{}() ^ static_cast<std::uint64_t>(::getpid()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporary_name(name_, random);
    int err = 0;
    {
      // Created and listed for clean-up as one step for the signals: one in between would
      // leave a file that nothing knows of.
      signal_gate::Transition transition;
      if (!transition.entered()) {
        err = EINTR;  // the run is ending
      } else if (const int fd = ::openat(folder_.get(), candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                         creation_mode);
                 fd >= 0) {
        fd_ = fd;
        temporary_name_ = std::move(candidate);
        registry_slot_ = register_file(folder_.get(), temporary_name_);
      } else {
        err = errno;
      }
    }
    if (err == EEXIST) continue;
    if (err == EINTR) return std::unexpected(io_error(err));
    if (err != 0) return std::unexpected(creation_error(path_, err));
    write_path_ = resolved.folder_path / temporary_name_;
    if (replaced) {
      if (auto kept = replacement_protection::give(fd_, *replaced); !kept) {
        return std::unexpected(protection_not_kept(kept.error()));
      }
    }
    return Opened::Done;
  }
  return std::unexpected(creation_error(path_, EEXIST));
}

AtomicOutputFile::AtomicOutputFile(AtomicOutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      name_(std::move(other.name_)),
      temporary_name_(std::move(other.temporary_name_)),
      write_path_(std::move(other.write_path_)),
      overwrite_(other.overwrite_),
      direct_(other.direct_),
      committed_(std::exchange(other.committed_, true)),
      registry_slot_(std::exchange(other.registry_slot_, -1)) {}

AtomicOutputFile& AtomicOutputFile::operator=(AtomicOutputFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    folder_ = std::move(other.folder_);
    path_ = std::move(other.path_);
    name_ = std::move(other.name_);
    temporary_name_ = std::move(other.temporary_name_);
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
  if (!committed_ && !direct_ && !temporary_name_.empty()) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  unregister_file(std::exchange(registry_slot_, -1));
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  folder_.reset();
  committed_ = true;
}

int AtomicOutputFile::write_last(int fd, const void* data, std::size_t size, std::size_t* written) noexcept {
  const auto* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  const auto report = [&](int err) {
    if (written != nullptr) *written = done;
    return err;
  };
  if (!direct_ || committed_) return report(io::write_all(fd, bytes, size, done));

  NonBlockingWriter writer(fd);
  if (writer.error() != 0) return report(writer.error());
  for (;;) {
    ssize_t n = 0;
    int err = 0;
    bool ending = false;
    {
      // The step holds the ending signals blocked: a SIGPIPE that this write raises is handled
      // once it is over, when its handler finds nothing under way and claims the end of the run
      // before the write is reported.
      signal_gate::Transition transition;
      if (!transition.entered()) {
        ending = true;
      } else {
        n = size == done ? 0 : writer.write(bytes + done, size - done);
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
    // happening. The name is taken in the folder the output was created in, held open since.
    signal_gate::Transition transition;
    if (!transition.entered()) {
      ending = true;
    } else {
      err = overwrite_ ? (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str()) == 0
                              ? 0
                              : errno)
                       : rename_no_replace(folder_.get(), temporary_name_, name_);
      if (err == 0) {
        committed_ = true;
        unregister_file(std::exchange(registry_slot_, -1));
        transition.settle();
      }
    }
  }
  if (ending) return std::unexpected(io_error(EINTR));
  if (err == EEXIST) return std::unexpected(OutputFileError{OutputFileError::Kind::Exists, {}});
  if (err != 0) return std::unexpected(not_put_in_place(err));
  // The new name lasts only once the folder itself reaches the disk.
  if (const int folder = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

void remove_uncommitted() noexcept {
  char name[kNameBytes];
  for (Slot& slot : g_registry) {
    const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) continue;
    const int folder = slot.folder.load(std::memory_order_acquire);
    std::size_t i = 0;
    for (; i + 1 < kNameBytes; ++i) {
      name[i] = slot.name[i].load(std::memory_order_acquire);
      if (name[i] == '\0') break;
    }
    name[i] = '\0';
    if (slot.sequence.load(std::memory_order_relaxed) != before || folder < 0 || name[0] == '\0') continue;
    ::unlinkat(folder, name, 0);
  }
}

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // A signal has ended the run (a write of these flushes may have raised SIGPIPE): its status.
  if (const int signal_number = signal_gate::claimed_signal(); signal_number != 0) status = 128 + signal_number;
  remove_uncommitted();
  // _exit rather than std::_Exit: the thread sanitizer intercepts only the former, and runs its
  // end-of-process checks (threads left unjoined among them) there.
  ::_exit(status);
}

}  // namespace helper::atomic_output
