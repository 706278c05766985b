// What `flitzbox senden` tells its user: German texts for file errors and
// failed uploads, the size format of the host page, and the progress line.
//
// Pure functions; no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"
#include "send/outbox_client.hpp"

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

// A deadline as the texts name it: "5 s" for whole seconds, else "250 ms".
std::string durationText(std::chrono::milliseconds d);

// Why the upload as a whole failed (a ClientError other than serverRefused,
// whose text the check made), as one German line ending in a line break;
// `where` is "127.0.0.1:5757", `deadlines` those the upload ran with.
std::string failureText(std::error_code ec, std::string_view where, const ClientDeadlines& deadlines);

// The verdict on the listener at `where`, given the owner the kernel named
// (or the lookup's error) and this user's id: empty when it is this user's,
// else the German line that says why nothing was sent.
std::string listenerRefusal(const Result<std::uint32_t>& owner, std::uint32_t me,
                            std::string_view where);

// Text a server sent, fit for this user's terminal: one line break at the
// end dropped, then core::logSafe (control characters, escape sequences
// among them, shown as \x and \u escapes).
std::string serverText(std::string_view text);

}  // namespace flitz::send
