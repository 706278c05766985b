/*
 * Turns error codes, byte counts and deadlines into the German texts of the upload command.
 * sizeText picks a unit and lets fixed do the rounding, and progressText joins it with
 * percentSent; failureText names its time limits through durationText. The texts about a whole
 * upload end in a line break, while those about a file, a size or the progress are bare, so the
 * caller must place them in a line.
 */
#include "send/messages.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace flitz::send {
namespace {

// value / unit rounded to `places` decimals, ties away from zero as
// JavaScript's toFixed rounds them (ECMA-262 Number.prototype.toFixed: "if
// there are two such n, pick the larger"); printf would round 1280 bytes to
// "1.2 KB" where the host page shows "1.3 KB". 128-bit so that no size
// overflows.
// `places` is 1 or 2.
std::string fixed(std::uint64_t value, std::uint64_t unit, int places) {
  const unsigned scale = places == 2 ? 100 : 10;
  // Adding half a unit before the division rounds to nearest: 1280 bytes in KB give (12800 + 512)
  // / 1024 = 13, shown as "1.3".
  const unsigned __int128 scaled = (static_cast<unsigned __int128>(value) * scale + unit / 2) / unit;
  const auto whole = static_cast<std::uint64_t>(scaled / scale);
  const auto fraction = static_cast<unsigned>(scaled % scale);
  std::string out = std::to_string(whole);
  out.push_back('.');
  // The tens digit is written even when zero, so a fraction of 5 with two places reads "05", not
  // "5".
  if (places == 2) out.push_back(static_cast<char>('0' + fraction / 10));
  out.push_back(static_cast<char>('0' + fraction % 10));
  return out;
}

}  // namespace

std::string fileErrorText(std::error_code ec) {
  if (ec == std::errc::no_such_file_or_directory) return "Datei nicht gefunden";
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return "keine Leseberechtigung";
  }
  if (ec == std::errc::is_a_directory) return "ist ein Ordner";
  if (ec == std::errc::not_supported) return "keine gewöhnliche Datei";
  if (ec == ClientError::fileChanged) return "hat sich beim Senden verändert";
  return "nicht lesbar (" + ec.message() + ")";
}

// The unit is chosen before rounding, so 1048575 bytes stay in KB and show as "1024.0 KB".
std::string sizeText(std::uint64_t b) {
  if (b < 1024) return std::to_string(b) + " B";
  if (b < 1048576) return fixed(b, 1024, 1) + " KB";
  if (b < 1073741824) return fixed(b, 1048576, 1) + " MB";
  return fixed(b, 1073741824, 2) + " GB";
}

unsigned percentSent(std::uint64_t sent, std::uint64_t total) {
  // Also keeps the division below from dividing by zero.
  if (total == 0) return 100;
  // 128-bit: sent * 100 overflows 64 bits from 184 PB on.
  return static_cast<unsigned>(static_cast<unsigned __int128>(std::min(sent, total)) * 100 / total);
}

std::string progressText(std::uint64_t sent, std::uint64_t total) {
  return "Sende … " + std::to_string(percentSent(sent, total)) + " % (" + sizeText(sent) + " von " +
         sizeText(total) + ")";
}

std::string durationText(std::chrono::milliseconds d) {
  // 5000 ms becomes "5 s", but 1500 ms stays "1500 ms" so that no part of the limit is lost.
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string failureText(std::error_code ec, std::string_view where, const ClientDeadlines& deadlines) {
  const std::string at(where);
  if (ec == ClientError::noInstance) {
    return "Flitzbox läuft nicht auf diesem Rechner (keine Verbindung zu " + at +
           "). Bitte zuerst Flitzbox starten.\n";
  }
  if (ec == ClientError::notFlitzbox) return "Auf " + at + " antwortet kein Flitzbox.\n";
  // Gives no reason, because the upload has already passed the file and its error to the
  // fileFailed event, if one is set.
  if (ec == ClientError::fileReadFailed) return "Senden abgebrochen.\n";
  if (ec == ClientError::connectTimedOut) {
    return "Zeitüberschreitung: " + at + " nimmt innerhalb von " + durationText(deadlines.connect) +
           " keine Verbindung an. Es wurde nichts gesendet.\n";
  }
  if (ec == ClientError::infoTimedOut) {
    return "Zeitüberschreitung: Das Programm auf " + at + " hat nicht innerhalb von " +
           durationText(deadlines.info) + " geantwortet. Es wurde keine Datei gesendet.\n";
  }
  if (ec == ClientError::sendStalled) {
    return "Zeitüberschreitung: Flitzbox hat " + durationText(deadlines.progress) +
           " lang keine Daten angenommen. Senden abgebrochen.\n";
  }
  // Names the progress limit, since uploadToOutbox waits that long for the reply as well.
  if (ec == ClientError::replyTimedOut) {
    return "Zeitüberschreitung: Flitzbox hat nach dem Senden nicht innerhalb von " +
           durationText(deadlines.progress) + " geantwortet.\n";
  }
  // Reached by connectionLost and by any code not matched above.
  return "Verbindung zu Flitzbox abgebrochen.\n";
}

std::string listenerRefusal(const Result<std::uint32_t>& owner, std::uint32_t me,
                            std::string_view where) {
  const std::string at(where);
  // Must come before the comparison, as a failed lookup holds no owner to read.
  if (!owner) {
    return "Nicht feststellbar, wem das Programm auf " + at + " gehört (" + owner.error().message() +
           "). Es wurde nichts gesendet.\n";
  }
  if (*owner == me) return {};
  return "Auf " + at + " lauscht ein Programm eines anderen Benutzers (uid " + std::to_string(*owner) +
         "), nicht dein Flitzbox. Es wurde nichts gesendet.\n";
}

std::string serverText(std::string_view text) {
  // Done before logSafe, which would otherwise turn the final line break into a visible escape;
  // further line breaks are left for it to escape.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return core::logSafe(text);
}

}  // namespace flitz::send
