#include "core/app_state.hpp"

namespace flitz::core {

App& app() {
  // Never destroyed: background threads may still touch it while the
  // process exits.
  static App* instance = new App();
  return *instance;
}

Config currentConfig() { return *app().config.load(); }

void setConfig(Config cfg) { app().config.store(std::move(cfg)); }

}  // namespace flitz::core
