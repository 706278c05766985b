/*
 * Decides whether a decoded settings change may be stored, and writes the JSON that the settings
 * and info replies carry. checkSettings hands back either a normalised configuration or a
 * SettingsError, which make_error_code turns into an error code. The category's message takes its
 * wording from refusalText, so each refusal text is kept in one place.
 */
#include "api/settings_rules.hpp"

#include "core/fs.hpp"
#include "http/json_writer.hpp"

namespace flitz::api {
namespace {

class SettingsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "api.settings"; }
  std::string message(int ev) const override {
    return std::string(refusalText(static_cast<SettingsError>(ev)));
  }
};

}  // namespace

const std::error_category& settingsCategory() {
  // A function-local static gives the category one address for the whole process; error codes
  // compare categories by address.
  static const SettingsCategory category;
  return category;
}

std::error_code make_error_code(SettingsError e) {
  return {static_cast<int>(e), settingsCategory()};
}

std::string_view refusalText(SettingsError e) {
  switch (e) {
    case SettingsError::undecodable:
      return "Ungültige Anfrage.";
    case SettingsError::notAbsolute:
      return "Zielordner muss ein absoluter Pfad sein.";
    case SettingsError::notAFolder:
      return "Zielordner existiert nicht oder ist kein Ordner.";
    case SettingsError::notWritable:
      return "Zielordner ist nicht beschreibbar.";
    case SettingsError::badName:
      return "Gerätename muss 1 bis 40 Zeichen lang sein, ohne Steuerzeichen.";
  }
  // Reached for a number that is no enumerator, which message() can pass on because it casts any
  // int.
  return "Ungültige Anfrage.";
}

Result<core::Config> checkSettings(core::Config cfg) {
  core::TargetFolder folder = core::checkTargetFolder(cfg.Zielordner);
  if (folder.verdict == core::FolderVerdict::notAbsolute) return SettingsError::notAbsolute;
  if (folder.verdict == core::FolderVerdict::notAFolder) return SettingsError::notAFolder;
  // The probe gets the cleaned path, the same one stored below; a result that converts to true
  // means refusal.
  if (core::probeWritable(folder.path)) return SettingsError::notWritable;
  // Only the by-value copy changes, so a name refused further down leaves the caller's
  // configuration as it was.
  cfg.Zielordner = std::move(folder.path);
  auto name = core::validGeraetename(cfg.Geraetename);
  if (!name) return SettingsError::badName;
  cfg.Geraetename = std::move(*name);
  return cfg;
}

std::string_view runtimeName(core::Os os) {
  switch (os) {
    case core::Os::macos:
      return "darwin";
    case core::Os::linux:
      return "linux";
    case core::Os::windows:
      return "windows";
  }
  return "linux";
}

std::string settingsJson(const core::Config& cfg, core::Os os) {
  http::JsonWriter w;
  w.beginObject()
      .key("autostart").value(cfg.Autostart)
      .key("geraetename").value(cfg.Geraetename)
      .key("runtime").value(runtimeName(os))
      .key("ton").value(cfg.Ton)
      .key("zielordner").value(cfg.Zielordner)
      .endObject();
  return std::move(w).finish();
}

std::string infoJson(std::string_view deviceName) {
  http::JsonWriter w;
  w.beginObject().key("app").value("flitzbox").key("name").value(deviceName).key("v").value(1).endObject();
  return std::move(w).finish();
}

}  // namespace flitz::api
