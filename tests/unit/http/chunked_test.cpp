/*
 * Runs a table of chunked bodies through ChunkedDecoder and compares a one-line transcript of each
 * run with the expected text. The same table is fed whole, split at each position, byte by byte
 * and decoded in place, so a result that depends on how the input arrives shows up as a mismatch.
 * Further tests call put, dataLeft and endOfInput directly to check byte counts and error codes
 * that the transcript does not show.
 */
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "support/chunked_driver.hpp"

namespace flitz::http {
namespace {

using namespace std::string_literals;
using test::ChunkedFeed;

// Small limits so that a case can sit right at them.
constexpr ChunkedLimits kSmall{40, 40};

// The decoded data comes first, then a bar and the outcome: done+N with N bytes left unread, an
// exclamation mark with the error's message, or more. A fault noted by the driver is appended, and
// since no expected text contains one, it fails the comparison. Each call builds its own decoder,
// so no state passes between cases.
std::string transcript(const std::vector<std::string>& pieces, ChunkedFeed feed = {.eof = true},
                       ChunkedLimits limits = kSmall) {
  ChunkedDecoder dec(limits);
  const auto run = test::driveChunked(dec, pieces, feed);
  return run.fault.empty() ? run.transcript : run.transcript + "|fault: " + run.fault;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

struct Case {
  const char* what;
  std::string body;
  std::string expected;
};

// Valid and refused framings side by side; every one is also fed split at
// each byte, through a one-byte window and decoded in place.
std::vector<Case> cases() {
  // Sixteen f just fit 64 bits, while 1 followed by sixteen zeros is 2^64 and overflows. The NUL
  // case needs the s suffix, or its body would end at the NUL. The limit cases count framing
  // bytes: "1;" plus 36 letters plus CRLF is 40 and passes, 37 letters make 41. For trailers, "X:
  // " plus 33 letters plus CRLF is 38, and the final CRLF makes 40. Nine lines of "A:1" with CRLF
  // are 45 bytes, over the limit although each line is short.
  return {
      {"one chunk", "5\r\nhallo\r\n0\r\n\r\n", "hallo|done+0"},
      {"several chunks, hex in both cases",
       "3\r\nabc\r\na\r\n0123456789\r\nA\r\nABCDEFGHIJ\r\n0\r\n\r\n", "abc0123456789ABCDEFGHIJ|done+0"},
      {"data holding CRLF and NUL", "6\r\n\r\n\0\r0\n\r\n0\r\n\r\n"s, "\r\n\0\r0\n|done+0"s},
      {"leading zeros beyond sixteen digits", "000000000000000000001\r\nx\r\n000\r\n\r\n", "x|done+0"},
      {"sixteen f is the largest size", "ffffffffffffffff\r\nab", "ab|!partial message"},
      {"seventeen significant digits overflow", "10000000000000000\r\n", "|!bad chunk"},
      {"extensions: bare name, token, quoted with escapes, BWS",
       "2;a;b=c ; d = \"x\\\"; y\"\t;e\r\nok\r\n0;last\r\n\r\n", "ok|done+0"},
      {"quoted value with obs-text and escaped HTAB", "1;q=\"\xe4\\\t\"\r\nz\r\n0\r\n\r\n", "z|done+0"},
      {"trailer fields are read and dropped", "1\r\nz\r\n0\r\nX-T: a b\r\nY:\r\nZ:\t v\t\r\n\r\n", "z|done+0"},
      {"the next request stays unread", "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "z|done+16"},
      {"empty body", "0\r\n\r\n", "|done+0"},

      {"nothing at all", "", "|!partial message"},
      {"cut inside data", "5\r\nhal", "hal|!partial message"},
      {"cut before the final CRLF", "1\r\nz\r\n0\r\n", "z|!partial message"},
      {"cut inside a trailer", "0\r\nX: 1\r\n", "|!partial message"},
      {"size missing", "\r\n", "|!bad chunk"},
      {"size not hex", "g\r\n", "|!bad chunk"},
      {"sign before the size", "+1\r\nz\r\n", "|!bad chunk"},
      {"bare LF after the size", "1\nz\r\n0\r\n\r\n", "|!bad chunk"},
      {"CR without LF after the size", "1\rz", "|!bad line ending"},
      {"data longer than its size", "1\r\nzz\r\n", "z|!bad chunk"},
      {"bare LF after data", "1\r\nz\n0\r\n\r\n", "z|!bad chunk"},
      {"CR without LF after data", "1\r\nz\r0\r\n\r\n", "z|!bad chunk"},
      {"blank before CRLF", "1 \r\nz\r\n", "|!bad chunk extension"},
      {"semicolon without a name", "1;\r\nz\r\n", "|!bad chunk extension"},
      {"name missing before =", "1;=v\r\n", "|!bad chunk extension"},
      {"value missing after =", "1;a=\r\n", "|!bad chunk extension"},
      {"blank after a name, then CRLF", "1;a \r\n", "|!bad chunk extension"},
      {"two tokens as a value", "1;a=b c\r\n", "|!bad chunk extension"},
      {"separator inside a name", "1;a/b\r\n", "|!bad chunk extension"},
      {"quoted string never closed", "1;a=\"open\r\nz\r\n", "|!bad chunk extension"},
      {"text right after a quoted value", "1;a=\"q\"b\r\n", "|!bad chunk extension"},
      {"blank after a quoted value, then CRLF", "1;a=\"q\" \r\n", "|!bad chunk extension"},
      {"DEL inside a quoted string", "1;a=\"\x7f\"\r\n", "|!bad chunk extension"},
      {"bare LF inside an extension", "1;a\nz\r\n", "|!bad chunk extension"},
      {"trailer line folded", "0\r\nX: a\r\n b\r\n\r\n", "|!bad field"},
      {"trailer without colon", "0\r\nXa\r\n\r\n", "|!bad field"},
      {"trailer with empty name", "0\r\n: v\r\n\r\n", "|!bad field"},
      {"control byte in a trailer value", "0\r\nX: a\x01\r\n\r\n", "|!bad value"},
      {"bare LF ending a trailer", "0\r\nX: a\n\r\n", "|!bad value"},
      {"CR without LF ending a trailer", "0\r\nX: a\rb", "|!bad line ending"},
      {"CR without LF as the final CRLF", "0\r\n\rx", "|!bad line ending"},

      // kSmall.line = 40: the chunk line with its CRLF.
      {"extension filling the line limit", "1;" + std::string(36, 'e') + "\r\nz\r\n0\r\n\r\n", "z|done+0"},
      {"extension one byte over the line limit", "1;" + std::string(37, 'e') + "\r\nz\r\n", "|!buffer overflow"},
      {"leading zeros over the line limit", std::string(39, '0') + "1\r\n", "|!buffer overflow"},
      {"the limit holds for every line", "1;" + std::string(36, 'e') + "\r\nz\r\n1;" + std::string(39, 'e'),
       "z|!buffer overflow"},
      // kSmall.trailers = 40: every trailer line and the final CRLF.
      {"trailers filling their limit", "0\r\nX: " + std::string(33, 't') + "\r\n\r\n", "|done+0"},
      {"trailers one byte over their limit", "0\r\nX: " + std::string(34, 't') + "\r\n\r\n",
       "|!buffer overflow"},
      {"many short trailers over the limit", "0\r\n" + repeat("A:1\r\n", 9) + "\r\n", "|!buffer overflow"},
  };
}

TEST(ChunkedDecoder, WholeBodyGivesExpectedTranscript) {
  for (const auto& c : cases()) EXPECT_EQ(transcript({c.body}), c.expected) << c.what;
}

TEST(ChunkedDecoder, EverySplitInTwoGivesTheSameTranscript) {
  for (const auto& c : cases()) {
    // Both ends are included, so k = 0 gives an empty first piece and k = size an empty last one;
    // neither may change the outcome. The 15 bytes of the first case give 16 splits.
    for (std::size_t k = 0; k <= c.body.size(); ++k) {
      EXPECT_EQ(transcript({c.body.substr(0, k), c.body.substr(k)}), c.expected) << c.what << ", split at " << k;
    }
  }
}

TEST(ChunkedDecoder, ByteByByteThroughAOneByteWindowGivesTheSameTranscript) {
  for (const auto& c : cases()) {
    std::vector<std::string> bytes;
    // The count-and-character constructor keeps a NUL as a one-byte piece. An empty body yields no
    // pieces at all here, whereas the whole-body call passes one empty piece.
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(transcript(bytes, {.window = 1, .eof = true}), c.expected) << c.what;
    EXPECT_EQ(transcript({c.body}, {.window = 1, .eof = true}), c.expected) << c.what;
  }
}

TEST(ChunkedDecoder, DecodingInPlaceGivesTheSameTranscript) {
  for (const auto& c : cases()) {
    // The cap keeps substr(k) in range, since it throws for a position past the end and some
    // bodies are shorter than four bytes. In "5\r\nhallo" the cut falls after the first data byte.
    const std::size_t k = std::min<std::size_t>(4, c.body.size());
    for (std::size_t window : {3, 4096}) {
      EXPECT_EQ(transcript({c.body}, {.window = window, .inPlace = true, .eof = true}), c.expected) << c.what;
      EXPECT_EQ(transcript({c.body.substr(0, k), c.body.substr(k)}, {.window = window, .inPlace = true, .eof = true}),
                c.expected)
          << c.what;
    }
  }
}

TEST(ChunkedDecoder, WithoutEndOfInputAnUnfinishedBodyWantsMore) {
  // The explicit {} replaces the default feed that has eof set. The table holds these same two
  // bodies, where the end of input turns them into a partial message.
  EXPECT_EQ(transcript({"5\r\nhal"}, {}), "hal|more");
  EXPECT_EQ(transcript({"0\r\nX: 1\r\n"}, {}), "|more");
}

TEST(ChunkedDecoder, DecodesInPlace) {
  std::string buf = "3;x=y\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\nNEXT";
  ChunkedDecoder dec;
  // Input and output share one start address. This works because each chunk's size line precedes
  // its data, so writing stays behind reading: here 26 bytes are consumed and 7 produced, and NEXT
  // at offset 26 is untouched.
  const auto step = dec.put({buf.data(), buf.size()}, {buf.data(), buf.size()});
  EXPECT_FALSE(step.error);
  EXPECT_TRUE(dec.done());
  EXPECT_EQ(buf.substr(0, step.produced), "abcdefg");
  EXPECT_EQ(buf.substr(step.consumed), "NEXT");
}

// The body's reader bounds a read by dataLeft(): the body cannot end within
// it, so whatever follows the body fits in the connection's buffer.
TEST(ChunkedDecoder, DataLeftIsTheRestOfTheChunkOnly) {
  ChunkedDecoder dec;
  char out[4];
  std::string in = "a;x\r";
  dec.put({in.data(), in.size()}, out);
  // The size a, ten, has been read, but its line still lacks the LF, so no data is due yet.
  EXPECT_EQ(dec.dataLeft(), 0u);
  in = "\n0123";
  EXPECT_EQ(dec.put({in.data(), in.size()}, out).produced, 4u);
  EXPECT_EQ(dec.dataLeft(), 6u);
  in = "456789\r";
  // With no output room the count must stay at 10 - 4 = 6. The next call passes the same bytes
  // again, and four of them fit, leaving 2.
  dec.put({in.data(), in.size()}, {out, 0});  // no room: the data stays unread
  EXPECT_EQ(dec.dataLeft(), 6u);
  dec.put({in.data(), in.size()}, out);
  EXPECT_EQ(dec.dataLeft(), 2u);
}

TEST(ChunkedDecoder, RefusalsAreBeastsErrorCodes) {
  namespace bhttp = boost::beast::http;
  struct Refusal {
    std::string body;
    bhttp::error code;
  };
  // The transcripts compare message texts only; these rows pin the codes themselves. The fifty
  // zeros have no CRLF, so the 40-byte line limit must refuse a line that is still unfinished.
  const Refusal refusals[] = {
      {"x\r\n", bhttp::error::bad_chunk},
      {"1;\r\n", bhttp::error::bad_chunk_extension},
      {"1\rx", bhttp::error::bad_line_ending},
      {"0\r\n:\r\n", bhttp::error::bad_field},
      {"0\r\nX:\x01", bhttp::error::bad_value},
      {std::string(50, '0'), bhttp::error::buffer_overflow},
  };
  for (const auto& r : refusals) {
    ChunkedDecoder dec(kSmall);
    char out[8];
    EXPECT_EQ(dec.put({r.body.data(), r.body.size()}, out).error, r.code) << r.body;
  }
  // Running out of input is reported by endOfInput, not by put, because put cannot tell a pause
  // from the end. A decoder that was fed nothing is already a partial message.
  ChunkedDecoder cut;
  EXPECT_EQ(cut.endOfInput(), bhttp::error::partial_message);
}

}  // namespace
}  // namespace flitz::http
