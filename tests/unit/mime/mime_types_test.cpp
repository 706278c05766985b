/*
 * Checks how text in the mime.types format becomes a table from extension to type, and how lookups
 * read that table. Its keys are lower case and carry no dot, while a lookup takes an extension
 * with its dot, the form fileExtension returns. Two tests parse text of their own, so that their
 * results do not depend on the machine; another asks the process-wide table.
 */
#include "mime/mime_types.hpp"

#include <gtest/gtest.h>

namespace flitz::mime {
namespace {

TEST(MimeTypes, ParsesTheMimeTypesFormat) {
  const MimeTable table = parseMimeTypes(
      "# comment line\n"
      "application/pdf\t\t\t\tpdf\n"
      "image/jpeg  jpeg jpg jpe   # trailing comment\n"
      "text/plain\ttxt TEXT\r\n"
      "application/x-first  dup\n"
      "application/x-second dup\n"
      "nonsense  foo\n"
      "application/x-no-exts\n"
      "   \n"
      "video/mp4 .mp4");
  const std::pair<const char*, const char*> want[] = {
      {"pdf", "application/pdf"}, {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},
      {"jpe", "image/jpeg"},      {"txt", "text/plain"},        {"text", "text/plain"},
      {"dup", "application/x-first"}, {"mp4", "video/mp4"},
  };
  for (auto [ext, type] : want) {
    auto it = table.find(ext);
    ASSERT_NE(it, table.end()) << ext;
    EXPECT_EQ(it->second, type) << ext;
  }
  EXPECT_EQ(table.count("foo"), 0u);
  EXPECT_EQ(table.count("#"), 0u);
  EXPECT_EQ(table.count("comment"), 0u);
  // The size closes the gap left by the single lookups: eight keys and no more. TEXT adds a
  // lower-case key beside txt, the second dup line adds none because the first type stays, and a
  // type without a slash takes its whole line out.
  EXPECT_EQ(table.size(), std::size(want));
}

TEST(MimeTypes, LookupIgnoresCaseAndMarksTextAsUtf8) {
  const MimeTable table = parseMimeTypes(
      "application/pdf pdf\ntext/plain txt\ntext/csv csv\n");
  const std::pair<const char*, const char*> cases[] = {
      {".pdf", "application/pdf"},
      {".PDF", "application/pdf"},
      {".Pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xyz", ""},
      {"", ""},
      {".", ""},
      {"pdf", ""},  // an extension has its dot
  };
  for (auto [ext, want] : cases) EXPECT_EQ(mimeTypeByExtension(table, ext), want) << ext;
}

TEST(MimeTypes, ProcessTableAnswersCommonTypes) {
  // Whatever the system file says, these come out of system or built-in
  // entries alike.
  EXPECT_EQ(mimeTypeByExtension(".pdf"), "application/pdf");
  EXPECT_EQ(mimeTypeByExtension(".PNG"), "image/png");
  EXPECT_EQ(mimeTypeByExtension(".jpg"), "image/jpeg");
  EXPECT_EQ(mimeTypeByExtension(".txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(mimeTypeByExtension(".DS_Store"), "");
  EXPECT_EQ(mimeTypeByExtension(""), "");
}

TEST(MimeTypes, BuiltinTableHasLowerCaseExtensionsOnly) {
  for (const auto& [ext, type] : builtinMimeTypes()) {
    for (char c : ext) EXPECT_FALSE(c >= 'A' && c <= 'Z') << ext;
    EXPECT_NE(type.find('/'), std::string::npos) << ext;
  }
}

TEST(MimeTypes, FileExtensionIsFromTheLastDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"Über uns.pdf", ".pdf"}, {"archiv.tar.gz", ".gz"}, {"noext", ""},
      {".DS_Store", ".DS_Store"}, {"a.", "."},          {"dir.d/file", ""},
  };
  // A dot before the last slash does not count, so dir.d/file has no extension, while a name that
  // ends in its dot gives just ".", which a lookup answers with an empty type.
  for (auto [name, want] : cases) EXPECT_EQ(fileExtension(name), want) << name;
}

}  // namespace
}  // namespace flitz::mime
