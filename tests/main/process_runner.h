// Runs a program with arguments and environment, capturing its output and exit status.
#pragma once

#include <string>
#include <vector>

namespace vantorell::testing {

struct ProcessResult {
  int exit_status = -1;  // the status, or 128 + signal number
  std::string out;
  std::string err;
};

// `env` replaces the environment entirely ("NAME=value" entries). `stdout_path`, when not
// empty, is opened for writing and becomes the child's standard output.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, const std::string& stdin_text = "",
                          const std::string& stdout_path = "");

}  // namespace vantorell::testing
