#include "api/settings_commit.hpp"

#include "core/app_state.hpp"
#include "core/log.hpp"
#include "presence/announce.hpp"

namespace flitz::api {

CommitEffects defaultEffects() {
  return {
      .setLive = [](const core::Config& cfg) { core::setConfig(cfg); },
      .save = [](const core::Config& cfg) { return core::saveConfig(cfg); },
      .announce = [](const std::string& name) { presence::registerBonjour(name); },
      .log = [](std::string_view line) { core::logLine(line); },
  };
}

SettingsCommitter::SettingsCommitter(std::string announcedAtStart, CommitEffects effects)
    : announced_(std::move(announcedAtStart)), effects_(std::move(effects)) {}

void SettingsCommitter::commit(const core::Config& cfg) {
  std::lock_guard lock(mu_);
  effects_.setLive(cfg);
  if (std::error_code ec = effects_.save(cfg)) {
    effects_.log("Konfiguration nicht speicherbar: " + ec.message());
  }
  if (cfg.Geraetename != announced_) {
    effects_.announce(cfg.Geraetename);
    announced_ = cfg.Geraetename;
  }
  effects_.log(savedLogLine(cfg));
}

std::string savedLogLine(const core::Config& cfg) {
  std::string line = "Einstellungen gespeichert: Ziel=";
  line += cfg.Zielordner;
  line += " Ton=";
  line += core::boolText(cfg.Ton);
  line += " Name=";
  line += cfg.Geraetename;
  line += " Autostart=";
  line += core::boolText(cfg.Autostart);
  return line;
}

}  // namespace flitz::api
