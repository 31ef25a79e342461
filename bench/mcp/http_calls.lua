-- wrk script for bench/mcp/run_http.sh: tools/call requests alternating search and status,
-- each with an id of its own (a session's answers are matched to requests by id), on the
-- session whose id run_http.sh passes in the Mcp-Session-Id header. A call counts as bad
-- unless it is answered 200 with a result that is not a tool error.
local queries = { "headphon", "running sneakers", "steel bottle" }
local threads = {}
local next_thread = 0

function setup(thread)
  thread:set("first_id", next_thread * 1000000000)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  bad = 0
  answered = 0
end

function request()
  counter = counter + 1
  local id = first_id + counter
  local params
  if counter % 2 == 0 then
    params = string.format('{"name":"shopify_search_products","arguments":{"query":"%s"}}',
      queries[(counter / 2) % 3 + 1])
  else
    params = '{"name":"shopify_suite_status","arguments":{}}'
  end
  local body = string.format('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":%s}', id, params)
  return wrk.format("POST", nil, nil, body)
end

function response(status, headers, body)
  answered = answered + 1
  if status ~= 200 or not body:find('"result"', 1, true) or body:find('"isError":true', 1, true) then
    bad = bad + 1
  end
end

function done(summary, latency, requests)
  local total_bad, total = 0, 0
  for _, thread in ipairs(threads) do
    total_bad = total_bad + thread:get("bad")
    total = total + thread:get("answered")
  end
  io.write(string.format("answered %d bad %d p50_us %d p99_us %d\n", total, total_bad,
    latency:percentile(50), latency:percentile(99)))
end
