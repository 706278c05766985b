// The short receipt sound.
#pragma once

namespace flitz::desktop {

// Starts the platform's player without waiting; failure is silent.
void playSound();

}  // namespace flitz::desktop
