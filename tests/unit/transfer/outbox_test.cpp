#include "transfer/outbox.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "support/run_handler.hpp"
#include "support/temp_folder.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace test;

class OutboxHandlers : public ::testing::Test {
 protected:
  void put(const std::string& name, const std::string& content) { touch(tmp_ / name, content); }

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

  static OutboxDeps deps() {
    static core::InflightFiles inflight;
    return {.inflight = &inflight, .log = [](std::string_view) {}};
  }

  TempDir tmp_{"flitz-outbox"};
  std::string dir_ = tmp_.path();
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
