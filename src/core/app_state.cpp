#include "core/app_state.hpp"

namespace flitz::core {

App& app() {
  // Never destroyed: background threads may still touch it while the
  // process exits.
  static App* instance = new App();
  return *instance;
}

Config currentConfig() {
  std::lock_guard lock(app().mu);
  return app().cfg;
}

void setConfig(Config cfg) {
  std::lock_guard lock(app().mu);
  app().cfg = std::move(cfg);
}

}  // namespace flitz::core
