-- wrk script: Shopify checkouts/create deliveries, each a new checkout (its own token and
-- webhook id), so that every delivery commits and changes the figures. DELAY_MS between a
-- connection's deliveries keeps the rate that of a busy store, not a flood.
local fixture = io.open(os.getenv("CHECKOUT_FIXTURE")):read("*a")
local delay_ms = tonumber(os.getenv("DELAY_MS") or "20")

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("prefix", "bench" .. threads .. "-" .. os.time())
end

local sent = 0
function request()
  sent = sent + 1
  local token = prefix .. "-" .. sent
  local body = fixture:gsub('"token": "[^"]*"', '"token": "' .. token .. '"', 1)
  return wrk.format("POST", "/api/webhooks/shopify", {
    ["Content-Type"] = "application/json",
    ["X-Shopify-Topic"] = "checkouts/create",
    ["X-Shopify-Webhook-Id"] = token,
  }, body)
end

function delay() return delay_ms end

local answered = {}
function response(status) answered[status] = (answered[status] or 0) + 1 end
