/*
 * Splits a multipart body into events while its bytes are still arriving. put() runs a state
 * machine over the caller's buffer: it seeks the opening boundary, finishes the delimiter line,
 * collects the header block into header_ and passes data on until the next delimiter, which leads
 * to another part or to the end. A step either moves on within the same call or returns one event
 * with the count of bytes used. Position in the body is kept in the reader, so the pieces must
 * arrive in order, unconsumed bytes first.
 */
#include "mime/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "core/ascii.hpp"
#include "mime/media_type.hpp"
#include "mime/quoted_printable.hpp"

namespace flitz::mime {

using core::asciiIEquals;
using core::isBlank;
using core::trimBlanks;

namespace {

class MultipartCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "mime.multipart"; }
  std::string message(int ev) const override {
    switch (static_cast<MultipartError>(ev)) {
      case MultipartError::truncated: return "body ends before the closing boundary";
      case MultipartError::badDelimiterLine: return "malformed boundary line";
      case MultipartError::badHeader: return "malformed part header";
      case MultipartError::headerTooLarge: return "part header too large";
    }
    return "multipart error";
  }
};

// Printable ASCII except the colon. Space is excluded too, so "Name : x" is refused as a bad
// header.
bool isFieldNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != ':';
}

}  // namespace

// Error categories compare by address, so this one static object must serve every code made here.
const std::error_category& multipartCategory() {
  static const MultipartCategory category;
  return category;
}

std::error_code make_error_code(MultipartError e) { return {static_cast<int>(e), multipartCategory()}; }

std::optional<std::string> multipartBoundary(std::string_view contentType) {
  auto mt = parseMediaType(contentType);
  if (!mt || (mt->value != "multipart/form-data" && mt->value != "multipart/mixed")) return std::nullopt;
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> PartHeader::get(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (asciiIEquals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::string partFileName(const PartHeader& h) {
  auto cd = h.get("Content-Disposition");
  if (!cd) return {};
  auto mt = parseMediaType(*cd);
  if (!mt) return {};
  auto it = mt->params.find("filename");
  return it == mt->params.end() ? std::string{} : it->second;
}

// The CRLF before the dashes belongs to the delimiter, not to the part's data. With boundary
// "abc", delim_ is the 7 bytes "\r\n--abc".
MultipartReader::MultipartReader(std::string_view boundary, Limits limits)
    : delim_("\r\n--"), limits_(limits) {
  delim_.append(boundary);
}

// Grows with the boundary and the blank limit: for "abc" and the default limits it is 7 + 2 + 1024
// + 3 = 1036 bytes. A change that lets a state hold back more must raise this sum too.
std::size_t MultipartReader::maxHold() const { return delim_.size() + 2 + limits_.maxHeldBlanks + 3; }

// Failure is final: the state and the error are kept, and put() answers later calls from them with
// nothing consumed.
MultipartReader::Step MultipartReader::fail(MultipartError e, std::size_t consumed) {
  state_ = State::failed;
  error_ = make_error_code(e);
  return {consumed, Event::failed, {}, error_};
}

// Whether the delimiter whose first prefixLen bytes start s really is one:
// +1 yes, -1 no (data that merely looks like it), 0 undecided yet. A
// boundary must be followed by "--", blanks or a line break; RFC 2046
// forbids the boundary inside data, but "--boundaryX" in data is not it.
int MultipartReader::delimiterAt(std::span<const char> s, std::size_t prefixLen, bool end) const {
  // At the end of input a bare delimiter counts as real, so the part still closes before
  // stepAfterDelimiter reports the truncation.
  if (s.size() == prefixLen) return end ? 1 : 0;
  const char c = s[prefixLen];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
  if (c != '-') return -1;
  if (s.size() == prefixLen + 1) return end ? -1 : 0;
  return s[prefixLen + 1] == '-' ? 1 : -1;
}

// Position of the first delimiter in s that is real or undecided (verdict
// +1 or 0), or s.size() with verdict -1 when there is none.
std::size_t MultipartReader::findDelimiter(std::span<const char> s, bool end, int& verdict) const {
  std::size_t from = 0;
  while (from < s.size()) {
    const void* hit = ::memmem(s.data() + from, s.size() - from, delim_.data(), delim_.size());
    if (!hit) break;
    const auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
    verdict = delimiterAt(s.subspan(p), delim_.size(), end);
    if (verdict >= 0) return p;
    // A rejected match moves the search on by one byte only, so a real delimiter that starts
    // inside it is still found.
    from = p + 1;
  }
  verdict = -1;
  return s.size();
}

// Length of the longest tail of s that is a proper prefix of the delimiter:
// those bytes may be the start of a delimiter that the next read completes.
std::size_t MultipartReader::partialDelimiterTail(std::span<const char> s) const {
  // One byte short of the delimiter, since findDelimiter has dealt with complete ones. For
  // "\r\n--abc", input ending in "x\r\n-" gives 3.
  const std::size_t longest = std::min(s.size(), delim_.size() - 1);
  for (std::size_t k = longest; k > 0; --k) {
    const char* tail = s.data() + s.size() - k;
    if (*tail == '\r' && std::memcmp(tail, delim_.data(), k) == 0) return k;
  }
  return 0;
}

// Takes the complete line in line_. Returns false on a malformed line.
bool MultipartReader::headerLine() {
  std::string_view line = line_;
  // A leading blank continues the previous field, so there must be one. The line is not empty
  // here, because stepHeaders takes an empty line as the end of the block.
  if (isBlank(line.front())) {
    if (header_.fields.empty()) return false;
    auto& value = header_.fields.back().second;
    value.push_back(' ');
    value.append(trimBlanks(line));
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isFieldNameChar)) return false;
  header_.fields.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
  return true;
}

// Data in front of a delimiter goes out first; the delimiter then opens the next call's input and
// gives partEnd. rest starts at pos, but the consumed counts returned are measured from the start
// of put()'s input.
MultipartReader::Step MultipartReader::stepData(std::span<char> rest, std::size_t pos, bool end,
                                                bool& again) {
  again = false;
  int verdict = -1;
  const std::size_t p = findDelimiter(rest, end, verdict);
  if (p == 0 && verdict > 0) {
    state_ = State::afterDelimiter;
    inPart_ = false;
    return {pos + delim_.size(), Event::partEnd, {}, {}};
  }
  std::size_t dataEnd = p;
  bool last = verdict > 0;  // the part's data ends at dataEnd
  if (verdict < 0) {
    if (end) {
      last = true;
    } else {
      dataEnd = rest.size() - partialDelimiterTail(rest);
    }
  }
  if (dataEnd == 0) {
    // When the input ends without a delimiter, its bytes are used up as data before this point, so
    // only an empty rest gets here.
    if (end) return fail(MultipartError::truncated, pos);
    return {pos, Event::needMore, {}, {}};
  }
  if (!quotedPrintable_) return {pos + dataEnd, Event::data, rest.first(dataEnd), {}};

  // With last set, nothing more of this part follows, so trailing blanks and a lone "=" are
  // dropped instead of held back. The decoded bytes gather at the front of rest, so produced may
  // be smaller than consumed.
  const QpDecoded d = decodeQuotedPrintable(rest.first(dataEnd), last, limits_.maxHeldBlanks);
  if (d.produced > 0) return {pos + d.consumed, Event::data, rest.first(d.produced), {}};
  // The bytes used decoded to nothing, as a soft line break "=\r\n" does. There is no data to
  // report, so put() goes round again from the new position.
  if (d.consumed > 0) {
    again = true;
    return {pos + d.consumed, Event::needMore, {}, {}};
  }
  return {pos, Event::needMore, {}, {}};
}

// The state steps below take the whole input and the position reached;
// each either advances pos and the state and gives nullopt (go on), or
// gives the step put() returns.

std::optional<MultipartReader::Step> MultipartReader::stepPreamble(std::span<char> in, std::size_t& pos,
                                                                   bool end) {
  const std::span<char> rest = in.subspan(pos);
  // The body may open with the boundary itself, without a CRLF.
  const std::string_view dash = std::string_view(delim_).substr(2);
  const std::size_t n = std::min(rest.size(), dash.size());
  if (std::memcmp(rest.data(), dash.data(), n) != 0) {
    state_ = State::preambleScan;
    return std::nullopt;
  }
  // n falls short when fewer bytes than "--abc" have arrived. They match so far, so the answer
  // stays open unless the input ends here.
  const int verdict = n < dash.size() ? (end ? -1 : 0) : delimiterAt(rest, dash.size(), end);
  if (verdict > 0) {
    pos += dash.size();
    state_ = State::afterDelimiter;
    return std::nullopt;
  }
  if (verdict == 0) return Step{pos, Event::needMore, {}, {}};
  if (end && n < dash.size()) return fail(MultipartError::truncated, pos);
  state_ = State::preambleScan;
  return std::nullopt;
}

std::optional<MultipartReader::Step> MultipartReader::stepPreambleScan(std::span<char> in,
                                                                       std::size_t& pos, bool end) {
  const std::span<char> rest = in.subspan(pos);
  int verdict = -1;
  const std::size_t p = findDelimiter(rest, end, verdict);
  if (verdict > 0) {
    pos += p + delim_.size();
    state_ = State::afterDelimiter;
    return std::nullopt;
  }
  if (end) return fail(MultipartError::truncated, in.size());
  if (verdict == 0) return Step{pos + p, Event::needMore, {}, {}};
  return Step{in.size() - partialDelimiterTail(rest), Event::needMore, {}, {}};
}

// After a delimiter: "--" closes the body, otherwise optional blanks and a
// line break (RFC 2046 5.1.1 transport padding) open a part's header block.
std::optional<MultipartReader::Step> MultipartReader::stepAfterDelimiter(std::span<char> in,
                                                                         std::size_t& pos, bool end) {
  const std::span<char> rest = in.subspan(pos);
  if (rest.empty() || (rest.size() == 1 && rest[0] == '-')) {
    if (end) return fail(MultipartError::truncated, pos);
    return Step{pos, Event::needMore, {}, {}};
  }
  if (rest[0] == '-') {
    if (rest[1] != '-') return fail(MultipartError::badDelimiterLine, pos);
    state_ = State::finished;
    return Step{in.size(), Event::finished, {}, {}};
  }
  std::size_t k = 0;
  while (k < rest.size() && isBlank(rest[k])) ++k;
  // pos stays in front of the blanks until the line break shows, so the caller hands them in again
  // and they are recounted on each call. The limit keeps that hold bounded.
  if (k > limits_.maxHeldBlanks) return fail(MultipartError::badDelimiterLine, pos);
  if (k == rest.size() || (rest[k] == '\r' && k + 1 == rest.size())) {
    if (end) return fail(MultipartError::truncated, pos);
    return Step{pos, Event::needMore, {}, {}};
  }
  if (rest[k] == '\n') {
    pos += k + 1;
  } else if (rest[k] == '\r' && rest[k + 1] == '\n') {
    pos += k + 2;
  } else {
    return fail(MultipartError::badDelimiterLine, pos);
  }
  state_ = State::headers;
  header_.fields.clear();
  line_.clear();
  headerBytes_ = 0;
  return std::nullopt;
}

std::optional<MultipartReader::Step> MultipartReader::stepHeaders(std::span<char> in, std::size_t& pos,
                                                                  bool end) {
  const std::span<char> rest = in.subspan(pos);
  const void* nl = std::memchr(rest.data(), '\n', rest.size());
  const std::size_t take =
      nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - rest.data()) + 1 : rest.size();
  headerBytes_ += take;
  // Checked before appending, so line_ cannot outgrow the limit. Line breaks and the closing empty
  // line count as well; with the default, a block of exactly 16384 bytes passes.
  if (headerBytes_ > limits_.maxHeaderBytes) return fail(MultipartError::headerTooLarge, pos);
  line_.append(rest.data(), nl ? take - 1 : take);
  // An unfinished line is consumed too, since line_ carries it to the next call; the caller holds
  // nothing back in this state.
  pos += take;
  if (!nl) {
    if (end) return fail(MultipartError::truncated, pos);
    return Step{pos, Event::needMore, {}, {}};
  }
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  // The empty line ends the block, even with no field before it. The encoding is worked out anew
  // here, so one part's quoted-printable does not carry over to the next.
  if (line_.empty()) {
    auto cte = header_.get("Content-Transfer-Encoding");
    quotedPrintable_ = cte && asciiIEquals(*cte, "quoted-printable");
    state_ = State::data;
    inPart_ = true;
    return Step{pos, Event::partBegin, {}, {}};
  }
  if (!headerLine()) return fail(MultipartError::badHeader, pos);
  line_.clear();
  return std::nullopt;
}

MultipartReader::Step MultipartReader::put(std::span<char> in, bool end) {
  std::size_t pos = 0;
  for (;;) {
    std::optional<Step> step;
    switch (state_) {
      case State::finished:
        return {in.size(), Event::finished, {}, {}};
      case State::failed:
        return {0, Event::failed, {}, error_};
      case State::preamble:
        step = stepPreamble(in, pos, end);
        break;
      case State::preambleScan:
        step = stepPreambleScan(in, pos, end);
        break;
      case State::afterDelimiter:
        step = stepAfterDelimiter(in, pos, end);
        break;
      case State::headers:
        step = stepHeaders(in, pos, end);
        break;
      case State::data: {
        bool again = false;
        Step s = stepData(in.subspan(pos), pos, end, again);
        if (!again) return s;
        // stepData already counts from the start of in, so its result replaces pos and is not
        // added to it.
        pos = s.consumed;
        break;
      }
    }
    if (step) return *step;
  }
}

}  // namespace flitz::mime
