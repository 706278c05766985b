// What the status item shows while uploads come in, as a pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flitz::desktop {

// One upload request in progress, as far as the item needs to know.
struct IncomingUpload {
  std::string name;        // the first file's name as sent
  std::size_t files = 0;   // file parts so far
  std::uint64_t received = 0;               // body bytes so far
  std::optional<std::uint64_t> total;       // Content-Length, when sent
};

struct TrayProgress {
  std::string label;  // beside the icon; empty when idle
  std::string title;  // the item's title / tooltip
  friend bool operator==(const TrayProgress&, const TrayProgress&) = default;
};

// The idle item: no label, title "Flitzbox".
// One upload:      label "12 %" (or "12,3 MB" without a known total),
//                  title "Flitzbox – empfängt Foto.heic: 12 %"
//                  ("Foto.heic und 2 weitere" once more files came);
//                  the name escaped by core::escapeControls.
// Several uploads: the sums, title "Flitzbox – empfängt 3 Uploads: 45 %";
//                  a percentage only when every total is known.
TrayProgress trayProgress(std::span<const IncomingUpload> uploads);

// Bytes in German decimal units: "999 B", "12,3 kB", "4,0 MB", "1,2 GB".
std::string germanBytes(std::uint64_t bytes);

}  // namespace flitz::desktop
