/*
 * Turns the user's settings into JSON text and back, and decides which loaded values may be used.
 * Loading starts from fresh defaults, decodes the file onto them, then repairs the folder and the
 * device name, so a caller gets a usable Config even when reading fails. Saving encodes the whole
 * Config and replaces the file under a lock. The folder and name checks keep no state and hand
 * back the trimmed value they judged.
 */
#include "core/config.hpp"

#include <cerrno>
#include <mutex>

#include "core/config_decoder.hpp"
#include "core/fs.hpp"
#include "core/json_string.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace flitz::core {

namespace {
// Four short settings fit in well under a kilobyte; anything far larger is
// not a file this program wrote.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
}  // namespace

Config defaultConfig() {
  return Config{downloadsDir(), true, instanceName(), true};
}

Result<std::string> configDir() {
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
  // consumed() marks where the object ended: a final line break after it passes, a second value or
  // stray word rejects the whole text.
  if (!onlyJsonSpace(json.substr(decoder.consumed()))) return std::nullopt;
  return decoder.config();
}

TargetFolder checkTargetFolder(std::string_view raw) {
  TargetFolder t{cleanPath(trimUnicodeSpace(raw))};
  // front() needs a non-empty string, so this relies on cleanPath returning one even for blank
  // input.
  if (t.path.front() != '/') {
    t.verdict = FolderVerdict::notAbsolute;
  } else if (!isDirectory(t.path)) {
    t.verdict = FolderVerdict::notAFolder;
  }
  return t;
}

void repairConfig(Config& cfg, const Config& defaults) {
  TargetFolder folder = checkTargetFolder(cfg.Zielordner);
  // A folder that is gone at load time, such as on an unmounted drive, becomes the default in
  // memory; saving this Config then makes that permanent.
  cfg.Zielordner = folder.verdict == FolderVerdict::ok ? std::move(folder.path) : defaults.Zielordner;
  if (auto name = validGeraetename(cfg.Geraetename)) {
    cfg.Geraetename = *name;
  } else {
    cfg.Geraetename = defaults.Geraetename;
  }
}

LoadedConfig loadConfig() {
  Config defaults = defaultConfig();
  auto dir = configDir();
  if (!dir) return {defaults, false};
  auto text = readWholeFile(joinPath(*dir, "config.json"), kMaxConfigBytes);
  // Only a missing file counts as a first run; one that exists but can't be read gives defaults
  // without that flag.
  if (!text) return {defaults, text.error() == std::errc::no_such_file_or_directory};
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

std::error_code saveConfig(const Config& cfg) {
  // Two saves share config.json.tmp; without this lock an overlap could
  // rename a file that holds parts of both.
  static std::mutex saveMu;
  std::lock_guard lock(saveMu);
  auto dir = configDir();
  if (!dir) return dir.error();
  // The folder must exist before the temporary file can be created in it.
  if (auto ec = makeDirs(*dir, 0755)) return ec;
  return replaceFileAtomically(joinPath(*dir, "config.json"), encodeConfig(cfg), 0644);
}

std::optional<std::string> validGeraetename(std::string_view s) {
  std::string_view trimmed = trimUnicodeSpace(s);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    char32_t c = nextCodePoint(trimmed, i);
    // Counts code points, not bytes: forty two-byte letters (80 bytes) pass, and a 41st character
    // ends the loop at once.
    if (++count > 40) return std::nullopt;
    if (c != kBadUtf8 && (c <= 0x1F || (c >= 0x7F && c <= 0x9F))) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace flitz::core
