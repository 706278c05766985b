// The user's four settings as a plain value. Apart from config.hpp (the
// file that keeps them) so that the decoder that fills them
// (config_decoder.hpp) and the module that reads and writes the file do
// not include each other.
#pragma once

#include <string>

namespace flitz::core {

struct Config {
  std::string Zielordner;   // absolute folder where received files land
  bool Ton = true;          // play the receipt sound
  std::string Geraetename;  // device name, also the announced instance name
  bool Autostart = true;    // stored and reported only

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace flitz::core
