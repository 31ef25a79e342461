// The HTTP baseline for bench/mcp/run_http.sh: the official TypeScript SDK's Streamable HTTP
// server (StreamableHTTPServerTransport, JSON answers via enableJsonResponse, one session per
// initialize as the SDK's own examples keep them) on a plain node:http server, offering the
// same tools as the stdio baseline. Prints "listening PORT" once bound to 127.0.0.1.
//
//   node sdk_http_server.mjs [port]     (0 or none: any free port)

import { randomUUID } from "node:crypto";
import http from "node:http";

import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

import { createSdkServer } from "./sdk_tools.mjs";

const transports = new Map();

const server = http.createServer(async (req, res) => {
  if (req.url !== "/mcp") {
    res.writeHead(404).end();
    return;
  }
  let body = "";
  for await (const chunk of req) body += chunk;
  let parsed;
  try {
    parsed = body ? JSON.parse(body) : undefined;
  } catch {
    res.writeHead(400).end();
    return;
  }
  const sessionId = req.headers["mcp-session-id"];
  let transport = sessionId ? transports.get(sessionId) : undefined;
  if (!transport && req.method === "POST" && isInitializeRequest(parsed)) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    transport.onclose = () => transports.delete(transport.sessionId);
    await createSdkServer().connect(transport);
  }
  if (!transport) {
    res.writeHead(sessionId ? 404 : 400).end();
    return;
  }
  await transport.handleRequest(req, res, parsed);
});

server.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  console.log(`listening ${server.address().port}`);
});
