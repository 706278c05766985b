/*
 * Checks the quoted-printable decoder, which writes its output over its input: every case is
 * decoded whole and then in two pieces for each possible cut, with the same result expected.
 */
#include "mime/quoted_printable.hpp"

#include <gtest/gtest.h>

#include <string>

namespace flitz::mime {
namespace {

TEST(QuotedPrintable, DecodesInPiecesLikeWhole) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"=c3=bc", "\xC3\xBC"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft= \t\r\nbreak", "softbreak"},
      {"lf=\nbreak", "lfbreak"},
      {"pad  \r\nnext", "pad\r\nnext"},
      {"pad\t\nnext", "pad\nnext"},
      {"mid  dle", "mid  dle"},
      {"=G1 =4", "=G1 =4"},
      {"= x", "= x"},
      {"end=", "end"},
      {"end  ", "end"},
      {"=\r", ""},
  };
  for (const auto& c : cases) {
    std::string whole = c.in;
    auto d = decodeQuotedPrintable({whole.data(), whole.size()}, true, 1024);
    EXPECT_EQ(d.consumed, c.in.size()) << c.in;
    EXPECT_EQ(whole.substr(0, d.produced), c.out) << c.in;
    for (std::size_t k = 0; k <= c.in.size(); ++k) {
      std::string first = c.in.substr(0, k);
      auto d1 = decodeQuotedPrintable({first.data(), first.size()}, false, 1024);
      std::string got = first.substr(0, d1.produced);
      // The second piece starts at what the first call consumed, not at the cut. A call that is
      // not the last may leave a tail it cannot judge yet, such as a lone "=", and that tail has
      // to come again ahead of the new bytes.
      std::string second = c.in.substr(d1.consumed);
      auto d2 = decodeQuotedPrintable({second.data(), second.size()}, true, 1024);
      got += second.substr(0, d2.produced);
      EXPECT_EQ(got, c.out) << c.in << " split at " << k;
    }
  }
}

}  // namespace
}  // namespace flitz::mime
