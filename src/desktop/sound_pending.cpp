// Placeholder until the sound lands.
#include "desktop/sound.hpp"

namespace flitz::desktop {
void playSound() {}
}  // namespace flitz::desktop
