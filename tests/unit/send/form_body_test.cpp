#include "send/form_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/multipart.hpp"

namespace flitz::send {
namespace {

using Event = mime::MultipartReader::Event;
using File = std::pair<std::string, std::string>;  // name, data

std::string formOf(std::string_view boundary, const std::vector<File>& files) {
  std::string body;
  for (std::size_t i = 0; i < files.size(); ++i) {
    body += partHead(boundary, files[i].first, i == 0);
    body += files[i].second;
  }
  return body + closingDelimiter(boundary, !files.empty());
}

// Reads a form back with the server's own reader: the file name of every
// part as partFileName gives it, and its data; fails the test on a reader
// error or a body that does not finish.
std::vector<File> readBack(const std::string& contentType, std::string body) {
  const auto boundary = mime::multipartBoundary(contentType);
  EXPECT_TRUE(boundary) << contentType;
  if (!boundary) return {};
  mime::MultipartReader reader(*boundary);
  std::vector<File> out;
  std::size_t at = 0;
  for (;;) {
    const auto step = reader.put({body.data() + at, body.size() - at}, true);
    at += step.consumed;
    switch (step.event) {
      case Event::partBegin: out.push_back({mime::partFileName(reader.header()), {}}); break;
      case Event::data: out.back().second.append(step.data.data(), step.data.size()); break;
      case Event::partEnd: break;
      case Event::finished: return out;
      case Event::needMore:
      case Event::failed: ADD_FAILURE() << "reader stopped: " << step.error.message(); return out;
    }
  }
}

const std::array<std::uint8_t, 16> kRandom{0x00, 0x01, 0x7f, 0x80, 0xff, 0x10, 0x20, 0x30,
                                           0x40, 0x50, 0x60, 0x70, 0xa0, 0xb0, 0xc0, 0xde};

TEST(FormBody, BoundaryIsHexOfEveryRandomByte) {
  EXPECT_EQ(boundaryFrom(kRandom), "----flitzbox00017f80ff102030405060" "70a0b0c0de");
  // Stays a valid boundary (RFC 2046 5.1.1: at most 70 characters).
  EXPECT_LE(boundaryFrom(kRandom).size(), 70u);
}

TEST(FormBody, TheServersReaderGetsEveryNameAndByteBack) {
  const std::string boundary = boundaryFrom(kRandom);
  const std::string type = "multipart/form-data; boundary=" + boundary;
  const struct {
    const char* what;
    std::vector<File> files;
    std::vector<File> expected;  // empty: the same as files
  } cases[] = {
      {"one plain file", {{"a.txt", "hallo"}}, {}},
      {"umlaut and blank, UTF-8 as it is", {{"Über uns.pdf", "%PDF"}}, {}},
      {"empty file between two others", {{"1", "x"}, {"leer", ""}, {"3", "zzz"}}, {}},
      {"data that looks like a delimiter", {{"d", "\r\n--" + boundary.substr(0, 20) + "\r\n--x"}}, {}},
      {"backslashes survive", {{R"(C:\temp\(1).txt)", "b"}}, {}},
      {"quote and line breaks are escaped the form way",
       {{"a\"b\r\nc.txt", "q"}},
       {{"a%22b%0D%0Ac.txt", "q"}}},
  };
  for (const auto& c : cases) {
    const auto& want = c.expected.empty() ? c.files : c.expected;
    EXPECT_EQ(readBack(type, formOf(boundary, c.files)), want) << c.what;
  }
  // A form whose every file was left out still closes properly.
  EXPECT_EQ(readBack(type, formOf(boundary, {})), std::vector<File>{});
}

}  // namespace
}  // namespace flitz::send
