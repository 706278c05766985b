/*
 * Drives the download, delete and list handlers of the outbox inside the test process, each test
 * on a temporary folder of its own. A test puts files into the folder, sends one request through
 * run() and checks the reply's status, headers and body, and often the disk as well. The last two
 * tests turn to the cached listing: one goes through the handlers and compares the addresses of
 * the shared bytes, the other calls OutboxListing directly with chosen moments. Both set the
 * folder's times by hand, since the cache judges its bytes by a stamp of the folder as well as by
 * their age.
 */
#include "transfer/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

  // The file name travels as the parameter "name". With nullopt the parameter is missing
  // altogether, as for the listing, while "" sends it with an empty value, which is a case of its
  // own.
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
    // Static because the returned struct keeps its address: a plain local would be gone once
    // deps() returns. All tests of this fixture in one process therefore share it.
    static core::InflightFiles inflight;
    return {.inflight = &inflight, .log = [](std::string_view) {}};
  }

  TempDir tmp_{"flitz-outbox"};
  // Has to stay below tmp_: members are initialized in the order of their declaration, and this
  // one reads the path from tmp_.
  std::string dir_ = tmp_.path();
};

TEST_F(OutboxHandlers, DownloadIsAnAttachmentWithTheFileType) {
  put("Über uns.pdf", "%PDF-1.4");
  http::Response r = run(outboxDownloadHandler(dir_), "GET", "Über uns.pdf");
  EXPECT_EQ(r.status, http::Status::ok);
  // The name is sent twice, once as it is and once percent-encoded as UTF-8. The Ü is the two
  // bytes C3 9C and so becomes %C3%9C, and each space becomes %20.
  EXPECT_EQ(header(r, http::Field::content_disposition),
            "attachment; filename=\"Über uns.pdf\"; filename*=UTF-8''%C3%9Cber%20uns.pdf");
  EXPECT_EQ(header(r, http::Field::content_type), "application/pdf");
  EXPECT_EQ(r.bodySize(), 8u);
}

TEST_F(OutboxHandlers, IndexHtmlIsServedLikeAnyFile) {
  put("index.html", "<html>");
  http::Response r = run(outboxDownloadHandler(dir_), "GET", "index.html");
  EXPECT_EQ(r.status, http::Status::ok);
  // A redirect from index.html to its folder, as some file servers send it, would show up here as
  // a Location header.
  EXPECT_EQ(header(r, http::Field::location), "<none>");
  EXPECT_EQ(r.bodySize(), 6u);
}

TEST_F(OutboxHandlers, RefusedNamesAreNotFound) {
  put("a:b", "x");
  put(".DS_Store", "x");
  fs::create_directory(dir_ + "/ordner");
  // "a:b" and "ordner" do exist in the folder, so their 404 comes from the kind of name or entry
  // and not from a missing file. "fehlt.txt" is the plain missing file, and its reply is the same
  // as for the others.
  const char* names[] = {"a:b", "..", ".", "a/b", "", "fehlt.txt", "ordner", "a\\b"};
  for (const char* name : names) {
    // Both pairs must have one type for the braced list. Class template deduction turns "GET" and
    // "DELETE", arrays of different length, into const char*, which makes that work.
    for (const auto& [handler, method] : {std::pair{outboxDownloadHandler(dir_), "GET"},
                                          std::pair{outboxDeleteHandler(dir_, deps()), "DELETE"}}) {
      http::Response r = run(handler, method, name);
      EXPECT_EQ(r.status, http::Status::not_found) << method << " " << name;
      EXPECT_EQ(bodyText(r), "nicht gefunden\n") << method << " " << name;
    }
  }
  // A 404 alone would not show that DELETE left things alone, so the two entries that exist are
  // looked up on disk.
  EXPECT_TRUE(fs::exists(dir_ + "/a:b"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/ordner"));
}

TEST_F(OutboxHandlers, DeleteRemovesOnceThenNotFound) {
  put(".DS_Store", "x");
  // One handler serves both requests, so the second 404 shows that it goes by what is in the
  // folder at the time of the request. The file is one that the listing leaves out, yet it can be
  // deleted by name.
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
  // symlink_status looks at the link itself. A plain exists(path) would follow it and answer for
  // the target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ + "/link.txt")));
  EXPECT_TRUE(fs::exists(dir_ + "/ziel.txt"));
}

TEST_F(OutboxHandlers, FailedRemovalIsLoeschfehler) {
  // Root is not bound by the folder's mode, so the removal would succeed and the error under test
  // would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root may remove from a read-only folder";
  put("fest.txt", "x");
  ::chmod(dir_.c_str(), 0555);
  // Removing an entry needs write permission on the folder, not on the file, so mode 0555 makes
  // the unlink fail. The mode is set back before the checks, so that the folder can be emptied
  // again.
  http::Response r = run(outboxDeleteHandler(dir_, deps()), "DELETE", "fest.txt");
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(r.status, http::Status::internal_server_error);
  EXPECT_EQ(bodyText(r), "Löschfehler\n");
}

TEST_F(OutboxHandlers, ListingIsJsonOfVisibleFiles) {
  // A folder that does not exist yields an empty array with status and type as usual, not an
  // error.
  http::Response empty = run(outboxListHandler(std::make_shared<OutboxListing>(dir_ + "/fehlt")), "GET");
  EXPECT_EQ(header(empty, http::Field::content_type), "application/json");
  EXPECT_EQ(bodyText(empty), "[]\n");

  put("a.txt", "abc");
  put(".DS_Store", "x");
  fs::create_directory(dir_ + "/ordner");
  http::Response r = run(outboxListHandler(std::make_shared<OutboxListing>(dir_)), "GET");
  std::string body = bodyText(r);
  // Only the start is compared, because the modification time that follows differs from run to
  // run. The size 3 is the length of "abc".
  EXPECT_TRUE(body.starts_with("[{\"name\":\"a.txt\",\"size\":3,\"modified\":\"")) << body;
  EXPECT_EQ(body.find("DS_Store"), std::string::npos) << body;
  EXPECT_EQ(body.find("ordner"), std::string::npos) << body;
}

// Sets the folder's times to a fixed moment long past: a change made by
// hand then shows in the stamp even within one tick of the file system's
// clock, and builds are not "racy".
void ageFolder(const std::string& dir, std::time_t at) {
  // The first entry is the access time, the second the modification time; both get whole seconds.
  const timespec times[2] = {{at, 0}, {at, 0}};
  // A failed ASSERT leaves only this helper. The failure is recorded, but the calling test runs
  // on.
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// Returns a pointer into the response, so the response must outlive it. Null means that the body
// is not exactly one piece of shared bytes.
const http::SharedBytes* sharedBody(const http::Response& r) {
  return r.body.size() == 1 ? std::get_if<http::SharedBytes>(&r.body[0]) : nullptr;
}

// The listing is built once and then shared, and every kind of change
// shows in the next reply: one the program makes, a file dropped into the
// folder by hand, a removal.
TEST_F(OutboxHandlers, ListingIsSharedUntilTheOutboxChanges) {
  auto listing = std::make_shared<OutboxListing>(dir_);
  OutboxDeps withListing = deps();
  withListing.listing = listing;
  const auto list = outboxListHandler(listing);
  put("erste.txt", "1");
  // Must come after put(), because adding a file moves the folder's modification time to the
  // present.
  ageFolder(dir_, 1'000'000'000);

  const http::Response first = run(list, "GET");
  const http::Response again = run(list, "GET");
  ASSERT_TRUE(sharedBody(first) && sharedBody(again));
  // Compares addresses, not text: two separate builds of the same folder would have equal text and
  // prove nothing.
  EXPECT_EQ(sharedBody(first)->get(), sharedBody(again)->get()) << "built twice";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> present, absent;
  };
  // The steps build on each other and must keep their order: the last one expects hand.txt, which
  // the second one creates, and removes erste.txt, which the first two still expect.
  const Step steps[] = {
      // Nothing the stamp shows: only the word of the program.
      {"the program says it changed the folder", [&] { listing->changed(); }, {"erste.txt"}, {}},
      {"a file dropped in by hand",
       [&] {
         put("hand.txt", "h");
         // A time 100 seconds after the first one: the stamp differs from the earlier one and
         // still lies long in the past.
         ageFolder(dir_, 1'000'000'100);
       },
       {"erste.txt", "hand.txt"}, {}},
      {"a removal through the route",
       [&] { EXPECT_EQ(run(outboxDeleteHandler(dir_, withListing), "DELETE", "erste.txt").status, http::Status::ok); },
       {"hand.txt"}, {"erste.txt"}},
  };
  // Holds a share of the old bytes, not just their address. If they were freed, a new build could
  // land at the same address and look like the old one.
  http::SharedBytes before = *sharedBody(again);
  for (const auto& step : steps) {
    step.change();
    const http::Response r = run(list, "GET");
    ASSERT_TRUE(sharedBody(r)) << step.what;
    const std::string body = **sharedBody(r);
    EXPECT_NE(sharedBody(r)->get(), before.get()) << step.what;
    // The quotes are part of the search, so a name matches as a whole and not as a piece of a
    // longer one.
    for (const auto& name : step.present) EXPECT_NE(body.find("\"" + name + "\""), std::string::npos) << step.what << ": " << body;
    for (const auto& name : step.absent) EXPECT_EQ(body.find("\"" + name + "\""), std::string::npos) << step.what << ": " << body;
    before = *sharedBody(r);
  }
}

// How long bytes stay fresh when nothing changes that the stamp shows: a
// folder changed just before the build is looked at again soon (its clock
// may not have ticked for a file added in the same moment); one changed
// long before, after the longer age that bounds edits inside a file.
TEST_F(OutboxHandlers, ListingBytesAgeOutAfterTheirTime) {
  struct Case {
    const char* what;
    bool folderJustChanged;
    std::chrono::seconds later;
    bool fresh;
  };
  // Each limit is tried one second before and one second after, so a mix-up of the two ages or a
  // wrong comparison shows.
  const Case cases[] = {
      {"settled folder, within the age", false, kListingMaxAge - std::chrono::seconds(1), true},
      {"settled folder, past the age", false, kListingMaxAge + std::chrono::seconds(1), false},
      {"folder changed at the build, within its short age", true, kListingRacyAge - std::chrono::seconds(1), true},
      {"folder changed at the build, past its short age", true, kListingRacyAge + std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    put("f.txt", "x");
    if (!c.folderJustChanged) ageFolder(dir_, 1'000'000'000);
    else ageFolder(dir_, std::time(nullptr));
    // A new listing for each case, so no bytes carry over from the case before, although the
    // folder and f.txt are reused.
    OutboxListing listing(dir_);
    const auto start = OutboxListing::Clock::now();
    const auto bytes = listing.build();
    // Taken with nothing changed since the build, so a stale verdict can only come from age. The
    // moment is passed to fresh() as start + c.later, which spares the test any real waiting.
    const auto stamp = folderStamp(dir_);
    EXPECT_EQ(listing.fresh(stamp, start + c.later) != nullptr, c.fresh) << c.what;
    EXPECT_EQ(listing.build() == bytes, true) << c.what << ": a fresh build lists again";
  }
}

}  // namespace
}  // namespace flitz::transfer
