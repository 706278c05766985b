// The client side of "POST /outbox": puts files into the outbox of the
// instance that runs on this machine, through the same route the host page
// uses, so the server's checks and log lines apply unchanged.
//
// One connection to 127.0.0.1: first "GET /api/info" proves that the
// program listening there is Flitzbox, then the files go out as one
// multipart form (form_body.hpp) with chunked transfer coding (RFC 9112
// 7.1). Chunking lets every file be opened only when its turn comes and
// read to its end, whatever its size was when it was looked at: a file
// that cannot be opened by then is left out of the form, and one that grew
// or shrank meanwhile is still framed correctly. Data moves through one
// buffer of kChunkBytes; nothing is ever held whole. What the server
// answers is read with a bound (kReplyLimit) as well.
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
  fileReadFailed,  // a file failed while its bytes were being sent
};
const std::error_category& clientCategory();
std::error_code make_error_code(ClientError e);

struct SendFile {
  std::string path;  // opened as given
  std::string name;  // the file name the form carries
  std::uint64_t size = 0;  // as last seen; only for progress
};

struct ServerReply {
  unsigned status = 0;
  std::string body;  // at most kReplyLimit bytes
};

struct UploadEvents {
  // Bytes of file data sent so far, after every chunk.
  std::function<void(std::uint64_t sent)> progress;
  // A file that could not be opened and was left out; or, with
  // ClientError::fileReadFailed following, the file whose read failed.
  std::function<void(const SendFile&, std::error_code)> fileFailed;
};

// Sends the files, in order, to http://127.0.0.1:port/outbox and returns
// the server's reply, whatever its status. Errors: noInstance (with the
// connect error logged nowhere: the caller words it), notFlitzbox,
// connectionLost, fileReadFailed (the connection is dropped mid-form, so
// the server keeps only the files before that one).
boost::system::result<ServerReply> uploadToOutbox(unsigned short port, const std::vector<SendFile>& files,
                                                  const UploadEvents& events);

// Opens a file for reading the way the upload does (regular files only;
// devices, pipes and sockets give errc::not_supported, folders
// errc::is_a_directory) and gives its size. Used to check every file
// before the connection is made.
boost::system::result<std::uint64_t> checkReadable(const std::string& path);

}  // namespace flitz::send

template <>
struct std::is_error_code_enum<flitz::send::ClientError> : std::true_type {};
