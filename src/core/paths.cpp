/*
 * Derives the per-user folders and the device name from the environment and the system, and cleans
 * paths as plain text. Folder lookups run through userBase, which picks a rule by Os and reads
 * variables only through the EnvLookup it is given. A missing base travels up as an empty optional
 * until the folder functions at the end replace it with a relative path. Only outboxDirIn touches
 * the file system, since it may rename a folder.
 */
#include "core/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace flitz::core {

EnvLookup processEnv() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::optional<std::string> homeFolder(const EnvLookup& env) {
  auto home = env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return home;
}

namespace {
// XDG base directories: a relative value is invalid and must be ignored
// (XDG Base Directory, "Environment variables").
std::optional<std::string> xdgOr(const EnvLookup& env, std::string_view var,
                                 std::string_view homeRelative) {
  auto v = env(var);
  if (v && !v->empty() && (*v)[0] == '/') return *v;
  auto home = homeFolder(env);
  if (!home) return std::nullopt;
  return joinPath(*home, homeRelative);
}

// Where one kind of per-user folder lives on each system.
struct BaseFolderRule {
  const char* macosUnderHome;
  const char* windowsVariable;
  // Names a variable that holds the base folder itself, so nothing is appended to its value,
  // unlike the entries under home.
  const char* xdgVariable;
  const char* xdgUnderHome;
};

std::optional<std::string> userBase(Os os, const EnvLookup& env, const BaseFolderRule& rule) {
  if (os == Os::macos) {
    auto home = homeFolder(env);
    if (!home) return std::nullopt;
    return joinPath(*home, rule.macosUnderHome);
  }
  if (os == Os::windows) {
    auto v = env(rule.windowsVariable);
    if (!v || v->empty()) return std::nullopt;
    return v;
  }
  // Any Os that is neither macOS nor Windows follows the XDG rule.
  return xdgOr(env, rule.xdgVariable, rule.xdgUnderHome);
}
}  // namespace

std::optional<std::string> userConfigBase(Os os, const EnvLookup& env) {
  return userBase(os, env, {"Library/Application Support", "AppData", "XDG_CONFIG_HOME", ".config"});
}

std::optional<std::string> userStateBase(Os os, const EnvLookup& env) {
  // On macOS this is the same base as the configuration, on Windows the same as the cache, so
  // folder names below it must not clash with theirs.
  return userBase(os, env, {"Library/Application Support", "LocalAppData", "XDG_STATE_HOME", ".local/state"});
}

std::optional<std::string> userCacheBase(Os os, const EnvLookup& env) {
  return userBase(os, env, {"Library/Caches", "LocalAppData", "XDG_CACHE_HOME", ".cache"});
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  // The views point into p, which stays alive until the result is assembled.
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." elements of a relative path
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    // Steps past the slash; after the last element i exceeds p.size(), which ends the loop.
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name can be cancelled, never a kept "..". "a/../../b" pushes a, pops it, keeps
      // the second ".." (dotdots becomes 1) and gives "../b"; the rooted "/../b" drops the ".."
      // and gives "/b".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Reached when everything cancelled out, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

// A leading slash in b does not replace a: "/x" and "/y" give "/x/y". An empty a makes the result
// absolute, so "" and "y" give "/y".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return cleanPath(s);
}

std::string downloadsDir() {
  auto home = homeFolder(processEnv());
  if (!home) return ".";
  return joinPath(*home, "Downloads");
}

std::string outboxDirIn(const std::optional<std::string>& cacheBase) {
  if (!cacheBase) return "flitzbox-outbox";
  std::string dir = joinPath(*cacheBase, "Flitzbox");
  struct stat st;
  // errno is read only after stat has failed. Any error other than ENOENT, such as denied access,
  // leaves the older folder where it is, because the new one may exist.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::string legacy = joinPath(*cacheBase, "Sausbox");
    if (::stat(legacy.c_str(), &st) == 0) {
      // A failed move only means a fresh, empty outbox is created instead.
      (void)std::rename(legacy.c_str(), dir.c_str());
    }
  }
  return dir;
}

std::string uploadRecordsDir() {
  const auto base = userStateBase(kThisOs, processEnv());
  return base ? joinPath(*base, "Flitzbox/uploads") : std::string("flitzbox-uploads");
}

std::string outboxDir() { return outboxDirIn(userCacheBase(kThisOs, processEnv())); }

std::optional<std::string> systemHostName() {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return std::nullopt;
  // A name that fills the buffer may come back without a terminator.
  buf[sizeof buf - 1] = '\0';
  return std::string(buf);
}

std::string instanceNameFrom(std::optional<std::string> host) {
  if (!host || host->empty()) return "Flitzbox-PC";
  std::size_t dot = host->find('.');
  // "pc.lan" becomes "pc", while ".lan" stays whole because cutting at position 0 would leave an
  // empty name.
  if (dot != std::string::npos && dot > 0) return host->substr(0, dot);
  return *host;
}

std::string instanceName() { return instanceNameFrom(systemHostName()); }

}  // namespace flitz::core
