// The one process-wide logger: standard error, no levels, every line
// prefixed with local "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace flitz::core {

// Writes one line (a line break is added when the message lacks one). The
// line is written with a single write so lines from several threads never
// interleave.
void logLine(std::string_view message);

// Writes the line, then ends the process at once with status 1. Nothing else
// runs: no clean-up, no withdrawal of the announcement.
[[noreturn]] void logFatal(std::string_view message);

// Text from outside (a file name a peer chose, a folder path) made fit for
// the middle of a log line: core::escapeControls (core/text.hpp), so one
// logged name is one line, no terminal escape sequence reaches a reader's
// terminal and no bidi control turns a logged name around. What is stored
// or sent keeps the name unchanged; only the log sees this form.
std::string logSafe(std::string_view text);

// "YYYY/MM/DD HH:MM:SS " for a broken-down local time.
std::string logPrefix(const std::tm& local);

// Text of a boolean the way log lines print it: "true" / "false".
inline std::string_view boolText(bool b) { return b ? "true" : "false"; }

}  // namespace flitz::core
