/*
 * Turns a text into a file ready to send: input is gathered under a size bound, written to a
 * uniquely named temporary file, and given a separate display name built from the local time.
 */
#include "send/text_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"

namespace flitz::send {

std::string textFileName(const std::tm& local) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "Text %Y-%m-%d %H.%M.%S.txt", &local);
  return std::string(buf, n);
}

Result<std::string> writeTextFile(std::string_view text) {
  const char* tmp = std::getenv("TMPDIR");
  // An unset, empty or relative TMPDIR falls back to /tmp; mkstemp then replaces the X's in place,
  // so path names the real file.
  std::string path = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/flitzbox-text-XXXXXX";
  // mkstemp makes the file with mode 0600 and O_EXCL: nobody else's file
  // or link is ever written through.
  core::UniqueFd fd(::mkstemp(path.data()));
  if (fd.get() < 0) return std::error_code(errno, std::generic_category());
  if (auto ec = core::writeAll(fd.get(), text)) {
    ::unlink(path.c_str());
    // The caller gets no path on failure, so the partial file had to go here.
    return ec;
  }
  return path;
}

Result<std::string> readStandardInput(std::size_t maxBytes) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return out;
    // Tested before appending: exactly maxBytes passes, one byte more fails and drops what was
    // read.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) return std::make_error_code(std::errc::file_too_large);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace flitz::send
