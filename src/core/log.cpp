/*
 * Builds each log line completely in memory, prefix, message and line break, before handing it to
 * writeAll in one call; a failed write is dropped, as there is nowhere left to report it.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace flitz::core {

std::string logPrefix(const std::tm& t) {
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024/01.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string logSafe(std::string_view text) { return escapeControls(text); }

namespace {
std::string formatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form fills this call's own struct; std::localtime would share one static buffer between
  // logging threads.
  localtime_r(&now, &local);
  std::string line = logPrefix(local);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}
}  // namespace

void logLine(std::string_view message) { (void)writeAll(STDERR_FILENO, formatLine(message)); }

void logFatal(std::string_view message) {
  (void)writeAll(STDERR_FILENO, formatLine(message));
  std::_Exit(1);
}

}  // namespace flitz::core
