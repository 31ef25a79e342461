// Writing to standard output under the suite's one rule: a failed write ends the process.
#pragma once

#include <string_view>

namespace vantorell {

// Writes the text as one piece (repeating partial writes). If the write fails, writes
// "failed printing to stdout: " and the system's error text to standard error and ends the
// process with status 1.
void print_text(std::string_view text);

// The text and a line feed, written as one piece by the same rule.
void print_line(std::string_view text);

}  // namespace vantorell
