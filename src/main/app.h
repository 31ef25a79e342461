// Start-up: the runtime, the engine, the command line and the one subcommand.
#pragma once

namespace vantorell {

// Runs the program and returns the process exit status (0, or 2 after a command-line error).
int run_app(int argc, char** argv);

}  // namespace vantorell
