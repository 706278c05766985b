// What `flitzbox senden` tells its user: German texts for file errors, the
// size format of the host page, and the progress line.
//
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace flitz::send {

// Why a file cannot be sent, in German: "Datei nicht gefunden", "keine
// Leseberechtigung", "ist ein Ordner", "keine gewöhnliche Datei" (devices,
// pipes, sockets; errc::not_supported stands for them), "hat sich beim
// Senden verändert" (ClientError::fileChanged) and, for any other
// error, "nicht lesbar (" + the system's text + ")".
std::string fileErrorText(std::error_code ec);

// Bytes as the host page shows them: "1023 B", "1.5 KB", "1024.0 MB",
// "2.00 GB" (one decimal up to MB, two for GB, always a point).
std::string sizeText(std::uint64_t bytes);

// The whole percentage of total that sent makes, truncated and at most
// 100; a total of 0 counts as done.
unsigned percentSent(std::uint64_t sent, std::uint64_t total);

// "Sende … 45 % (0.90 GB von 2.00 GB)", the percentage by percentSent.
std::string progressText(std::uint64_t sent, std::uint64_t total);

}  // namespace flitz::send
