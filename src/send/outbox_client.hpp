// The client side of "POST /outbox": puts files into the outbox of the
// instance that runs on this machine, through the same route the host page
// uses, so the server's checks and log lines apply unchanged.
//
// One connection to 127.0.0.1: first "GET /api/info" proves that the
// program listening there is Flitzbox, then the files go out as one
// multipart form (form_body.hpp) with its exact Content-Length, computed
// from the sizes the caller found (checkReadable). Each file is opened
// again only when its turn comes, so any number of files costs one
// descriptor at a time; a file that can no longer be opened, or whose size
// changed since, breaks the announced length and ends the upload. Data
// moves through one buffer of kChunkBytes; nothing is ever held whole.
// What the server answers is read with a bound (kReplyLimit) as well.
//
// Blocking; one call at a time per thread; no global state. Never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/result.hpp>

namespace flitz::send {

inline constexpr std::size_t kChunkBytes = 256 * 1024;
inline constexpr std::size_t kReplyLimit = 64 * 1024;

enum class ClientError {
  noInstance = 1,  // nothing accepts connections on the port
  notFlitzbox,     // something else answers there
  connectionLost,  // the connection broke, or the reply was not HTTP
  fileReadFailed,  // a file failed while the form was being sent
  fileChanged,     // (reported through fileFailed) a file's size changed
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
  // Bytes of file data sent so far, after every chunk.
  std::function<void(std::uint64_t sent)> progress;
  // The file that failed while being sent, and why (a system error, or
  // ClientError::fileChanged); ClientError::fileReadFailed follows.
  std::function<void(const SendFile&, std::error_code)> fileFailed;
};

// Sends the files, in order, to http://127.0.0.1:port/outbox and returns
// the server's reply, whatever its status. Errors: noInstance (with the
// connect error logged nowhere: the caller words it), notFlitzbox,
// connectionLost, fileReadFailed (the connection is dropped mid-form, so
// the server keeps only the files before that one). A server that answers
// before the whole form is through (a refusal) still has its reply read.
boost::system::result<ServerReply, std::error_code> uploadToOutbox(unsigned short port, const std::vector<SendFile>& files,
                                                  const UploadEvents& events);

// Opens a file for reading the way the upload does (regular files only;
// devices, pipes and sockets give errc::not_supported, folders
// errc::is_a_directory) and gives its size. Used to check every file
// before the connection is made.
boost::system::result<std::uint64_t, std::error_code> checkReadable(const std::string& path);

}  // namespace flitz::send

template <>
struct std::is_error_code_enum<flitz::send::ClientError> : std::true_type {};
