/*
 * Runs saveMultipart on scripted request bodies and compares the outcome it reports with what is
 * really in a temporary folder. ScriptedBody hands out the body piece by piece and calls a hook
 * before each read, which gives a test a fixed moment in mid-upload to inspect or change the
 * folder. Most tests go through runSave, which builds the request and drives the coroutine to its
 * end. The two pool tests at the end set up their own io_context, because they need a timer or a
 * blocked pool thread beside the upload.
 */
#include "transfer/multipart_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <set>

#include "core/blocking_pool.hpp"
#include "core/inflight.hpp"
#include "support/run_handler.hpp"
#include "support/temp_folder.hpp"
#include "transfer/file_names.hpp"
#include "transfer/http_edge.hpp"

namespace flitz::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::string_literals;
using namespace test;

// A request body that arrives in the given pieces, then ends or breaks.
class ScriptedBody : public http::BodySource {
 public:
  ScriptedBody(std::vector<std::string> pieces, bool breaks, std::function<void()> beforeEachRead = {})
      : pieces_(std::move(pieces)), breaks_(breaks), hook_(std::move(beforeEachRead)) {}
  // One call returns at most the rest of one piece, so the pieces decide where the data is cut and
  // how many reads there are. With pieces "abc" and "de" and a two-byte buffer, the reads yield
  // "ab", "c", "de" and then 0.
  http::net::awaitable<boost::system::result<std::size_t>> read(std::span<char> buf) override {
    // Runs before anything else, so a hook that counts reads also counts the one that reports the
    // end or the break.
    if (hook_) hook_();
    // A loop, not a single step, because pieces may be empty: returning 0 for an empty piece would
    // look like the end of the body.
    while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
      ++next_;
      offset_ = 0;
    }
    if (next_ == pieces_.size()) {
      // A broken body returns before finished_ is set, so finished() turns true only after a clean
      // end. Reading again gives the same error again.
      if (breaks_) co_return boost::system::error_code(ECONNRESET, boost::system::system_category());
      finished_ = true;
      co_return std::size_t{0};
    }
    const std::string& p = pieces_[next_];
    const std::size_t n = std::min(buf.size(), p.size() - offset_);
    std::memcpy(buf.data(), p.data() + offset_, n);
    offset_ += n;
    co_return n;
  }
  bool finished() const override { return finished_; }

 private:
  std::vector<std::string> pieces_;
  bool breaks_;
  std::function<void()> hook_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  bool finished_ = false;
};

// An empty contentType leaves the header out altogether, which is how the "no content type" case
// is made. The request lives in this frame and the coroutine refers to it, so the coroutine has to
// be done before the function returns; body and inflight belong to the caller.
SaveOutcome runSave(const std::string& dir, const std::string& contentType, ScriptedBody& body,
                    core::InflightFiles& inflight, SaveOptions options = {.keep = 1000}) {
  http::Request req;
  req.method = "POST";
  if (!contentType.empty()) req.headers.set(http::Field::content_type, contentType);
  req.body = &body;
  return runCoroutine([&] { return saveMultipart(formBody(req), dir, inflight, options); });
}

// The boundary has to match the "--XyZ" written out in partHead and in the bodies below.
const std::string kType = "multipart/form-data; boundary=XyZ";

// Ends with the blank line after the headers, so whatever follows is file data. Tests use it alone
// when they want to stop or cut in the middle of a part.
std::string partHead(const std::string& name) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// The closing line break already belongs to the next delimiter, "\r\n--XyZ". A part built here is
// therefore complete only once another part or "--XyZ--" follows it.
std::string filePart(const std::string& name, const std::string& data) { return partHead(name) + data + "\r\n"; }

std::vector<std::string> names(const SaveOutcome& o) {
  std::vector<std::string> out;
  for (const auto& e : o.saved) out.push_back(e.Name);
  return out;
}

TEST(SaveMultipart, StoresEveryNamedPartUnderAFreeName) {
  TempDir dir;
  touch(dir / "Foto.jpg", "older");
  const std::string big(700 * 1024, '\r');  // longer than one read, full of delimiter starts
  // The "note" part has no filename and must leave no file. "sub/Foto.jpg" loses its folder and so
  // competes for Foto.jpg again, and "../x:y.txt" ends up as x_y.txt, inside the target folder.
  const std::string body = filePart("Foto.jpg", "one") +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\ntext\r\n" +
                           filePart("sub/Foto.jpg", big) + filePart("../x:y.txt", "") + "--XyZ--\r\n";
  // The same body arrives whole, in 1000-byte pieces and in 7-byte pieces. The last spreads each
  // header line over several reads, so the result must not depend on where a read ends.
  for (const auto& [kind, piece] : {std::pair{TempKind::automatic, body.size()},
                                    std::pair{TempKind::automatic, std::size_t{1000}},
                                    std::pair{TempKind::hiddenName, std::size_t{7}}}) {
    TempDir fresh;
    touch(fresh / "Foto.jpg", "older");
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < body.size(); i += piece) pieces.push_back(body.substr(i, piece));
    ScriptedBody src(pieces, false);
    core::InflightFiles inflight;
    const auto o = runSave(fresh.path(), kType, src, inflight, {.keep = 10, .temp = kind});
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(namesIn(fresh.path()),
              (std::set<std::string>{"Foto.jpg", "Foto (1).jpg", "Foto (2).jpg", "x_y.txt"}));
    EXPECT_EQ(names(o), (std::vector<std::string>{"Foto (1).jpg", "Foto (2).jpg", "x_y.txt"}));
    // The file that was there first keeps its content; the uploads were numbered around it.
    EXPECT_EQ(slurp(fresh / "Foto.jpg"), "older");
    EXPECT_EQ(slurp(fresh / "Foto (1).jpg"), "one");
    EXPECT_EQ(slurp(fresh / "Foto (2).jpg"), big);
    ASSERT_EQ(o.saved.size(), 3u);
    EXPECT_EQ(o.saved[1].Size, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(o.saved[2].Size, 0);
  }
}

TEST(SaveMultipart, QuotedPrintablePartIsStoredDecoded) {
  TempDir dir;
  // "=C3=BC" and "=C3=9F" decode to two bytes each, and "=" at the end of a line is a soft break
  // that vanishes, joining "e" and "!".
  ScriptedBody src({"--XyZ\r\nContent-Disposition: form-data; filename=\"q.txt\"\r\n"
                    "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe=\r\n!\r\n--XyZ--"},
                   false);
  core::InflightFiles inflight;
  const auto o = runSave(dir.path(), kType, src, inflight);
  EXPECT_FALSE(o.error);
  // The literal is split because a hex escape takes in every hex digit after it: "\x9Fe" would be
  // read as one escape.
  EXPECT_EQ(slurp(dir / "q.txt"), "Gr\xC3\xBC\xC3\x9F" "e!");
}

// The error tells where the upload stopped. Data of a file part that is cut short gives
// schreibfehler, whether the body ends or the connection breaks; a stop between parts, in a part
// header or in a plain field gives lesefehler. For a.txt followed by the head of b.txt and "BB",
// the result is schreibfehler with a.txt reported and kept, and no trace of b.txt. A body with
// fields only, or just the closing boundary, is a success that stores nothing.
TEST(SaveMultipart, FailuresKeepCompleteFilesAndRemoveThePartialOne) {
  struct Case {
    const char* what;
    std::string contentType;
    std::vector<std::string> pieces;
    bool breaks;
    std::error_code error;
    std::vector<std::string> saved;
    std::set<std::string> onDisk;
  } cases[] = {
      {"not multipart", "application/json", {"{}"}, false, StoreError::keinMultipart, {}, {}},
      {"no content type", "", {""}, false, StoreError::keinMultipart, {}, {}},
      {"empty body", kType, {}, false, StoreError::lesefehler, {}, {}},
      {"fields only", kType, {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--"}, false, {}, {}, {}},
      {"closing boundary only", kType, {"--XyZ--\r\n"}, false, {}, {}, {}},
      {"body ends inside the second file", kType, {filePart("a.txt", "A"), partHead("b.txt") + "BB"},
       false, StoreError::schreibfehler, {"a.txt"}, {"a.txt"}},
      {"connection breaks inside the second file", kType, {filePart("a.txt", "A"), partHead("b.txt") + "BB"},
       true, StoreError::schreibfehler, {"a.txt"}, {"a.txt"}},
      {"body ends after a complete part", kType, {filePart("a.txt", "A"), "--XyZ\r\n"}, false,
       StoreError::lesefehler, {"a.txt"}, {"a.txt"}},
      {"body ends before the delimiter after the data", kType, {filePart("a.txt", "A")}, false,
       StoreError::schreibfehler, {}, {}},
      {"connection breaks between parts", kType, {filePart("a.txt", "A"), "--XyZ\r\nContent-Dis"}, true,
       StoreError::lesefehler, {"a.txt"}, {"a.txt"}},
      {"body ends inside a plain field", kType, {filePart("a.txt", "A"), "--XyZ\r\nContent-Disposition: form-data; name=n\r\n\r\nva"},
       false, StoreError::lesefehler, {"a.txt"}, {"a.txt"}},
      {"malformed part header", kType, {filePart("a.txt", "A"), "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--"}, false,
       StoreError::lesefehler, {"a.txt"}, {"a.txt"}},
  };
  for (const auto& c : cases) {
    for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
      TempDir root;
      const std::string dir = root / "new/target";  // missing: created even for a failing request
      ScriptedBody src(c.pieces, c.breaks);
      core::InflightFiles inflight;
      const auto o = runSave(dir, c.contentType, src, inflight, {.keep = 10, .temp = kind});
      EXPECT_EQ(o.error, c.error) << c.what << ": " << o.error.message();
      EXPECT_EQ(names(o), c.saved) << c.what;
      // Nothing exceeds keep = 10 in these cases, so the count and the list of entries must agree.
      EXPECT_EQ(o.count, c.saved.size()) << c.what;
      ASSERT_TRUE(fs::is_directory(dir)) << c.what;
      // Neither the reservation nor a hidden temporary file survives.
      EXPECT_EQ(namesIn(dir), c.onDisk) << c.what;
    }
  }
}

TEST(SaveMultipart, UncreatableFolderIsSpeicherfehler) {
  TempDir root;
  // A regular file stands where a parent folder would be needed, so creating "file/sub" has to
  // fail.
  touch(root / "file");
  ScriptedBody src({filePart("a.txt", "A") + "--XyZ--"}, false);
  core::InflightFiles inflight;
  const auto o = runSave(root / "file/sub", kType, src, inflight);
  EXPECT_EQ(o.error, StoreError::speicherfehler);
  EXPECT_TRUE(o.saved.empty());
}

// What a look into the folder finds while a part is being written: every
// visible name holds either a complete file or nothing at all.
struct Snapshot {
  std::map<std::string, std::uintmax_t> visible;  // name -> size
  std::size_t hidden = 0;                         // kTempPrefix entries
};

// Sorts the entries by prefix: names starting with kTempPrefix are only counted, and the others
// are recorded with their size, so a visible but empty or half-written file would show up in the
// comparison.
Snapshot look(const std::string& dir) {
  Snapshot s;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) {
      ++s.hidden;
    } else {
      s.visible[name] = e.file_size();
    }
  }
  return s;
}

TEST(SaveMultipart, PartialDataNeverSitsUnderAVisibleName) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    core::InflightFiles inflight;
    int reads = 0;
    Snapshot during;
    std::set<std::string> swept;
    ScriptedBody src({filePart("done.txt", "D"), partHead("big.bin"), std::string(1000, 'x'),
                      std::string(1000, 'y'), "\r\n--XyZ--"},
                     false, [&] {
                       // The fourth read happens while big.bin has 1000 bytes.
                       if (++reads == 4) {
                         // Reads 1 to 3 delivered done.txt, the head of big.bin and its 1000 "x"
                         // bytes. The look has to come before the sweep, which takes the hidden
                         // file away; the names are then read again to see what the sweep left.
                         during = look(dir.path());
                         inflight.removeAllAndClose();
                         swept = namesIn(dir.path());
                       }
                     });
    const auto o = runSave(dir.path(), kType, src, inflight, {.keep = 10, .temp = kind});
    // No name shows for the part, not even an empty one, while its data
    // waits elsewhere.
    EXPECT_EQ(during.visible, (std::map<std::string, std::uintmax_t>{{"done.txt", 1}}));
    // With the automatic kind the unfinished data has no entry in the folder at all; with
    // hiddenName it has exactly one, under the temporary prefix.
    EXPECT_EQ(during.hidden, kind == TempKind::hiddenName ? 1u : 0u);
    // A quit sweeps the hidden file at once.
    EXPECT_EQ(swept, std::set<std::string>{"done.txt"});
    // The rest of the body still arrives intact, but after removeAllAndClose the part can no
    // longer be completed. done.txt was finished earlier and stays, both on disk and in the
    // report.
    EXPECT_EQ(o.error, StoreError::schreibfehler);
    EXPECT_EQ(names(o), std::vector<std::string>{"done.txt"});
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"done.txt"});
  }
}

TEST(SaveMultipart, KeepsCountAndOnlyTheNewestEntries) {
  TempDir dir;
  std::string body;
  for (int i = 0; i < 30; ++i) body += filePart("f" + std::to_string(i) + ".txt", std::to_string(i));
  body += "--XyZ--";
  ScriptedBody src({body}, false);
  core::InflightFiles inflight;
  std::vector<std::string> stored;
  // keep limits only the list in the outcome. All 30 files are stored, counted and passed to
  // onStored in order, while saved holds the last four, f26 to f29.
  const auto o = runSave(dir.path(), kType, src, inflight,
                         {.keep = 4, .onStored = [&](const fileEntry& e) { stored.push_back(e.Name); }});
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.count, 30u);
  EXPECT_EQ(names(o), (std::vector<std::string>{"f26.txt", "f27.txt", "f28.txt", "f29.txt"}));
  ASSERT_EQ(stored.size(), 30u);
  EXPECT_EQ(stored.front(), "f0.txt");
  EXPECT_EQ(stored.back(), "f29.txt");
  // The last file holds the text "29", hence two bytes.
  EXPECT_EQ(o.saved.back().Size, 2);
}

TEST(SaveMultipart, ManyPartsWithOneNameAreNumberedInOrder) {
  // With the search starting at 1 for each part this would be N·(N+1)/2
  // failing open(2) calls; the request remembers where it stopped.
  constexpr int kParts = 2000;
  TempDir dir;
  std::string body;
  for (int i = 0; i < kParts; ++i) body += filePart("a.txt", "");
  body += "--XyZ--";
  ScriptedBody src({body}, false);
  core::InflightFiles inflight;
  const auto o = runSave(dir.path(), kType, src, inflight, {.keep = 2});
  EXPECT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(o.count, static_cast<std::size_t>(kParts));
  // The first part takes a.txt and the other 1999 take (1) to (1999), so the last two kept are
  // 1998 and 1999.
  EXPECT_EQ(names(o), (std::vector<std::string>{"a (1998).txt", "a (1999).txt"}));
  EXPECT_TRUE(fs::exists(dir / "a.txt"));
  // Exactly one entry for each part also means that no temporary file was left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), kParts);
}

TEST(SaveMultipart, NameWithNulFailsLikeAnUncreatableFile) {
  // "vor.txt\0.exe" once reached open(2) as "vor.txt", which exists, so
  // every numbered candidate "existed" too and the search never ended.
  const std::string nulName = "vor.txt\0.exe"s;
  // The NUL arrives in two ways: as a raw byte in the quoted filename, and percent-encoded in
  // filename*, where it appears only after decoding. Both have to be caught. The s suffix on
  // nulName keeps the bytes after the NUL, which a plain C string would drop.
  for (const std::string& params : {"filename=\"" + nulName + "\"", "filename*=UTF-8''vor.txt%00.exe"s}) {
    TempDir dir;
    ScriptedBody src({filePart("vor.txt", "first") +
                      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; " + params + "\r\n\r\nsecond\r\n" +
                      filePart("nach.txt", "never read") + "--XyZ--"},
                     false);
    core::InflightFiles inflight;
    const auto o = runSave(dir.path(), kType, src, inflight);
    EXPECT_EQ(o.error, StoreError::speicherfehler) << params;
    // The failure ends the request: vor.txt, stored before it, remains, and nach.txt, which
    // follows the bad part, is not stored.
    EXPECT_EQ(names(o), std::vector<std::string>{"vor.txt"}) << params;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"vor.txt"}) << params;
    EXPECT_EQ(slurp(dir / "vor.txt"), "first") << params;
  }
}

// A user who saves a file under the upload's name while its data is being
// written keeps that file; the upload takes the next free name, and that is
// the name the request reports.
TEST(SaveMultipart, AFileSavedUnderTheNameMeanwhileIsNeverReplaced) {
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir dir;
    int reads = 0;
    ScriptedBody src({filePart("ok.txt", "1"), partHead("Bericht.odt"), "upload", "\r\n--XyZ--"}, false, [&] {
      // Read 1 brings ok.txt and read 2 the head of Bericht.odt, so the user's file appears when
      // the upload's name is known but none of its data has been read.
      if (++reads == 3) {
        // An editor's atomic save: a temporary file renamed onto the name.
        touch(dir / "Bericht.odt~", "the user's document");
        fs::rename(dir / "Bericht.odt~", dir / "Bericht.odt");
      }
    });
    core::InflightFiles inflight;
    std::vector<std::string> logged;
    const auto o = runSave(dir.path(), kType, src, inflight,
                           {.keep = 10, .onStored = [&](const fileEntry& e) { logged.push_back(e.Name); },
                            .temp = kind});
    EXPECT_FALSE(o.error) << o.error.message();
    // The name must be settled when the finished file is published, not when the part begins.
    // Bericht.odt was free at the start and is taken by the end, so the upload becomes "Bericht
    // (1).odt", and onStored must be given that final name as well.
    EXPECT_EQ(names(o), (std::vector<std::string>{"ok.txt", "Bericht (1).odt"}));
    EXPECT_EQ(logged, names(o));
    EXPECT_EQ(slurp(dir / "Bericht.odt"), "the user's document");
    EXPECT_EQ(slurp(dir / "Bericht (1).odt"), "upload");
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"ok.txt", "Bericht.odt", "Bericht (1).odt"}));
  }
}

TEST(SaveMultipart, FileThatCannotBePublishedIsSchreibfehler) {
  // The folder goes away while the data is written: the complete file has
  // nowhere to go, and nothing is left of it.
  for (TempKind kind : {TempKind::automatic, TempKind::hiddenName}) {
    TempDir root;
    const std::string dir = root / "ziel";
    int reads = 0;
    ScriptedBody src({filePart("ok.txt", "1"), partHead("x.txt"), "data", "\r\n--XyZ--"}, false, [&] {
      // Before read 3 ok.txt is complete and x.txt has only its head; remove_all takes the folder
      // away together with ok.txt.
      if (++reads == 3) fs::remove_all(dir);
    });
    core::InflightFiles inflight;
    const auto o = runSave(dir, kType, src, inflight, {.keep = 10, .temp = kind});
    EXPECT_EQ(o.error, StoreError::schreibfehler);
    // The report lists what was stored during the request, so ok.txt stays in it although the
    // folder is gone. The empty root shows that "ziel" was not created a second time.
    EXPECT_EQ(names(o), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(namesIn(root.path()), std::set<std::string>{});
  }
}

// Names too long for one directory entry are cut, never refused; a name in
// the program's own temporary namespace is stored where the sweep never looks.
TEST(SaveMultipart, LongAndTemporaryLookingNamesAreStored) {
  TempDir dir;
  const std::string longName = std::string(300, 'L') + ".pdf";
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE5\x86\x99";  // 写, three bytes each
    return s + ".txt";
  }();
  const std::string temporary = std::string(kTempPrefix) + "0123456789abcdef";
  ScriptedBody src({filePart(longName, "1") + filePart(longName, "2") + filePart(cjk, "3") +
                    filePart(temporary, "4") + "--XyZ--"},
                   false);
  core::InflightFiles inflight;
  const auto o = runSave(dir.path(), kType, src, inflight);
  ASSERT_FALSE(o.error) << o.error.message();
  // Each name is cut to fit 255 bytes with its extension and number kept: 251 + 4 for ".pdf", then
  // 247 + 4 + 4 once " (1)" is added. The three-byte characters are cut only at whole characters:
  // 251 bytes are left before ".txt", which hold 83 of them, or 249 bytes. The temporary-looking
  // name gets a leading "_".
  EXPECT_EQ(names(o), (std::vector<std::string>{std::string(251, 'L') + ".pdf", std::string(247, 'L') + " (1).pdf",
                                                cjk.substr(0, 83 * 3) + ".txt", "_" + temporary}));
  EXPECT_EQ(slurp(dir / ("_" + temporary)), "4");
  // With the "_" in front the name no longer starts with kTempPrefix, so the cleanup finds nothing
  // to remove and all four files stay.
  EXPECT_EQ(removeLeftovers(dir.path()), 0u);
  EXPECT_EQ(namesIn(dir.path()).size(), 4u);
}

TEST(SaveMultipart, PartsBeyondTheCapAreRefused) {
  TempDir dir;
  std::string body;
  // Plain fields count towards the cap too. kMaxParts - 1 of them plus last.txt reach it exactly,
  // so over.txt is the first part beyond it; the file stored before the refusal is kept.
  for (std::size_t i = 0; i < kMaxParts - 1; ++i) body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n";
  body += filePart("last.txt", "fits") + filePart("over.txt", "never stored") + "--XyZ--";
  ScriptedBody src({body}, false);
  core::InflightFiles inflight;
  const auto o = runSave(dir.path(), kType, src, inflight);
  EXPECT_EQ(o.error, StoreError::zuVieleDateien);
  EXPECT_EQ(names(o), std::vector<std::string>{"last.txt"});
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"last.txt"});
}

// This disk is far above the program's floor; a floor above its size shows
// where the checks sit. The check while writing is exercised black-box on a
// small file system of its own.
TEST(SaveMultipart, AFloorAboveTheFreeSpaceRefusesWith507) {
  // 2^62 bytes are about 4.6 * 10^18, more than the free space of the disk the test runs on, so
  // the check fails without the disk having to be filled.
  const DiskFloor unreachable{.minFreeBytes = std::uint64_t{1} << 62};
  TempDir dir;
  ScriptedBody src({filePart("a.txt", "1") + "--XyZ--"}, false);
  core::InflightFiles inflight;
  const auto o = runSave(dir.path(), kType, src, inflight, {.keep = 10, .floor = unreachable});
  EXPECT_EQ(o.error, StoreError::speicherVoll);
  EXPECT_EQ(o.count, 0u);
  EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
  // Form fields alone take no space.
  ScriptedBody fields({"--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--XyZ--"}, false);
  // The same unreachable floor must not matter here, since the body has no file part.
  EXPECT_FALSE(runSave(dir.path(), kType, fields, inflight, {.floor = unreachable}).error);
}

// --- on the disk pool -----------------------------------------------------

// A door a pool job waits at, so a test can hold the pool's one thread.
class Gate {
 public:
  // May be called only once for each gate, as a second set_value on the same promise throws.
  void open() { opened_.set_value(); }
  // Gives up after five seconds, so a test that never reaches open() cannot block the pool's
  // thread for good.
  void wait() { (void)ready_.wait_for(std::chrono::seconds(5)); }

 private:
  std::promise<void> opened_;
  // Initialised from opened_, so it must stay declared after it.
  std::shared_future<void> ready_ = opened_.get_future().share();
};

TEST(SaveMultipart, OnThePoolSlowWritesLeaveTheLoopFreeAndEveryByteArrives) {
  TempDir dir;
  core::BlockingPool pool(2, 8);
  const std::string big(600 * 1024, 'b');  // three read windows: several writes
  const std::string body = filePart("a.bin", big) + filePart("b.txt", "small") + "--XyZ--\r\n";
  ScriptedBody src({body}, false);
  core::InflightFiles inflight;
  http::Request req;
  req.method = "POST";
  req.headers.set(http::Field::content_type, kType);
  req.body = &src;
  constexpr auto kDelay = milliseconds(60);
  // The delay stretches each write to 60 ms, far longer than the 5 ms of the timer below, which
  // leaves the tick ample time to fire during the upload.
  SaveOptions options{.keep = 10, .disk = &pool, .writeDelay = kDelay};

  boost::asio::io_context io;
  std::optional<SaveOutcome> out;
  // The body is always ready, so without the pool the coroutine would never
  // give the loop back; a tick that fires before the upload ends proves the
  // writes waited elsewhere.
  bool tickedDuringUpload = false;
  boost::asio::steady_timer tick(io, milliseconds(5));
  // The tick and the coroutine both run on the one thread in io.run(), so out can be read here
  // without a lock. It is still empty as long as the upload has not returned.
  tick.async_wait([&](auto) { tickedDuringUpload = !out.has_value(); });
  const auto started = steady_clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        FormBody body = formBody(req);
        out = co_await saveMultipart(std::move(body), dir.path(), inflight, options);
      },
      boost::asio::detached);
  io.run();
  const auto took = steady_clock::now() - started;

  // The coroutine is started detached, which drops an exception thrown inside it. An empty out is
  // then the only sign that the upload did not get to its end.
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->error) << out->error.message();
  EXPECT_EQ(names(*out), (std::vector<std::string>{"a.bin", "b.txt"}));
  EXPECT_EQ(slurp(dir / "a.bin"), big);
  EXPECT_EQ(slurp(dir / "b.txt"), "small");
  EXPECT_TRUE(tickedDuringUpload);
  // That makes 4 * 60 = 240 ms at least. Writes running side by side on the two threads could
  // finish sooner, so this also checks that they stay in order.
  EXPECT_GE(took, 4 * kDelay);  // at least three writes of a.bin and one of b.txt, one after another
}

TEST(SaveMultipart, AJobThePoolRefusesIsAStorageFailure) {
  // One thread and no queue: while the test holds the thread, every job of
  // the upload is refused.
  struct Case {
    const char* what;
    // The hook counts from 1, so 0 never matches there and is handled before the upload starts.
    // With 3, read 1 has brought a.txt and read 2 the head of b.txt, so a.txt is already stored
    // when the thread is taken and b.txt fails on its data.
    std::size_t holdAtRead;  // the read before which the thread is taken; 0: from the start
    std::error_code error;
    std::vector<std::string> saved;
  } cases[] = {
      {"refused before the folder is made", 0, StoreError::speicherfehler, {}},
      {"refused inside the second file", 3, StoreError::schreibfehler, {"a.txt"}},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string dir = root / "ziel";
    core::BlockingPool pool(1, 0);
    boost::asio::io_context io;
    Gate gate;
    std::size_t reads = 0;
    auto holdThread = [&] {
      auto blocker = [&] { gate.wait(); };
      pool.run(core::JobInfo{}, blocker, boost::asio::bind_executor(io, [](auto) {}));
    };
    // Has to happen before io.run() starts the upload, so that its very first job already meets a
    // busy thread.
    if (c.holdAtRead == 0) holdThread();
    ScriptedBody src({filePart("a.txt", "A"), partHead("b.txt"), "BB", std::string(100, 'x') + "\r\n--XyZ--\r\n"},
                     false, [&] {
                       if (++reads == c.holdAtRead) holdThread();
                     });
    core::InflightFiles inflight;
    http::Request req;
    req.method = "POST";
    req.headers.set(http::Field::content_type, kType);
    req.body = &src;
    std::optional<SaveOutcome> out;
    SaveOptions options{.keep = 10, .disk = &pool};
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          FormBody body = formBody(req);
          out = co_await saveMultipart(std::move(body), dir, inflight, options);
          // Opened only after the outcome is in, so the thread stays taken for the rest of the
          // upload; opening it then lets the blocking job end.
          gate.open();
        },
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(out->error, c.error) << c.what << ": " << out->error.message();
    EXPECT_EQ(names(*out), c.saved) << c.what;
    // In the first case the folder may not exist, as the job that makes it was refused. Where it
    // does exist, it may hold only the reported files and nothing of b.txt.
    if (fs::is_directory(dir)) {
      EXPECT_EQ(namesIn(dir), std::set<std::string>(c.saved.begin(), c.saved.end())) << c.what;
    }
  }
}

}  // namespace
}  // namespace flitz::transfer
