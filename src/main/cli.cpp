/*
 * Turns the argument list into either a finished screen or a command with its values converted,
 * working from the command table alone. The raw arguments are checked first, then CLI11 is set up
 * from the table and splits them into texts, and last each text is converted by its option's kind
 * and stored in CommandArgs, from which the command reads it back by long name. CLI11's exceptions
 * end here as help, version or error texts. The outcome points into the table and its values are
 * keyed by views of the table's names, so the table has to outlive the outcome.
 */
#include "main/cli.h"

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "base/duration_text.h"
#include "base/unicode.h"

namespace vantorell {
namespace {

constexpr std::string_view kProgram = "vantorell-shopify";
constexpr std::string_view kVersionText = "vantorell-shopify 1.0.0";
constexpr std::string_view kAbout =
    "Vantorell Shopify Commerce Suite - 2ms Search, Cart Recovery & COD RTO Interceptor";

// Inclusive upper bound of a price. The error text for the price kind spells the number out, so
// both change together.
constexpr double kMaxPrice = 1e9;
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Exact, case-sensitive match; the first row wins. The result points into the caller's table and
// is null when no row has that name.
const CommandSpec* find_subcommand(std::span<const CommandSpec> commands, std::string_view name) {
  for (const auto& spec : commands) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool is_positional(const OptionSpec& option) { return !option.long_name.starts_with("-"); }

// Builds the one-line usage. Required options are written out in table order, while any number of
// optional or defaulted ones collapse into a single [OPTIONS] at the end: a command x with a
// required --a of value name A and one defaulted option reads "x --a", the A in angle brackets,
// then "[OPTIONS]". A null spec gives the general form for errors that belong to no command.
std::string usage_line(const CommandSpec* spec) {
  std::string usage = "Usage: " + std::string(kProgram);
  if (spec == nullptr) return usage + " [COMMAND]";
  usage += " " + std::string(spec->name);
  bool has_optional = false;
  for (const auto& option : spec->options) {
    if (is_positional(option)) {
      usage += " <" + std::string(option.value_name) + ">";
    } else if (option.default_text || option.optional) {
      has_optional = true;
    } else {
      usage += " " + std::string(option.long_name) + " <" + std::string(option.value_name) + ">";
    }
  }
  if (has_optional) usage += " [OPTIONS]";
  return usage;
}

// Lays out two columns, the right one starting two spaces after the longest left text. With "run"
// and "status" the width is 6, so "run" is followed by 6 - 3 + 2 = 5 spaces. Widths are counted in
// bytes, so the left texts must be ASCII to line up.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  std::string out;
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    // A row without a right text gets no padding, which avoids trailing spaces. The subtraction
    // cannot wrap, because width is the maximum over these same rows.
    if (!right.empty()) line += std::string(width - left.size() + 2, ' ') + right;
    out += line + "\n";
  }
  return out;
}

std::string program_help(std::span<const CommandSpec> commands) {
  std::string out = std::string(kAbout) + "\n\n" + usage_line(nullptr) + "\n\nCommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& spec : commands) rows.emplace_back(spec.name, spec.about);
  // The help command has no row in the table; parse_command_line registers it by hand, so it is
  // listed by hand too.
  rows.emplace_back("help", kHelpAbout);
  out += columns(rows);
  out += "\nOptions:\n";
  out += columns({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  return out;
}

std::string subcommand_help(const CommandSpec& spec) {
  std::string out = std::string(spec.about) + "\n\n" + usage_line(&spec) + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& option : spec.options) {
    // An option without a short name gets four spaces in place of "-p, ", which keeps the long
    // names in one column. A flag shows no value name, as it takes none.
    std::string left =
        is_positional(option)
            ? "<" + std::string(option.value_name) + ">"
            : (option.short_name.empty() ? "    " : std::string(option.short_name) + ", ") +
                  std::string(option.long_name) +
                  (option.kind == ValueKind::flag ? ""
                                                  : " <" + std::string(option.value_name) + ">");
    // Being optional takes precedence over having a default. A required option shows only
    // "(required)", not its help text.
    std::string right = option.optional ? std::string(option.help)
                        : option.default_text
                            ? "[default: " + std::string(*option.default_text) + "]"
                            : std::string("(required)");
    // An option with a default and a help says both.
    if (!option.optional && option.default_text && !option.help.empty()) {
      right = std::string(option.help) + " " + right;
    }
    rows.emplace_back(std::move(left), std::move(right));
  }
  rows.emplace_back("-h, --help", "Print help");
  out += columns(rows);
  if (!spec.environment.empty()) {
    std::vector<std::pair<std::string, std::string>> variables;
    for (const EnvironmentSpec& variable : spec.environment) {
      variables.emplace_back(variable.name, variable.help);
    }
    out += "\nEnvironment:\n" + columns(variables);
  }
  return out;
}

// Everything goes to standard error with status 2. The command pointer stays null, which is how
// run_app knows to return the status instead of running something. With a null spec the usage line
// is the general one.
CliOutcome usage_error(std::string message, const CommandSpec* spec) {
  CliOutcome outcome;
  outcome.exit_status = 2;
  outcome.stderr_text =
      "error: " + message + "\n\n" + usage_line(spec) + "\n\nFor more information, try '--help'.\n";
  return outcome;
}

// Leaves the command null and the status 0, so the caller prints the text and exits successfully.
CliOutcome screen(std::string text) {
  CliOutcome outcome;
  outcome.stdout_text = std::move(text);
  return outcome;
}

std::string option_label(const OptionSpec& option) {
  if (is_positional(option)) return "<" + std::string(option.value_name) + ">";
  return std::string(option.long_name) + " <" + std::string(option.value_name) + ">";
}

// A whole number from 0 to 65535, with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text, std::string& problem) {
  // The sign is dropped only from this view; the messages quote the text as typed. Only one plus
  // is taken off, so "++80" fails the digit test.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    // A minus followed only by digits is a number out of range, while "-" alone or "-x" is no
    // number at all; the two get different messages.
    const bool negative_number = text.size() > 1 && text.front() == '-' &&
                                 text.find_first_not_of("0123456789", 1) == std::string_view::npos;
    problem = negative_number ? std::string(text) + " is not in 0..=65535"
                              : "invalid digit found in string";
    return std::nullopt;
  }
  unsigned long long value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The text holds only digits by now, so a failure here means too large: "70000" fails the
  // comparison, and a 30-digit number already fails in from_chars. Leading zeros do no harm:
  // "0080" is 80.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value > 65535) {
    problem = std::string(text) + " is not in 0..=65535";
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// A whole number and a unit: "90s", "10m", "1h", and "365d" when days are allowed; from 1 s to
// about 31 years.
std::optional<std::chrono::seconds> parse_duration(std::string_view text,
                                                   bool days_allowed = false) {
  // The duration and age kinds both come through here and differ only in days_allowed. Every
  // failure becomes nullopt, and the caller words the message for its kind.
  const std::optional<std::int64_t> seconds =
      duration_seconds(text, days_allowed, 1'000'000'000);
  if (!seconds) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

// Folds only the first argument, and only ASCII letters, so the second must be given in lower
// case: "INF" against "inf" matches, "inf" against "INF" does not.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point number: optional sign, then "inf", "infinity" or "nan" in any
// case, or digits with an optional point and exponent (at least one mantissa digit).
std::optional<double> parse_price(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // Infinity and NaN are valid results of this function; the range checks in parse_command_line
  // are what refuse them.
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignoring_case(body, "nan")) return std::nan("");
  std::size_t i = 0;
  // Counts the digits on both sides of the point together, so "5." and ".5" pass while "." alone
  // does not.
  std::size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    // strtod would read "1e" as 1 and stop at the "e"; here an exponent mark without digits makes
    // the whole text invalid.
    if (exponent_digits == 0) return std::nullopt;
  }
  // Anything left over is an error, so "12abc", "1 " and "0x10" are refused although strtod would
  // accept a part or all of them.
  if (i != body.size()) return std::nullopt;
  // The grammar above is a subset of strtod's; out-of-range values become infinities or 0.
  const std::string copy(text);
  // No end pointer is needed, since the checks above have already matched the whole text. "1e999"
  // comes back as infinity.
  return std::strtod(copy.c_str(), nullptr);
}

// The arguments that may stand first in place of a subcommand name.
bool is_help_or_version(std::string_view arg) {
  return arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version";
}

}  // namespace

CliOutcome parse_command_line(std::span<const CommandSpec> commands,
                              const std::vector<std::string>& args) {
  // Comes before everything else because the later messages quote arguments back to the user.
  for (const std::string& arg : args) {
    if (!is_valid_utf8(arg)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments", nullptr);
    }
  }
  // Options belong to their subcommand: anything but help or version before the subcommand
  // name is an error, not a misplaced option to guess about.
  if (!args.empty() && args.front().starts_with("-") && !is_help_or_version(args.front())) {
    return usage_error("unexpected argument '" + args.front() +
                           "' found\n\n  tip: options are written after the subcommand name",
                       nullptr);
  }
  // Unknown names stop here, before CLI11 could report them in its own words. "help" is let
  // through because it is registered below without a table row, and an empty list goes on to
  // select the first command.
  if (!args.empty() && !args.front().starts_with("-") && args.front() != "help" &&
      find_subcommand(commands, args.front()) == nullptr) {
    return usage_error("unrecognized subcommand '" + args.front() + "'", nullptr);
  }

  CLI::App app{std::string(kAbout), std::string(kProgram)};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", std::string(kVersionText));
  // Zero is allowed because an empty command line runs the first command; more than one command at
  // a time is not.
  app.require_subcommand(0, 1);

  // CLI11 keeps the values as texts; their typed conversion and its messages are ours.
  std::vector<std::pair<const CommandSpec*, CLI::App*>> apps;
  // CLI11 keeps references to the strings and lists bound below, so these vectors get their final
  // size before any option is added. Growing them afterwards would leave CLI11 writing to freed
  // memory. Both indexes follow the table: command, then option.
  std::vector<std::vector<std::string>> values(commands.size());
  std::vector<std::vector<std::vector<std::string>>> lists(commands.size());
  std::vector<std::vector<CLI::Option*>> given(commands.size());
  for (std::size_t s = 0; s < commands.size(); ++s) {
    const CommandSpec& spec = commands[s];
    CLI::App* sub = app.add_subcommand(std::string(spec.name), std::string(spec.about));
    sub->set_help_flag("-h,--help");
    values[s].resize(spec.options.size());
    lists[s].resize(spec.options.size());
    for (std::size_t o = 0; o < spec.options.size(); ++o) {
      const OptionSpec& option = spec.options[o];
      // Filling in the default beforehand means CLI11 overwrites it only when the option is given,
      // and a default later passes through the same conversion and range check as a typed value.
      if (option.default_text) values[s][o] = std::string(*option.default_text);
      const std::string names = option.short_name.empty() ? std::string(option.long_name)
                                                          : std::string(option.short_name) + "," +
                                                                std::string(option.long_name);
      // A flag is bound to no variable; only its count tells whether it was given. A repeatable
      // option collects into its list instead of the single text.
      CLI::Option* opt = option.kind == ValueKind::flag ? sub->add_flag(names)
                         : option.repeatable            ? sub->add_option(names, lists[s][o])
                                                        : sub->add_option(names, values[s][o]);
      if (option.kind != ValueKind::flag) opt->type_name(std::string(option.value_name));
      if (!option.default_text && !option.optional) opt->required();
      // Pushed for each option in turn, so given[s][o] belongs to the same row as values[s][o].
      given[s].push_back(opt);
    }
    // Also in table order: the error handling and the final selection use one index for both apps
    // and commands.
    apps.emplace_back(&spec, sub);
  }
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", std::string(kHelpAbout));
  help->add_option("command", help_topic);

  // CLI11's parse from a vector takes arguments off the back, so they are handed over last first:
  // "run --port 80" becomes "80", "--port", "run".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  const CommandSpec* active = nullptr;
  // CLI11's help and version signals derive from ParseError, so their handlers have to stand
  // before the general one; otherwise --help would end as an error with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    for (const auto& [spec, sub] : apps) {
      if (sub->parsed()) return screen(subcommand_help(*spec));
    }
    return screen(program_help(commands));
  } catch (const CLI::CallForVersion&) {
    return screen(std::string(kVersionText) + "\n");
  } catch (const CLI::ParseError& e) {
    for (const auto& [spec, sub] : apps) {
      // The command CLI11 had reached when the error arose. It stays null for an error outside any
      // command, and the usage line is then the general one.
      if (sub->parsed()) active = spec;
    }
    // CLI11's own wording is the fallback; the cases below replace it where they can be more
    // precise.
    std::string message = e.what();
    // An unknown argument says more about the mistake than a consequent missing option.
    const std::vector<std::string> extras =
        active ? apps[static_cast<std::size_t>(active - commands.data())].second->remaining()
               : std::vector<std::string>{};
    if (!extras.empty()) {
      message = "unexpected argument '" + extras.front() + "' found";
    } else if (active && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      for (const auto& option : active->options) {
        if (!option.default_text && !option.optional) {
          message =
              "the following required arguments were not provided:\n  " + option_label(option);
        }
      }
    } else if (active && dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      for (const auto& option : active->options) {
        // CLI11 starts this message with the option's name and a colon, and that prefix finds the
        // table row. The colon keeps a name apart from a longer one that begins the same way. If
        // no row matches, CLI11's wording stays.
        if (!message.starts_with(std::string(option.long_name) + ":")) continue;
        message =
            message.find("missing") != std::string::npos
                ? "a value is required for '" + option_label(option) + "' but none was supplied"
                : "the argument '" + option_label(option) + "' cannot be used multiple times";
      }
    }
    return usage_error(message, active);
  }

  // "help x" gives the same screen as "x --help", and "help" alone the same as "--help".
  if (help->parsed()) {
    if (help_topic.empty()) return screen(program_help(commands));
    const CommandSpec* spec = find_subcommand(commands, help_topic);
    if (spec == nullptr)
      return usage_error("unrecognized subcommand '" + help_topic + "'", nullptr);
    return screen(subcommand_help(*spec));
  }

  CliOutcome outcome;
  std::size_t chosen = 0;  // no command named: the first
  for (std::size_t s = 0; s < apps.size(); ++s) {
    if (apps[s].second->parsed()) chosen = s;
  }
  // When no command was named, CLI11 has not enforced the first command's required options, and
  // the texts read below are just the defaults filled in above.
  const CommandSpec& spec = commands[chosen];
  for (std::size_t o = 0; o < spec.options.size(); ++o) {
    const OptionSpec& option = spec.options[o];
    const std::string& text = values[chosen][o];
    // A repeatable option always has its list: empty when not given and without default.
    if (option.repeatable) {
      // Handled before the switch, so the kind of a repeatable option is not consulted: its texts
      // are stored unconverted.
      std::vector<std::string> texts = lists[chosen][o];
      if (texts.empty() && option.default_text) texts.emplace_back(*option.default_text);
      outcome.args.set(option.long_name, std::move(texts));
      continue;
    }
    // An optional option that was not given gets no entry at all, which is what given() and the
    // optional_ readers rely on.
    if (option.optional && given[chosen][o]->count() == 0) continue;
    switch (option.kind) {
      case ValueKind::text:
        outcome.args.set(option.long_name, text);
        break;
      case ValueKind::fraction: {
        const std::optional<double> fraction = parse_price(text);
        // The range is tested positively and then negated so that NaN is refused: each comparison
        // with NaN is false. Testing for below 0 or above 1 would let it through. The price check
        // below is written the same way.
        if (!fraction || !(*fraction >= 0.0 && *fraction <= 1.0)) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': expected a decimal number from 0 to 1",
                             &spec);
        }
        outcome.args.set(option.long_name, *fraction);
        break;
      }
      case ValueKind::port: {
        std::string problem;
        const std::optional<std::uint16_t> port = parse_port(text, problem);
        if (!port) {
          return usage_error(
              "invalid value '" + text + "' for '" + option_label(option) + "': " + problem, &spec);
        }
        outcome.args.set(option.long_name, *port);
        break;
      }
      case ValueKind::price: {
        const std::optional<double> price = parse_price(text);
        if (!price) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': invalid float literal",
                             &spec);
        }
        // A cart's total is an amount a shopper could pay: not negative, not infinite or
        // NaN, not beyond what any real order comes to.
        if (!(*price >= 0.0 && *price <= kMaxPrice)) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': a price is an amount from 0 to 1000000000",
                             &spec);
        }
        outcome.args.set(option.long_name, *price == 0.0 ? 0.0 : *price);  // "-0" is 0
        break;
      }
      case ValueKind::flag:
        // Absent flags were skipped above because their rows are marked optional. A flag row with
        // a default instead would be stored as true on every run.
        outcome.args.set(option.long_name, true);
        break;
      case ValueKind::count: {
        std::uint64_t count = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        // from_chars accepts no plus sign or leading space, and none of a minus for an unsigned
        // number, so "+5" and "-5" fail. The end check refuses "10k", and an overflow is reported
        // through ec.
        if (ec != std::errc() || end != text.data() + text.size() || count < 1 ||
            count > 1'000'000) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': expected a whole number from 1 to 1000000",
                             &spec);
        }
        outcome.args.set(option.long_name, count);
        break;
      }
      case ValueKind::duration: {
        const std::optional<std::chrono::seconds> duration = parse_duration(text);
        if (!duration) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': expected a whole number of seconds, minutes or hours, "
                                 "at least 1s, as in 90s, 10m or 1h",
                             &spec);
        }
        outcome.args.set(option.long_name, *duration);
        break;
      }
      case ValueKind::age: {
        // Passing true admits days. The result has the same type as a duration, so duration()
        // reads both kinds.
        const std::optional<std::chrono::seconds> age = parse_duration(text, true);
        if (!age) {
          return usage_error("invalid value '" + text + "' for '" + option_label(option) +
                                 "': expected a whole number of days, hours, minutes or "
                                 "seconds, at least 1s, as in 365d, 12h or 90s",
                             &spec);
        }
        outcome.args.set(option.long_name, *age);
        break;
      }
    }
  }
  // Set only once every value has been converted. An error return above builds a fresh outcome, so
  // a half-filled one never reaches the caller.
  outcome.command = &spec;
  return outcome;
}

// Keeps the name as a view, not a copy, so its characters must outlive this object; the names from
// the command table do. There is no check for duplicates: find() returns the first entry, so a
// second set() of the same name would not be seen.
void CommandArgs::set(std::string_view long_name, Value value) {
  values_.emplace_back(long_name, std::move(value));
}

// The pointer is into the vector and holds only until the next set(), which may move the entries.
const CommandArgs::Value* CommandArgs::find(std::string_view long_name) const {
  for (const auto& [name, value] : values_) {
    if (name == long_name) return &value;
  }
  return nullptr;
}

const CommandArgs::Value& CommandArgs::value(std::string_view long_name) const {
  const Value* found = find(long_name);
  // Covers a name that was never stored. A stored value of another type is caught in the typed
  // readers instead, where std::get throws std::bad_variant_access.
  if (found == nullptr) std::abort();
  return *found;
}

const std::string& CommandArgs::text(std::string_view long_name) const {
  return std::get<std::string>(value(long_name));
}

std::uint16_t CommandArgs::port(std::string_view long_name) const {
  return std::get<std::uint16_t>(value(long_name));
}

// Only absence gives nullopt; an entry of another type still throws.
std::optional<std::uint16_t> CommandArgs::optional_port(std::string_view long_name) const {
  const Value* found = find(long_name);
  if (found == nullptr) return std::nullopt;
  return std::get<std::uint16_t>(*found);
}

// Returns a copy, whereas text() returns a reference into this object.
std::optional<std::string> CommandArgs::optional_text(std::string_view long_name) const {
  const Value* found = find(long_name);
  if (found == nullptr) return std::nullopt;
  return std::get<std::string>(*found);
}

// Prices and fractions are both stored as double, so the type check cannot tell one from the
// other.
double CommandArgs::price(std::string_view long_name) const {
  return std::get<double>(value(long_name));
}

// Parsing stores a list for each repeatable option of the chosen command, even an empty one, so
// the look-up finds an entry whenever the option is declared.
const std::vector<std::string>& CommandArgs::texts(std::string_view long_name) const {
  return std::get<std::vector<std::string>>(value(long_name));
}

std::optional<double> CommandArgs::optional_fraction(std::string_view long_name) const {
  const Value* found = find(long_name);
  if (found == nullptr) return std::nullopt;
  return std::get<double>(*found);
}

std::chrono::seconds CommandArgs::duration(std::string_view long_name) const {
  return std::get<std::chrono::seconds>(value(long_name));
}

std::uint64_t CommandArgs::count(std::string_view long_name) const {
  return std::get<std::uint64_t>(value(long_name));
}

// An option with a default is stored even when the user did not type it, so the answer is
// meaningful only for flags and optional options.
bool CommandArgs::given(std::string_view long_name) const { return find(long_name) != nullptr; }

}  // namespace vantorell
