// The baseline servers' tools (bench/mcp/sdk_server.mjs over stdio, sdk_http_server.mjs over
// Streamable HTTP): our status and search tools under the same names, descriptions and input
// schemas, over the same three demo products.
//
// The search is a plain case-insensitive word match, not our typo-tolerant index: with three
// products the work per call is tiny either way, so what the comparison measures is the cost
// of the protocol layer (framing, parsing, validation, dispatch, serialising) and of start-up.

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { z } from "zod";

const IMAGE_HOST = "https://cdn.shopify.com";

// Copied from src/search/catalogue.cpp (demo_catalogue).
const PRODUCTS = [
  {
    id: "prod_001",
    title: "Active Noise-Cancelling Wireless Headphones Pro",
    handle: "anc-wireless-headphones-pro",
    category: "Audio & Electronics",
    price: 4999.0,
    compare_at_price: 7999.0,
    in_stock: true,
    image_url: `${IMAGE_HOST}/s/files/1/products/headphones.webp`,
  },
  {
    id: "prod_002",
    title: "Breathable Knit Orthopedic Running Sneakers",
    handle: "orthopedic-running-sneakers",
    category: "Footwear",
    price: 2499.0,
    compare_at_price: 3999.0,
    in_stock: true,
    image_url: `${IMAGE_HOST}/s/files/1/products/sneakers.webp`,
  },
  {
    id: "prod_003",
    title: "Smart Ergonomic Stainless Steel Water Bottle 1L",
    handle: "ergonomic-steel-bottle-1l",
    category: "Home & Fitness",
    price: 1299.0,
    compare_at_price: 1999.0,
    in_stock: true,
    image_url: `${IMAGE_HOST}/s/files/1/products/bottle.webp`,
  },
];

const HAYSTACKS = PRODUCTS.map((p) => `${p.title} ${p.category}`.toLowerCase());

// Every query word must appear somewhere in the title or category; the score is the number
// of words, so the output has the same shape as ours.
function search(query, limit) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return [];
  const hits = [];
  PRODUCTS.forEach((product, i) => {
    if (words.every((w) => HAYSTACKS[i].includes(w))) {
      hits.push({ product, score: words.length, is_typo_match: false });
    }
  });
  return hits.slice(0, limit);
}

let searchesRun = 0;

function text(value) {
  return { content: [{ type: "text", text: JSON.stringify(value, null, 2) }] };
}

// A server with our status and search tools, ready to connect to any transport.
export function createSdkServer() {
  const server = new McpServer({ name: "sdk_baseline", version: "1.0.0" });

  server.registerTool(
    "shopify_suite_status",
    {
      description:
        "Get real-time operational status of all 5 Vantorell Shopify Commerce Suite modules.",
      inputSchema: {},
    },
    async () =>
      text({
        app: "Vantorell Shopify Commerce Suite",
        modules: {
          cart_cod_interceptor: { carts_intercepted: 0, fraud_blocked: 0, status: "ONLINE" },
          image_booster: { egress_savings: "70% WebP/AVIF", status: "ONLINE" },
          instant_search_2ms: {
            products_indexed: PRODUCTS.length,
            searches_run: searchesRun,
            status: "ONLINE",
          },
          store_hot_vault: { snapshots: 0, status: "ONLINE" },
          zero_cookie_analytics: { mode: "100% GDPR Private", status: "ONLINE" },
        },
        version: "1.0.0",
      }),
  );

  server.registerTool(
    "shopify_search_products",
    {
      description:
        "Execute sub-2ms typo-tolerant inverted index search across the store product catalog.",
      inputSchema: {
        limit: z.number().optional().describe("Maximum number of results to return (default 10)"),
        query: z.string().describe("Search keyword or typo string"),
      },
    },
    async ({ query, limit }) => {
      searchesRun += 1;
      return text(search(query, limit ?? 10));
    },
  );

  return server;
}
