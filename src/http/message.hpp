// The request a handler sees and the response it gives back.
//
// A handler is a coroutine: it may read the request body as it arrives
// (BodySource) and returns one Response value. The server writes the
// response: the head as text of its own (serializeHead, http/wire.hpp),
// string and static pieces with ordinary writes, file pieces with
// sendfile(2), so file bodies never pass through user memory. Header fields
// are held in Beast's container.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/system/result.hpp>

#include "core/unique_fd.hpp"

namespace flitz::http {

namespace net = boost::asio;
using Status = boost::beast::http::status;
using Fields = boost::beast::http::fields;
using Field = boost::beast::http::field;

// The request body, read in pieces as it comes off the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes. 0 means the body has ended. An error means
  // the connection broke or the framing (chunked encoding) is bad; the body
  // must not be read again after an error. The error is Boost's, as Asio
  // hands it out, rather than flitz::Result's std::error_code: a body is
  // read in many small pieces and none of them pays for a conversion.
  virtual net::awaitable<boost::system::result<std::size_t>> read(std::span<char> buf) = 0;
  // True once read() has returned 0.
  virtual bool finished() const = 0;
};

// Room for the files a request's handler opens (an upload's part file, a
// download's file): the server counts each in the peer's descriptor budget
// (http/connection_limits.hpp) until the request has been answered. A
// handler asks before it opens one; on false it opens nothing and answers
// as it does when it is busy.
class FileRoom {
 public:
  virtual bool take() = 0;

 protected:
  ~FileRoom() = default;
};

struct Request {
  std::string method;  // exactly as sent ("GET", "get", "PROPFIND")
  std::string target;  // request-target as sent
  std::string path;    // path of the target, still percent-encoded
  std::string query;   // after '?', without it
  unsigned version = 11;  // 10 or 11
  std::string host;       // Host header, or host of an absolute-form target
  Fields headers;
  net::ip::address peer;
  std::uint16_t peerPort = 0;
  net::ip::tcp::endpoint local;  // the end of the connection this server accepted it on
  // Router wildcards, percent-decoded: {"name", "Über uns.pdf"}.
  std::vector<std::pair<std::string, std::string>> params;
  BodySource* body = nullptr;  // never null inside a handler
  FileRoom* files = nullptr;   // null outside a server: always room

  std::string_view param(std::string_view name) const;
  bool isHead() const { return method == "HEAD"; }
  // Asks for room for one more open file (see FileRoom).
  bool roomForFile() const { return files == nullptr || files->take(); }
};

// An open file shared by the body pieces that send from it. The descriptor
// is closed when the last piece is gone, so a file removed while it is being
// sent is still sent whole.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

struct FileSlice {
  std::shared_ptr<const OpenFile> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Bytes that many replies send at once (the outbox listing, a page with
// the address filled in, a QR code): one immutable buffer, freed with the
// last reply holding it, instead of a copy per connection that a client
// which never reads would keep alive.
using SharedBytes = std::shared_ptr<const std::string>;

// A body piece: owned text, constant data that outlives the process
// (embedded assets), a slice of an open file, or shared bytes (never null).
using BodyPiece = std::variant<std::string, std::span<const unsigned char>, FileSlice, SharedBytes>;

struct Response {
  Status status = Status::ok;
  Fields headers;
  std::vector<BodyPiece> body;
  // Called once the whole body has been handed to the connection: not for
  // HEAD, not for a status without a body, not when the write failed (the
  // client went away mid-body). May be empty; runs on the connection's
  // thread and must return at once. The last socket buffer's worth may
  // still be on its way to the client when it runs.
  std::function<void()> onBodySent;
  // The server sends no body for HEAD but keeps the Content-Length the full
  // response would have had.
  std::uint64_t bodySize() const;
};

using Handler = std::function<net::awaitable<Response>(Request&)>;

}  // namespace flitz::http
