// The program's commands, in help order: the one table the command line is read against.
#pragma once

#include <span>

#include "main/cli.h"

namespace vantorell {

std::span<const CommandSpec> command_table();

}  // namespace vantorell
