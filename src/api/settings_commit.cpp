/*
 * Applies an accepted configuration in a fixed sequence under one mutex and builds the log line
 * that ends it. The name announced last carries over from one commit to the next.
 */
#include "api/settings_commit.hpp"

#include "core/log.hpp"

namespace flitz::api {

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
    // Recorded only once the announcement has returned: if that call throws, the old name stays
    // and the next commit tries again.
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
