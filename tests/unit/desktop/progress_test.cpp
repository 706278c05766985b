// What the status item shows while uploads run.
#include "desktop/progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace flitz::desktop {
namespace {

// Percentages are rounded down and capped at 100: 12 of 99 million gives 12 %, and 999 of 1000
// stays at 99 %. Without a usable total the label shows bytes instead.
TEST(TrayProgress, LabelAndTitlePerSituation) {
  struct Case {
    const char* what;
    // Each upload lists its name, number of files, bytes received and the total if one was
    // announced. A file count of 3 reads as the name "und 2 weitere".
    std::vector<IncomingUpload> uploads;
    TrayProgress want;
  } cases[] = {
      {"idle", {}, {"", "Flitzbox"}},
      {"one with a total", {{"Foto.heic", 1, 12'000'000, 99'000'000}},
       {"12 %", "Flitzbox – empfängt Foto.heic: 12 %"}},
      {"rounded down until complete", {{"a", 1, 999, 1000}}, {"99 %", "Flitzbox – empfängt a: 99 %"}},
      {"complete", {{"a", 1, 1000, 1000}}, {"100 %", "Flitzbox – empfängt a: 100 %"}},
      {"a body longer than announced", {{"a", 1, 2000, 1000}}, {"100 %", "Flitzbox – empfängt a: 100 %"}},
      {"zero-length total", {{"a", 1, 0, 0}}, {"0 B", "Flitzbox – empfängt a: 0 B"}},
      {"no total: bytes", {{"Video.mov", 1, 12'345'678, std::nullopt}},
       {"12,3 MB", "Flitzbox – empfängt Video.mov: 12,3 MB"}},
      {"more files in one request", {{"Foto.heic", 3, 0, 100}},
       {"0 %", "Flitzbox – empfängt Foto.heic und 2 weitere: 0 %"}},
      {"no name yet", {{"", 0, 500, 1000}}, {"50 %", "Flitzbox – empfängt 1 Upload: 50 %"}},
      {"a name as sent is escaped", {{"rechnung\u202Egpj.exe\n\xff", 1, 0, 100}},
       {"0 %", "Flitzbox – empfängt rechnung\\u202egpj.exe\\x0a\\xff: 0 %"}},
      {"several, sums", {{"a", 1, 100, 1000}, {"b", 1, 350, 1000}, {"c", 1, 0, 0}},
       {"22 %", "Flitzbox – empfängt 3 Uploads: 22 %"}},
      {"several, one total unknown", {{"a", 1, 1500, 1000}, {"b", 1, 1000, std::nullopt}},
       {"2,5 kB", "Flitzbox – empfängt 2 Uploads: 2,5 kB"}},
      {"huge sizes do not overflow", {{"a", 1, 9'000'000'000'000'000'000u, 18'000'000'000'000'000'000u}},
       {"50 %", "Flitzbox – empfängt a: 50 %"}},
  };
  // Several uploads are summed before dividing: 100 + 350 + 0 of 1000 + 1000 + 0 is 450 of 2000,
  // shown as 22 %. One unknown total switches the sum to bytes: 1500 + 1000 gives "2,5 kB". In the
  // huge row, multiplying the received bytes by 100 in 64 bits would overflow.
  for (const auto& c : cases) EXPECT_EQ(trayProgress(c.uploads), c.want) << c.what;
}

// Units step by 1000 and the single decimal is cut, not rounded: 1999 gives "1,9 kB", and 999,999
// stays "999,9 kB" instead of turning into "1000,0 kB". The last row is the largest 64-bit value.
TEST(GermanBytes, DecimalUnitsWithCommaRoundedDown) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1,0 kB"},        {1999, "1,9 kB"},
      {999'999, "999,9 kB"}, {1'000'000, "1,0 MB"}, {4'200'000'000, "4,2 GB"}, {18'446'744'073'709'551'615u, "18,4 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(germanBytes(c.bytes), c.want) << c.bytes;
}

}  // namespace
}  // namespace flitz::desktop
