/*
 * Sends hand-written multipart bodies through the upload handlers and checks all their effects
 * together: the reply, the files on disk, the received list, the log and the receipt signal. The
 * fixture supplies the dependencies as lambdas that count or record into its members, so a test
 * runs one request and then reads those members. Several cases fail partway through a body, to pin
 * down that files completed before the error still count as received. The outbox routes run on the
 * same fixture, which shows that they leave the received list and the signal alone.
 */
#include "transfer/receive.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "support/run_handler.hpp"
#include "support/temp_folder.hpp"
#include "transfer/outbox.hpp"
#include "transfer/received_list.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace test;

// Makes one part for the boundary B that run() announces. The closing "--B--" is left to the
// caller, so parts can be strung together or a body can break off early. The name goes in
// unescaped and may hold a NUL.
std::string filePart(const std::string& name, const std::string& data) {
  return "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name + "\"\r\n\r\n" + data + "\r\n";
}

// Fakes for everything the handlers touch outside their folder: a fixed
// configuration, a recording logger and a counting receipt signal.
class TransferHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only names the folder and does not create it. The upload has to do that, so a folder that is
    // still missing afterwards shows that nothing was stored.
    cfg_.Zielordner = root_ + "/ziel";
    cfg_.Ton = true;
  }

  // The lambdas capture the fixture and see later changes to cfg_, but received_ is handed over as
  // it is now. A test that replaces the list must call deps() again. The config lambda returns a
  // copy, and snapshots_ counts how often it is asked for.
  UploadDeps deps() {
    return {
        .config = [this] { ++snapshots_; return cfg_; },
        .inflight = &inflight_,
        .received = received_,
        .onReceived = [this] { ++signals_; },
        .log = [this](std::string_view line) { log_.emplace_back(line); },
    };
  }

  OutboxDeps outboxDeps() {
    return {.inflight = &inflight_, .log = [this](std::string_view line) { log_.emplace_back(line); }};
  }

  http::Response run(const http::Handler& h, const std::string& method, std::string body = "",
                     std::optional<std::string> name = std::nullopt) {
    StringBody src(std::move(body));
    http::Request req;
    req.method = method;
    req.headers.set(http::Field::content_type, "multipart/form-data; boundary=B");
    // The request only points to the source, which lives on this stack frame; that suffices
    // because runHandler returns before the frame ends.
    req.body = &src;
    if (name) req.params.emplace_back("name", *name);
    return runHandler(h, req);
  }

  std::vector<std::string> receivedNames() const {
    std::vector<std::string> out;
    for (const auto& e : received_->newestFirst()) out.push_back(e.Name);
    return out;
  }

  TempDir tmp_{"flitz-receive"};
  std::string root_ = tmp_.path();
  core::Config cfg_;
  core::InflightFiles inflight_;
  std::shared_ptr<ReceivedList> received_ = std::make_shared<ReceivedList>();
  int snapshots_ = 0;
  int signals_ = 0;
  std::vector<std::string> log_;
};

TEST_F(TransferHandlers, UploadStoresListsLogsAndSignalsOnce) {
  const auto r = run(uploadHandler(deps()), "POST", filePart("a.txt", "A") + filePart("b.txt", "BB") + "--B--");
  EXPECT_EQ(r.status, http::Status::ok);
  EXPECT_EQ(bodyText(r), "2 Datei(en) gespeichert");
  // The list is newest first, while the log below keeps the order in which the files arrived.
  EXPECT_EQ(receivedNames(), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"Empfangen: " + cfg_.Zielordner + "/a.txt",
                                            "Empfangen: " + cfg_.Zielordner + "/b.txt"}));
  // One signal and one reading of the configuration for two files: both go by the upload, not by
  // the file, so a change of settings cannot split an upload between two folders.
  EXPECT_EQ(signals_, 1);
  EXPECT_EQ(snapshots_, 1);
}

// What was stored before an error stays: the three failing cases still list and log a.txt and
// signal once, although the reply is an error. An upload that stores no file gives no signal, and
// neither does one with Ton off.
TEST_F(TransferHandlers, UploadOutcomesAndTheReceiptSignal) {
  struct Case {
    const char* what;
    bool ton;
    std::string body;
    http::Status status;
    std::string reply;
    std::vector<std::string> listed;
    int signals;
  } cases[] = {
      {"ton off", false, filePart("a.txt", "A") + "--B--", http::Status::ok, "1 Datei(en) gespeichert", {"a.txt"}, 0},
      {"fields only", true, "--B\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--B--",
       http::Status::ok, "0 Datei(en) gespeichert", {}, 0},
      {"bad header after a file", true, filePart("a.txt", "A") + "--B\r\nno colon\r\n\r\nx\r\n--B--",
       http::Status::bad_request, "Lesefehler\n", {"a.txt"}, 1},
      {"body ends inside the second file", true, filePart("a.txt", "A") + "--B\r\nContent-Disposition: form-data; filename=b\r\n\r\nxx",
       http::Status::internal_server_error, "Schreibfehler\n", {"a.txt"}, 1},
      {"nul name after a file", true, filePart("a.txt", "A") + filePart("a.txt\0x"s, "B") + "--B--",
       http::Status::internal_server_error, "Speicherfehler\n", {"a.txt"}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder, ziel1 to ziel5, so a.txt does not meet an a.txt from the case
    // before.
    cfg_.Zielordner = root_ + "/ziel" + std::to_string(++n);
    cfg_.Ton = c.ton;
    received_ = std::make_shared<ReceivedList>();
    signals_ = 0;
    log_.clear();
    const auto r = run(uploadHandler(deps()), "POST", c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(bodyText(r), c.reply) << c.what;
    EXPECT_EQ(receivedNames(), c.listed) << c.what;
    // One log line for each stored file; the file that failed adds none.
    EXPECT_EQ(log_.size(), c.listed.size()) << c.what;
    EXPECT_EQ(signals_, c.signals) << c.what;
  }
}

TEST_F(TransferHandlers, OtherMethodsAreRefusedBeforeAnythingHappens) {
  const auto r = run(uploadHandler(deps()), "GET", filePart("a.txt", "A") + "--B--");
  EXPECT_EQ(r.status, http::Status::method_not_allowed);
  EXPECT_EQ(bodyText(r), "nur POST\n");
  // The method is checked before the configuration is even read, and the valid body does not
  // change that.
  EXPECT_EQ(snapshots_, 0);
  EXPECT_FALSE(fs::exists(cfg_.Zielordner));
}

TEST_F(TransferHandlers, ReceivedListKeepsTheNewest200OfALargeUpload) {
  std::string body;
  // The files are f0 to f249. With room for 200, the oldest 50, f0 to f49, drop out, so the list
  // runs from f249 down to f50. The reply and the log still count all 250.
  for (int i = 0; i < 250; ++i) body += filePart("f" + std::to_string(i), "x");
  const auto r = run(uploadHandler(deps()), "POST", body + "--B--");
  EXPECT_EQ(bodyText(r), "250 Datei(en) gespeichert");
  const auto names = receivedNames();
  ASSERT_EQ(names.size(), receivedMax);
  EXPECT_EQ(names.front(), "f249");
  EXPECT_EQ(names.back(), "f50");
  EXPECT_EQ(log_.size(), 250u);
}

TEST_F(TransferHandlers, ControlCharactersInNamesAreEscapedInTheLogOnly) {
  // RFC 2231 lets a peer send any byte in a file name.
  const std::string body =
      "--B\r\nContent-Disposition: form-data; filename*=UTF-8''zeile%0A2025-01-01%2000%3A00%3A00%20gef%C3%A4lscht%1B%5B2J.txt"
      "\r\n\r\nx\r\n--B--";
  const auto r = run(uploadHandler(deps()), "POST", body);
  EXPECT_EQ(bodyText(r), "1 Datei(en) gespeichert");
  // %0A and %1B are stored as the raw bytes, and the colons from %3A become underscores. In this
  // literal the hex escape ends after 1b, because "[" is not a hex digit.
  const std::string stored = "zeile\n2025-01-01 00_00_00 gefälscht\x1b[2J.txt";
  EXPECT_TRUE(fs::exists(cfg_.Zielordner + "/" + stored));
  EXPECT_EQ(receivedNames(), std::vector<std::string>{stored});
  ASSERT_EQ(log_.size(), 1u);
  // Here the two control bytes are written out as \x0a and \x1b, so a name cannot start a log line
  // of its own or send a terminal sequence. The ä, also beyond ASCII, stays readable.
  EXPECT_EQ(log_[0], "Empfangen: " + cfg_.Zielordner + "/zeile\\x0a2025-01-01 00_00_00 gefälscht\\x1b[2J.txt");
}

TEST_F(TransferHandlers, OutboxUploadLogsButNeitherListsNorSignals) {
  const std::string ob = root_ + "/outbox";
  const auto r = run(outboxUploadHandler(ob, outboxDeps()), "POST",
                     "--B\r\nContent-Disposition: form-data; filename*=UTF-8''a%0Db.txt\r\n\r\nA\r\n--B--");
  EXPECT_EQ(bodyText(r), "1 Datei(en) bereitgestellt");
  EXPECT_EQ(log_, std::vector<std::string>{"Outbox: " + ob + "/a\\x0db.txt"});
  // Files offered in the outbox are not received files. The folder is passed to the handler
  // directly, so the configuration is not asked for either.
  EXPECT_TRUE(received_->newestFirst().empty());
  EXPECT_EQ(signals_, 0);
  EXPECT_EQ(snapshots_, 0);
}

TEST_F(TransferHandlers, OutboxNamesWithNulAreNotFoundAndTouchNothing) {
  const std::string ob = root_ + "/outbox";
  fs::create_directory(ob);
  std::ofstream(ob + "/a") << "A";
  std::ofstream(ob + "/a.txt") << "T";
  // The s suffix keeps the NUL and what follows it. Cut at the NUL, these names would become "a"
  // or "a.txt", and both exist, so a 404 shows that the whole name was judged.
  for (const std::string& name : {"a\0b"s, "a.txt\0.png"s, "a\0x"s, "a\0"s}) {
    const auto get = run(outboxDownloadHandler(ob), "GET", "", name);
    EXPECT_EQ(get.status, http::Status::not_found);
    EXPECT_EQ(bodyText(get), "nicht gefunden\n");
    const auto del = run(outboxDeleteHandler(ob, outboxDeps()), "DELETE", "", name);
    EXPECT_EQ(del.status, http::Status::not_found);
  }
  EXPECT_TRUE(fs::exists(ob + "/a"));
  EXPECT_TRUE(fs::exists(ob + "/a.txt"));
  EXPECT_TRUE(log_.empty());
  // The counter-check: the same route does remove "a" under its real name, so the refusals above
  // came from the NUL and not from the setup.
  EXPECT_EQ(run(outboxDeleteHandler(ob, outboxDeps()), "DELETE", "", "a").status, http::Status::ok);
  EXPECT_EQ(log_, std::vector<std::string>{"Outbox entfernt: a"});
}

}  // namespace
}  // namespace flitz::transfer
