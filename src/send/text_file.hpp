// `flitzbox senden --text`: a text becomes a small file for the outbox,
// as the host page's "Text ans Handy" makes one.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace flitz::send {

// "Text 2026-12-18 14.05.09.txt" for that local time: no colon, which
// phones' file apps and other systems refuse in names. Pure.
std::string textFileName(const std::tm& local);

// The text in a new file of mode 0600 under $TMPDIR (or /tmp), its path
// returned; the caller removes it. Errors as errno codes.
Result<std::string> writeTextFile(std::string_view text);

// Standard input read to its end, at most maxBytes (EFBIG beyond).
Result<std::string> readStandardInput(std::size_t maxBytes);

}  // namespace flitz::send
