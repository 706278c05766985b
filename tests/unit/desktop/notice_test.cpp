// Notification texts, the markup rule and how landings fold into one notice.
#include "desktop/notice.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace flitz::desktop {
namespace {

using Names = std::vector<std::string>;

// Rows pin three rules together: the count picks singular or plural, at most three names are
// listed, and a name is cut after 60 code points. With a count of 250 and two known names, both
// are listed and "…" stands for the rest.
TEST(NoticeText, WordingPerKindCountAndNames) {
  // Ten characters over the limit of 60 code points, so the expected summary holds 60 of them and
  // an ellipsis.
  const std::string longName(70, 'x');
  struct Case {
    const char* what;
    NoticeKind kind;
    std::size_t count;
    Names names;
    NoticeText want;
  } cases[] = {
      {"one file", NoticeKind::received, 1, {"Foto.heic"}, {"Flitzbox: 1 Datei empfangen", "Foto.heic"}},
      {"three named", NoticeKind::received, 3, {"a.jpg", "b.jpg", "c.jpg"},
       {"Flitzbox: 3 Dateien empfangen", "a.jpg, b.jpg, c.jpg"}},
      {"four: three and …", NoticeKind::received, 4, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"},
       {"Flitzbox: 4 Dateien empfangen", "a.jpg, b.jpg, c.jpg, …"}},
      {"more files than names known", NoticeKind::received, 250, {"a.jpg", "b.jpg"},
       {"Flitzbox: 250 Dateien empfangen", "a.jpg, b.jpg, …"}},
      {"names beyond the count are not shown", NoticeKind::received, 1, {"a.jpg", "b.jpg"},
       {"Flitzbox: 1 Datei empfangen", "a.jpg"}},
      {"no names at all", NoticeKind::received, 2, {}, {"Flitzbox: 2 Dateien empfangen", ""}},
      {"long name cut by code points", NoticeKind::received, 1, {std::string(59, 'x') + "äöü"},
       {"Flitzbox: 1 Datei empfangen", std::string(59, 'x') + "ä…"}},
      {"60 code points stay whole", NoticeKind::received, 1, {std::string(58, 'x') + "äö"},
       {"Flitzbox: 1 Datei empfangen", std::string(58, 'x') + "äö"}},
      {"pickup of one", NoticeKind::pickedUp, 1, {"Bericht.pdf"}, {"Vom Handy abgeholt: Bericht.pdf", ""}},
      {"pickup of a long name", NoticeKind::pickedUp, 1, {longName},
       {"Vom Handy abgeholt: " + std::string(60, 'x') + "…", ""}},
      {"pickups folded", NoticeKind::pickedUp, 5, {"a.pdf", "b.pdf", "c.pdf", "d.pdf"},
       {"Vom Handy abgeholt: 5 Dateien", "a.pdf, b.pdf, c.pdf, …"}},
      // A name cannot fake another name or a line of its own.
      {"bidi override and line break escaped", NoticeKind::received, 2, {"rechnung\u202Egpj.exe", "a\nb.txt"},
       {"Flitzbox: 2 Dateien empfangen", "rechnung\\u202egpj.exe, a\\x0ab.txt"}},
      {"escaped in the summary too", NoticeKind::pickedUp, 1, {"\u2067x\u2069\r.pdf"},
       {"Vom Handy abgeholt: \\u2067x\\u2069\\x0d.pdf", ""}},
      {"cut before escaping", NoticeKind::received, 1, {std::string(59, 'x') + "\u202E\u202E"},
       {"Flitzbox: 1 Datei empfangen", std::string(59, 'x') + "\\u202e…"}},
      {"a bad byte shown, not passed on", NoticeKind::received, 1, {"a\xff" "b"},
       {"Flitzbox: 1 Datei empfangen", "a\\xffb"}},
  };
  // The rows share one assertion, so c.what is what names the failing row in the output.
  for (const auto& c : cases) EXPECT_EQ(noticeText(c.kind, c.count, c.names), c.want) << c.what;
}

// With markup on, "<", ">" and "&" become entities, each exactly once: "<b>&" turns into
// "&lt;b&gt;&amp;". With markup off the same text must pass unchanged, or the user would see the
// entities themselves.
TEST(NoticeText, MarkupIsEscapedOnlyForServersThatReadIt) {
  EXPECT_EQ(bodyForServer("a<b>&c.txt, d.txt", true), "a&lt;b&gt;&amp;c.txt, d.txt");
  EXPECT_EQ(bodyForServer("a<b>&c.txt", false), "a<b>&c.txt");
}

// Folding adds up the counts and joins the names in order of arrival: 2 + 2 gives "4 Dateien",
// with three of the four names listed.
TEST(NoticeBatch, FoldsLandingsUntilTakenThenStartsAfresh) {
  NoticeBatch batch(NoticeKind::received);
  EXPECT_TRUE(batch.empty());
  // The count is passed apart from the names, since more files may have landed than there are
  // names for.
  batch.add("/home/a/Downloads", Names{"a.jpg", "b.jpg"}, 2);
  batch.add("/home/a/Downloads", Names{"c.jpg", "d.jpg"}, 2);
  EXPECT_FALSE(batch.empty());
  const Notice n = batch.take();
  EXPECT_EQ(n.text, (NoticeText{"Flitzbox: 4 Dateien empfangen", "a.jpg, b.jpg, c.jpg, …"}));
  // The selection holds full paths and is not limited to the three names in the text; d.jpg is
  // selected although the body only shows "…" for it.
  EXPECT_EQ(n.select, (Names{"/home/a/Downloads/a.jpg", "/home/a/Downloads/b.jpg", "/home/a/Downloads/c.jpg",
                             "/home/a/Downloads/d.jpg"}));
  EXPECT_TRUE(batch.empty());
  // A different folder and a single file, so a count, name or folder left over from the first
  // round would show up in the result.
  batch.add("/tmp/other", Names{"e.jpg"}, 1);
  EXPECT_EQ(batch.take(), (Notice{{"Flitzbox: 1 Datei empfangen", "e.jpg"}, {"/tmp/other/e.jpg"}}));
}

// Two landings of 200 files give a summary of 400, while the list of paths stops at
// kNoticeFilesSelected. The bound applies to the selection only, never to the count.
TEST(NoticeBatch, SelectionIsBoundedHoweverManyFilesLand) {
  NoticeBatch batch(NoticeKind::received);
  Names many;
  for (int i = 0; i < 200; ++i) many.push_back("f" + std::to_string(i));
  batch.add("/d", many, 200);
  batch.add("/d", many, 200);
  const Notice n = batch.take();
  EXPECT_EQ(n.text.summary, "Flitzbox: 400 Dateien empfangen");
  // ASSERT rather than EXPECT, because front() on the next line needs a list that is not empty.
  ASSERT_EQ(n.select.size(), kNoticeFilesSelected);
  // The first path is still there, so reaching the bound drops later files and not the earliest.
  EXPECT_EQ(n.select.front(), "/d/f0");
}

// The body is the first line that is not blank, trimmed, cut after 120 code points and then
// escaped. Cutting counts code points, not bytes: 119 "x" and two "ä" keep the first "ä", although
// it takes two bytes.
TEST(TextNotice, FirstLineCutThenEscapedAndTheWholeTextToCopy) {
  struct Case {
    std::string text;
    std::string body;
  };
  // Ten characters over the limit of 120.
  const std::string long130(130, 'x');
  const std::vector<Case> cases = {
      {"Einkauf\nMilch\nBrot", "Einkauf"},
      {"\n  \r\n  Zweite Zeile  \nmehr", "Zweite Zeile"},
      {long130, std::string(120, 'x') + "…"},
      {std::string(119, 'x') + "\u00e4\u00e4", std::string(119, 'x') + "\u00e4…"},
      {"rechnung\u202egpj.exe", "rechnung\\u202egpj.exe"},
      {"a\x1b[31mrot\tb", "a\\x1b[31mrot\\x09b"},
      {"<b>fett</b> & so", "<b>fett</b> & so"},  // plain text: bodyForServer escapes it where markup is read
  };
  for (const Case& c : cases) {
    const Notice n = textNotice(c.text);
    EXPECT_EQ(n.text.summary, "Text vom Handy");
    EXPECT_EQ(n.text.body, c.body) << c.text;
    // Copying gives back the text exactly as sent, with its line breaks and control characters,
    // however much the body was cut or escaped.
    EXPECT_EQ(n.copy, c.text);
    // A text has no file behind it, so there is nothing to select in a folder.
    EXPECT_TRUE(n.select.empty());
  }
}

TEST(TextNotice, OnlyASingleWebLinkCanBeOpened) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
      {"  HTTP://Example.org \n", "HTTP://Example.org"},
      {"http://", std::nullopt},
      {"https://a.example https://b.example", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"Schau mal: https://example.org", std::nullopt},
      {"https://example.org/\u202etxt.exe", std::nullopt},
      {"https://exa\x01mple.org", std::nullopt},
      {"ftp://example.org", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(singleWebLink(text), want) << text;
    // The notice must offer the same link that singleWebLink finds, and none where it finds none.
    EXPECT_EQ(textNotice(text).open, want) << text;
  }
}

}  // namespace
}  // namespace flitz::desktop
