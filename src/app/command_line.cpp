/*
 * Turns the argument list into a CommandLine value or into a failure that names the offending
 * argument, and builds the texts printed in reply. The subcommands are recognised only as the
 * first argument; anything else goes through a left-to-right scan that ends at the first argument
 * that decides. A failure's code gets its German words from the category defined here, and
 * usageErrorText joins them with the argument and the same usage lines that open the help.
 */
#include "app/command_line.hpp"

#ifndef FLITZBOX_VERSION
#error "the build passes FLITZBOX_VERSION (project(VERSION) in CMakeLists.txt)"
#endif

namespace flitz::app {
namespace {

class CommandLineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "app.command_line"; }
  std::string message(int ev) const override {
    switch (static_cast<CommandLineError>(ev)) {
      case CommandLineError::unknownOption:
        return "unbekannte Option";
      case CommandLineError::unexpectedArgument:
        return "unerwartetes Argument";
    }
    return "ungültiger Aufruf";
  }
};

constexpr std::string_view kUsageLine =
    "Aufruf: flitzbox [--help | --version]\n"
    "       flitzbox senden DATEI…\n"
    "       flitzbox senden --text TEXT   (- liest die Standardeingabe)\n"
    "       flitzbox prüfen\n";

}  // namespace

const std::error_category& commandLineCategory() {
  static const CommandLineCategory category;
  return category;
}

std::error_code make_error_code(CommandLineError e) {
  return {static_cast<int>(e), commandLineCategory()};
}

boost::system::result<CommandLine, CommandLineFailure> parseCommandLine(
    std::span<const std::string_view> args) {
  CommandLine line;
  if (!args.empty() && args.front() == "senden") {
    line.command = Command::send;
    // Nothing is interpreted here: "senden --text Hallo" gives the files "--text" and "Hallo", and
    // "senden" alone gives an empty list, still without a failure.
    line.files.assign(args.begin() + 1, args.end());
    return line;
  }
  if (!args.empty() && (args.front() == "prüfen" || args.front() == "pruefen")) {
    // Reports the first surplus argument: "prüfen a b" names "a", and "prüfen --help" is refused
    // with "--help" instead of showing the help.
    if (args.size() > 1) return CommandLineFailure{CommandLineError::unexpectedArgument, std::string(args[1])};
    line.command = Command::check;
    return line;
  }
  bool optionsEnded = false;
  for (std::string_view arg : args) {
    // Only the first "--" is swallowed; in "-- --" the second one counts as an operand and is
    // reported as unexpected.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" conventionally names standard input, which no command
    // reads; it is an operand, not an option.
    if (optionsEnded || arg.empty() || arg == "-" || arg.front() != '-') {
      // An empty argument ends here too: testing empty() ahead of front() matters, since front()
      // on an empty view is undefined. After "--", even "--help" is refused here.
      return CommandLineFailure{CommandLineError::unexpectedArgument, std::string(arg)};
    }
    if (arg == "-h" || arg == "--help") {
      line.command = Command::help;
      return line;
    }
    if (arg == "--version") {
      line.command = Command::version;
      return line;
    }
    return CommandLineFailure{CommandLineError::unknownOption, std::string(arg)};
  }
  // Reached with no arguments or with a lone "--"; the command still has its default,
  // Command::run.
  return line;
}

std::string_view programVersion() { return FLITZBOX_VERSION; }

std::string helpText() {
  std::string text(kUsageLine);
  text +=
      "\n"
      "Flitzbox überträgt Dateien zwischen diesem Rechner und einem Telefon im\n"
      "selben lokalen Netz. Ohne Option startet der Dienst: HTTP auf Port 5757,\n"
      "Ankündigung per mDNS/DNS-SD, ein Symbol im Infobereich und die\n"
      "Übertragungsseite als App-Fenster.\n"
      "\n"
      "Mit „senden“ legt es Dateien in den Ausgangsordner der hier laufenden\n"
      "Flitzbox und zeigt die Abholadresse für das Telefon samt QR-Code;\n"
      "„senden --text“ legt einen Text als Datei „Text <Datum> <Zeit>.txt“ ab.\n"
      "\n"
      "Mit „prüfen“ sucht es, warum das Telefon diesen Rechner nicht erreichen\n"
      "könnte (Netz, VPN, Firewall, belegter Port), und nennt, was zu tun ist.\n"
      "Rückgabewert 0: nichts gefunden, 1: etwas gefunden.\n"
      "\n"
      "Optionen:\n"
      "  -h, --help     diese Hilfe anzeigen und beenden\n"
      "      --version  die Version anzeigen und beenden\n"
      "\n"
      "Umgebung:\n"
      "  FLITZBOX_LEISE  nicht leer: das App-Fenster beim Start nicht öffnen\n"
      "\n"
      "Einstellungen stehen in $XDG_CONFIG_HOME/Flitzbox/config.json, der\n"
      "Ausgangsordner ist $XDG_CACHE_HOME/Flitzbox. Mehr in „man flitzbox“.\n";
  return text;
}

std::string versionText() { return "flitzbox " + std::string(programVersion()) + "\n"; }

std::string usageErrorText(const CommandLineFailure& failure) {
  std::string text = "flitzbox: " + failure.code.message() + " „" + failure.argument + "“\n";
  text += kUsageLine;
  text += "„flitzbox --help“ zeigt mehr.\n";
  return text;
}

}  // namespace flitz::app
