// The commands' bodies, each run by its row of the command table (commands.cpp) with the
// converted options, and returning the process exit status.
#pragma once

#include "main/cli.h"

namespace vantorell::commands {

// commands_serving.cpp: the dashboard and the MCP server.
int run(const CommandArgs& args);
int ui(const CommandArgs& args);
int mcp(const CommandArgs& args);

// commands_reports.cpp: the console reports.
int status(const CommandArgs& args);
int search(const CommandArgs& args);
int cart_test(const CommandArgs& args);

// commands_orders.cpp: orders in, and the COD risk model trained on them.
int import_orders(const CommandArgs& args);
int train(const CommandArgs& args);

// commands_snapshots.cpp: the vault.
int backup(const CommandArgs& args);
int restore(const CommandArgs& args);
int restore_product(const CommandArgs& args);

// commands_prune.cpp: old checkouts removed.
int prune(const CommandArgs& args);

}  // namespace vantorell::commands
