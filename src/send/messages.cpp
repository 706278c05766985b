#include "send/messages.hpp"

#include <algorithm>

#include "send/outbox_client.hpp"

namespace flitz::send {
namespace {

// value / unit rounded to `places` decimals, ties away from zero as
// JavaScript's toFixed rounds them (ECMA-262 Number.prototype.toFixed: "if
// there are two such n, pick the larger"); printf would round 1280 bytes to
// "1.2 KB" where the host page shows "1.3 KB". 128-bit so that no size
// overflows.
std::string fixed(std::uint64_t value, std::uint64_t unit, int places) {
  unsigned __int128 scale = places == 2 ? 100 : 10;
  const unsigned __int128 scaled = (value * scale + unit / 2) / unit;
  const auto whole = static_cast<std::uint64_t>(scaled / scale);
  auto frac = std::to_string(static_cast<unsigned>(scaled % scale));
  while (frac.size() < std::size_t(places)) frac.insert(0, "0");
  return std::to_string(whole) + "." + frac;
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

std::string sizeText(std::uint64_t b) {
  if (b < 1024) return std::to_string(b) + " B";
  if (b < 1048576) return fixed(b, 1024, 1) + " KB";
  if (b < 1073741824) return fixed(b, 1048576, 1) + " MB";
  return fixed(b, 1073741824, 2) + " GB";
}

unsigned percentSent(std::uint64_t sent, std::uint64_t total) {
  if (total == 0) return 100;
  // 128-bit: sent * 100 overflows 64 bits from 184 PB on.
  return static_cast<unsigned>(static_cast<unsigned __int128>(std::min(sent, total)) * 100 / total);
}

std::string progressText(std::uint64_t sent, std::uint64_t total) {
  return "Sende … " + std::to_string(percentSent(sent, total)) + " % (" + sizeText(sent) + " von " +
         sizeText(total) + ")";
}

}  // namespace flitz::send
