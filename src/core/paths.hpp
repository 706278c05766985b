// Where the program's folders lie, and lexical path handling.
//
// The choice of base folder per operating system is a pure function of the
// environment so tests can ask it for every system; the functions without an
// `Os` argument answer for the system the program was built for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/os.hpp"

namespace flitz::core {

// Reads an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup processEnv();

// Home folder: $HOME when set and non-empty, else none.
std::optional<std::string> homeFolder(const EnvLookup& env);

// Per-user configuration base: macOS ~/Library/Application Support,
// Linux $XDG_CONFIG_HOME (absolute) else ~/.config. None without a home.
std::optional<std::string> userConfigBase(Os os, const EnvLookup& env);

// Per-user cache base: macOS ~/Library/Caches, Linux $XDG_CACHE_HOME
// (absolute) else ~/.cache. None without a home.
std::optional<std::string> userCacheBase(Os os, const EnvLookup& env);

// Per-user state base: macOS ~/Library/Application Support, Linux
// $XDG_STATE_HOME (absolute) else ~/.local/state. None without a home.
std::optional<std::string> userStateBase(Os os, const EnvLookup& env);

// Lexical cleaning: repeated slashes merged, "." dropped, ".." resolved
// against the element before it (dropped at the root), trailing slash
// removed; an empty result becomes ".".
std::string cleanPath(std::string_view p);

// a + "/" + b, cleaned.
std::string joinPath(std::string_view a, std::string_view b);

// Home + "Downloads", or "." without a home folder.
std::string downloadsDir();

// Cache base + "Flitzbox" (or "flitzbox-outbox" without a cache base).
// Moves a legacy "Sausbox" folder into place when the outbox is missing.
// Creates nothing else.
std::string outboxDir();
std::string outboxDirIn(const std::optional<std::string>& cacheBase);

// State base + "Flitzbox/uploads": the records of unfinished resumable
// uploads (or "flitzbox-uploads" without a state base). Creates nothing.
std::string uploadRecordsDir();

// Default device name: the host name up to its first dot (when the dot is
// not the first character), or "Flitzbox-PC" when the name is unreadable.
std::string instanceName();
std::string instanceNameFrom(std::optional<std::string> hostName);

// The machine's host name as the system reports it; none on failure.
std::optional<std::string> systemHostName();

}  // namespace flitz::core
