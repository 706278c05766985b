// A decoder for the chunked transfer coding of a request body (RFC 9112
// 7.1), so that a chunked upload reaches the handler's window without a
// general parser in between:
//
//   chunked-body    = *chunk last-chunk trailer-section CRLF
//   chunk           = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-size      = 1*HEXDIG
//   last-chunk      = 1*("0") [ chunk-ext ] CRLF
//   chunk-ext       = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-name  = token
//   chunk-ext-val   = token / quoted-string
//   trailer-section = *( field-line CRLF )
//   field-line      = field-name ":" OWS field-value OWS
//
// Line ends are CRLF only; a bare LF or a CR without LF is refused, as is
// obs-fold in the trailer section (RFC 9112 5.2 lets a server reject it).
// Extensions and trailer fields are checked and dropped (RFC 9112 7.1.1,
// 7.1.2): nothing here acts on them.
//
// Push contract: put() takes whatever bytes the caller has and consumes all
// of them unless the body ends inside them (what follows belongs to the
// next request), the output is full while chunk data is pending, or the
// framing is bad. The decoder holds no input back: a chunk line split
// across two calls is remembered as a few counters, so its memory is fixed
// whatever a peer sends. What a peer can make it read without producing
// data is bounded instead: one chunk line (size, extensions, CRLF) by
// ChunkedLimits::line, the trailer section by ChunkedLimits::trailers.
//
// Decoding in place (out at the same address as in) moves only the data
// behind a chunk line, and nothing at all while the input is the data of
// one chunk: a caller may read raw bytes straight into its own window and
// decode them there.
//
// Errors are Beast's (boost::beast::http::error), the ones its parser gave
// for the same faults, so callers see the same kinds as before:
//   bad_chunk            chunk-size missing, not hex, beyond 2^64-1; no
//                        CRLF after chunk data; a bare LF after the size
//   bad_chunk_extension  an extension off the grammar above
//   bad_line_ending      a CR not followed by LF
//   bad_field, bad_value a trailer field off the grammar above
//   buffer_overflow      a chunk line or the trailer section beyond its limit
//   partial_message      from endOfInput(): the body stopped before its end
// An error is final: every later put() returns it again and consumes
// nothing.
//
// Not thread-safe; one decoder per body. Never throws, never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/system/error_code.hpp>

namespace flitz::http {

struct ChunkedLimits {
  // One chunk line with its extensions and CRLF.
  std::size_t line = 64 * 1024;
  // The trailer section with its closing CRLF.
  std::size_t trailers = 64 * 1024;
};

class ChunkedDecoder {
 public:
  struct Step {
    std::size_t consumed = 0;  // bytes of in used
    std::size_t produced = 0;  // chunk data written to the front of out
    boost::system::error_code error;
  };

  explicit ChunkedDecoder(ChunkedLimits limits = {}) : limits_(limits) {}

  // Decodes in, writing the chunk data it carries to the front of out. in
  // and out may overlap when out starts at or before in (decoding in place):
  // data never moves forward.
  Step put(std::span<const char> in, std::span<char> out);

  // The rest of the current chunk's data; 0 while framing is expected. The
  // body cannot end within this many bytes.
  std::uint64_t dataLeft() const { return state_ == State::data ? dataLeft_ : 0; }

  // The final CRLF has been read: the body is complete.
  bool done() const { return state_ == State::done; }
  bool failed() const { return state_ == State::failed; }

  // The input ended (the peer closed): partial_message unless done(), or
  // the earlier error once failed.
  boost::system::error_code endOfInput();

 private:
  // Each group (size, extensions, line ends and data, trailers) is one
  // unbroken range: frame() dispatches on it.
  enum class State {
    sizeFirst,     // the first hex digit of a chunk-size
    size,          // more hex digits, BWS, ";" or CR
    extBws,        // BWS after the size or a value: ";" must follow
    extNameFirst,  // after ";": BWS, then the first tchar of a name
    extName,       // more tchars, BWS, "=", ";" or CR
    extAfterName,  // BWS after a name: "=", ";"
    extValueFirst, // after "=": BWS, then a token or DQUOTE
    extToken,      // more tchars, BWS, ";" or CR
    extQuoted,     // inside a quoted-string
    extQuotedPair, // after a backslash inside it
    extClosed,     // after its closing DQUOTE: BWS, ";" or CR
    lineLf,        // CR of a chunk line seen
    data,
    dataCr,
    dataLf,
    trailerStart,  // a field-name's first tchar, or CR of the final CRLF
    trailerName,
    trailerValue,
    trailerLf,     // CR of a field line seen
    finalLf,       // CR of the final CRLF seen
    done,
    failed,
  };

  // One framing byte; false once the decoder failed. The helpers take the
  // byte in their group of states.
  bool frame(char c);
  bool sizeByte(unsigned char c);
  bool extensionByte(unsigned char c);
  bool afterExtensionWord(unsigned char c);  // extName, extToken, extClosed
  bool quotedByte(unsigned char c);          // extQuoted, extQuotedPair
  bool lineEndByte(unsigned char c);         // lineLf, dataCr, dataLf
  bool trailerByte(unsigned char c);
  void fail(boost::system::error_code ec);
  bool refuse(boost::system::error_code ec);  // fail(ec), then false

  ChunkedLimits limits_;
  State state_ = State::sizeFirst;
  std::uint64_t size_ = 0;
  std::uint64_t dataLeft_ = 0;
  std::size_t lineBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  boost::system::error_code error_;
};

}  // namespace flitz::http
