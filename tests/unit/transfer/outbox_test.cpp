#include "transfer/outbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "transfer/content_disposition.hpp"
#include "transfer/handler_harness.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace fixture;

TEST(ContentDisposition, QuotesLikeAnEscapedStringLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"Über uns.pdf", "\"Über uns.pdf\""},
      {"plain.txt", "\"plain.txt\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"nul\x00" "esc\x1b" "del\x7f"s, "\"nul\\x00esc\\x1bdel\\x7f\""},
      {"c1\u0085", "\"c1\\u0085\""},                    // C1 control
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},                // no-break space
      {"10.00\u202fPM.png", "\"10.00\\u202fPM.png\""},  // narrow no-break space
      {"zw\u200bsp", "\"zw\\u200bsp\""},                // format character
      {"ls\u2028", "\"ls\\u2028\""},                    // line separator
      {"pua\ue000", "\"pua\\ue000\""},                  // private use
      {"plane15\U000F0000", "\"plane15\\U000f0000\""},
      {"soft\u00adhyphen", "\"soft\\u00adhyphen\""},
      {"emoji\U0001F600", "\"emoji\U0001F600\""},       // symbols stay
      {"東京 ß é", "\"東京 ß é\""},
      {"repl\uFFFD", "\"repl\uFFFD\""},
      {"bad\xff\xc3", "\"bad\\xff\\xc3\""},            // invalid UTF-8, byte by byte
      {"", "\"\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quoteName(in), want) << in;
}

// RFC 8187 attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" /
// "." / "^" / "_" / "`" / "|" / "~"; everything else is percent-encoded.
TEST(ContentDisposition, FilenameStarKeepsOnlyAttrChars) {
  const std::pair<std::string, std::string> cases[] = {
      {"Über uns.pdf", "%C3%9Cber%20uns.pdf"},
      {"Foto_2024-01-02.jpg", "Foto_2024-01-02.jpg"},  // plain names as before
      {"AZaz09!#$&+-.^_`|~", "AZaz09!#$&+-.^_`|~"},
      {"a:b=c@d", "a%3Ab%3Dc%40d"},  // once left as they were
      {",;/?%\"'()*<>[]{}\\", "%2C%3B%2F%3F%25%22%27%28%29%2A%3C%3E%5B%5D%7B%7D%5C"},
      {"\n\x7f\xff"s, "%0A%7F%FF"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAttrValue(in), want) << in;
}

TEST(ContentDisposition, WholeHeaderForAnUmlautName) {
  EXPECT_EQ(attachmentDisposition("Über uns.pdf"),
            "attachment; filename=\"Über uns.pdf\"; filename*=UTF-8''%C3%9Cber%20uns.pdf");
}

TEST(ContentDisposition, PrintableTableBoundaries) {
  const std::pair<char32_t, bool> cases[] = {
      {0x1F, false}, {0x20, true},   {0x7E, true},    {0x7F, false},  {0x9F, false},
      {0xA0, false}, {0xA1, true},   {0xAD, false},   {0x3000, false}, {0x4E00, true},
      {0xFFFD, true}, {0xFFFF, false}, {0x1F600, true}, {0x10FFFF, false},
  };
  for (auto [c, want] : cases) EXPECT_EQ(isPrintableCodePoint(c), want) << std::hex << static_cast<std::uint32_t>(c);
}

class OutboxHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "flitz-outbox-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  static http::Response run(const http::Handler& h, const std::string& method,
                            std::optional<std::string> name = std::nullopt) {
    http::Request req;
    req.method = method;
    if (name) req.params.emplace_back("name", *name);
    return runHandler(h, req);
  }

  static std::string header(const http::Response& r, http::Field f) {
    auto it = r.headers.find(f);
    return it == r.headers.end() ? "<none>" : std::string(it->value());
  }

  static TransferDeps deps() {
    static core::InflightFiles inflight;
    return {.config = [] { return core::Config{}; },
            .inflight = &inflight,
            .received = makeReceivedList(),
            .onReceived = [] {},
            .log = [](std::string_view) {}};
  }

  std::string dir_;
};

TEST_F(OutboxHandlers, DownloadIsAnAttachmentWithTheFileType) {
  put("Über uns.pdf", "%PDF-1.4");
  http::Response r = run(outboxDownloadHandler(dir_), "GET", "Über uns.pdf");
  EXPECT_EQ(r.status, http::Status::ok);
  EXPECT_EQ(header(r, http::Field::content_disposition),
            "attachment; filename=\"Über uns.pdf\"; filename*=UTF-8''%C3%9Cber%20uns.pdf");
  EXPECT_EQ(header(r, http::Field::content_type), "application/pdf");
  EXPECT_EQ(r.bodySize(), 8u);
}

TEST_F(OutboxHandlers, IndexHtmlIsServedLikeAnyFile) {
  put("index.html", "<html>");
  http::Response r = run(outboxDownloadHandler(dir_), "GET", "index.html");
  EXPECT_EQ(r.status, http::Status::ok);
  EXPECT_EQ(header(r, http::Field::location), "<none>");
  EXPECT_EQ(r.bodySize(), 6u);
}

TEST_F(OutboxHandlers, RefusedNamesAreNotFound) {
  put("a:b", "x");
  put(".DS_Store", "x");
  fs::create_directory(dir_ + "/ordner");
  const char* names[] = {"a:b", "..", ".", "a/b", "", "fehlt.txt", "ordner", "a\\b"};
  for (const char* name : names) {
    for (const auto& [handler, method] : {std::pair{outboxDownloadHandler(dir_), "GET"},
                                          std::pair{outboxDeleteHandler(dir_, deps()), "DELETE"}}) {
      http::Response r = run(handler, method, name);
      EXPECT_EQ(r.status, http::Status::not_found) << method << " " << name;
      EXPECT_EQ(bodyText(r), "nicht gefunden\n") << method << " " << name;
    }
  }
  EXPECT_TRUE(fs::exists(dir_ + "/a:b"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/ordner"));
}

TEST_F(OutboxHandlers, DeleteRemovesOnceThenNotFound) {
  put(".DS_Store", "x");
  auto del = outboxDeleteHandler(dir_, deps());
  http::Response first = run(del, "DELETE", ".DS_Store");
  EXPECT_EQ(first.status, http::Status::ok);
  EXPECT_EQ(bodyText(first), "entfernt");
  EXPECT_FALSE(fs::exists(dir_ + "/.DS_Store"));
  http::Response second = run(del, "DELETE", ".DS_Store");
  EXPECT_EQ(second.status, http::Status::not_found);
  EXPECT_EQ(bodyText(second), "nicht gefunden\n");
}

TEST_F(OutboxHandlers, DeleteRemovesALinkNotItsTarget) {
  put("ziel.txt", "bleibt");
  fs::create_symlink(dir_ + "/ziel.txt", dir_ + "/link.txt");
  EXPECT_EQ(run(outboxDeleteHandler(dir_, deps()), "DELETE", "link.txt").status, http::Status::ok);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link.txt")));
  EXPECT_TRUE(fs::exists(dir_ + "/ziel.txt"));
}

TEST_F(OutboxHandlers, FailedRemovalIsLoeschfehler) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only folder";
  put("fest.txt", "x");
  ::chmod(dir_.c_str(), 0555);
  http::Response r = run(outboxDeleteHandler(dir_, deps()), "DELETE", "fest.txt");
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(r.status, http::Status::internal_server_error);
  EXPECT_EQ(bodyText(r), "Löschfehler\n");
}

TEST_F(OutboxHandlers, ListingIsJsonOfVisibleFiles) {
  http::Response empty = run(outboxListHandler(dir_ + "/fehlt"), "GET");
  EXPECT_EQ(header(empty, http::Field::content_type), "application/json");
  EXPECT_EQ(bodyText(empty), "[]\n");

  put("a.txt", "abc");
  put(".DS_Store", "x");
  fs::create_directory(dir_ + "/ordner");
  http::Response r = run(outboxListHandler(dir_), "GET");
  std::string body = bodyText(r);
  EXPECT_TRUE(body.starts_with("[{\"name\":\"a.txt\",\"size\":3,\"modified\":\"")) << body;
  EXPECT_EQ(body.find("DS_Store"), std::string::npos) << body;
  EXPECT_EQ(body.find("ordner"), std::string::npos) << body;
}

}  // namespace
}  // namespace flitz::transfer
