// The program's command line: what the arguments ask for, and the texts
// that answer --help, --version and a wrong argument.
//
// Parsing is a pure function from the arguments (without argv[0]) to a
// CommandLine value, so main stays a dispatch on `command` and a new
// subcommand is one more enumerator, one more branch in the parser and one
// more line in the usage text. Nothing here touches the process: printing
// and the exit status are main's business.
//
// Conventions follow the POSIX utility syntax guidelines and the GNU coding
// standards (--help and --version print to standard output and exit 0; a
// usage error goes to standard error with status 2). Options are processed
// left to right and the first one that decides wins, as getopt_long does:
// "--version --bogus" prints the version, "--bogus --version" is an error.
// "--" ends the options. "senden" as the first argument takes every
// argument after it as a file name, even one that looks like an option (a
// file may be called "-x"); checking them is the send command's business.
// "prüfen" (also spelt "pruefen", for keyboards without umlauts) takes no
// further argument.
//
// Thread-safety: all functions are pure and may be called from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <vector>

#include <boost/system/result.hpp>

namespace flitz::app {

enum class Command {
  run,      // no arguments: start the service and the desktop parts
  help,     // -h, --help
  version,  // --version
  send,     // "senden DATEI…": the files go to the running instance's outbox
  check,    // "prüfen" (or "pruefen"): why a phone may not reach this machine
};

struct CommandLine {
  Command command = Command::run;
  std::vector<std::string> files;  // Command::send: every argument after "senden", as given

  friend bool operator==(const CommandLine&, const CommandLine&) = default;
};

enum class CommandLineError {
  unknownOption = 1,   // starts with "-" and is none of ours ("-", "--hilfe", "--help=x")
  unexpectedArgument,  // an operand; no command takes one yet
};

const std::error_category& commandLineCategory();
std::error_code make_error_code(CommandLineError e);

// What went wrong and with which argument, for the message on standard
// error.
struct CommandLineFailure {
  std::error_code code;
  std::string argument;
};

// Never throws. An empty list gives Command::run.
boost::system::result<CommandLine, CommandLineFailure> parseCommandLine(
    std::span<const std::string_view> args);

// The version as the build states it (CMake's project(VERSION)).
std::string_view programVersion();

// German texts, each ending in a line feed.
std::string helpText();                                       // for standard output
std::string versionText();                                    // "flitzbox <version>\n"
std::string usageErrorText(const CommandLineFailure& failure);  // for standard error

// Exit status of a usage error (what getopt-based tools and the shell's
// builtins use).
inline constexpr int kUsageExitStatus = 2;

}  // namespace flitz::app

template <>
struct std::is_error_code_enum<flitz::app::CommandLineError> : std::true_type {};
