#pragma once
// The process's effective capabilities, asked of the kernel: what it may do to files that are
// not its own.
#include <linux/capability.h>

namespace helper::capabilities {

// Whether `capability` (CAP_CHOWN, CAP_FOWNER, ...) is among the process's effective
// capabilities. Where the kernel cannot tell, an effective user of root is taken to have it.
bool effective(int capability) noexcept;

}  // namespace helper::capabilities
