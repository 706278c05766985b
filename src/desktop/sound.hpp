// The short receipt sound.
#pragma once

namespace flitz::desktop {

// Starts the platform's player (soundCommand in desktop/platform.hpp) without
// waiting and with its output discarded. No player, or one that fails to
// start, means silence: nothing is logged. Safe from any thread.
void playSound();

}  // namespace flitz::desktop
