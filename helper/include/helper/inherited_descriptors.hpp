#pragma once
// The descriptors the process was started with. They are listed once, before the process
// opens anything, so that a number it opens later (a standard output that came closed is the
// first number a later opening takes) is never taken for one it was given.
//
// The list is process-wide, written once by `record` before any thread starts and only read
// from then on.
namespace helper::inherited_descriptors {

// Lists the descriptors open now. Called first thing in main.
void record() noexcept;

// Whether `fd` was open when `record` listed the descriptors. Before `record` (a library used
// without the tool's main) every number counts as given.
bool inherited(int fd) noexcept;

}  // namespace helper::inherited_descriptors
