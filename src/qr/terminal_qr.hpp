// The QR code of a text drawn as terminal text, for a machine whose screen
// shows no tray or browser: the same symbol that "/qr" serves, two module
// rows per line of Unicode half blocks.
//
// Each character cell holds one module column and two module rows: the
// upper half block U+2580 for dark over light, the lower half block U+2584
// for light over dark, the full block U+2588 for two dark modules and a
// blank for two light ones. Terminal cells are about twice as high as wide,
// so the modules come out square. Every line sets its colours with 256-colour
// SGR codes (ECMA-48 8.3.117; 16 is #000000, 231 is #FFFFFF in the xterm
// cube) and resets them before the line break: a scanner needs dark modules
// on a light ground, and a dark terminal theme would otherwise invert the
// code. The fixed cube entries are used because the sixteen basic colours
// are the ones themes repaint. The quiet zone of the symbol is drawn too.
//
// Pure functions, no state; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "qr/qr_code.hpp"

namespace flitz::qr {

inline constexpr std::string_view kTerminalDarkOnLight = "\x1b[38;5;16;48;5;231m";
inline constexpr std::string_view kTerminalReset = "\x1b[0m";

// The grid as lines of half blocks, each line framed by kTerminalDarkOnLight
// and kTerminalReset and ended by "\n". A grid with an odd number of rows
// gets a light lower half in its last line. An empty grid gives "".
std::string halfBlockText(const ModuleGrid& grid);

// encodeQr and halfBlockText in one step; fails as encodeQr does
// (ImageError::qrEncode).
Result<std::string> terminalQr(std::string_view text);

// What a terminal user is shown for a URL: intro and url on one line, and,
// when withQr is set, the QR code of url below it, framed by blank lines.
// Without the code when it cannot be drawn (a URL too long for any symbol).
std::string urlWithQr(std::string_view intro, std::string_view url, bool withQr);

}  // namespace flitz::qr
