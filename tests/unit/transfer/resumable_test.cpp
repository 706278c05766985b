// The pure pieces of the resumable upload route: the checksum, the header
// values, the admission decision, the record, the registry's rules, and
// the files' life across a restart (the sweep) and at completion.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_folder.hpp"
#include "transfer/crc32c.hpp"
#include "transfer/resumable.hpp"
#include "transfer/resumable_files.hpp"
#include "transfer/sha256.hpp"
#include "transfer/upload_headers.hpp"

namespace flitz::transfer {
namespace {

using namespace std::chrono_literals;
using namespace test;

// Vectors of RFC 3720 B.4 (iSCSI), the reference for CRC32C.
TEST(Crc32c, MatchesTheReferenceVectorsAndChains) {
  std::string zeros(32, '\0'), ones(32, '\xff'), up(32, '\0');
  for (int i = 0; i < 32; ++i) up[i] = static_cast<char>(i);
  struct Case {
    std::string data;
    std::uint32_t want;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {zeros, 0x8A9136AAu},
      {ones, 0x62A8AB43u},
      {up, 0x46DD794Eu},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32c(c.data), c.want) << c.data.size();
  // A chunk checked in pieces, as the route does window by window.
  EXPECT_EQ(crc32c(std::string_view("56789"), crc32c(std::string_view("1234"))), 0xE3069283u);
  for (const auto& c : cases) EXPECT_EQ(crc32cTables(c.data), c.want) << c.data.size();
}

// The tables and the CPU's instruction fold 8 bytes a step and the rest one
// by one: every length around those steps, from every alignment, and
// chained at every split, gives the one value.
TEST(Crc32c, BothWaysAgreeAtEveryLengthAlignmentAndSplit) {
  std::string data(100, '\0');
  std::uint32_t x = 12345;
  for (char& ch : data) ch = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const auto bytewise = [](std::string_view s) {
    std::uint32_t c = ~0u;
    for (unsigned char b : s) {
      c ^= b;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
  };
  const Crc32cWay instruction = crc32cInstruction();
  for (std::size_t from = 0; from < 8; ++from) {
    for (std::size_t len = 0; from + len <= data.size(); ++len) {
      const std::string_view s(data.data() + from, len);
      const std::uint32_t want = bytewise(s);
      EXPECT_EQ(crc32cTables(s), want) << from << "+" << len;
      if (instruction) {
        EXPECT_EQ(instruction(s, 0), want) << from << "+" << len;
      }
      const std::size_t cut = len / 3;
      EXPECT_EQ(crc32c(s.substr(cut), crc32c(s.substr(0, cut))), want) << from << "+" << len;
    }
  }
}

TEST(UploadHeaders, OffsetIsAPlainNonNegativeInteger) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"0", 0},
      {" 8388608 ", 8388608},
      {"999999999999999", 999999999999999},
      {"1000000000000000", std::nullopt},  // 16 digits: past sf-integer
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1.0", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseUploadOffset(c.text), c.want) << c.text;
}

TEST(UploadHeaders, DigestTakesCrc32cAndSha256AndIgnoresOtherAlgorithms) {
  // SHA-256 of "abc" (FIPS 180-4's first example), as RFC 9530 writes it.
  const char* abc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
  const Sha256::Digest abcSum = sha256(std::string_view("abc"));
  struct Case {
    std::string text;
    bool wellFormed;
    std::optional<std::uint32_t> crc;
    bool sha;  // whether the SHA-256 of "abc" is to be checked
  } cases[] = {
      {"crc32c=:4waSgw==:", true, 0xE3069283u, false},
      {std::string("sha-256=:") + abc + ":, crc32c=:4waSgw==:", true, 0xE3069283u, true},
      {"crc32c=:4waSgw==:;x=1", true, 0xE3069283u, false},
      {std::string("sha-256=:") + abc + ":", true, std::nullopt, true},
      {std::string("sha-256=:") + abc + ":;x=1, md5=:AAAAAAAAAAAAAAAAAAAAAA==:", true, std::nullopt, true},
      {"md5=:AAAAAAAAAAAAAAAAAAAAAA==:", true, std::nullopt, false},
      {"sha-512=:AAAA:", true, std::nullopt, false},  // not ours to judge
      {"crc32c=:AAAA:", false, std::nullopt, false},       // 3 bytes
      {"crc32c=:AAAAAAAA:", false, std::nullopt, false},   // 6 bytes
      {"sha-256=:4waSgw==:", false, std::nullopt, false},  // 4 bytes
      {"sha-256=:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA:", false, std::nullopt, false},  // 36 bytes
      {"crc32c=4waSgw==", false, std::nullopt, false},     // not a byte sequence
      {"crc32c=:4waSg===:", false, std::nullopt, false},   // bad padding
      {"crc32c=:4wa*gw==:", false, std::nullopt, false},   // not base64
      {"CRC32C=:4waSgw==:", false, std::nullopt, false},   // keys are lower case
      {"", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const DigestRequest d = parseContentDigest(c.text);
    EXPECT_EQ(d.wellFormed, c.wellFormed) << c.text;
    if (c.wellFormed) {
      EXPECT_EQ(d.crc32c, c.crc) << c.text;
      EXPECT_EQ(d.sha256, c.sha ? std::optional(abcSum) : std::nullopt) << c.text;
    }
  }
}

TEST(UploadHeaders, PartialUploadTypeIgnoresCaseAndParameters) {
  EXPECT_TRUE(isPartialUpload("application/partial-upload"));
  EXPECT_TRUE(isPartialUpload("Application/Partial-Upload; charset=x"));
  EXPECT_FALSE(isPartialUpload("application/octet-stream"));
  EXPECT_FALSE(isPartialUpload(""));
}

// The floor here: 1 GiB of a 100 GiB disk (5 % is 5 GiB, the larger).
TEST(ResumableAdmission, CapsAndTheFloorCountingWhatIsPending) {
  constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
  const DiskSpace disk{.totalBytes = 100 * GiB, .freeBytes = 20 * GiB};
  const DiskFloor floor{};
  const ResumableCaps caps{.perPeer = 2, .total = 3};
  struct Case {
    ResumableLoad load;
    std::uint64_t size;
    std::optional<DiskSpace> space;
    Admission want;
  } cases[] = {
      {{}, 10 * GiB, disk, Admission::admitted},
      {{.fromPeer = 1, .total = 2}, 1, disk, Admission::admitted},
      {{.fromPeer = 2, .total = 2}, 1, disk, Admission::peerFull},
      {{.fromPeer = 0, .total = 3}, 1, disk, Admission::allFull},
      {{}, 15 * GiB, disk, Admission::admitted},  // leaves exactly the floor
      {{}, 15 * GiB + 1, disk, Admission::diskFull},
      // Each fits alone; together with what others still have to write, not.
      {{.fromPeer = 0, .total = 1, .pending = 10 * GiB}, 6 * GiB, disk, Admission::diskFull},
      {{.total = 1, .pending = UINT64_MAX}, UINT64_MAX, disk, Admission::diskFull},
      {{}, 1000 * GiB, std::nullopt, Admission::admitted},  // the system cannot tell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideAdmission(c.load, c.size, c.space, floor, caps), c.want)
        << c.load.fromPeer << "/" << c.load.total << "/" << c.load.pending << " + " << c.size;
  }
}

ResumableRecord sample(std::string folder, std::string peer = "10.0.0.2", std::uint64_t size = 10) {
  return ResumableRecord{.id = *newUploadId(), .file = newFileKey(), .name = "Urlaub <1>.mp4", .size = size,
                         .modified = 1700000000123, .peer = peer, .shownPeer = peer, .folder = std::move(folder),
                         .created = Nanotime(1s)};
}

TEST(ResumableRecord, RoundTripsAndRefusesWhatIsNotOne) {
  ResumableRecord r = sample("/home/u/Downloads");
  const auto back = decodeRecord(encodeRecord(r));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, r.id);
  EXPECT_EQ(back->file, r.file);
  EXPECT_EQ(back->name, r.name);
  EXPECT_EQ(back->size, r.size);
  EXPECT_EQ(back->modified, r.modified);
  EXPECT_EQ(back->folder, r.folder);
  EXPECT_EQ(back->created, r.created);
  r.modified.reset();
  EXPECT_EQ(decodeRecord(encodeRecord(r))->modified, std::nullopt);

  for (std::string_view bad : {"", "{}", "[]", "{\"id\":1}"}) EXPECT_FALSE(decodeRecord(bad)) << bad;
  ResumableRecord wrongFile = r;
  wrongFile.file = "../../etc/passwd";  // the record names the data file: only our own keys
  EXPECT_FALSE(decodeRecord(encodeRecord(wrongFile)));
}

TEST(ResumableIds, AreUrlSafe128BitAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = newUploadId();
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 22u);
    EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(*id).second);
  }
}

class Registry : public ::testing::Test {
 protected:
  ResumableUploads uploads{std::chrono::hours(24), ResumableCaps{.perPeer = 2, .total = 3}};
  Nanotime t0 = Nanotime(1000s);

  ResumableRecord admitted(std::string peer, Nanotime at) {
    ResumableRecord r = sample("/ziel", std::move(peer));
    EXPECT_EQ(uploads.admit(r, std::nullopt, DiskFloor{}, at), Admission::admitted);
    uploads.release(r.id, 0, false, at);
    return r;
  }
};

// One request at a time per upload, and only at the offset the server has.
TEST_F(Registry, ClaimsNeedTheStoredOffsetAndAreExclusive) {
  const ResumableRecord r = admitted("a", t0);
  using R = ResumableUploads::ClaimResult;
  EXPECT_EQ(uploads.claim(r.id, 3, t0).result, R::wrongOffset);
  EXPECT_EQ(uploads.claim("unbekannt", 0, t0).result, R::notFound);
  const auto first = uploads.claim(r.id, 0, t0);
  ASSERT_EQ(first.result, R::claimed);
  EXPECT_EQ(first.record.id, r.id);
  const auto second = uploads.claim(r.id, 0, t0);
  EXPECT_EQ(second.result, R::busy);
  EXPECT_EQ(second.progress.offset, 0u);
  uploads.release(r.id, 4, true, t0 + 1s);
  EXPECT_EQ(uploads.find(r.id, t0 + 1s)->offset, 4u);
  EXPECT_EQ(uploads.claim(r.id, 0, t0 + 1s).result, R::wrongOffset);
  EXPECT_EQ(uploads.claim(r.id, 4, t0 + 1s).result, R::claimed);
}

// 24 hours after the last append, not after the creation; an expired upload
// no longer counts against the caps and is handed out once for removal.
TEST_F(Registry, ExpiryCountsFromTheLastAppend) {
  const ResumableRecord r = admitted("a", t0);
  ASSERT_EQ(uploads.claim(r.id, 0, t0 + 20h).result, ResumableUploads::ClaimResult::claimed);
  uploads.release(r.id, 5, true, t0 + 20h);
  EXPECT_TRUE(uploads.find(r.id, t0 + 43h));
  EXPECT_TRUE(uploads.takeExpired(t0 + 43h).empty());
  EXPECT_FALSE(uploads.find(r.id, t0 + 44h));
  EXPECT_EQ(uploads.claim(r.id, 5, t0 + 44h).result, ResumableUploads::ClaimResult::notFound);
  admitted("a", t0 + 44h);  // the cap of 2 counts only the live one
  admitted("a", t0 + 44h);
  const auto gone = uploads.takeExpired(t0 + 44h);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, r.id);
  EXPECT_TRUE(uploads.takeExpired(t0 + 44h).empty());
}

TEST_F(Registry, CapsPerPeerAndInTotal) {
  admitted("a", t0);
  admitted("a", t0);
  EXPECT_EQ(uploads.admit(sample("/ziel", "a"), std::nullopt, DiskFloor{}, t0), Admission::peerFull);
  admitted("b", t0);
  EXPECT_EQ(uploads.admit(sample("/ziel", "c"), std::nullopt, DiskFloor{}, t0), Admission::allFull);
}

// The desktop's view: progress and waiting, never the id.
TEST_F(Registry, ListingShowsProgressAndWaitingButNoId) {
  const ResumableRecord r = admitted("10.0.0.2", t0);
  ASSERT_EQ(uploads.claim(r.id, 0, t0).result, ResumableUploads::ClaimResult::claimed);
  uploads.moved(r.id, 3, t0 + 1s);
  auto list = uploads.listing(t0 + 2s);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].received, 3u);
  EXPECT_EQ(list[0].total, 10u);
  EXPECT_FALSE(list[0].waiting);
  EXPECT_EQ(uploads.active(t0 + 2s), 1u);
  uploads.release(r.id, 3, true, t0 + 2s);
  list = uploads.listing(t0 + 17s);
  EXPECT_TRUE(list[0].waiting);
  EXPECT_EQ(uploads.active(t0 + 17s), 0u);
  EXPECT_EQ(list[0].name.find(r.id), std::string::npos);
  EXPECT_EQ(list[0].peer, "10.0.0.2");
}

void setMtime(const std::string& path, Nanotime t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const struct timeval tv[2] = {{s, 0}, {s, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
}

// A restart keeps what is live and consistent; the rest goes, data and
// record, and nothing the sweep does not know is touched.
TEST(ResumableFiles, SweepKeepsLiveUploadsAndRemovesTheRest) {
  TempDir dir;
  const std::string records = dir / "state";
  const std::string target = dir / "ziel";
  const auto now = std::chrono::time_point_cast<Nanotime::duration>(std::chrono::system_clock::now());
  struct Case {
    const char* what;
    std::string data;  // written to the data file
    bool removeData;
    Nanotime mtime;
    bool kept;
  } cases[] = {
      {"live", "12345", false, now - 1h, true},
      {"expired", "12345", false, now - 25h, false},
      {"data gone", "", true, now, false},
      {"data longer than the size", "12345678901", false, now, false},
  };
  std::vector<ResumableRecord> made;
  for (const auto& c : cases) {
    ResumableRecord r = sample(target);
    ASSERT_FALSE(createUploadFiles(records, r)) << c.what;
    touch(r.dataPath(), c.data);
    if (c.removeData) std::filesystem::remove(r.dataPath());
    if (!c.removeData) setMtime(r.dataPath(), c.mtime);
    made.push_back(r);
  }
  touch(dir / "state/kaputt.json", "{nicht json");
  touch(dir / "state/abc.json.tmp", "halb");
  touch(dir / "ziel/.flitzbox-wartet-fremd", "not ours");
  touch(dir / "ziel/Foto.jpg", "user file");

  const auto restored = sweepUploads(records, now, 24h);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].record.id, made[0].id);
  EXPECT_EQ(restored[0].offset, 5u);
  EXPECT_EQ(namesIn(records), std::set<std::string>{made[0].file + ".json"});
  EXPECT_EQ(namesIn(target),
            (std::set<std::string>{"Foto.jpg", ".flitzbox-wartet-fremd", ".flitzbox-wartet-" + made[0].file}));
  // The record is the user's own: it holds the id.
  struct stat st;
  ASSERT_EQ(::stat(recordPath(records, made[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No file name tells the id.
  for (const auto& n : namesIn(target)) EXPECT_EQ(n.find(made[0].id), std::string::npos);
}

// Appends cut back what a killed run wrote past the confirmed offset; the
// complete file gets the first free name and never replaces one.
TEST(ResumableFiles, AppendAndPublishLikeAnUpload) {
  TempDir dir;
  const std::string records = dir / "state";
  ResumableRecord r = sample(dir / "ziel", "p", 6);
  r.name = "Bericht.pdf";
  ASSERT_FALSE(createUploadFiles(records, r));
  touch(r.dataPath(), "abcXYZ");  // 3 confirmed, 3 more never confirmed
  auto fd = openForAppend(r, 3);
  ASSERT_TRUE(fd);
  EXPECT_EQ(std::filesystem::file_size(r.dataPath()), 3u);
  ASSERT_FALSE(writeAt(fd->get(), "def", 3, 3));
  ASSERT_FALSE(settle(fd->get(), 6));
  EXPECT_FALSE(openForAppend(r, 7));  // shorter than the offset: not ours to invent

  touch(dir / "ziel/Bericht.pdf", "the user's");
  const auto entry = publishUpload(records, r, std::move(*fd));
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->Name, "Bericht (1).pdf");
  EXPECT_EQ(entry->Size, 6);
  EXPECT_EQ(slurp(dir / "ziel/Bericht (1).pdf"), "abcdef");
  EXPECT_EQ(slurp(dir / "ziel/Bericht.pdf"), "the user's");
  EXPECT_EQ(namesIn(dir / "ziel"), (std::set<std::string>{"Bericht.pdf", "Bericht (1).pdf"}));
  EXPECT_TRUE(namesIn(records).empty());
}

}  // namespace
}  // namespace flitz::transfer
