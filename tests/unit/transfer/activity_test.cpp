// Uploads in progress, pickup counting and the "/api/transfers" JSON.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "support/run_handler.hpp"
#include "support/temp_folder.hpp"
#include "transfer/http_edge.hpp"
#include "transfer/incoming.hpp"
#include "transfer/outbox.hpp"
#include "transfer/pickups.hpp"
#include "transfer/receive.hpp"
#include "transfer/received_list.hpp"
#include "transfer/transfers.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace test;
using namespace std::chrono_literals;

// A fixed UTC time on a whole second, so the JSON tests can spell out the expected strings and the
// others can add offsets to it.
const Nanotime kT0 = Nanotime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15).time_since_epoch()) + 15h + 42min;

std::vector<ByteSpan> spansOf(const Coverage& c) { return c.spans(); }

TEST(Coverage, MergesTouchingAndOverlappingSpans) {
  // Spans are half-open: {0, 5} and {5, 10} touch and merge, while {0, 4} and {5, 10} leave byte 4
  // missing. covers10 says whether bytes 0 to 9 are all there.
  struct Case {
    const char* what;
    std::vector<ByteSpan> added;
    std::vector<ByteSpan> want;
    bool covers10;
  } cases[] = {
      {"nothing", {}, {}, false},
      {"whole at once", {{0, 10}}, {{0, 10}}, true},
      {"two halves touching", {{5, 10}, {0, 5}}, {{0, 10}}, true},
      {"overlapping out of order", {{6, 10}, {0, 4}, {3, 7}}, {{0, 10}}, true},
      {"a hole stays", {{0, 4}, {5, 10}}, {{0, 4}, {5, 10}}, false},
      {"not from the start", {{1, 10}}, {{1, 10}}, false},
      {"empty spans are ignored", {{3, 3}, {0, 0}}, {}, false},
      {"one span swallows several", {{1, 2}, {4, 5}, {7, 8}, {0, 10}}, {{0, 10}}, true},
  };
  for (const auto& c : cases) {
    Coverage cov;
    // The bound of 32 lies far above the spans of any case, so merging is tested without eviction.
    for (const auto& s : c.added) cov.add(s, 32);
    EXPECT_EQ(spansOf(cov), c.want) << c.what;
    EXPECT_EQ(cov.covers(10), c.covers10) << c.what;
  }
  // An empty file needs no bytes, so even an empty Coverage covers it.
  EXPECT_TRUE(Coverage{}.covers(0));
}

TEST(Coverage, StaysWithinItsSpanBoundDroppingTheSmallest) {
  Coverage cov;
  // One-byte spans at 0, 10, 20 and so on, except the one at 500, which is six bytes long. Gaps
  // remain between all of them, so nothing merges and the bound of 4 has to force evictions.
  for (std::uint64_t i = 0; i < 100; ++i) cov.add({i * 10, i * 10 + 1 + (i == 50 ? 5 : 0)}, 4);
  ASSERT_EQ(cov.spans().size(), 4u);
  // The one longer span survives every eviction.
  EXPECT_EQ(cov.spans()[0], (ByteSpan{500, 506}));
}

// Device and time stay fixed; a different inode stands for a file that was replaced under the same
// name.
FileIdentity version(std::uint64_t inode, std::uint64_t size) {
  return FileIdentity{.device = 1, .inode = inode, .size = size, .modified = kT0};
}

TEST(PickupLedger, CountsWholeCopiesPerPeer) {
  PickupLedger ledger;
  const auto v = version(7, 100);
  const auto always = [&](std::string_view) -> std::optional<FileIdentity> { return v; };
  // A whole GET counts at once.
  EXPECT_TRUE(ledger.sent("a.pdf", v, "10.0.0.2", {{0, 100}}, kT0));
  // Ranges from one peer count once they cover the file, in any order.
  EXPECT_FALSE(ledger.sent("a.pdf", v, "10.0.0.2", {{50, 100}}, kT0 + 1s));
  EXPECT_FALSE(ledger.sent("a.pdf", v, "10.0.0.3", {{0, 50}}, kT0 + 2s));  // another peer
  // Together with 50 to 100 from the earlier call, the two spans fill 0 to 100. sent returns true
  // only for the call that completes a copy.
  EXPECT_TRUE(ledger.sent("a.pdf", v, "10.0.0.2", {{0, 20}, {20, 50}}, kT0 + 3s));
  // The peer's progress started afresh after that pickup.
  EXPECT_FALSE(ledger.sent("a.pdf", v, "10.0.0.2", {{0, 99}}, kT0 + 4s));
  // The lookup reports the same identity for every name, so the entry stays current. Copies were
  // completed at kT0 and kT0 + 3s; the 99 bytes sent at 4s change neither count nor last.
  const auto list = ledger.pickups(always);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a.pdf");
  EXPECT_EQ(list[0].count, 2u);
  EXPECT_EQ(list[0].last, kT0 + 3s);
}

TEST(PickupLedger, AnotherVersionUnderTheNameStartsAfresh) {
  PickupLedger ledger;
  EXPECT_TRUE(ledger.sent("a.pdf", version(7, 100), "p", {{0, 100}}, kT0));
  EXPECT_FALSE(ledger.sent("a.pdf", version(7, 100), "p", {{0, 60}}, kT0));
  const auto before = ledger.version();
  // Replaced: the half of the old version does not help the new one.
  EXPECT_FALSE(ledger.sent("a.pdf", version(8, 100), "p", {{60, 100}}, kT0 + 1s));
  // The partial send completes nothing, but it discards the count of the old version, and that
  // change to the list has to show in the version number.
  EXPECT_NE(ledger.version(), before);
  EXPECT_TRUE(ledger.pickups([](std::string_view) { return version(8, 100); }).empty());
  // 0 to 60 joins the 60 to 100 already sent from the new file, so this is its first pickup. The
  // count is 1, not 2, because the old file's pickup went with it.
  EXPECT_TRUE(ledger.sent("a.pdf", version(8, 100), "p", {{0, 60}}, kT0 + 2s));
  EXPECT_EQ(ledger.pickups([](std::string_view) { return version(8, 100); }).at(0).count, 1u);
}

TEST(PickupLedger, FilesGoneOrReplacedOnDiskAndForgottenNamesDrop) {
  PickupLedger ledger;
  ledger.sent("weg.txt", version(1, 1), "p", {{0, 1}}, kT0);
  ledger.sent("neu.txt", version(2, 1), "p", {{0, 1}}, kT0 + 1s);
  ledger.sent("bleibt.txt", version(3, 1), "p", {{0, 1}}, kT0 + 2s);
  ledger.sent("geloescht.txt", version(4, 1), "p", {{0, 1}}, kT0 + 3s);
  ledger.forget("geloescht.txt");
  // Plays the folder: "neu.txt" now has another inode, "bleibt.txt" is unchanged, and "weg.txt" is
  // gone. "geloescht.txt" still matches its old identity, so only the forget call can keep it off
  // the list.
  const auto onDisk = [](std::string_view name) -> std::optional<FileIdentity> {
    if (name == "neu.txt") return version(22, 1);
    if (name == "bleibt.txt") return version(3, 1);
    if (name == "geloescht.txt") return version(4, 1);
    return std::nullopt;
  };
  const auto v = ledger.version();
  const auto list = ledger.pickups(onDisk);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "bleibt.txt");
  // pickups is not a pure read: it drops the stale entries it meets, and doing so moves the
  // version.
  EXPECT_NE(ledger.version(), v);
  const auto settled = ledger.version();
  // A second look finds nothing left to drop and must leave the version alone, or someone
  // comparing versions would see a change on every look.
  ledger.pickups(onDisk);
  EXPECT_EQ(ledger.version(), settled);
}

TEST(PickupLedger, MemoryStaysBoundedUnderManyNamesAndPeers) {
  PickupLedger ledger;
  const auto v = version(1, 1000);
  // Many names from one peer, then one name from many peers, so both dimensions have to be
  // bounded. Each call sends a single byte of 1000 and leaves an unfinished entry behind.
  for (int i = 0; i < 1000; ++i) ledger.sent("f" + std::to_string(i), v, "p", {{0, 1}}, kT0);
  for (int i = 0; i < 1000; ++i) ledger.sent("x", v, "peer" + std::to_string(i), {{0, 1}}, kT0);
  // Spans from many peers never add up to a pickup for any of them.
  EXPECT_TRUE(ledger.pickups([&](std::string_view) { return v; }).empty());
  // The newest names are still tracked.
  EXPECT_FALSE(ledger.sent("f999", v, "p", {{1, 999}}, kT0));
  // The last two calls bring only bytes 1 to 999. The result is true only if byte 0, sent in the
  // first loop, outlived the thousand peers that followed.
  EXPECT_TRUE(ledger.sent("f999", v, "p", {{999, 1000}}, kT0));
}

TEST(IncomingUploads, AnEntryLivesAsLongAsItsTicket) {
  auto registry = std::make_shared<IncomingUploads>();
  {
    // An IPv4 address mapped into IPv6 is listed in its plain IPv4 form, as the snapshot below
    // expects.
    auto ticket = registry->begin(boost::asio::ip::make_address("::ffff:192.168.77.3"), 500, kT0);
    auto second = registry->begin(boost::asio::ip::make_address("fe80::1"), std::nullopt, kT0 + 1s);
    ticket.bodyRead(100);
    ticket.partBegun("Foto.heic");
    ticket.partBegun("zwei.jpg");
    // Bytes add up over calls, 100 + 20 = 120, whichever part they belong to. The name stays that
    // of the first part while files counts both.
    ticket.bodyRead(20);
    const auto now = registry->snapshot();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].peer, "192.168.77.3");
    EXPECT_EQ(now[0].name, "Foto.heic");
    EXPECT_EQ(now[0].files, 2u);
    EXPECT_EQ(now[0].received, 120u);
    EXPECT_EQ(now[0].total, 500u);
    EXPECT_EQ(now[1].peer, "fe80::1");
    EXPECT_EQ(now[1].name, "");
    EXPECT_EQ(now[1].total, std::nullopt);
  }
  // Both tickets ended with the block, and each took its entry along; nobody has to sign off an
  // upload by hand.
  EXPECT_EQ(registry->running(), 0u);
}

TEST(IncomingUploads, LongNamesAreCutOnALetterBoundary) {
  auto registry = std::make_shared<IncomingUploads>();
  auto ticket = registry->begin(boost::asio::ip::make_address("10.0.0.2"), 1, kT0);
  ticket.partBegun(std::string(kNameLimit - 1, 'a') + "ü");  // the ü straddles the limit
  // The ü takes two bytes in UTF-8, so the name is one byte over the limit. Cutting exactly at the
  // limit would leave half a letter, so the whole letter goes.
  EXPECT_EQ(registry->snapshot().at(0).name, std::string(kNameLimit - 1, 'a'));
}

TEST(IncomingUploads, ContentLengthOnlyWhenPlain) {
  struct Case {
    std::vector<std::pair<http::Field, std::string>> headers;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {{{http::Field::content_length, "12345"}}, 12345},
      {{}, std::nullopt},
      {{{http::Field::content_length, "12a"}}, std::nullopt},
      {{{http::Field::content_length, ""}}, std::nullopt},
      {{{http::Field::transfer_encoding, "chunked"}}, std::nullopt},
  };
  // A length that is missing, empty or not purely digits has to come out as unknown. "12a" must
  // not be read as 12, nor an empty value as 0, since the result is shown as the total.
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& [f, v] : c.headers) req.headers.set(f, v);
    EXPECT_EQ(contentLength(req), c.want);
  }
}

TEST(TransfersJson, CompactWithNullForAnUnknownTotal) {
  const std::vector<IncomingUpload> incoming = {
      {.peer = "192.168.77.3", .name = "Foto\".heic", .files = 1, .received = 12345678, .total = 99999999, .started = kT0},
      {.peer = "10.0.0.2", .name = "", .files = 0, .received = 0, .total = std::nullopt, .started = kT0 + 500ms},
  };
  const std::vector<Pickup> pickups = {{.name = "Bericht.pdf", .count = 1, .last = kT0 + 1s}};
  // The quote in the name is escaped, an unknown total becomes null instead of being left out, and
  // a fraction of a second is written only when there is one: 500ms gives "00.5Z".
  EXPECT_EQ(transfersJson(incoming, pickups),
            "{\"incoming\":[{\"peer\":\"192.168.77.3\",\"name\":\"Foto\\\".heic\",\"files\":1,\"received\":12345678,"
            "\"total\":99999999,\"started\":\"2026-12-15T15:42:00Z\"},{\"peer\":\"10.0.0.2\",\"name\":\"\",\"files\":0,"
            "\"received\":0,\"total\":null,\"started\":\"2026-12-15T15:42:00.5Z\"}],"
            "\"pickups\":[{\"name\":\"Bericht.pdf\",\"count\":1,\"last\":\"2026-12-15T15:42:01Z\"}]}\n");
  // Both lists are present even when empty, so a reader need not check for missing members.
  EXPECT_EQ(transfersJson({}, {}), "{\"incoming\":[],\"pickups\":[]}\n");
}

// A resumable upload between its requests says when bytes last came and
// whether it waits; the others keep their six members.
TEST(TransfersJson, ResumableUploadsCarryLastAndState) {
  const std::vector<IncomingUpload> incoming = {
      {.peer = "10.0.0.2", .name = "Urlaub.mp4", .files = 1, .received = 5, .total = 9, .started = kT0,
       .resumable = true, .last = kT0 + 1s, .waiting = true},
      {.peer = "10.0.0.3", .name = "b", .files = 1, .received = 0, .total = 1, .started = kT0,
       .resumable = true, .last = kT0, .waiting = false},
  };
  // The waiting flag picks the state word: "wartet" when true, "läuft" when false. last is written
  // even when it equals started, as for "b".
  EXPECT_EQ(transfersJson(incoming, {}),
            "{\"incoming\":[{\"peer\":\"10.0.0.2\",\"name\":\"Urlaub.mp4\",\"files\":1,\"received\":5,"
            "\"total\":9,\"started\":\"2026-12-15T15:42:00Z\",\"resumable\":true,"
            "\"last\":\"2026-12-15T15:42:01Z\",\"state\":\"wartet\"},{\"peer\":\"10.0.0.3\",\"name\":\"b\","
            "\"files\":1,\"received\":0,\"total\":1,\"started\":\"2026-12-15T15:42:00Z\",\"resumable\":true,"
            "\"last\":\"2026-12-15T15:42:00Z\",\"state\":\"läuft\"}],\"pickups\":[]}\n");
}

// Runs the real handlers against one temporary folder. All of them share one upload registry and
// one pickup ledger, so what an upload or download leaves there can be seen through another
// handler or directly.
class ActivityHandlers : public ::testing::Test {
 protected:
  // The tests write their files straight into the outbox, which has to exist first.
  void SetUp() override { fs::create_directory(ob_); }

  // Uploads go to "ziel", apart from the outbox. The config callback captures the fixture, so a
  // handler built from this must not outlive the test.
  UploadDeps uploadDeps() {
    return {
        .config = [this] { core::Config c; c.Zielordner = root_ + "/ziel"; c.Ton = false; return c; },
        .inflight = &inflight_,
        .received = std::make_shared<ReceivedList>(),
        .onReceived = [] {},
        .log = [](std::string_view) {},
        .incoming = incoming_,
    };
  }

  // picked_ collects the names in the order in which pickups are reported, so a test can check
  // that there is one report per counted pickup.
  OutboxDeps outboxDeps() {
    return {
        .inflight = &inflight_,
        .log = [](std::string_view) {},
        .pickups = pickups_,
        .onPickedUp = [this](std::string_view name) { picked_.emplace_back(name); },
    };
  }

  ActivityDeps activity() { return {.incoming = incoming_, .pickups = pickups_}; }

  // A download as the server would finish it: the body counts as sent
  // only when `sentWhole`.
  http::Response download(const std::string& name, const std::string& range = "", bool sentWhole = true,
                          const char* peer = "10.0.0.2") {
    http::Request req;
    req.method = "GET";
    req.peer = boost::asio::ip::make_address(peer);
    // Without a range the header is left off altogether, which asks for the whole file.
    if (!range.empty()) req.headers.set(http::Field::range, range);
    req.params.emplace_back("name", name);
    http::Response r = runHandler(outboxDownloadHandler(ob_, outboxDeps()), req);
    // The callback can be unset, as after a 416, and calling an empty one would throw. Pickups are
    // counted from it and not from the request, so skipping it plays a client that broke off.
    if (sentWhole && r.onBodySent) r.onBodySent();
    return r;
  }

  // Asks currentPickups, which compares the ledger with the files now in the outbox, so calling
  // this can itself drop stale entries. A name that is not listed counts as 0.
  std::uint64_t countOf(const std::string& name) {
    for (const auto& p : currentPickups(ob_, pickups_.get())) {
      if (p.name == name) return p.count;
    }
    return 0;
  }

  // Members are initialised in this order: root_ needs tmp_, and ob_ needs root_. Being first,
  // tmp_ is also destroyed last, after everything that may use the folder.
  TempDir tmp_{"flitz-activity"};
  std::string root_ = tmp_.path();
  std::string ob_ = root_ + "/outbox";
  core::InflightFiles inflight_;
  std::shared_ptr<IncomingUploads> incoming_ = std::make_shared<IncomingUploads>();
  std::shared_ptr<PickupLedger> pickups_ = std::make_shared<PickupLedger>();
  std::vector<std::string> picked_;
};

TEST_F(ActivityHandlers, AnUploadIsListedWhileItsBodyIsReadAndGoesWithTheRequest) {
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"Foto.heic\"\r\n\r\n0123456789\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"b.txt\"\r\n\r\nB\r\n--B--";
  std::vector<IncomingUpload> seen;
  // The body looks at the registry while the upload is being read.
  StringBody src(body, 7, [&] {
    // An empty snapshot is skipped, since front() needs an entry.
    auto now = incoming_->snapshot();
    if (!now.empty()) seen.push_back(now.front());
  });
  http::Request req;
  req.method = "POST";
  req.peer = boost::asio::ip::make_address("::ffff:192.168.77.3");
  req.headers.set(http::Field::content_type, "multipart/form-data; boundary=B");
  // The total expected further down comes from this header, and it covers the whole multipart
  // body, boundaries and part headers included.
  req.headers.set(http::Field::content_length, std::to_string(body.size()));
  req.body = &src;
  const auto r = runHandler(uploadHandler(uploadDeps()), req);
  EXPECT_EQ(r.status, http::Status::ok);
  EXPECT_EQ(req.body, &src);  // handed back as it came
  EXPECT_EQ(incoming_->running(), 0u);
  ASSERT_GE(seen.size(), 3u);
  // The upload is listed before any of its bytes are counted, so the first look finds it with
  // nothing received and no part begun.
  EXPECT_EQ(seen.front().received, 0u);
  EXPECT_EQ(seen.front().files, 0u);
  EXPECT_EQ(seen.back().peer, "192.168.77.3");
  EXPECT_EQ(seen.back().name, "Foto.heic");
  EXPECT_EQ(seen.back().files, 2u);
  EXPECT_EQ(seen.back().total, body.size());
  // The last look may come before the final bytes are counted, so only an upper limit can be
  // expected here.
  EXPECT_LE(seen.back().received, body.size());
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].received, seen[i - 1].received);
}

TEST_F(ActivityHandlers, OnlyDownloadsSentWholeOrCoveringRangesArePickups) {
  // The temporary stream closes at the end of the statement, so the 100 bytes are on disk before
  // the first download.
  std::ofstream(ob_ + "/a.bin", std::ios::binary) << std::string(100, 'x');
  download("a.bin", "", false);                  // cut off by the client
  // HTTP ranges include their last byte: 0-49 is the span 0 to 50. The request below adds 50 to 60
  // and 60 to 100 in a single response, which completes the copy.
  download("a.bin", "bytes=0-49");               // half
  EXPECT_EQ(countOf("a.bin"), 0u);
  download("a.bin", "bytes=50-59,60-");          // the rest, multipart/byteranges
  EXPECT_EQ(countOf("a.bin"), 1u);
  download("a.bin", "bytes=0-49", true, "10.0.0.3");
  download("a.bin", "bytes=50-", true, "10.0.0.4");  // two phones, half each
  EXPECT_EQ(countOf("a.bin"), 1u);
  download("a.bin");
  EXPECT_EQ(countOf("a.bin"), 2u);
  // Six downloads, but only two reports: one for the completed halves and one for the whole GET.
  EXPECT_EQ(picked_, (std::vector<std::string>{"a.bin", "a.bin"}));

  http::Request head;
  head.method = "HEAD";
  head.params.emplace_back("name", "a.bin");
  // A HEAD response has no body, so there is nothing whose sending could count as a pickup.
  EXPECT_FALSE(runHandler(outboxDownloadHandler(ob_, outboxDeps()), head).onBodySent);
  EXPECT_FALSE(download("a.bin", "bytes=500-").onBodySent);  // 416
}

TEST_F(ActivityHandlers, ReplacedOrDeletedFilesStartAfresh) {
  std::ofstream(ob_ + "/a.txt") << "alt";
  std::ofstream(ob_ + "/leer.txt");
  download("a.txt");
  // An empty file counts as picked up at once, as no bytes are needed to cover it.
  download("leer.txt");
  EXPECT_EQ(countOf("a.txt"), 1u);
  EXPECT_EQ(countOf("leer.txt"), 1u);

  fs::remove(ob_ + "/a.txt");
  // Four bytes instead of three: the size alone tells the new file apart, even if the file system
  // reuses the inode or the time stamps are equal.
  std::ofstream(ob_ + "/a.txt") << "neu!";
  EXPECT_EQ(countOf("a.txt"), 0u);
  download("a.txt");
  EXPECT_EQ(countOf("a.txt"), 1u);

  http::Request del;
  del.method = "DELETE";
  del.params.emplace_back("name", "leer.txt");
  EXPECT_EQ(runHandler(outboxDeleteHandler(ob_, outboxDeps()), del).status, http::Status::ok);
  // The new file is empty like the old one and may even get its inode. The count must stay gone
  // because the delete handler made the ledger forget the name.
  std::ofstream(ob_ + "/leer.txt");
  EXPECT_EQ(countOf("leer.txt"), 0u);
}

TEST_F(ActivityHandlers, ReceivedListCarriesTheActivityHint) {
  std::ofstream(ob_ + "/a.txt") << "a";
  // Each call uses a fresh, empty received list, so the body stays "[]" and only the header can
  // tell the page about activity.
  const auto hint = [&] {
    http::Request req;
    req.method = "GET";
    const auto r = runHandler(receivedHandler(std::make_shared<ReceivedList>(), ob_, activity()), req);
    EXPECT_EQ(bodyText(r), "[]\n");
    return std::string(r.headers[std::string(kActivityHeader)]);
  };
  EXPECT_EQ(hint(), "incoming=0; pickups=0");
  download("a.txt");
  EXPECT_EQ(hint(), "incoming=0; pickups=1");
  {
    auto ticket = incoming_->begin(boost::asio::ip::make_address("10.0.0.2"), 1, kT0);
    EXPECT_EQ(hint(), "incoming=1; pickups=1");
  }
  // Deleted outside the program: noticed on the next look, and with no
  // pickup left the hint says so as a fresh page expects it.
  fs::remove(ob_ + "/a.txt");
  EXPECT_EQ(hint(), "incoming=0; pickups=0");
  std::ofstream(ob_ + "/b.txt") << "b";
  download("b.txt");
  // The pickups figure is a change number and not a count: 1 for a.txt, 2 when its removal was
  // noticed, 3 for b.txt. While no pickup is left it is shown as 0, but the numbering underneath
  // goes on.
  EXPECT_EQ(hint(), "incoming=0; pickups=3");
}

}  // namespace
}  // namespace flitz::transfer
