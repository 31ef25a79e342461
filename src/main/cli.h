// The command line: one table of commands (name, summary, options, run) from which help,
// parsing and dispatch all come.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantorell {

// How an option's text is checked and converted before any command runs.
enum class ValueKind {
  text,      // taken as it is
  port,      // a whole number from 0 to 65535, an optional leading "+"
  price,     // a decimal number from 0 to 1000000000 (an exponent allowed: 1e3)
  duration,  // a whole number and a unit, s, m or h ("90s", "10m", "1h"); at least 1 s
  age,       // a duration that may also count days ("365d"); read with duration()
  fraction,  // a decimal number from 0 to 1
  count,     // a whole number from 1 to 1000000
  flag,      // no value: given or not
};

struct OptionSpec {
  std::string_view short_name = {};  // "-p", or empty for none
  std::string_view long_name = {};   // "--port"; a name without "-" is a positional argument
  std::string_view value_name = {};  // "PORT"
  std::optional<std::string_view> default_text = {};  // nullopt: required, unless optional
  ValueKind kind = ValueKind::text;
  bool optional = false;       // no default: absent unless given
  std::string_view help = {};  // shown for an optional option
  // Text only: may be given several times; the values in order (the default when none).
  bool repeatable = false;
};

// The converted option values of one command line, by long name ("--port").
class CommandArgs {
 public:
  using Value = std::variant<std::string, std::uint16_t, double, std::chrono::seconds,
                             std::uint64_t, bool, std::vector<std::string>>;

  void set(std::string_view long_name, Value value);
  // The value of an option the command declares with that kind; anything else is a
  // programming error and aborts.
  const std::string& text(std::string_view long_name) const;
  std::uint16_t port(std::string_view long_name) const;
  // An optional port option: nothing when it was not given.
  std::optional<std::uint16_t> optional_port(std::string_view long_name) const;
  // An optional text option: nothing when it was not given.
  std::optional<std::string> optional_text(std::string_view long_name) const;
  double price(std::string_view long_name) const;
  // A repeatable option's values, in the order given.
  const std::vector<std::string>& texts(std::string_view long_name) const;
  // A fraction option: nothing when it was not given.
  std::optional<double> optional_fraction(std::string_view long_name) const;
  std::uint64_t count(std::string_view long_name) const;
  // Whether a flag, or an optional option, was given.
  bool given(std::string_view long_name) const;
  std::chrono::seconds duration(std::string_view long_name) const;

 private:
  const Value* find(std::string_view long_name) const;
  const Value& value(std::string_view long_name) const;

  std::vector<std::pair<std::string_view, Value>> values_;
};

// An environment variable a command reads, listed in its help.
struct EnvironmentSpec {
  std::string_view name;
  std::string_view help;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
  // Runs the command and returns the process exit status.
  int (*run)(const CommandArgs& args);
  std::span<const EnvironmentSpec> environment = {};
};

// The result of reading the command line: a command to run with its values, or a finished
// screen (help, version or an error) with the texts to print and the exit status (0, or 2 on
// an error).
struct CliOutcome {
  const CommandSpec* command = nullptr;
  CommandArgs args;
  int exit_status = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Reads the arguments after the program name against `commands`, in help order; the first
// command runs when none is named. Pure: prints nothing, runs nothing.
CliOutcome parse_command_line(std::span<const CommandSpec> commands,
                              const std::vector<std::string>& args);

}  // namespace vantorell
