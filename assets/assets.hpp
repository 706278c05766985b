// The web assets, embedded by the build (assets/CMakeLists.txt).
//
// Each span covers the bytes of the file of the same name in this folder,
// unchanged. The data is constant, lives for the whole process and is
// constant-initialised, so it may be read from any thread, at any time
// (static initialisers included), and handed to the HTTP layer as a body
// piece without copying.
#pragma once

#include <span>
#include <string_view>

namespace flitz::assets {

extern const std::span<const unsigned char> phoneHtml;  // phone.html: the phone page
extern const std::span<const unsigned char> hostHtml;   // host.html: the host page, with __PHONEURL__ marks
extern const std::span<const unsigned char> pickupHtml; // pickup.html: the phone's list of outbox files
extern const std::span<const unsigned char> logoPNG;    // logo.png: 256 x 256 RGBA
extern const std::span<const unsigned char> trayPNG;    // tray.png: the tray icon

inline std::string_view text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace flitz::assets
