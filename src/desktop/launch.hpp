// Starting helper programs (browser, sound player) that outlive their call.
#pragma once

#include "desktop/platform.hpp"

namespace flitz::desktop {

// Starts `command` (program looked up through $PATH) as a detached child and
// returns true once it runs, false when it could not be started (not found,
// not executable, no resources). Never waits for it to finish and never
// looks at its output or exit status.
//
// The child gets /dev/null as standard input, output and error, a session of
// its own (a terminal's Ctrl-C or hang-up does not reach it), an empty signal
// mask with default dispositions, and none of this process's other file
// descriptors: a browser that outlives us must not keep our listening socket
// open. A private thread collects the child's exit status, so no zombie is
// left behind; no process-wide SIGCHLD handling is changed.
//
// Safe to call from any thread.
bool startDetached(const Command& command);

}  // namespace flitz::desktop
