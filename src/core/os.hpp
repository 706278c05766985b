// The operating systems whose rules the program knows, and the one it was
// built for. Platform choices are pure functions of an Os, so a test asks
// them for every system in one table.
#pragma once

namespace flitz::core {

enum class Os { macos, linux, windows };

#if defined(__APPLE__)
inline constexpr Os kThisOs = Os::macos;
#elif defined(_WIN32)
inline constexpr Os kThisOs = Os::windows;
#else
inline constexpr Os kThisOs = Os::linux;
#endif

}  // namespace flitz::core
