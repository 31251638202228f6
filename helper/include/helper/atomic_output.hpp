#pragma once
// Output files that appear under their final name only once they are complete.
//
// An `AtomicOutputFile` writes into a hidden temporary file beside the final path
// (".NAME.tmp-XXXXXX", created exclusively) and `commit` synchronises it and renames it onto
// the final path (without replacing a file that appeared meanwhile, unless overwriting). A
// file never committed is removed when the object is destroyed.
//
// Where the path leads is decided by one walk (helper/path_resolution.hpp) and held: the
// folder it reaches stays open for the life of the object, the output is opened and renamed in
// it by a name that is no link, and what is opened must be the object the walk found and held
// (a path changed in between is walked again, at most three times). A path that leads to a
// device, a FIFO, a pipe or an open descriptor of the process is written directly.
//
// A replacement takes the old file's protection (helper/src/replacement_protection.hpp) before
// it takes the final name. Creating and listing a temporary file, renaming it, and the write
// that completes a direct output are steps that an ending signal waits for
// (helper/signal_gate.hpp); they allocate no memory and take no lock.
//
// Temporary files are listed in a small process-wide registry (a fixed table: no allocation,
// no lock) so that `remove_uncommitted` can delete them from a signal handler; `end_process`
// and the signal thread of helper/interrupt.hpp call it. It is the only global state here.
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
  // A relative path is reached from the folder `output` holds (path_resolution::OutputPath);
  // messages and `path` name the output as it shows it.
  static std::expected<AtomicOutputFile, OutputFileError> create(const path_resolution::OutputPath& output,
                                                                 bool overwrite);

  AtomicOutputFile(AtomicOutputFile&& other) noexcept;
  AtomicOutputFile& operator=(AtomicOutputFile&& other) noexcept;
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;
  // Removes the temporary file unless it was committed; closes the descriptor.
  ~AtomicOutputFile();

  // The final path as given (as the OutputPath shows it).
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
