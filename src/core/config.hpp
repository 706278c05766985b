// The user's four settings and the file that keeps them.
//
// The file "config.json" lives in the per-user configuration folder under
// "Flitzbox". It is read once at start (loadConfig) and replaced whole on every
// accepted change (saveConfig). What is read is repaired field by field in
// memory; the file itself keeps its content until the next save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/config_value.hpp"
#include "core/result.hpp"

namespace flitz::core {

// Defaults computed afresh: downloadsDir(), true, instanceName(), true.
Config defaultConfig();

// Per-user configuration folder joined with "Flitzbox"; fails when the
// system reports no base folder (no home folder).
Result<std::string> configDir();

struct LoadedConfig {
  Config cfg;
  bool firstRun = false;  // true exactly when config.json does not exist
};

// Never fails. Any decode error (not JSON, not an object, a member of the
// wrong type, text after the object, a byte-order mark) gives all defaults.
// Keys match exactly first, then without regard to ASCII letter case.
LoadedConfig loadConfig();

// Decodes configuration-file content onto `base` with the rules of
// ConfigDecoder (config_decoder.hpp): one JSON value, then JSON white space
// only. Empty optional on any failure.
std::optional<Config> decodeConfigJson(std::string_view json, const Config& base);

// The target-folder rule shared by loading and the settings API: white
// space trimmed at both ends, the path cleaned lexically, then judged.
enum class FolderVerdict { ok, notAbsolute, notAFolder };
struct TargetFolder {
  std::string path;  // the cleaned path, whatever the verdict
  FolderVerdict verdict = FolderVerdict::ok;
};
TargetFolder checkTargetFolder(std::string_view raw);

// Repairs a decoded configuration in place: cleans and checks the target
// folder and validates the device name, falling back to the defaults.
void repairConfig(Config& cfg, const Config& defaults);

// The exact bytes written to config.json: four members, two-blank indent,
// no final line break, <, > and & escaped.
std::string encodeConfig(const Config& cfg);

// Writes config.json through config.json.tmp and a rename. Saves are
// serialised by a lock of their own and the temporary file is flushed before
// the rename, so overlapping saves never leave a mixed or truncated file.
// Returns the first error; config.json is untouched on failure.
std::error_code saveConfig(const Config& cfg);

// Trims Unicode white space, then accepts 1..40 code points with no control
// character (U+0000-U+001F, U+007F-U+009F). Gives the trimmed name, or
// nothing when rejected. Invalid UTF-8 counts each bad byte as one
// character and is not a control character.
std::optional<std::string> validGeraetename(std::string_view s);

}  // namespace flitz::core
