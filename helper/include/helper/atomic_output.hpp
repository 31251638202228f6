#pragma once
// Output files that appear under their final name only once they are complete.
//
// An `AtomicOutputFile` writes into a hidden temporary file beside the final path
// (".NAME.tmp-XXXXXX", created exclusively) and `commit` moves it into place: the data is
// synchronised to disk, then the file is renamed onto the final path. Without overwriting,
// the rename refuses a file that appeared at the final path meanwhile; with overwriting, an
// existing file stays untouched until the new one replaces it whole. A file that is never
// committed (a failed run, an error on the way) is removed when the object is destroyed.
//
// A final path that is a symbolic link is followed: the link's target, existing or not, is what
// gets written. Where the path leads is decided by one walk along its components and links
// (helper/path_resolution.hpp; a link that another user planted in a sticky folder open to all
// is refused there, wherever it stands in the path), and held: the folder it reaches stays open
// for the life of the object, the output is opened and renamed in it by a name that is no link,
// and what is opened must be the object the walk looked at (a path changed in between is walked
// again). A path that leads to something other than a regular file (a device such as
// /dev/null, a FIFO, a pipe such as /dev/stdout may lead to) cannot be replaced by a rename: it
// is written directly, as it is.
//
// With overwriting, an existing file must be one the process may open for writing (as when it
// was written in place); the new file that replaces it takes its access ACL (exactly: none when
// it has none, and nothing from the folder's default ACL) with its permission bits, and, where
// the process may set them, its group and owner (helper/src/replacement_protection.hpp; on a
// file system that holds no ACLs, the permission bits alone). No user may do with it anything
// the old file denied them: where the group or the owner cannot be kept, the classes their
// users fall into are narrowed. It is created open to its owner alone and given all
// that before it takes the final name, so that it is never more open than the file it replaces.
// Set-user-ID, set-group-ID and sticky bits are not carried over. It is a new file all the
// same: other hard links to the old one keep the old content. A new output (nothing replaced)
// gets what the system gives a new file.
//
// Creating and listing a temporary file, and renaming it onto the final path, are steps that
// an ending signal waits for (helper/signal_gate.hpp): no signal leaves a temporary file that
// is not listed, and once the output has its name, the run has completed. So is the write that
// completes a file written directly (`write_last`): the run has completed exactly when its
// reader can have every byte. A second signal while such a step hangs ends the process at
// once: the final path then holds the old file or the complete new one, and a temporary file
// whose creation completes only after the end stays. No other step waits: a signal during the
// synchronisation before the rename, or while a replacement takes the old file's protection,
// ends the run without the output.
//
// Processes that end without running destructors (_exit after a failed run, or a
// signal) would leave temporary files behind; every temporary file is therefore listed in a
// small process-wide registry. `remove_uncommitted` deletes the listed files and is safe to
// call from a signal handler; `end_process` and the signal thread of helper/interrupt.hpp
// call it. The registry is the only global state of this module: a fixed table (no
// allocation, no lock) so that it can be read at any moment.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "helper/path_resolution.hpp"
#include "helper/unique_fd.hpp"

namespace helper::atomic_output {

struct OutputFileError {
  enum class Kind : std::uint8_t {
    Exists,          // the final path exists and overwriting is off
    Io,              // an operating-system error
    NotPutInPlace,   // the complete file could not be synchronised or take its final name
    ProtectionNotKept,  // a replacement could not be given the old file's ACL and permission bits
    LinkRefused,     // a link on the way was refused, or the output changed while it was opened
  };
  Kind kind = Kind::Io;
  // "<description> (os error <code>)" for every kind but Exists; for Io when creating, behind
  // "cannot create <path>: "; for LinkRefused the whole text, naming the link or the output.
  std::string os_text;
};

class AtomicOutputFile {
 public:
  // Exists when the path exists (symbolic links followed) and `overwrite` is off; Io when the
  // file cannot be created, or when the existing file may not be written (Permission denied);
  // ProtectionNotKept when the file that replaces an existing one cannot be given its ACL and
  // permission bits. The file is empty and open for writing (permission bits 0666 before the
  // process's file-creation mask, or those of the file it replaces). Io (Interrupted system
  // call) when a signal is ending the run.
  static std::expected<AtomicOutputFile, OutputFileError> create(const std::filesystem::path& path, bool overwrite);

  AtomicOutputFile(AtomicOutputFile&& other) noexcept;
  AtomicOutputFile& operator=(AtomicOutputFile&& other) noexcept;
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;
  // Removes the temporary file unless it was committed; closes the descriptor.
  ~AtomicOutputFile();

  // The final path as given.
  const std::filesystem::path& path() const noexcept { return path_; }
  // The descriptor to write to; it stays open (and keeps referring to the file) after commit.
  int fd() const noexcept { return fd_; }
  // Where the data goes: the temporary file, or the target itself when it is written directly.
  const std::filesystem::path& write_path() const noexcept { return write_path_; }
  bool committed() const noexcept { return committed_; }

  // Synchronises the data to disk and renames the file onto the final path. Exists when,
  // without overwriting, a file has appeared there since `create`; the temporary file is
  // then kept until destruction. Io (Interrupted system call) when a signal is ending the run:
  // nothing is renamed. NotPutInPlace with the system's error when the synchronisation or the
  // rename fails. Succeeds at once when already committed. Once the file has its name,
  // the run has completed (helper/interrupt.hpp). A file written directly has nothing to
  // synchronise or rename: it is complete once `write_last` has written its last byte, and its
  // commit fails the same way when a signal came first.
  std::expected<void, OutputFileError> commit();

  // Writes the last `size` bytes of the data (none when everything else is written already)
  // to `fd`, the file's descriptor or one duplicated from it; `written` counts what reached it.
  // Returns 0, or the system's error number.
  //
  // A temporary file is only written: it is complete through `commit`. A file written directly
  // is complete once its reader can have every byte, as a renamed file is once it has its name:
  // the run has then completed. So the write that completes the data is a step that an ending
  // signal waits for (helper/signal_gate.hpp), made without blocking so that a reader that
  // stops reading cannot hold that signal up: the bytes go in pieces, each as much as the file
  // takes at once, and between pieces the thread waits (no step under way) until it takes
  // more. Once a signal has claimed the end of the run nothing more is written and 0 is
  // returned: the file stays incomplete, and `commit` fails (Interrupted system call). A
  // broken pipe (the reader has gone) is such an end when SIGPIPE is heard.
  int write_last(int fd, const void* data, std::size_t size, std::size_t* written = nullptr) noexcept;

  // Whether the target is written in place (a device, a FIFO or a pipe) rather than renamed.
  bool written_directly() const noexcept { return direct_; }

 private:
  // What one attempt at opening the output found: done, or the path no longer leads to what the
  // walk looked at.
  enum class Opened : std::uint8_t { Done, Changed };

  AtomicOutputFile() = default;
  std::expected<Opened, OutputFileError> open_direct(path_resolution::ResolvedPath& resolved);
  std::expected<Opened, OutputFileError> open_temporary(path_resolution::ResolvedPath& resolved);
  void release() noexcept;

  int fd_ = -1;
  UniqueFd folder_;                   // the folder the output is made in, links resolved
  std::filesystem::path path_;
  std::string name_;                  // the output's name in `folder_`
  std::string temporary_name_;        // the temporary file's name in `folder_`
  std::filesystem::path write_path_;  // the temporary file, or the target when written directly
  bool overwrite_ = false;
  bool direct_ = false;               // the target is written in place (not a regular file)
  bool committed_ = false;
  int registry_slot_ = -1;
};

// Deletes every temporary output file not committed yet. Async-signal-safe.
void remove_uncommitted() noexcept;

// Ends the process with `status` at once: flushes the standard streams, deletes the temporary
// output files (nothing incomplete stays behind) and exits without running destructors, so
// that threads of a failed run still blocked on their queues cannot hold the exit up. Once a
// signal has ended the run (helper/signal_gate.hpp), the status is 128 + its number instead.
[[noreturn]] void end_process(int status);

}  // namespace helper::atomic_output
