/*
 * Drives the multipart reader over fixed bodies and compares what it reports with a compact
 * transcript, then checks the helpers that take the boundary from a content type and the file name
 * from a part's header. One list of fixtures runs whole, cut in two at every position and byte by
 * byte, so the expected text must not depend on how the input arrives. Two further tests call put
 * directly, to see where data spans point and how much input the reader may leave with the caller.
 */
#include "mime/multipart.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "support/multipart_driver.hpp"

namespace flitz::mime {
namespace {

using Event = MultipartReader::Event;
using namespace std::string_literals;

// The transcript shows each part as {header fields}data| and ends in "F"
// (finished) or "!error"; a broken contract ends it in "!" and the fault.
std::string transcript(std::string_view boundary, const std::vector<std::string>& pieces,
                       MultipartReader::Limits limits = {}) {
  // Both lambdas hold this reader by reference, so they show its header and its in-part state at
  // the moment they are called, not at the moment they are made.
  MultipartReader reader(boundary, limits);
  const auto fields = [&] {
    std::string out;
    for (const auto& [k, v] : reader.header().fields) out += k + "=" + v + ";";
    return out;
  };
  // The suffix tells apart two cuts that give the same message: one inside part data leaves a part
  // open and gets " (in part)", one inside the next part's header lines does not.
  const auto failure = [&](std::error_code e) { return e.message() + (reader.inPart() ? " (in part)" : ""); };
  const auto run = test::driveMultipart(reader, pieces, fields, failure);
  return run.fault.empty() ? run.transcript : run.transcript + "!" + run.fault;
}

struct Fixture {
  const char* what;
  std::string body;
  std::string expected;
};

// The boundary as a content type would carry it. In the bodies each delimiter has two more dashes
// in front, and two behind when it closes the body.
const std::string kB = "b0undary";

std::vector<Fixture> fixtures() {
  // A delimiter needs a line break of its own in front, and that break is not data. So
  // "--b0undary" directly behind the blank line that ends the header is part data, and the empty
  // part with "B: y" needs one more line break before its delimiter. Bodies with zero bytes are
  // built with an explicit length, since a plain literal would end at the first one: of the 22
  // bytes in the first fixture's tail, the first 6 are data and the rest is the delimiter with its
  // line breaks.
  return {
      {"two files and a field",
       "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n"
       "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi there\r\n"
       "--b0undary\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.bin\"\r\n\r\n"s +
           std::string("\x00\x01\r\x02\r\n\r\n--b0undary--\r\n", 22),
       "{Content-Disposition=form-data; name=\"files\"; filename=\"a.txt\";Content-Type=text/plain;}hello|"
       "{Content-Disposition=form-data; name=\"note\";}hi there|"
       "{Content-Disposition=form-data; name=\"files\"; filename=\"b.bin\";}" +
           std::string("\x00\x01\r\x02\r\n", 6) + "|F"},
      {"preamble and epilogue are ignored",
       "This is the preamble.\r\n--b0undary-not\r\n--b0undary\r\nX: 1\r\n\r\nbody\r\n--b0undary--\r\nepilogue --b0undary\r\n",
       "{X=1;}body|F"},
      {"boundary look-alikes inside data",
       "--b0undary\r\nX: 1\r\n\r\n--b0undary\r\n--b0undaryX\r\n--b0undar\r\n-\r\r\n--b0undary-x\r\n--b0undary\r\n\r\nz\r\n--b0undary--",
       "{X=1;}--b0undary\r\n--b0undaryX\r\n--b0undar\r\n-\r\r\n--b0undary-x|{}z|F"},
      {"padding after the boundary and bare LF line ends",
       "--b0undary \t\r\nA: x\n\nlf\r\n--b0undary\t\nB: y\r\n\r\n\r\n--b0undary--",
       "{A=x;}lf|{B=y;}|F"},
      {"folded header line and blanks around the value",
       "--b0undary\r\nContent-Disposition:   form-data;\r\n\tname=\"a\"  \r\n\r\nv\r\n--b0undary--",
       "{Content-Disposition=form-data; name=\"a\";}v|F"},
      {"quoted-printable part is decoded",
       "--b0undary\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n"
       "gr=C3=BC=c3=9Fe =3D soft=\r\nbreak  \r\npadding\t \r\n=XYkeep a=\r\n"
       "\r\n--b0undary\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nend=\r\n--b0undary--",
       "{Content-Transfer-Encoding=Quoted-Printable;}gr\xC3\xBC\xC3\x9F" "e = softbreak\r\npadding\r\n=XYkeep a|"
       "{Content-Transfer-Encoding=quoted-printable;}end|F"},
      {"a part that is not quoted-printable keeps = escapes",
       "--b0undary\r\n\r\na=3D  \r\n--b0undary--", "{}a=3D  |F"},
      {"closing boundary only", "--b0undary--", "F"},
      {"closing boundary with epilogue", "--b0undary--\r\n\r\nanything", "F"},
      {"empty body", "", "!body ends before the closing boundary"},
      {"preamble without any boundary", "just text\r\n--b0und", "!body ends before the closing boundary"},
      {"body cut inside part data",
       "--b0undary\r\n\r\nfirst\r\n--b0undary\r\n\r\nsec",
       "{}first|{}sec!body ends before the closing boundary (in part)"},
      {"body cut inside a partial delimiter",
       "--b0undary\r\n\r\nfirst\r\n--b0und",
       "{}first\r\n--b0und!body ends before the closing boundary (in part)"},
      {"body cut right after a delimiter ends the part",
       "--b0undary\r\n\r\nfirst\r\n--b0undary",
       "{}first|!body ends before the closing boundary"},
      {"body cut inside part headers",
       "--b0undary\r\n\r\nfirst\r\n--b0undary\r\nContent-Dispo",
       "{}first|!body ends before the closing boundary"},
      {"header line without colon", "--b0undary\r\nnonsense\r\n\r\nx\r\n--b0undary--",
       "!malformed part header"},
      {"folded line before any field", "--b0undary\r\n folded\r\n\r\nx\r\n--b0undary--",
       "!malformed part header"},
      {"text after the boundary", "--b0undary junk\r\n\r\nx\r\n--b0undary--", "!malformed boundary line"},
  };
}

TEST(MultipartReader, WholeBodyGivesExpectedTranscript) {
  // With the body in one piece no token is cut, so a failure here points at the parsing itself,
  // while one that shows only in the split tests points at state kept between calls.
  for (const auto& f : fixtures())
    EXPECT_EQ(transcript(kB, {f.body}), f.expected) << f.what;
}

TEST(MultipartReader, EverySplitInTwoGivesTheSameTranscript) {
  for (const auto& f : fixtures()) {
    // The bounds are inclusive, so the first and the last split each hand over an empty piece,
    // which must change nothing.
    for (std::size_t k = 0; k <= f.body.size(); ++k) {
      EXPECT_EQ(transcript(kB, {f.body.substr(0, k), f.body.substr(k)}), f.expected)
          << f.what << ", split at " << k;
    }
  }
}

TEST(MultipartReader, ByteByByteGivesTheSameTranscript) {
  for (const auto& f : fixtures()) {
    std::vector<std::string> bytes;
    // Each piece is a string of one char, which spreads every line break, delimiter and escape
    // over several calls. The empty body gives no pieces at all, and its error must still come
    // out.
    for (char c : f.body) bytes.emplace_back(1, c);
    EXPECT_EQ(transcript(kB, bytes), f.expected) << f.what;
  }
}

TEST(MultipartReader, DataSpansPointIntoTheInputWithoutCopies) {
  std::string body = "--b0undary\r\n\r\n" + std::string(100000, 'x') + "\r\n--b0undary--";
  MultipartReader reader(kB);
  std::span<char> in(body.data(), body.size());
  auto s = reader.put(in, false);
  ASSERT_EQ(s.event, Event::partBegin);
  in = in.subspan(s.consumed);
  s = reader.put(in, false);
  ASSERT_EQ(s.event, Event::data);
  EXPECT_EQ(s.data.data(), in.data());
  // The data comes as one span that stops before the line break of the delimiter: 100000 bytes,
  // not 100002.
  EXPECT_EQ(s.data.size(), 100000u);
}

TEST(MultipartReader, HoldsBackNoMoreThanMaxHold) {
  MultipartReader reader(kB);
  std::string body = "--b0undary\r\n\r\n" + std::string(5000, ' ');
  const auto total = body.size();
  std::span<char> in(body.data(), body.size());
  std::size_t consumed = 0;
  // The bound on the rounds keeps a reader that never asks for more from hanging the test.
  for (int i = 0; i < 10; ++i) {
    auto s = reader.put(in.subspan(consumed), false);
    consumed += s.consumed;
    if (s.event == Event::needMore) break;
  }
  // What is left unconsumed is what a caller must keep and hand in again ahead of new input, so
  // maxHold tells how much room a caller's buffer needs for it.
  EXPECT_LE(total - consumed, reader.maxHold());
}

TEST(MultipartReader, HeaderBlockBeyondLimitFails) {
  MultipartReader::Limits small;
  small.maxHeaderBytes = 64;
  const std::string body = "--b0undary\r\nX: " + std::string(100, 'a') + "\r\n\r\nx\r\n--b0undary--";
  EXPECT_EQ(transcript(kB, {body}, small), "!part header too large");
  // The same body passes under the default limits, which shows that the failure above comes from
  // the 64-byte limit and not from the header line itself.
  EXPECT_EQ(transcript(kB, {body}), "{X=" + std::string(100, 'a') + ";}x|F");
}

TEST(MultipartBoundary, AcceptsOnlyMultipartWithBoundary) {
  struct Case {
    const char* contentType;
    std::optional<std::string> boundary;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c"},
      {"multipart/mixed;boundary=x;", "x"},
      {"multipart/form-data; charset=utf-8; boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/related; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"application/json", std::nullopt},
      {"", std::nullopt},
      {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
      {"multipart/form-data; boundary=\"abc", std::nullopt},
      {"multipart/form-data boundary=abc", std::nullopt},
  };
  // Type and parameter names match in any letter case, while the boundary value keeps its
  // spelling. An empty boundary counts as none, and two different ones make the whole header
  // unusable instead of letting the first win.
  for (const auto& c : cases) EXPECT_EQ(multipartBoundary(c.contentType), c.boundary) << c.contentType;
}

TEST(PartFileName, PlainAndExtendedForms) {
  struct Case {
    const char* disposition;
    const char* name;
  } cases[] = {
      {"form-data; name=\"files\"; filename=\"Foto.jpg\"", "Foto.jpg"},
      {"form-data; name=files; filename=Foto.jpg", "Foto.jpg"},
      {"attachment; filename=\"../../etc/passwd\"", "../../etc/passwd"},
      {"form-data; filename=\"C:\\Users\\x\\bild.png\"", "C:\\Users\\x\\bild.png"},
      {"form-data; filename=\"say \\\"hi\\\".txt\"", "say \"hi\".txt"},
      {"form-data; filename*=UTF-8''%C3%9Cber%20uns.pdf", "\xC3\x9C" "ber uns.pdf"},
      {"form-data; filename=\"Ueber.pdf\"; filename*=utf-8'de'%C3%9Cber.pdf", "\xC3\x9C" "ber.pdf"},
      {"form-data; filename*=utf-8''%C3%9Cber.pdf; filename=\"Ueber.pdf\"", "\xC3\x9C" "ber.pdf"},
      {"form-data; filename=\"plain.txt\"; filename*=iso-8859-1''%FCber.txt", "plain.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=UTF-8''%G1", "plain.txt"},
      {"form-data; filename=\"plain.txt\"; filename*=noquotes", "plain.txt"},
      {"form-data; filename*=us-ascii''a%20b", "a b"},
      {"form-data; filename*0=\"long \"; filename*1=\"name.txt\"", "long name.txt"},
      {"form-data; filename*0*=UTF-8''%C3%A4; filename*1*=%C3%B6.txt", "\xC3\xA4\xC3\xB6.txt"},
      {"form-data; name=\"note\"", ""},
      {"form-data; filename=\"\"", ""},
      {"form-data; filename=\"a.txt\"; filename=\"b.txt\"", ""},
      {"form-data; filename=\"unterminated", ""},
      {"form-data; filename", ""},
      {"; filename=x", ""},
  };
  // An extended name that decodes wins over the plain one in either order; with an unsupported
  // charset, a bad escape such as %G1 or missing quotes the plain one is used. A backslash is
  // dropped only before a character it escapes, as in \", so C:\Users\x\bild.png keeps its
  // backslashes. The name comes back as sent, directories included, and an empty result stands
  // both for no name and for a header that does not parse.
  for (const auto& c : cases) {
    PartHeader h;
    h.fields.emplace_back("content-disposition", c.disposition);
    EXPECT_EQ(partFileName(h), c.name) << c.disposition;
  }
  EXPECT_EQ(partFileName(PartHeader{}), "");
}

}  // namespace
}  // namespace flitz::mime
