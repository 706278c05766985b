/*
 * Decodes a chunked body as a state machine that can stop after any byte. put() loops over the
 * input: in State::data it moves whole runs to the output, and every other byte goes through
 * frame(), which counts line and trailer bytes against their limits and picks the helper for the
 * current group of states. Size digits build up in size_, and the LF of the chunk line turns that
 * into dataLeft_, which put() counts down before framing resumes. A refused byte ends in fail(),
 * whose state stops the loop and whose error_ each later Step carries.
 */
#include "http/chunked.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/beast/http/error.hpp>

namespace flitz::http {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// RFC 9110 5.6.2.
bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// qdtext (RFC 9110 5.6.4): HTAB, SP, VCHAR but DQUOTE and backslash, obs-text.
bool isQdtext(unsigned char c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) ||
         c >= 0x80;
}

// What may follow a backslash: HTAB, SP, VCHAR, obs-text.
bool isQuotable(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

// field-value bytes, its blanks included (RFC 9110 5.5).
bool isFieldByte(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

constexpr std::uint64_t kSizeMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

void ChunkedDecoder::fail(error_code ec) {
  state_ = State::failed;
  error_ = ec;
}

// Ending inside an unfinished body is itself a failure: the state becomes failed, so a later put()
// reports partial_message and reads nothing.
error_code ChunkedDecoder::endOfInput() {
  if (state_ == State::done) return {};
  if (state_ != State::failed) fail(bhttp::error::partial_message);
  return error_;
}

ChunkedDecoder::Step ChunkedDecoder::put(std::span<const char> in, std::span<char> out) {
  Step step;
  const char* p = in.data();
  const char* const end = p + in.size();
  while (p != end && state_ != State::done && state_ != State::failed) {
    if (state_ == State::data) {
      const std::size_t room = out.size() - step.produced;
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(dataLeft_, std::min(static_cast<std::size_t>(end - p), room)));
      // dataLeft_ is above 0 in this state, because the last data byte leaves it at once, and
      // input remains, so only missing room gives 0.
      if (n == 0) break;  // out is full
      char* to = out.data() + step.produced;
      if (to != p) std::memmove(to, p, n);
      p += n;
      step.produced += n;
      dataLeft_ -= n;
      if (dataLeft_ == 0) state_ = State::dataCr;
      continue;
    }
    // The byte that broke the framing is not counted as consumed.
    if (!frame(*p)) break;
    ++p;
  }
  step.consumed = static_cast<std::size_t>(p - in.data());
  step.error = error_;
  return step;
}

bool ChunkedDecoder::refuse(error_code ec) {
  fail(ec);
  return false;
}

// The states come in groups that follow each other in State, so a range
// test picks the group and each group's function knows only its own grammar.
bool ChunkedDecoder::frame(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  const bool inLine = state_ <= State::lineLf;
  // Counted before the byte is parsed, so a line of exactly limits_.line bytes passes and one more
  // byte is refused; lineEndByte() resets the count for each line.
  if (inLine && ++lineBytes_ > limits_.line) return refuse(bhttp::error::buffer_overflow);
  const bool inTrailers = state_ >= State::trailerStart && state_ <= State::finalLf;
  // Never reset, since the count covers all trailer lines and the closing CRLF together.
  if (inTrailers && ++trailerBytes_ > limits_.trailers) {
    return refuse(bhttp::error::buffer_overflow);
  }
  if (state_ <= State::size) return sizeByte(c);
  if (state_ <= State::extClosed) return extensionByte(c);
  if (state_ <= State::dataLf) return lineEndByte(c);
  if (state_ <= State::finalLf) return trailerByte(c);
  return refuse(bhttp::error::bad_chunk);
}

bool ChunkedDecoder::sizeByte(unsigned char c) {
  const int d = hexValue(c);
  if (d >= 0) {
    // A 17th significant digit.
    if (size_ > (kSizeMax >> 4)) return refuse(bhttp::error::bad_chunk);
    // Each digit shifts in four bits: for "1a", size_ goes from 0 to 1 to 1 * 16 + 10 = 26.
    // Leading zeros leave it at 0 and so never trip the overflow test; only the line limit bounds
    // them.
    size_ = size_ << 4 | static_cast<unsigned>(d);
    state_ = State::size;
    return true;
  }
  if (state_ == State::sizeFirst) return refuse(bhttp::error::bad_chunk);
  if (isBlank(c)) {
    state_ = State::extBws;
  } else if (c == ';') {
    state_ = State::extNameFirst;
  } else if (c == '\r') {
    state_ = State::lineLf;
  } else {
    return refuse(bhttp::error::bad_chunk);
  }
  return true;
}

bool ChunkedDecoder::extensionByte(unsigned char c) {
  switch (state_) {
    case State::extBws:
    case State::extAfterName:
      if (isBlank(c)) return true;
      if (c == ';') {
        state_ = State::extNameFirst;
        return true;
      }
      // Both states share blanks and ';', but '=' needs a name before it. A CR is refused in
      // either, so "5 " followed by CRLF fails although "5" alone passes.
      if (c == '=' && state_ == State::extAfterName) {
        state_ = State::extValueFirst;
        return true;
      }
      break;
    case State::extNameFirst:
      if (isBlank(c)) return true;
      if (!isTchar(c)) break;
      state_ = State::extName;
      return true;
    case State::extName:
    case State::extToken:
    case State::extClosed:
      return afterExtensionWord(c);
    case State::extValueFirst:
      if (isBlank(c)) return true;
      if (c == '"') {
        state_ = State::extQuoted;
      } else if (isTchar(c)) {
        state_ = State::extToken;
      } else {
        break;
      }
      return true;
    default:
      return quotedByte(c);
  }
  return refuse(bhttp::error::bad_chunk_extension);
}

bool ChunkedDecoder::afterExtensionWord(unsigned char c) {
  // After a closing quote no token byte may follow: a="b"c is refused at c.
  if (isTchar(c) && state_ != State::extClosed) return true;
  if (isBlank(c)) {
    state_ = state_ == State::extName ? State::extAfterName : State::extBws;
  } else if (c == ';') {
    state_ = State::extNameFirst;
  } else if (c == '=' && state_ == State::extName) {
    state_ = State::extValueFirst;
  } else if (c == '\r') {
    state_ = State::lineLf;
  } else {
    return refuse(bhttp::error::bad_chunk_extension);
  }
  return true;
}

bool ChunkedDecoder::quotedByte(unsigned char c) {
  // The byte after a backslash is taken literally, so an escaped quote does not close the string.
  if (state_ == State::extQuotedPair) {
    if (!isQuotable(c)) return refuse(bhttp::error::bad_chunk_extension);
    state_ = State::extQuoted;
    return true;
  }
  if (c == '"') {
    state_ = State::extClosed;
  } else if (c == '\\') {
    state_ = State::extQuotedPair;
  } else if (!isQdtext(c)) {
    return refuse(bhttp::error::bad_chunk_extension);
  }
  return true;
}

bool ChunkedDecoder::lineEndByte(unsigned char c) {
  switch (state_) {
    case State::lineLf:
      if (c != '\n') return refuse(bhttp::error::bad_line_ending);
      lineBytes_ = 0;
      // A size of 0, whether written 0 or 000, is the last chunk and has no data, so the data
      // state is skipped. Otherwise size_ is cleared for the digits of the next chunk.
      if (size_ == 0) {
        state_ = State::trailerStart;
      } else {
        dataLeft_ = size_;
        size_ = 0;
        state_ = State::data;
      }
      return true;
    case State::dataCr:
      if (c != '\r') break;
      state_ = State::dataLf;
      return true;
    case State::dataLf:
      if (c != '\n') break;
      state_ = State::sizeFirst;
      return true;
    default:
      break;
  }
  return refuse(bhttp::error::bad_chunk);
}

bool ChunkedDecoder::trailerByte(unsigned char c) {
  switch (state_) {
    case State::trailerStart:
      // A CR where a name would start means an empty line, which closes the section. A leading
      // blank is no tchar, so a folded line is refused here.
      if (c == '\r') {
        state_ = State::finalLf;
      } else if (isTchar(c)) {
        state_ = State::trailerName;
      } else {
        return refuse(bhttp::error::bad_field);
      }
      return true;
    case State::trailerName:
      if (c == ':') {
        state_ = State::trailerValue;
      } else if (!isTchar(c)) {
        return refuse(bhttp::error::bad_field);
      }
      return true;
    case State::trailerValue:
      if (c == '\r') {
        state_ = State::trailerLf;
      } else if (!isFieldByte(c)) {
        return refuse(bhttp::error::bad_value);
      }
      return true;
    default:  // trailerLf, finalLf
      if (c != '\n') return refuse(bhttp::error::bad_line_ending);
      // The LF of a field line allows another field; only the LF of the empty line completes the
      // body.
      state_ = state_ == State::finalLf ? State::done : State::trailerStart;
      return true;
  }
}

}  // namespace flitz::http
