// A streaming reader for multipart bodies (RFC 2046 5.1, RFC 7578).
//
//   preamble CRLF? "--" boundary LWSP* CRLF
//     headers CRLF data
//   CRLF "--" boundary LWSP* CRLF
//     headers CRLF data
//   CRLF "--" boundary "--" epilogue
//
// Push contract: the caller hands in the bytes it has; put() consumes a
// prefix of them and reports one event. Bytes that are not consumed (at
// most maxHold(): a possible start of the next delimiter, or an unfinished
// quoted-printable escape) must be handed in again, at the front of the next
// call, with more bytes behind them. Part data is never copied: a data
// event's span points into the caller's bytes, so a caller can write straight
// from its read buffer. The reader keeps only the current part's header
// block (bounded by maxHeaderBytes), never part data.
//
// A part sent with "Content-Transfer-Encoding: quoted-printable" (RFC 2045
// 6.7) is decoded on the way, in place inside the caller's bytes (decoding
// never makes data longer). The decoding is lenient, as mail readers are: an
// "=" that starts no valid escape stays as it is, lower-case hex is taken,
// and trailing blanks of a line are dropped.
//
// Not thread-safe; one reader per body. Never throws.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace flitz::mime {

enum class MultipartError {
  truncated = 1,     // the body ended before the closing delimiter
  badDelimiterLine,  // text after a boundary other than blanks and CRLF
  badHeader,         // a part header line without a field name and colon
  headerTooLarge,    // a part header block beyond maxHeaderBytes
};
const std::error_category& multipartCategory();
std::error_code make_error_code(MultipartError e);

// The boundary of a "multipart/form-data" or "multipart/mixed" Content-Type
// (any letter case); nothing for another type, a malformed header, or a
// missing or empty boundary parameter.
std::optional<std::string> multipartBoundary(std::string_view contentType);

struct PartHeader {
  // Field names as sent; values without surrounding blanks; folded lines
  // (obs-fold, RFC 5322 2.2.3) joined with one blank.
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of a field, the name compared without regard to ASCII
  // letter case.
  std::optional<std::string_view> get(std::string_view name) const;
};

// The "filename" parameter of the part's Content-Disposition, or the RFC
// 2231 "filename*" when it decodes; as sent, path and all. Empty when the
// header is missing or unparsable or names no file: such a part is a plain
// form field.
std::string partFileName(const PartHeader& h);

struct MultipartLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  // Blanks held back to learn whether they end a quoted-printable line.
  std::size_t maxHeldBlanks = 1024;
};

class MultipartReader {
 public:
  enum class Event {
    needMore,   // everything usable consumed; call again with more bytes
    partBegin,  // a part's header block is complete: see header()
    data,       // a piece of the current part's (decoded) data
    partEnd,    // the current part's data is complete
    finished,   // the closing delimiter was read; the epilogue is ignored
    failed,     // see error; every later call fails the same way
  };
  struct Step {
    std::size_t consumed = 0;
    Event event = Event::needMore;
    std::span<const char> data;  // Event::data; points into the input
    std::error_code error;       // Event::failed
  };

  using Limits = MultipartLimits;

  // boundary: as multipartBoundary() gives it; non-empty.
  explicit MultipartReader(std::string_view boundary, Limits limits = {});

  // in: the unconsumed bytes of the previous call followed by new ones. The
  // bytes of a quoted-printable part are overwritten with their decoded
  // form. end: no byte will follow these; needMore is then never returned,
  // a body cut short fails with MultipartError::truncated.
  Step put(std::span<char> in, bool end);

  // The header of the part begun last; valid until the next partBegin.
  const PartHeader& header() const { return header_; }

  // True between partBegin and partEnd, also after a failure in between.
  bool inPart() const { return inPart_; }

  // The most bytes put() leaves unconsumed while asking for more: a
  // caller's buffer must be larger than this.
  std::size_t maxHold() const;

 private:
  enum class State { preamble, preambleScan, afterDelimiter, headers, data, finished, failed };

  Step fail(MultipartError e, std::size_t consumed);
  std::optional<Step> stepPreamble(std::span<char> in, std::size_t& pos, bool end);
  std::optional<Step> stepPreambleScan(std::span<char> in, std::size_t& pos, bool end);
  std::optional<Step> stepAfterDelimiter(std::span<char> in, std::size_t& pos, bool end);
  std::optional<Step> stepHeaders(std::span<char> in, std::size_t& pos, bool end);
  Step stepData(std::span<char> rest, std::size_t pos, bool end, bool& again);
  bool headerLine();
  int delimiterAt(std::span<const char> s, std::size_t prefixLen, bool end) const;
  std::size_t findDelimiter(std::span<const char> s, bool end, int& verdict) const;
  std::size_t partialDelimiterTail(std::span<const char> s) const;

  std::string delim_;  // "\r\n--" boundary
  Limits limits_;
  State state_ = State::preamble;
  std::error_code error_;
  PartHeader header_;
  std::string line_;  // header line being collected
  std::size_t headerBytes_ = 0;
  bool quotedPrintable_ = false;
  bool inPart_ = false;
};

}  // namespace flitz::mime

template <>
struct std::is_error_code_enum<flitz::mime::MultipartError> : std::true_type {};
