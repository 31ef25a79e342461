-- wrk script: a mix of status reads, searches and cart webhooks against the dashboard.
-- Each wrk thread has its own Lua state, so the counters are per thread; done() adds
-- them up through the thread objects kept in setup().

local threads = {}

function setup(thread)
  thread:set("thread_number", #threads + 1)
  table.insert(threads, thread)
end

-- Per-thread state (globals, so thread:get can read them).
sent = { status = 0, search = 0, webhook = 0 }
answered = {}          -- answered["<kind> <status>"] = count
thread_number = 0

local queries = { "headphon", "kettle", "saree", "kurta", "wireles", "bottle", "phone%20case", "shoe" }
local serial = 0

local function webhook_body(n)
  return string.format(
    '{"checkout_id":"load-%d-%d","customer_name":"Asha","phone":"+919876543210",' ..
    '"email":"shopper@example.com","shipping_pincode":"400001","shipping_city":"Mumbai",' ..
    '"items":[{"product_id":"p9","title":"Kettle","price":1200.0,"quantity":1}],' ..
    '"total_price":1200.0,"payment_gateway":"cod","abandoned_epoch":1700000000}',
    thread_number, n)
end

-- Called once per request written (and once more by wrk on the first thread, to check the
-- script): "sent" is therefore an upper bound of what reached the server.
function request()
  serial = serial + 1
  local slot = serial % 5
  if slot == 0 or slot == 3 then
    sent.status = sent.status + 1
    return wrk.format("GET", "/api/status")
  elseif slot == 1 or slot == 4 then
    sent.search = sent.search + 1
    return wrk.format("GET", "/api/search?q=" .. queries[(serial % #queries) + 1])
  else
    sent.webhook = sent.webhook + 1
    return wrk.format("POST", "/api/webhooks/cart-abandoned",
                      { ["Content-Type"] = "application/json" }, webhook_body(serial))
  end
end

-- The callback does not say which request an answer belongs to, so the kind is read from
-- the body: search answers are arrays, status answers carry the search counter, webhook
-- answers are assessments. Anything else (403, 404, a text body) is "other".
local function kind_of(body)
  if body:sub(1, 1) == "[" then return "search" end
  if body:find('"total_searches_executed"', 1, true) then return "status" end
  if body:find('"risk_score_pct"', 1, true) and body:sub(1, 1) == "{" then return "webhook" end
  return "other"
end

function response(status, headers, body)
  local key = kind_of(body or "") .. " " .. status
  answered[key] = (answered[key] or 0) + 1
end

function done(summary, latency, requests)
  local total_sent = { status = 0, search = 0, webhook = 0 }
  local total_answered = {}
  for _, thread in ipairs(threads) do
    local s = thread:get("sent")
    for kind, n in pairs(s) do total_sent[kind] = total_sent[kind] + n end
    local a = thread:get("answered")
    for key, n in pairs(a) do total_answered[key] = (total_answered[key] or 0) + n end
  end
  local out = {}
  local function put(key, value) table.insert(out, "RESULT " .. key .. "=" .. tostring(value)) end
  for kind, n in pairs(total_sent) do put("sent_" .. kind, n) end
  for key, n in pairs(total_answered) do put("answered_" .. key:gsub(" ", "_"), n) end
  put("responses", summary.requests)
  put("duration_s", string.format("%.2f", summary.duration / 1e6))
  put("requests_per_s", string.format("%.0f", summary.requests / (summary.duration / 1e6)))
  put("errors_connect", summary.errors.connect)
  put("errors_read", summary.errors.read)
  put("errors_write", summary.errors.write)
  put("errors_status", summary.errors.status)
  put("errors_timeout", summary.errors.timeout)
  for _, p in ipairs({ 50, 90, 99, 99.9 }) do
    put("latency_p" .. tostring(p):gsub("%.", "_") .. "_ms", string.format("%.2f", latency:percentile(p) / 1000))
  end
  put("latency_max_ms", string.format("%.2f", latency.max / 1000))
  io.write(table.concat(out, "\n") .. "\n")
end
