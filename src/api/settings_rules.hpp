// What a settings change must satisfy, and the JSON the endpoints answer.
#pragma once

#include <string>
#include <string_view>

#include <system_error>

#include "core/config.hpp"
#include "core/os.hpp"
#include "core/result.hpp"

namespace flitz::api {

// Why a settings change is refused. Every refusal is answered 400 with
// refusalText(); the category's message() gives the same text.
enum class SettingsError {
  undecodable = 1,  // the body is no object/null of the right member types
  notAbsolute,      // the cleaned target folder does not begin with "/"
  notAFolder,       // the target folder cannot be looked up or is no folder
  notWritable,      // the program cannot create a file in the target folder
  badName,          // the device name fails core::validGeraetename
};

const std::error_category& settingsCategory();
std::error_code make_error_code(SettingsError e);

// The German text the client is shown for each refusal.
std::string_view refusalText(SettingsError e);

// Checks a decoded configuration and gives it in the form that is stored:
// - the target folder without white space at both ends, cleaned lexically
//   (an empty text cleans to "." and so is not absolute); it must be
//   absolute and name a folder, following symbolic links, but the link
//   path itself is kept, not its target; and the program must be able to
//   create a file in it (core::probeWritable);
// - the device name trimmed, 1 to 40 code points without control
//   characters.
// Checked in that order; the first failure is returned. Looks at the file
// system (stat, a temporary file that leaves no trace) and nothing else.
Result<core::Config> checkSettings(core::Config decoded);

// The "runtime" the settings object reports: the system the program runs
// on, in the spelling clients switch on ("darwin", "linux", "windows").
std::string_view runtimeName(core::Os os);

// {"autostart":…,"geraetename":…,"runtime":…,"ton":…,"zielordner":…} and a
// line feed. Keys in byte order: clients built against a map encoder may
// compare replies textually.
std::string settingsJson(const core::Config& cfg, core::Os os = core::kThisOs);

// {"app":"flitzbox","name":…,"v":1} and a line feed.
std::string infoJson(std::string_view deviceName);

}  // namespace flitz::api

template <>
struct std::is_error_code_enum<flitz::api::SettingsError> : std::true_type {};
