/*
 * Checks how a file is answered over HTTP: conditional headers, ranges, content type and errors on
 * opening. The condition rules are run as a table through evaluateConditions without touching a
 * file, while the ServeFileTest fixture writes real files with exact times, passes them to
 * serveFile and reads the body back from its pieces. Both halves share kFileTime and the date
 * strings around it, so a request date is equal to, one second before or one second after the
 * file's time.
 */
#include "http/static_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http/range.hpp"
#include "support/temp_folder.hpp"

namespace flitz::http {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// kFileDate is this same instant in HTTP form, and kEarlier and kLater lie one second to either
// side, the smallest step an HTTP date can express. Change the four together, or the comparisons
// lose their meaning.
const sys_seconds kFileTime = sys_days(2024y / March / 4) + 5h + 6min + 7s;
const std::string kFileDate = "Mon, 04 Mar 2024 05:06:07 GMT";
const std::string kEarlier = "Mon, 04 Mar 2024 05:06:06 GMT";
const std::string kLater = "Mon, 04 Mar 2024 05:06:08 GMT";

struct CondCase {
  const char* what;
  const char* method;
  std::vector<std::pair<Field, std::string>> headers;
  // True passes no modification time at all, so date conditions have nothing to compare with.
  bool zeroTime;
  Precondition verdict;
  // Whether a Range header still counts. Compared only when the verdict is proceed; in the other
  // rows the value is a filler.
  bool honourRange;
};

// If-Match is judged first and, when present, replaces If-Unmodified-Since; then comes
// If-None-Match, which likewise replaces If-Modified-Since. If-Range comes last and never changes
// the verdict, only honourRange.
TEST(Conditions, FollowTheRfc9110Order) {
  using P = Precondition;
  const Field IM = Field::if_match, INM = Field::if_none_match, IMS = Field::if_modified_since,
              IUS = Field::if_unmodified_since, IR = Field::if_range, R = Field::range;
  // The file time is 05:06:07. If-Modified-Since gives notModified for that second and for
  // 05:06:08, but proceeds for 05:06:06. If-Range is stricter: only the equal date keeps the
  // range, and a later one drops it just as an earlier one does.
  const CondCase cases[] = {
      {"none", "GET", {}, false, P::proceed, true},
      // If-Modified-Since, judged in whole seconds.
      {"ims equal", "GET", {{IMS, kFileDate}}, false, P::notModified, false},
      {"ims later", "GET", {{IMS, kLater}}, false, P::notModified, false},
      {"ims earlier", "GET", {{IMS, kEarlier}}, false, P::proceed, true},
      {"ims head", "HEAD", {{IMS, kFileDate}}, false, P::notModified, false},
      {"ims ignored for post", "POST", {{IMS, kFileDate}}, false, P::proceed, true},
      {"ims bad date", "GET", {{IMS, "gestern"}}, false, P::proceed, true},
      {"ims zero time", "GET", {{IMS, kFileDate}}, true, P::proceed, true},
      // If-Unmodified-Since.
      {"ius earlier", "GET", {{IUS, kEarlier}}, false, P::failed, false},
      {"ius equal", "GET", {{IUS, kFileDate}}, false, P::proceed, true},
      {"ius later", "GET", {{IUS, kLater}}, false, P::proceed, true},
      {"ius zero time", "GET", {{IUS, kEarlier}}, true, P::proceed, true},
      // If-Match: only "*".
      {"im star", "GET", {{IM, "*"}}, false, P::proceed, true},
      {"im tag", "GET", {{IM, "\"abc\""}}, false, P::failed, false},
      {"im list with star", "GET", {{IM, "\"abc\", *"}}, false, P::proceed, true},
      {"im star overrides ius", "GET", {{IM, "*"}, {IUS, kEarlier}}, false, P::proceed, true},
      {"im fails before inm", "GET", {{IM, "\"x\""}, {INM, "*"}}, false, P::failed, false},
      // If-None-Match: "*" gives 304, a tag list hides If-Modified-Since.
      {"inm star", "GET", {{INM, "*"}}, false, P::notModified, false},
      {"inm star post", "POST", {{INM, "*"}}, false, P::failed, false},
      {"inm tag", "GET", {{INM, "\"abc\""}}, false, P::proceed, true},
      {"inm tag hides ims", "GET", {{INM, "W/\"abc\""}, {IMS, kLater}}, false, P::proceed, true},
      {"ius fails before inm", "GET", {{IUS, kEarlier}, {INM, "*"}}, false, P::failed, false},
      // If-Range.
      {"ir equal date", "GET", {{R, "bytes=0-1"}, {IR, kFileDate}}, false, P::proceed, true},
      {"ir later date", "GET", {{R, "bytes=0-1"}, {IR, kLater}}, false, P::proceed, false},
      {"ir earlier date", "GET", {{R, "bytes=0-1"}, {IR, kEarlier}}, false, P::proceed, false},
      {"ir etag", "GET", {{R, "bytes=0-1"}, {IR, "\"abc\""}}, false, P::proceed, false},
      {"ir weak etag", "GET", {{R, "bytes=0-1"}, {IR, "W/\"abc\""}}, false, P::proceed, false},
      {"ir garbage", "GET", {{R, "bytes=0-1"}, {IR, "gestern"}}, false, P::proceed, false},
      {"ir zero time", "GET", {{R, "bytes=0-1"}, {IR, kFileDate}}, true, P::proceed, false},
  };
  for (const CondCase& c : cases) {
    Fields h;
    // set holds one value per field, which is enough because no row names a field twice.
    for (const auto& [f, v] : c.headers) h.set(f, v);
    auto got = evaluateConditions(c.method, h,
                                  c.zeroTime ? std::nullopt : std::optional<sys_seconds>(kFileTime));
    EXPECT_EQ(got.verdict, c.verdict) << c.what;
    // A request that ends in notModified or failed sends no file data, so its range flag has no
    // meaning.
    if (got.verdict == Precondition::proceed) {
      EXPECT_EQ(got.honourRange, c.honourRange) << c.what;
    }
  }
}

TEST(Boundary, IsFreshHexEachTime) {
  std::string a = makeBoundary(), b = makeBoundary();
  EXPECT_EQ(a.size(), 32u);
  // Hex digits may stand unquoted in the boundary parameter. The multipart test below relies on
  // this when it takes everything after "boundary=" as the value.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// A folder with files whose times are set exactly.
class ServeFileTest : public ::testing::Test {
 protected:
  // Creates the file and then stamps it, in that order, because writing the content would set the
  // modification time to now. nanos adds a fraction of a second for the test that checks rounding.
  std::string write(const std::string& name, const std::string& content,
                    sys_seconds mtime = kFileTime, long nanos = 0) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the time is set. A named stream could flush later and overwrite the time.
    std::ofstream(path, std::ios::binary) << content;
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2] = {{mtime.time_since_epoch().count(), nanos},
                         {mtime.time_since_epoch().count(), nanos}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Sends a GET for path through serveFile. preset is the response as a caller has begun it, for
  // instance with a Content-Disposition header, and is taken by value so a test can use it again.
  static Response get(const std::string& path,
                      std::vector<std::pair<Field, std::string>> headers = {},
                      Response preset = {}) {
    Request req;
    req.method = "GET";
    for (const auto& [f, v] : headers) req.headers.set(f, v);
    return serveFile(req, path, std::move(preset));
  }

  template <class Name>
  static std::string header(const Response& r, Name f) {
    auto it = r.headers.find(f);
    return it == r.headers.end() ? "<none>" : std::string(it->value());
  }

  // The body as the client would receive it, reading file slices back.
  static std::string bodyText(const Response& r) {
    std::string out;
    for (const BodyPiece& p : r.body) {
      // Only strings and file slices are turned into text; another kind of piece would add
      // nothing.
      if (auto* s = std::get_if<std::string>(&p)) {
        out += *s;
      } else if (auto* f = std::get_if<FileSlice>(&p)) {
        std::string chunk(f->length, '\0');
        // pread takes its own offset and leaves the position of the descriptor alone, so slices
        // that share one open file do not disturb each other. A short read fails the test.
        EXPECT_EQ(::pread(f->file->fd(), chunk.data(), chunk.size(), static_cast<off_t>(f->offset)),
                  static_cast<ssize_t>(chunk.size()));
        out += chunk;
      }
    }
    return out;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from tmp_.
  test::TempDir tmp_{"flitz-static"};
  std::string dir_ = tmp_.path();
};

TEST_F(ServeFileTest, WholeFileComesAsOneSliceWithValidators) {
  // The largest possible fraction: rounding up would give 05:06:08 and fail the Last-Modified
  // check below.
  std::string path = write("bericht.pdf", "%PDF-1.4 inhalt", kFileTime, 999'999'999);
  Response r = get(path);
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(header(r, Field::content_type), "application/pdf");
  EXPECT_EQ(header(r, Field::last_modified), kFileDate);  // fraction cut off
  EXPECT_EQ(header(r, Field::accept_ranges), "bytes");
  EXPECT_EQ(header(r, Field::etag), "<none>");
  // ASSERT, because the next line takes the first piece without a further check.
  ASSERT_EQ(r.body.size(), 1u);
  const auto& slice = std::get<FileSlice>(r.body[0]);
  EXPECT_EQ(slice.offset, 0u);
  EXPECT_EQ(slice.length, 15u);
  EXPECT_EQ(r.bodySize(), 15u);
}

// A known extension decides without regard to content or letter case: notiz.txt holds two control
// bytes and is still text. Names with no extension or an unknown one fall back to the content, so
// daten.unbekannt becomes a PDF.
TEST_F(ServeFileTest, TypeFromExtensionElseSniffed) {
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"FOTO.JPG", "not really a jpeg", "image/jpeg"},
      {"notiz.txt", std::string("\x00\x01", 2), "text/plain; charset=utf-8"},
      {"ohne", "<html><body>", "text/html; charset=utf-8"},
      {".DS_Store", std::string("\x00\x00\x00\x01" "Bud1", 8), "application/octet-stream"},
      {"leer", "", "text/plain; charset=utf-8"},
      {"daten.unbekannt", "%PDF-1.7", "application/pdf"},
  };
  for (const auto& [name, content, want] : cases) {
    EXPECT_EQ(header(get(write(name, content)), Field::content_type), want) << name;
  }
}

TEST_F(ServeFileTest, EpochTimeSendsNoLastModified) {
  // sys_seconds{} is 1970, long before the date in the request. Were it treated as a real time the
  // answer would be 304; instead it counts as no time at all.
  std::string path = write("alt.bin", "x", sys_seconds{});
  Response r = get(path, {{Field::if_modified_since, kFileDate}});
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(header(r, Field::last_modified), "<none>");
}

// A 304 keeps Last-Modified but drops Content-Type, as no content follows. Headers set by the
// caller survive both the 304 and the 412.
TEST_F(ServeFileTest, ConditionalAnswersKeepCallerHeaders) {
  std::string path = write("a.txt", "hallo");
  Response preset;
  preset.headers.set(Field::content_disposition, "attachment");

  Response notModified = get(path, {{Field::if_modified_since, kFileDate}}, preset);
  EXPECT_EQ(notModified.status, Status::not_modified);
  EXPECT_TRUE(notModified.body.empty());
  EXPECT_EQ(header(notModified, Field::content_type), "<none>");
  EXPECT_EQ(header(notModified, Field::last_modified), kFileDate);
  EXPECT_EQ(header(notModified, Field::content_disposition), "attachment");

  // The file is one second newer than the date given, so it counts as modified and the
  // precondition fails.
  Response failed = get(path, {{Field::if_unmodified_since, kEarlier}}, preset);
  EXPECT_EQ(failed.status, Status::precondition_failed);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_EQ(header(failed, Field::content_disposition), "attachment");
}

TEST_F(ServeFileTest, RangesSelectSlices) {
  std::string path = write("zahlen.txt", "0123456789");
  struct Case {
    const char* range;
    Status status;
    const char* contentRange;
    const char* body;
  };
  // The file has 10 bytes, so its last index is 9: "-2" means 8-9, and "5-100" is clipped to 5-9.
  // In "20-,3-3" the first range lies outside and is dropped, leaving a plain single part.
  // "0-5,3-8" asks for 6 + 6 = 12 bytes, more than the file holds.
  const Case cases[] = {
      {"bytes=0-3", Status::partial_content, "bytes 0-3/10", "0123"},
      {"bytes=7-", Status::partial_content, "bytes 7-9/10", "789"},
      {"bytes=-2", Status::partial_content, "bytes 8-9/10", "89"},
      {"bytes=5-100", Status::partial_content, "bytes 5-9/10", "56789"},
      {"bytes=0-", Status::partial_content, "bytes 0-9/10", "0123456789"},
      {"bytes=20-,3-3", Status::partial_content, "bytes 3-3/10", "3"},
      // More than the file in total: the whole file instead.
      {"bytes=0-9,0-9", Status::ok, "<none>", "0123456789"},
      {"bytes=0-5,3-8", Status::ok, "<none>", "0123456789"},
      // Not bytes: ignored.
      {"items=0-1", Status::ok, "<none>", "0123456789"},
      // Errors.
      {"bytes=10-", Status::range_not_satisfiable, "bytes */10",
       "invalid range: failed to overlap\n"},
      {"bytes=x", Status::range_not_satisfiable, "<none>", "invalid range\n"},
  };
  for (const Case& c : cases) {
    Response r = get(path, {{Field::range, c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, Field::content_range), c.contentRange) << c.range;
    EXPECT_EQ(bodyText(r), c.body) << c.range;
    // This holds for the error rows too, since their message has the same type as a .txt file.
    EXPECT_EQ(header(r, Field::content_type), "text/plain; charset=utf-8") << c.range;
    if (r.status == Status::range_not_satisfiable) {
      EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.range;
    }
  }
}

// Offset 0 is already past the end of an empty file, so "0-" cannot be satisfied, yet the answer
// is 200 and not 416. Only the overlap rule is relaxed; the syntax is still checked.
TEST_F(ServeFileTest, EmptyFileIgnoresUnsatisfiableRange) {
  std::string path = write("leer.txt", "");
  Response r = get(path, {{Field::range, "bytes=0-"}});
  EXPECT_EQ(r.status, Status::ok);
  EXPECT_EQ(r.bodySize(), 0u);
  // A broken header is still refused.
  EXPECT_EQ(get(path, {{Field::range, "bytes=z"}}).status, Status::range_not_satisfiable);
}

TEST_F(ServeFileTest, IfRangeDecidesBetweenPartAndWhole) {
  std::string path = write("zahlen.txt", "0123456789");
  Response part = get(path, {{Field::range, "bytes=0-1"}, {Field::if_range, kFileDate}});
  EXPECT_EQ(part.status, Status::partial_content);
  // A date that does not match is no error: the range is dropped and the client gets the current
  // file whole.
  Response whole = get(path, {{Field::range, "bytes=0-1"}, {Field::if_range, kEarlier}});
  EXPECT_EQ(whole.status, Status::ok);
  EXPECT_EQ(bodyText(whole), "0123456789");
  // A stale If-Range also hides a broken Range header.
  EXPECT_EQ(get(path, {{Field::range, "bytes=q"}, {Field::if_range, "\"e\""}}).status, Status::ok);
}

TEST_F(ServeFileTest, SeveralRangesMakeMultipartByteranges) {
  std::string path = write("zahlen.txt", "0123456789");
  // 2 + 3 = 5 of the 10 bytes, so the ranges are not replaced by the whole file. "-3" resolves to
  // 7-9.
  Response r = get(path, {{Field::range, "bytes=0-1,-3"}});
  EXPECT_EQ(r.status, Status::partial_content);
  std::string type = header(r, Field::content_type);
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary differs from call to call, so it is read from the header before the expected body
  // can be built.
  std::string b = type.substr(prefix.size());
  // The first delimiter has no line break before it, while the later ones begin with CRLF, which
  // belongs to the delimiter and not to the data. The last one ends in "--".
  EXPECT_EQ(bodyText(r), "--" + b +
                             "\r\nContent-Range: bytes 0-1/10\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n01"
                             "\r\n--" + b +
                             "\r\nContent-Range: bytes 7-9/10\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n\r\n789"
                             "\r\n--" + b + "--\r\n");
  // With several parts the range is stated inside each part, not in the response headers.
  EXPECT_EQ(header(r, Field::content_range), "<none>");
  // bodySize has to count the delimiters and part headers as well as the file data.
  EXPECT_EQ(r.bodySize(), bodyText(r).size());
  // The data parts are slices of the file, not copies.
  EXPECT_EQ(std::count_if(r.body.begin(), r.body.end(),
                          [](const BodyPiece& p) { return std::holds_alternative<FileSlice>(p); }),
            2);
}

TEST_F(ServeFileTest, TooManyRangesGetTheWholeFile) {
  std::string content(4096, 'x');
  // Cycling letters make a slice from a wrong offset visible, unless it is off by a multiple of
  // 26.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  std::string path = write("abc.txt", content);
  // rangesHeader(3) gives "bytes=0-0,2-2,4-4". The gaps keep neighbouring ranges from touching.
  auto rangesHeader = [](std::size_t n) {
    std::string h = "bytes=";
    for (std::size_t i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return h;
  };
  const std::size_t allowed = kMaxRanges;
  Response most = get(path, {{Field::range, rangesHeader(allowed)}});
  EXPECT_EQ(most.status, Status::partial_content);
  EXPECT_EQ(std::count_if(most.body.begin(), most.body.end(),
                          [](const BodyPiece& p) { return std::holds_alternative<FileSlice>(p); }),
            static_cast<std::ptrdiff_t>(allowed));
  // Even 2000 ranges ask for just 2000 of the 4096 bytes and end at offset 3998, so neither the
  // total size nor a missing overlap explains the 200; only the number of ranges does.
  for (const std::size_t n : {allowed + 1, std::size_t{2000}}) {
    Response r = get(path, {{Field::range, rangesHeader(n)}});
    EXPECT_EQ(r.status, Status::ok) << n;
    EXPECT_EQ(header(r, Field::content_range), "<none>") << n;
    EXPECT_EQ(header(r, Field::content_type), "text/plain; charset=utf-8") << n;
    EXPECT_EQ(bodyText(r), content) << n;
    EXPECT_EQ(r.body.size(), 1u) << n;
  }
}

TEST_F(ServeFileTest, SlicesOutliveTheFileName) {
  std::string path = write("weg.txt", "noch da");
  Response r = get(path);
  // unlink removes the name, but the data stays readable as long as a descriptor is open, and the
  // slice holds one. A response being sent therefore survives the deletion of its file.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(bodyText(r), "noch da");
}

TEST_F(ServeFileTest, OpeningFailuresArePlainTextErrors) {
  Response preset;
  preset.headers.set(Field::content_disposition, "attachment; filename=\"x\"");
  Response missing = get(dir_ + "/fehlt", {}, preset);
  EXPECT_EQ(missing.status, Status::not_found);
  EXPECT_EQ(bodyText(missing), "404 page not found\n");
  EXPECT_EQ(header(missing, Field::content_disposition), "attachment; filename=\"x\"");
  EXPECT_EQ(header(missing, Field::content_type), "text/plain; charset=utf-8");

  fs::create_directory(dir_ + "/ordner");
  EXPECT_EQ(get(dir_ + "/ordner").status, Status::not_found);
  // Opening a FIFO for reading normally waits for a writer. There is none here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(get(dir_ + "/fifo").status, Status::not_found);  // and does not block

  std::string locked = write("gesperrt.txt", "geheim");
  ::chmod(locked.c_str(), 0);
  // Root may read a file whatever its mode bits say, so the 403 cannot be provoked there.
  if (::geteuid() != 0) {
    Response forbidden = get(locked);
    EXPECT_EQ(forbidden.status, Status::forbidden);
    EXPECT_EQ(bodyText(forbidden), "403 Forbidden\n");
  }
  // 300 characters exceed the usual limit of 255 for one file name. The open fails for a reason
  // that is neither absence nor lack of permission, which leads to the general 500.
  std::string tooLong = dir_ + "/" + std::string(300, 'x');
  Response other = get(tooLong);
  EXPECT_EQ(other.status, Status::internal_server_error);
  EXPECT_EQ(bodyText(other), "500 Internal Server Error\n");
}

}  // namespace
}  // namespace flitz::http
