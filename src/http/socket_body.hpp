// The request body as it comes off the connection, handed to the handler
// as its BodySource.
//
// Both framings are read straight from the socket into the caller's buffer.
// A chunked body is decoded there, in place (http/chunked.hpp), so one read
// fills the caller's buffer across as many chunks as the connection has
// ready, and the data of a large chunk is never copied; its chunk lines and
// trailers are bounded by the decoder's limits, not by the connection's
// buffer. Between two reads the connection gives the others a turn. Every socket
// wait runs under the body's minimum rate (http/deadline.hpp), so a body
// that stalls or trickles ends as a failed read. For "Expect: 100-continue" the interim "100 Continue" goes
// out only when the handler first asks for the body.
//
// Lives in the frame that serves one request; borrows the connection and its
// read buffer, which may already hold the first body bytes and gets back
// whatever follows the body (a pipelined request). The parser that read the
// head tells the framing; the body does not go through it. Thread-safety: none (the connection's task only).
#pragma once

#include <cstdint>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/chunked.hpp"
#include "http/connection.hpp"
#include "http/message.hpp"

namespace flitz::http {

class SocketBody final : public BodySource {
 public:
  // expectContinue: the client waits for "100 Continue" before it sends
  // the body (see expectsContinue in http/wire.hpp).
  SocketBody(Conn& conn, boost::beast::flat_buffer& buf, const RequestParser& parser, bool expectContinue);

  net::awaitable<boost::system::result<std::size_t>> read(std::span<char> out) override;

  bool finished() const override { return finished_; }
  // A read failed (connection broken, framing bad); the body is unusable.
  bool failed() const { return failed_; }
  // The client still waits for "100 Continue" and has sent no body yet.
  bool awaitingContinue() const { return continuePending_; }

 private:
  net::awaitable<boost::system::result<std::size_t>> readDirect(std::span<char> out);
  net::awaitable<boost::system::result<std::size_t>> readChunked(std::span<char> out);
  boost::system::result<std::size_t> decodeHeld(std::span<char> out);
  boost::system::result<std::size_t> decodeRead(std::span<char> room, std::size_t n);

  Conn& conn_;
  boost::beast::flat_buffer& buf_;
  ChunkedDecoder chunks_;
  bool chunked_ = false;
  bool finished_ = false;
  bool failed_ = false;
  bool continuePending_ = false;
  bool readBefore_ = false;
  std::uint64_t remaining_ = 0;
};

}  // namespace flitz::http
