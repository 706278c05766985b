/*
 * Pins the rules by which a wanted name becomes one that fits the folder. A cut to a byte limit
 * has to fall between UTF-8 characters, and the candidate name makes such a cut while keeping room
 * for the collision suffix and the extension. A name that begins like a temporary file gets
 * another first character, because the leftover sweep deletes by that prefix. The suffixes are
 * built from fixed inputs, so no clock or random source is involved.
 */
#include "transfer/stored_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "transfer/temp_file.hpp"

namespace flitz::transfer {
namespace {

using namespace std::string_literals;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(CutAtCodePoint, NeverSplitsAUtf8Sequence) {
  const std::string ae = "\xC3\xA4";            // ä, 2 bytes
  const std::string euro = "\xE2\x82\xAC";      // €, 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 😀, 4 bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a" + ae, 2, "a"},           // would cut ä in half
      {"a" + ae, 3, "a" + ae},
      {euro + euro, 5, euro},       // 3 + 2 of 3
      {euro + euro, 4, euro},
      {euro + euro, 3, euro},
      {euro, 2, ""},
      {"x" + emoji, 4, "x"},        // 1 + 3 of 4
      {"x" + emoji, 5, "x" + emoji},
  };
  for (const auto& c : cases) EXPECT_EQ(cutAtCodePoint(c.text, c.limit), c.want) << c.text << " " << c.limit;
}

TEST(CandidateName, FitsNameMaxKeepingExtensionAndSuffix) {
  const std::string cjk = "\xE5\x86\x99";  // 3 bytes
  // The stem gives way first: it gets 255 bytes less suffix and extension. For " (12345)" and
  // ".pdf" that is 255 - 8 - 4 = 243. With CJK text and ".txt", 251 bytes hold 83 characters (249
  // bytes), so the result is 253 bytes long, not 255. The dot of ".hidden" starts an extension
  // after an empty stem, which puts the suffix in front. The last case has an extension of exactly
  // kExtensionMax bytes, dot included, and it is still kept whole.
  struct Case {
    std::string name;
    std::string suffix;
    std::string want;
  } cases[] = {
      {"Foto.jpg", "", "Foto.jpg"},
      {"Foto.jpg", " (1)", "Foto (1).jpg"},
      {"noext", " (2)", "noext (2)"},
      {".hidden", " (1)", " (1).hidden"},
      {std::string(255, 'a'), "", std::string(255, 'a')},
      {std::string(256, 'a'), "", std::string(255, 'a')},
      {std::string(251, 'a') + ".pdf", "", std::string(251, 'a') + ".pdf"},
      {std::string(251, 'a') + ".pdf", " (1)", std::string(247, 'a') + " (1).pdf"},
      {std::string(300, 'a') + ".pdf", " (12345)", std::string(243, 'a') + " (12345).pdf"},
      // 86 CJK characters (258 bytes) plus ".txt": 83 whole characters fit.
      {repeat(cjk, 86) + ".txt", "", repeat(cjk, 83) + ".txt"},
      {repeat(cjk, 86) + ".txt", " (1)", repeat(cjk, 82) + " (1).txt"},
      // An "extension" longer than kExtensionMax is cut like the rest.
      {"a." + std::string(300, 'e'), "", "a." + std::string(253, 'e')},
      {"a." + std::string(300, 'e'), " (1)", "a." + std::string(249, 'e') + " (1)"},
      {"x" + std::string(kExtensionMax - 1, 'e').insert(0, "."), " (1)",
       "x (1)." + std::string(kExtensionMax - 1, 'e')},
  };
  for (const auto& c : cases) {
    const std::string got = candidateName(c.name, c.suffix);
    EXPECT_EQ(got, c.want) << c.name.size() << " bytes, suffix '" << c.suffix << "'";
    EXPECT_LE(got.size(), kNameMax);
  }
}

TEST(StoredForm, TemporaryPrefixIsMovedAside) {
  const std::string prefix(kTempPrefix);
  EXPECT_EQ(storedForm(prefix + "0123456789abcdef"), "_" + prefix + "0123456789abcdef");
  EXPECT_EQ(storedForm(prefix), "_" + prefix);
  EXPECT_EQ(storedForm(".flitzbox-teil"), ".flitzbox-teil");  // not the whole prefix
  EXPECT_EQ(storedForm(".hidden"), ".hidden");
  EXPECT_EQ(storedForm("Foto.jpg"), "Foto.jpg");
}

TEST(Suffixes, NumberedAndUnique) {
  EXPECT_EQ(numberedSuffix(0), "");
  EXPECT_EQ(numberedSuffix(1), " (1)");
  EXPECT_EQ(numberedSuffix(10000), " (10000)");
  using namespace std::chrono;
  // The fraction is dropped, not rounded: 15:04:05.999 gives 150405. Of the 64-bit value only the
  // low 32 bits remain, padded to eight hex digits, so 7 becomes 00000007.
  const auto t = sys_days{2026y / December / 15} + 15h + 4min + 5s + 999ms;
  EXPECT_EQ(uniqueSuffix(t, 0x123456789abcdef0u), " (20261215-150405-9abcdef0)");
  EXPECT_EQ(uniqueSuffix(sys_days{2000y / January / 1}, 7), " (20000101-000000-00000007)");
}

}  // namespace
}  // namespace flitz::transfer
