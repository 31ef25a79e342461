/*
 * Chooses between plain text and text wrapped in terminal escape codes. paint asks for the cached
 * decision and passes coloured text on to paint_always, which looks only at the style.
 */
#include "base/terminal_style.h"

#include <unistd.h>

#include <cstdlib>

namespace vantorell {
namespace {

bool decide_colour() {
  const char* force = std::getenv("CLICOLOR_FORCE");
  if (force != nullptr && std::string_view(force) != "0") return true;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* clicolor = std::getenv("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

}  // namespace

bool console_colour_enabled() {
  // The static is initialised at the first call, so later changes to the environment have no
  // effect.
  static const bool enabled = decide_colour();
  return enabled;
}

std::string paint_always(std::string_view text, Style style) {
  std::string codes;
  if (style.bold) codes = "1";
  if (style.colour != Colour::none) {
    // Bold red gives "1;31"; red alone gives "31" with no separator.
    if (!codes.empty()) codes += ';';
    codes += std::to_string(static_cast<int>(style.colour));
  }
  if (codes.empty()) return std::string(text);
  std::string out = "\x1b[" + codes + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string paint(std::string_view text, Style style) {
  return console_colour_enabled() ? paint_always(text, style) : std::string(text);
}

}  // namespace vantorell
