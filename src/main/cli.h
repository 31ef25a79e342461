// The command line: seven subcommands, their options and the parse into a Command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vantorell {

namespace command {
struct Status {};
struct Run {
  std::uint16_t port = 8181;
};
struct Search {
  std::string query;
};
struct CartTest {
  std::string name;
  double price = 0.0;
  std::string gateway;
};
struct Backup {
  std::string domain;
};
struct Ui {
  std::uint16_t port = 8181;
};
struct Mcp {};
}  // namespace command

using Command = std::variant<command::Status, command::Run, command::Search, command::CartTest,
                             command::Backup, command::Ui, command::Mcp>;

// The result of reading the command line: a command to run, or a finished screen (help,
// version or an error) with the texts to print and the exit status (0, or 2 on an error).
struct CliOutcome {
  std::optional<Command> command;
  int exit_status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Reads the arguments after the program name. Pure: prints nothing.
CliOutcome parse_command_line(const std::vector<std::string>& args);

}  // namespace vantorell
