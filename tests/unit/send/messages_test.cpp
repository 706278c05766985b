/*
 * Pins the German texts that the sending side shows: sizes, progress, reasons why a file or a
 * whole transfer failed, and replies from the server. Each function under test turns plain values
 * into a string without any connection, so most tests are tables of input and exact wording. Two
 * of them guard more than wording: listenerRefusal decides whether sending may go ahead, with an
 * empty string as permission, and serverText keeps control characters in a reply from reaching the
 * terminal.
 */
#include "send/messages.hpp"

#include <gtest/gtest.h>

#include "send/outbox_client.hpp"


namespace flitz::send {
namespace {

TEST(SizeText, FollowsTheHostPageFormat) {
  // The unit is chosen from the exact byte count before rounding, so 1048575 bytes stay in KB and
  // read 1024.0 KB instead of 1.0 MB. Bytes have no decimals, KB and MB have one, GB has two. GB
  // is the largest unit, so the highest 64-bit value gives 17179869184.00 GB and must not overflow
  // while it is rounded up.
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
  // The percentage is cut off, not rounded, so one missing byte keeps it at 99 although the size
  // already rounds to the full 2.00 GB.
  EXPECT_EQ(progressText(2147483647ull, 2147483648ull), "Sende … 99 % (2.00 GB von 2.00 GB)");
  // A file that grew while it was sent never shows more than 100 %.
  EXPECT_EQ(progressText(3000, 2000), "Sende … 100 % (2.9 KB von 2.0 KB)");
  // An empty file has no total to divide by and counts as complete.
  EXPECT_EQ(progressText(0, 0), "Sende … 100 % (0 B von 0 B)");
}

TEST(FileErrorText, NamesTheCommonReasonsInGerman) {
  // Two different error codes share the text about missing read permission. fileChanged is one of
  // the client's own codes, so the lookup has to handle more than the standard errors.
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
  // A reason without its own text falls back to the system's message. The expectation is built
  // from the same message, so it does not depend on the platform's wording.
  const auto io = std::make_error_code(std::errc::io_error);
  EXPECT_EQ(fileErrorText(io), "nicht lesbar (" + io.message() + ")");
}

TEST(FailureText, NamesTheTimeThatRanOut) {
  using std::chrono::milliseconds;
  // The default values have to match the 5, 10 and 30 seconds in the texts below; changing a
  // default breaks these rows.
  const ClientDeadlines real;
  // Times that are not whole seconds are shown in milliseconds: 1500 appears as 1500 ms and is not
  // shortened to 1 s.
  const ClientDeadlines shortened{milliseconds(500), milliseconds(1000), milliseconds(1500)};
  const char* where = "127.0.0.1:5757";
  const struct {
    ClientError error;
    // A reference to one of the two objects above, which therefore have to outlive the table.
    const ClientDeadlines& deadlines;
    const char* text;
  } cases[] = {
      {ClientError::connectTimedOut, real,
       "Zeitüberschreitung: 127.0.0.1:5757 nimmt innerhalb von 5 s keine Verbindung an. Es wurde nichts "
       "gesendet.\n"},
      {ClientError::connectTimedOut, shortened,
       "Zeitüberschreitung: 127.0.0.1:5757 nimmt innerhalb von 500 ms keine Verbindung an. Es wurde nichts "
       "gesendet.\n"},
      {ClientError::infoTimedOut, real,
       "Zeitüberschreitung: Das Programm auf 127.0.0.1:5757 hat nicht innerhalb von 10 s geantwortet. Es wurde "
       "keine Datei gesendet.\n"},
      {ClientError::sendStalled, real,
       "Zeitüberschreitung: Flitzbox hat 30 s lang keine Daten angenommen. Senden abgebrochen.\n"},
      {ClientError::replyTimedOut, shortened,
       "Zeitüberschreitung: Flitzbox hat nach dem Senden nicht innerhalb von 1500 ms geantwortet.\n"},
      {ClientError::noInstance, real,
       "Flitzbox läuft nicht auf diesem Rechner (keine Verbindung zu 127.0.0.1:5757). Bitte zuerst Flitzbox "
       "starten.\n"},
      {ClientError::notFlitzbox, real, "Auf 127.0.0.1:5757 antwortet kein Flitzbox.\n"},
      {ClientError::connectionLost, real, "Verbindung zu Flitzbox abgebrochen.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureText(make_error_code(c.error), where, c.deadlines), c.text) << int(c.error);
  }
}

TEST(ListenerRefusal, OnlyThisUsersListenerPasses) {
  const char* where = "127.0.0.1:5757";
  EXPECT_EQ(listenerRefusal(1000u, 1000, where), "");
  // Root may use its own listener. The rule is that both uids are equal, with no special treatment
  // for 0.
  EXPECT_EQ(listenerRefusal(0u, 0, where), "");
  EXPECT_EQ(listenerRefusal(65534u, 1000, where),
            "Auf 127.0.0.1:5757 lauscht ein Programm eines anderen Benutzers (uid 65534), nicht dein Flitzbox. "
            "Es wurde nichts gesendet.\n");
  // Root's listener is another user's too.
  EXPECT_NE(listenerRefusal(0u, 1000, where), "");
  // Not knowing is no permission.
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  // The first argument holds either a uid or the error from looking it up. An error refuses as
  // well, and the reason goes into the text.
  EXPECT_EQ(listenerRefusal(boost::system::error_code(denied), 1000, where),
            "Nicht feststellbar, wem das Programm auf 127.0.0.1:5757 gehört (" + denied.message() +
                "). Es wurde nichts gesendet.\n");
}

TEST(ServerText, ShowsControlsAndEscapeSequencesEscaped) {
  const struct {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"2 Datei(en) bereitgestellt", "2 Datei(en) bereitgestellt"},
      {"Speicherfehler\n", "Speicherfehler"},  // the reply's own line break
      {"a\n\n", "a\\x0a"},
      {"\x1b]0;Titel\x07", "\\x1b]0;Titel\\x07"},        // OSC: window title
      {"\x1b[2J\x1b[1A", "\\x1b[2J\\x1b[1A"},             // CSI: clear, cursor up
      {"\xc2\x9b" "31m", "\\u009b31m"},                      // C1 CSI
      {"Über\rDEL\x7f", "Über\\x0dDEL\\x7f"},
      {"kaputt\xff", "kaputt\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(serverText(c.sent), c.shown) << c.sent;
}

}  // namespace
}  // namespace flitz::send
