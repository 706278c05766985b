// `flitzbox senden DATEI…`: puts files into the outbox of the instance
// that runs on this machine and shows where a phone picks them up.
//
// Every file is checked first; one that cannot be read is named on
// standard error with the reason and left out, the others are sent. On
// success standard output gets the server's answer ("2 Datei(en)
// bereitgestellt"), the pickup URL http://<LAN address>:5757/abholen and,
// when standard output is a terminal, its QR code. The LAN address is
// found as the program finds its own (core::lanIP); the running instance
// took its address the same way at its start. While the files go out, a
// progress line is kept on standard error when that is a terminal.
//
// Before any byte goes out, the listener on 127.0.0.1:5757 must belong to
// this user (on Linux, where the kernel names its owner): while Flitzbox is
// not running, any account may take the port. Every wait is bounded
// (ClientDeadlines: 5 s to connect, 10 s for the info answer, 30 s without
// progress while sending and for the final answer), and the server's texts
// are printed escaped (serverText).
//
// Exit status: 0 when every file was sent; 1 when a file could not be
// read, no instance runs (or another program, or another user's, holds the
// port), a wait timed out, the server refused the form or the connection
// broke; 2 for a call without files. All texts are German. Runs on the
// calling thread; blocking.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "send/outbox_client.hpp"

namespace flitz::send {

// Text read from standard input for "--text -" is at most this long; a
// pipe that never ends is not read into memory without bound.
inline constexpr std::size_t kTextInputMax = 16 * 1024 * 1024;

// args: the file arguments, without the program and command names; or
// "--text" and one text ("-": standard input), which goes out as the file
// "Text <date> <time>.txt" (send/text_file.hpp), exit status 2 for another
// number of arguments and 1 for a blank text.
int runSendCommand(std::span<const std::string_view> args, const ClientDeadlines& deadlines = {});

}  // namespace flitz::send
