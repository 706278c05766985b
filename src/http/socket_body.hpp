// The request body as it comes off the connection, handed to the handler
// as its BodySource.
//
// A body framed by Content-Length is read straight from the socket into the
// caller's buffer (no copy through the parser); a chunked body goes through
// Beast's parser, bounded by the connection's read buffer, and one read
// fills the caller's buffer across as many chunks as the connection has
// ready. Between two reads the connection gives the others a turn. Every socket
// wait runs under the progress limit, so a body that stalls ends as a
// failed read. For "Expect: 100-continue" the interim "100 Continue" goes
// out only when the handler first asks for the body.
//
// Lives in the frame that serves one request; borrows the connection, its
// read buffer (which may already hold the first body bytes) and the parser
// that read the head. Thread-safety: none (the connection's task only).
#pragma once

#include <cstdint>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/connection.hpp"
#include "http/message.hpp"

namespace flitz::http {

class SocketBody final : public BodySource {
 public:
  // expectContinue: the client waits for "100 Continue" before it sends
  // the body (see expectsContinue in http/wire.hpp).
  SocketBody(Conn& conn, boost::beast::flat_buffer& buf, RequestParser& parser, bool expectContinue);

  net::awaitable<boost::system::result<std::size_t>> read(std::span<char> out) override;

  bool finished() const override { return finished_; }
  // A read failed (connection broken, framing bad); the body is unusable.
  bool failed() const { return failed_; }
  // The client still waits for "100 Continue" and has sent no body yet.
  bool awaitingContinue() const { return continuePending_; }

 private:
  net::awaitable<boost::system::result<std::size_t>> readDirect(std::span<char> out);
  net::awaitable<boost::system::result<std::size_t>> readParsed(std::span<char> out);

  Conn& conn_;
  boost::beast::flat_buffer& buf_;
  RequestParser& parser_;
  bool direct_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool continuePending_ = false;
  bool readBefore_ = false;
  std::uint64_t remaining_ = 0;
};

}  // namespace flitz::http
