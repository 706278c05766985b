#include "core/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/config_decoder.hpp"
#include "core/fs.hpp"
#include "core/json_string.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace flitz::core {

Config defaultConfig() {
  return Config{downloadsDir(), true, instanceName(), true};
}

boost::system::result<std::string, std::error_code> configDir() {
  auto base = userConfigBase(kThisOs, processEnv());
  if (!base) return std::error_code(ENOENT, std::generic_category());
  return joinPath(*base, "Flitzbox");
}

namespace {

bool onlyJsonSpace(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

std::optional<Config> decodeConfigJson(std::string_view json, const Config& base) {
  ConfigDecoder decoder(base);
  decoder.put(json);
  if (decoder.finish() != ConfigDecoder::State::complete) return std::nullopt;
  if (!onlyJsonSpace(json.substr(decoder.consumed()))) return std::nullopt;
  return decoder.config();
}

TargetFolder checkTargetFolder(std::string_view raw) {
  TargetFolder t{cleanPath(trimUnicodeSpace(raw))};
  if (t.path.front() != '/') {
    t.verdict = FolderVerdict::notAbsolute;
  } else if (!isDirectory(t.path)) {
    t.verdict = FolderVerdict::notAFolder;
  }
  return t;
}

void repairConfig(Config& cfg, const Config& defaults) {
  TargetFolder folder = checkTargetFolder(cfg.Zielordner);
  cfg.Zielordner = folder.verdict == FolderVerdict::ok ? std::move(folder.path) : defaults.Zielordner;
  if (auto name = validGeraetename(cfg.Geraetename)) {
    cfg.Geraetename = *name;
  } else {
    cfg.Geraetename = defaults.Geraetename;
  }
}

namespace {
std::optional<std::string> readWhole(const std::string& path, int& err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}
}  // namespace

LoadedConfig loadConfig() {
  Config defaults = defaultConfig();
  auto dir = configDir();
  if (!dir) return {defaults, false};
  int err = 0;
  auto text = readWhole(joinPath(*dir, "config.json"), err);
  if (!text) return {defaults, err == ENOENT};
  auto decoded = decodeConfigJson(*text, defaults);
  if (!decoded) return {defaults, false};
  repairConfig(*decoded, defaults);
  return {*decoded, false};
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "{\n  \"zielordner\": ";
  appendJsonString(out, cfg.Zielordner);
  out += ",\n  \"ton\": ";
  out += cfg.Ton ? "true" : "false";
  out += ",\n  \"geraetename\": ";
  appendJsonString(out, cfg.Geraetename);
  out += ",\n  \"autostart\": ";
  out += cfg.Autostart ? "true" : "false";
  out += "\n}";
  return out;
}

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }

std::error_code writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lastError();
  std::error_code ec = writeAll(fd, data);
  // Flushed before the rename, so a crash can never leave a config.json
  // that points at an empty or partial file.
  if (!ec && ::fsync(fd) != 0) ec = lastError();
  if (::close(fd) != 0 && !ec) ec = lastError();
  return ec;
}
}  // namespace

std::error_code saveConfig(const Config& cfg) {
  // Two saves share config.json.tmp; without this lock an overlap could
  // rename a file that holds parts of both.
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);
  auto dir = configDir();
  if (!dir) return dir.error();
  if (auto ec = makeDirs(*dir, 0755)) return ec;
  std::string tmp = joinPath(*dir, "config.json.tmp");
  std::error_code ec = writeFileSynced(tmp, encodeConfig(cfg));
  if (!ec && ::rename(tmp.c_str(), joinPath(*dir, "config.json").c_str()) != 0) ec = lastError();
  // A half-written temporary file helps no one; config.json is untouched.
  if (ec) ::unlink(tmp.c_str());
  return ec;
}

std::optional<std::string> validGeraetename(std::string_view s) {
  std::string_view trimmed = trimUnicodeSpace(s);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    char32_t c = nextCodePoint(trimmed, i);
    if (++count > 40) return std::nullopt;
    if (c != kBadUtf8 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace flitz::core
