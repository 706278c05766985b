#include "http/static_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/ascii.hpp"
#include "http/http_date.hpp"
#include "http/range.hpp"
#include "http/reply.hpp"
#include "http/sniff.hpp"
#include "mime/mime_types.hpp"

namespace flitz::http {

using core::trimBlanks;

namespace {

using std::chrono::sys_seconds;

std::string_view headerValue(const Fields& headers, Field f) {
  auto it = headers.find(f);
  if (it == headers.end()) return {};
  return {it->value().data(), it->value().size()};
}

// Whether a comma-separated entity-tag list holds "*". No other member can
// match, since we never issue entity tags.
bool listHasStar(std::string_view list) {
  while (true) {
    std::size_t comma = list.find(',');
    if (trimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

Response openFailure(Response res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      plainError(res, Status::not_found, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      plainError(res, Status::forbidden, "403 Forbidden");
      break;
    default:
      plainError(res, Status::internal_server_error, "500 Internal Server Error");
  }
  return res;
}

std::string sniffFile(int fd) {
  char buf[kSniffLength];
  std::size_t have = 0;
  while (have < sizeof buf) {
    ssize_t n = ::pread(fd, buf + have, sizeof buf - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return sniffContentType(std::string_view(buf, have));
}

}  // namespace

ConditionalVerdict evaluateConditions(std::string_view method, const Fields& headers,
                                      std::optional<sys_seconds> modified) {
  ConditionalVerdict out;
  auto dateHeader = [&](Field f) -> std::optional<sys_seconds> {
    std::string_view v = headerValue(headers, f);
    if (v.empty() || !modified) return std::nullopt;
    return parseHttpDate(v);
  };

  std::string_view ifMatch = headerValue(headers, Field::if_match);
  if (!ifMatch.empty()) {
    if (!listHasStar(ifMatch)) return {Precondition::failed, false};
  } else if (auto since = dateHeader(Field::if_unmodified_since)) {
    if (*modified > *since) return {Precondition::failed, false};
  }

  std::string_view ifNoneMatch = headerValue(headers, Field::if_none_match);
  if (!ifNoneMatch.empty()) {
    if (listHasStar(ifNoneMatch)) {
      return {isGetOrHead(method) ? Precondition::notModified : Precondition::failed, false};
    }
  } else if (isGetOrHead(method)) {
    if (auto since = dateHeader(Field::if_modified_since); since && *modified <= *since) {
      return {Precondition::notModified, false};
    }
  }

  std::string_view ifRange = trimBlanks(headerValue(headers, Field::if_range));
  if (!ifRange.empty() && !headerValue(headers, Field::range).empty()) {
    // RFC 9110 13.1.5: an entity-tag starts with a quote (or W/"); a date
    // never does. Ours never match, and a date must equal the file's time.
    auto date = ifRange.starts_with('"') || ifRange.starts_with("W/") ? std::nullopt
                                                                        : parseHttpDate(ifRange);
    out.honourRange = date && modified && *date == *modified;
  }
  return out;
}

std::string makeBoundary() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int word = 0; word < 2; ++word) {
    std::uint64_t bits = rng();
    for (int i = 0; i < 16; ++i, bits >>= 4) out.push_back(kHex[bits & 0xF]);
  }
  return out;
}

namespace {

// A failed precondition or a 304 ends the answer before any body; false
// when the file is to be served.
bool answeredByConditions(Response& res, Precondition verdict) {
  if (verdict == Precondition::failed) {
    res.status = Status::precondition_failed;
    res.body.clear();
    return true;
  }
  if (verdict == Precondition::notModified) {
    // RFC 9110 15.4.5: a 304 carries the validators, not the payload's
    // metadata.
    res.status = Status::not_modified;
    res.headers.erase(Field::content_type);
    res.headers.erase(Field::content_length);
    res.body.clear();
    return true;
  }
  return false;
}

// The ranges to serve (none: the whole file), or false with res made the
// 416 answer.
bool chooseRanges(const Request& req, std::uint64_t size, Response& res, std::vector<ByteRange>& ranges) {
  auto parsed = parseRange(headerValue(req.headers, Field::range), size);
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() == RangeError::failedToOverlap && size == 0) {
    // Some clients put a Range on every request to cap the reply; an empty
    // file answers them with 200 rather than 416.
  } else {
    if (parsed.error() == RangeError::failedToOverlap) {
      res.headers.set(Field::content_range, "bytes */" + std::to_string(size));
    }
    plainError(res, Status::range_not_satisfiable, parsed.error().message());
    return false;
  }
  // Too many ranges, or ranges asking for the same bytes many times over:
  // the whole file is cheaper to send, and what the client asked for is in it.
  if (!servedAsRanges(ranges, size)) ranges.clear();
  return true;
}

// RFC 9110 14.6: each part carries its own Content-Type and Content-Range;
// the boundary delimiters are CRLF "--" boundary.
void setMultipartBody(Response& res, const std::shared_ptr<const OpenFile>& file,
                      const std::vector<ByteRange>& ranges, std::uint64_t size,
                      const std::string& contentType) {
  const std::string boundary = makeBoundary();
  res.status = Status::partial_content;
  res.headers.set(Field::content_type, "multipart/byteranges; boundary=" + boundary);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string partHeader = i == 0 ? "--" : "\r\n--";
    partHeader += boundary;
    partHeader += "\r\nContent-Range: ";
    partHeader += ranges[i].contentRange(size);
    partHeader += "\r\nContent-Type: ";
    partHeader += contentType;
    partHeader += "\r\n\r\n";
    res.body.emplace_back(std::move(partHeader));
    res.body.emplace_back(FileSlice{file, ranges[i].start, ranges[i].length});
  }
  res.body.emplace_back("\r\n--" + boundary + "--\r\n");
}

}  // namespace

Response serveFile(const Request& req, const std::string& path, Response res) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return openFailure(std::move(res), errno);
  auto file = std::make_shared<const OpenFile>(fd);

  struct stat st {};
  if (::fstat(fd, &st) != 0) return openFailure(std::move(res), errno);
  if (!S_ISREG(st.st_mode)) return openFailure(std::move(res), ENOENT);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  // The zero (epoch) time means "unknown" to clients, so no validator is
  // sent and no date condition is judged against it.
  std::optional<sys_seconds> modified;
  if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) {
    modified = sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
    res.headers.set(Field::last_modified, formatHttpDate(*modified));
  }

  ConditionalVerdict cond = evaluateConditions(req.method, req.headers, modified);
  if (answeredByConditions(res, cond.verdict)) return res;

  std::string contentType(headerValue(res.headers, Field::content_type));
  if (contentType.empty()) {
    contentType = mime::mimeTypeByExtension(mime::fileExtension(path));
    if (contentType.empty()) contentType = sniffFile(fd);
    res.headers.set(Field::content_type, contentType);
  }

  std::vector<ByteRange> ranges;
  if (cond.honourRange && !chooseRanges(req, size, res, ranges)) return res;

  res.body.clear();
  if (ranges.size() == 1) {
    res.status = Status::partial_content;
    res.headers.set(Field::content_range, ranges[0].contentRange(size));
    res.body.emplace_back(FileSlice{file, ranges[0].start, ranges[0].length});
  } else if (ranges.size() > 1) {
    setMultipartBody(res, file, ranges, size, contentType);
  } else {
    res.status = Status::ok;
    if (size > 0) res.body.emplace_back(FileSlice{file, 0, size});
  }
  res.headers.set(Field::accept_ranges, "bytes");
  return res;
}

}  // namespace flitz::http
