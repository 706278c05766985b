#include "desktop/sound.hpp"

#include "desktop/launch.hpp"
#include "desktop/platform.hpp"

namespace flitz::desktop {

void playSound() {
  if (auto command = soundCommand(HostFacts::current())) startDetached(*command);
}

}  // namespace flitz::desktop
