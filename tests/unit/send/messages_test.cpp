#include "send/messages.hpp"

#include <gtest/gtest.h>

#include "send/outbox_client.hpp"


namespace flitz::send {
namespace {

TEST(SizeText, FollowsTheHostPageFormat) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      // Exact ties round up, as JavaScript's toFixed does (printf would
      // give 1.2 and 1.12).
      {1280, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"},
      {2147483648ull, "2.00 GB"},
      {1207959552ull, "1.13 GB"},  // 1.125 exactly
      {18446744073709551615ull, "17179869184.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;
}

TEST(ProgressText, ShowsWholePercentAndBothSizes) {
  EXPECT_EQ(progressText(0, 2147483648ull), "Sende … 0 % (0 B von 2.00 GB)");
  EXPECT_EQ(progressText(1073741824ull, 2147483648ull), "Sende … 50 % (1.00 GB von 2.00 GB)");
  EXPECT_EQ(progressText(2147483647ull, 2147483648ull), "Sende … 99 % (2.00 GB von 2.00 GB)");
  // A file that grew while it was sent never shows more than 100 %.
  EXPECT_EQ(progressText(3000, 2000), "Sende … 100 % (2.9 KB von 2.0 KB)");
  EXPECT_EQ(progressText(0, 0), "Sende … 100 % (0 B von 0 B)");
}

TEST(FileErrorText, NamesTheCommonReasonsInGerman) {
  const struct {
    std::error_code ec;
    const char* text;
  } cases[] = {
      {std::make_error_code(std::errc::no_such_file_or_directory), "Datei nicht gefunden"},
      {std::make_error_code(std::errc::permission_denied), "keine Leseberechtigung"},
      {std::make_error_code(std::errc::operation_not_permitted), "keine Leseberechtigung"},
      {std::make_error_code(std::errc::is_a_directory), "ist ein Ordner"},
      {std::make_error_code(std::errc::not_supported), "keine gewöhnliche Datei"},
      {make_error_code(ClientError::fileChanged), "hat sich beim Senden verändert"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileErrorText(c.ec), c.text) << c.ec.message();
  const auto io = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(fileErrorText(io), "nicht lesbar (" + io.message() + ")");
}

}  // namespace
}  // namespace flitz::send
