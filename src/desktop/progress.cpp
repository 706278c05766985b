#include "desktop/progress.hpp"

#include <iterator>

#include "core/text.hpp"

namespace flitz::desktop {

std::string germanBytes(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  // Tenths of the unit, rounded down, in integers: no locale, no float.
  std::uint64_t scale = 1000;
  while (unit + 1 < std::size(kUnits) && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  const std::uint64_t tenths = bytes / (scale / 10);
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

TrayProgress trayProgress(std::span<const IncomingUpload> uploads) {
  if (uploads.empty()) return {"", "Flitzbox"};
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  bool totalsKnown = true;
  for (const IncomingUpload& u : uploads) {
    received += u.received;
    if (u.total) {
      total += *u.total;
    } else {
      totalsKnown = false;
    }
  }
  std::string amount;
  if (totalsKnown && total > 0) {
    // Capped: a body may run past its announced length before it is cut.
    // Rounded down, so "100 %" means done; 128 bits keep received * 100
    // from overflowing.
    const auto percent =
        received >= total ? 100 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(received) * 100 / total);
    amount = std::to_string(percent) + " %";
  } else {
    amount = germanBytes(received);
  }
  std::string what;
  if (uploads.size() == 1) {
    const IncomingUpload& u = uploads.front();
    // The name is as the phone sent it: escaped like a notification's.
    what = u.name.empty() ? "1 Upload" : core::escapeControls(u.name);
    if (!u.name.empty() && u.files > 1) what += " und " + std::to_string(u.files - 1) + " weitere";
  } else {
    what = std::to_string(uploads.size()) + " Uploads";
  }
  return {amount, "Flitzbox – empfängt " + what + ": " + amount};
}

}  // namespace flitz::desktop
