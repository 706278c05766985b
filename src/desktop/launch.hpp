// Starting helper programs (browser, sound player) that outlive their call.
#pragma once

#include <cstdint>
#include <optional>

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
// The child starts with the descriptor limit this program found at start
// (see rememberStartOpenFileLimit), not the one the server raised it to:
// it gets the limit from a shell (`ulimit -S -n`) that then replaces itself
// with the program, which is then looked up through $PATH here.
//
// Safe to call from any thread.
bool startDetached(const Command& command);

// Records the soft RLIMIT_NOFILE the process started with. Call once at
// start, before the limit is raised and before threads start; until then
// children inherit whatever limit is in effect.
void rememberStartOpenFileLimit(std::uint64_t found);

// Pure: the soft limit a child has to be given, when the process raised its
// own above the one it found (programs that still use select(2) fail on
// descriptors above 1024, and a browser must not inherit what this server
// needed); none when nothing has to change. UINT64_MAX means unlimited.
std::optional<std::uint64_t> childOpenFileLimit(std::uint64_t found, std::uint64_t current);

}  // namespace flitz::desktop
