// The client side of "POST /outbox": puts files into the outbox of the
// instance that runs on this machine, through the same route the host page
// uses, so the server's checks and log lines apply unchanged.
//
// One connection to 127.0.0.1: once it stands, the caller's check (the
// listener's owner, send_command.cpp) runs before any byte goes out; then
// "GET /api/info" proves that the program listening there is Flitzbox, and
// the files go out as one multipart form (form_body.hpp) with its exact
// Content-Length, computed from the sizes the caller found
// (checkReadable). Each file is opened again only when its turn comes, so
// any number of files costs one descriptor at a time; a file that can no
// longer be opened, or whose size changed since, breaks the announced
// length and ends the upload. Data moves through one buffer of
// kChunkBytes; nothing is ever held whole. What the server answers is read
// with a bound (kReplyLimit) as well.
//
// Every wait is bounded (ClientDeadlines): a server that accepts and stays
// silent, stops reading, or answers a byte a second ends the upload with a
// time-out error instead of holding the terminal for ever.
//
// Blocking; one call at a time per thread; no global state. Never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/result.hpp"

namespace flitz::send {

inline constexpr std::size_t kChunkBytes = 256 * 1024;
inline constexpr std::size_t kReplyLimit = 64 * 1024;

// How long the client waits. The defaults are the program's; the test-hook
// program shortens them (app/test_hooks.hpp).
struct ClientDeadlines {
  // Until the connection stands (a listener whose queue is full lets the
  // handshake hang).
  std::chrono::milliseconds connect{5000};
  // For "GET /api/info": from the request's first byte to the answer's
  // last, however the server paces it. Flitzbox answers at once.
  std::chrono::milliseconds info{10000};
  // While the form goes out, for each step of progress: the server must take
  // at least one byte within this time. After the form, the server's whole
  // answer must come within this time as well.
  std::chrono::milliseconds progress{30000};
};

enum class ClientError {
  noInstance = 1,   // nothing accepts connections on the port
  notFlitzbox,      // something else answers there
  connectionLost,   // the connection broke, or the reply was not HTTP
  fileReadFailed,   // a file failed while the form was being sent
  fileChanged,      // (reported through fileFailed) a file's size changed
  connectTimedOut,  // no connection within ClientDeadlines::connect
  infoTimedOut,     // no complete info answer within ClientDeadlines::info
  sendStalled,      // the server took no byte of the form for ClientDeadlines::progress
  replyTimedOut,    // no complete answer within ClientDeadlines::progress after the form
  serverRefused,    // UploadEvents::checkServer refused the listener
};
const std::error_category& clientCategory();
std::error_code make_error_code(ClientError e);

struct SendFile {
  std::string path;  // opened as given
  std::string name;  // the file name the form carries
  std::uint64_t size = 0;  // as checkReadable found it; must still hold when sent
};

struct ServerReply {
  unsigned status = 0;
  std::string body;  // at most kReplyLimit bytes
};

struct UploadEvents {
  // Runs once the connection stands, before any byte goes out; an error it
  // returns (ClientError::serverRefused, say) ends the upload with that
  // error, the server having received nothing. Absent: no check.
  std::function<std::error_code()> checkServer;
  // Bytes of file data sent so far, after every chunk.
  std::function<void(std::uint64_t sent)> progress;
  // The file that failed while being sent, and why (a system error, or
  // ClientError::fileChanged); ClientError::fileReadFailed follows.
  std::function<void(const SendFile&, std::error_code)> fileFailed;
};

// Sends the files, in order, to http://127.0.0.1:port/outbox and returns
// the server's reply, whatever its status. Errors: noInstance (with the
// connect error logged nowhere: the caller words it), whatever
// events.checkServer returns, notFlitzbox, connectionLost, fileReadFailed
// (the connection is dropped mid-form, so the server keeps only the files
// before that one), and the four time-outs. A server that answers before
// the whole form is through (a refusal) still has its reply read.
Result<ServerReply> uploadToOutbox(unsigned short port, const std::vector<SendFile>& files,
                                   const UploadEvents& events,
                                   const ClientDeadlines& deadlines = {});

// Opens a file for reading the way the upload does (regular files only;
// devices, pipes and sockets give errc::not_supported, folders
// errc::is_a_directory) and gives its size. Used to check every file
// before the connection is made.
Result<std::uint64_t> checkReadable(const std::string& path);

}  // namespace flitz::send

template <>
struct std::is_error_code_enum<flitz::send::ClientError> : std::true_type {};
