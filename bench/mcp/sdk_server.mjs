// The baseline for bench/mcp/run.sh: the smallest MCP server the official TypeScript SDK
// makes easy (McpServer over StdioServerTransport), offering our status and search tools
// under the same names, descriptions and input schemas, over the same three demo products.

import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

import { createSdkServer } from "./sdk_tools.mjs";

await createSdkServer().connect(new StdioServerTransport());
