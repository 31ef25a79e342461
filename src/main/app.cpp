#include "main/app.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/stdout.h"
#include "main/cli.h"
#include "main/commands.h"

namespace vantorell {

int run_app(int argc, char** argv) {
  // Broken pipes must surface as write errors, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit must fail (and the store report it), not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CliOutcome outcome = parse_command_line(command_table(), args);
  if (!outcome.stdout_text.empty()) print_text(outcome.stdout_text);
  if (!outcome.stderr_text.empty()) std::fputs(outcome.stderr_text.c_str(), stderr);
  if (outcome.command == nullptr) return outcome.exit_status;
  return outcome.command->run(outcome.args);
}

}  // namespace vantorell
