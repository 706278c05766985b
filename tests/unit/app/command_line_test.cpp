/*
 * Checks how the program's arguments become a command, a list of files or an error, and the texts
 * printed for version, help and wrong usage. The tables feed argument lists to parseCommandLine
 * and compare the command, or the error code together with the argument that caused it. The last
 * test looks at the texts themselves, mostly by searching for fragments.
 */
#include "app/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace flitz::app {
namespace {

// The brackets keep empty arguments and spaces visible in failure messages: "a b" and "" print as
// [a b][].
std::string joined(const std::vector<std::string_view>& args) {
  std::string out;
  for (auto a : args) out += "[" + std::string(a) + "]";
  return out;
}

TEST(CommandLine, AcceptedArgumentsChooseTheCommand) {
  struct Case {
    std::vector<std::string_view> args;
    Command want;
  };
  // "--" alone ends the options and leaves no operand, so the program runs normally. After
  // "senden", a later "--help" no longer decides anything.
  const Case cases[] = {
      {{}, Command::run},
      {{"--"}, Command::run},
      {{"--help"}, Command::help},
      {{"-h"}, Command::help},
      {{"--version"}, Command::version},
      // Left to right, the first deciding option wins, as with getopt_long.
      {{"--version", "--help"}, Command::version},
      {{"--help", "--version"}, Command::help},
      {{"--help", "--bogus"}, Command::help},
      {{"--version", "datei.txt"}, Command::version},
      {{"senden"}, Command::send},
      {{"senden", "a.txt", "--help"}, Command::send},
      {{"prüfen"}, Command::check},
      {{"pruefen"}, Command::check},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    // Must stop the test on failure, since the next line reads the value.
    ASSERT_TRUE(got) << joined(c.args) << ": " << got.error().code.message();
    EXPECT_EQ(got->command, c.want) << joined(c.args);
  }
}

TEST(CommandLine, SendTakesEveryLaterArgumentAsAFile) {
  // Once "senden" is read, nothing after it is interpreted: "--", "--help" and the empty string
  // must all arrive as files, in the given order.
  const std::vector<std::string_view> args{"senden", "a b.txt", "-x", "--", "--help", ""};
  auto got = parseCommandLine(args);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->command, Command::send);
  EXPECT_EQ(got->files, (std::vector<std::string>{"a b.txt", "-x", "--", "--help", ""}));
  // Only as the first argument: elsewhere it is an operand like any other.
  const std::vector<std::string_view> late{"--", "senden"};
  ASSERT_FALSE(parseCommandLine(late));
}

TEST(CommandLine, WrongArgumentsNameTheCulprit) {
  struct Case {
    std::vector<std::string_view> args;
    CommandLineError want;
    std::string_view culprit;
  };
  // A lone "-" counts as an operand, not as an option. A bundle such as "-hV" is reported whole,
  // although "-h" alone is accepted. The empty string is an argument too and is refused like any
  // other operand.
  const Case cases[] = {
      {{"--hilfe"}, CommandLineError::unknownOption, "--hilfe"},
      {{"-x"}, CommandLineError::unknownOption, "-x"},
      // No abbreviations and no attached values: "--help=x" is not --help.
      {{"--vers"}, CommandLineError::unknownOption, "--vers"},
      {{"--help=x"}, CommandLineError::unknownOption, "--help=x"},
      {{"-hV"}, CommandLineError::unknownOption, "-hV"},
      {{"---help"}, CommandLineError::unknownOption, "---help"},
      {{"datei.txt"}, CommandLineError::unexpectedArgument, "datei.txt"},
      {{"-"}, CommandLineError::unexpectedArgument, "-"},
      {{""}, CommandLineError::unexpectedArgument, ""},
      // After "--" even an option's spelling is an operand.
      {{"--", "--help"}, CommandLineError::unexpectedArgument, "--help"},
      {{"--", "--"}, CommandLineError::unexpectedArgument, "--"},
      // An error before the deciding option is reported, not skipped.
      {{"--bogus", "--version"}, CommandLineError::unknownOption, "--bogus"},
      // The check takes nothing further.
      {{"prüfen", "--help"}, CommandLineError::unexpectedArgument, "--help"},
      {{"prüfen", "eth0"}, CommandLineError::unexpectedArgument, "eth0"},
      {{"--", "prüfen"}, CommandLineError::unexpectedArgument, "prüfen"},
  };
  for (const auto& c : cases) {
    auto got = parseCommandLine(c.args);
    ASSERT_FALSE(got) << joined(c.args);
    EXPECT_EQ(got.error().code, make_error_code(c.want)) << joined(c.args);
    // The culprit must be the argument exactly as typed, including "--help=x" with its value.
    EXPECT_EQ(got.error().argument, c.culprit) << joined(c.args);
  }
}

TEST(CommandLine, TextsCarryVersionUsageAndCulprit) {
  EXPECT_EQ(versionText(), "flitzbox " + std::string(programVersion()) + "\n");
  // Debian and CMake both read the version as dotted numbers.
  EXPECT_FALSE(programVersion().empty());
  // An empty string would also give npos here, so the check above is needed as well.
  EXPECT_EQ(programVersion().find_first_not_of("0123456789."), std::string_view::npos) << programVersion();

  const std::string help = helpText();
  // Only these fragments are fixed; the wording around them may change.
  for (std::string_view needle : {"Aufruf: flitzbox", "--help", "--version", "5757", "FLITZBOX_LEISE"}) {
    EXPECT_NE(help.find(needle), std::string::npos) << needle;
  }
  EXPECT_EQ(help.back(), '\n');

  const std::string err =
      usageErrorText({make_error_code(CommandLineError::unknownOption), "--hilfe"});
  // A match at position 0 means the error line comes first, with its line feed; the usage text
  // must follow somewhere after it.
  EXPECT_EQ(err.rfind("flitzbox: unbekannte Option „--hilfe“\n", 0), 0u) << err;
  EXPECT_NE(err.find("Aufruf: flitzbox"), std::string::npos) << err;
  EXPECT_NE(usageErrorText({make_error_code(CommandLineError::unexpectedArgument), "x"})
                .find("unerwartetes Argument „x“"),
            std::string::npos);
}

}  // namespace
}  // namespace flitz::app
