// The one colour decision for everything the program prints to a terminal: the console
// reports, the dashboard's start and error lines.
#pragma once

#include <string>
#include <string_view>

namespace vantorell {

enum class Colour : int { none = 0, red = 31, green = 32, yellow = 33, magenta = 35, cyan = 36 };

struct Style {
  Colour colour = Colour::none;
  bool bold = false;
};

inline constexpr Style kBold{Colour::none, true};
inline constexpr Style kRed{Colour::red, false};
inline constexpr Style kGreen{Colour::green, false};
inline constexpr Style kYellow{Colour::yellow, false};
inline constexpr Style kCyan{Colour::cyan, false};
inline constexpr Style kBoldRed{Colour::red, true};
inline constexpr Style kBoldGreen{Colour::green, true};
inline constexpr Style kBoldYellow{Colour::yellow, true};
inline constexpr Style kBoldMagenta{Colour::magenta, true};
inline constexpr Style kBoldCyan{Colour::cyan, true};

// Decided once per process, at the first call: CLICOLOR_FORCE (not "0") forces colour on;
// else NO_COLOR (any value) turns it off; else colour is on when CLICOLOR is not "0" and
// standard output is a terminal.
bool console_colour_enabled();

// ESC "[" codes "m" text ESC "[0m" when colour is enabled, else the text alone.
std::string paint(std::string_view text, Style style);
// The same escapes, whatever the colour decision.
std::string paint_always(std::string_view text, Style style);

}  // namespace vantorell
