// JSON string escaping shared by every JSON the program writes (replies and
// the configuration file).
//
// Non-ASCII passes unescaped; <, > and & become \u003c, \u003e, \u0026 and
// U+2028/U+2029 become \u2028/\u2029, so the text is safe inside HTML and
// JavaScript; " and \ get a backslash; \n \r \t \b \f their short forms;
// other control characters \u00xx (lower-case hex); every byte that is not
// part of valid UTF-8 becomes \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace flitz::core {

void appendJsonString(std::string& out, std::string_view s);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUtf8(std::string_view s);

}  // namespace flitz::core
