-- wrk script: POSTs suite webhooks to the dashboard, each with a delivery id of its own (so
-- every request is scored and stored, none answered from the de-duplication), and prints the
-- run's totals as RESULT lines (report.lua, named by REPORT_LUA).
dofile(os.getenv("REPORT_LUA"))

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("prefix", tostring(threads))
end

local sent = 0
local body = '{"checkout_id":"chk_bench","customer_name":"Asha","phone":"+919876543210",'
  .. '"email":"asha@example.com","shipping_pincode":"400001","shipping_city":"Mumbai",'
  .. '"items":[{"product_id":"p1","title":"Kettle","price":1200.0,"quantity":1}],'
  .. '"total_price":4800.0,"payment_gateway":"cod","abandoned_epoch":1700000000}'

function request()
  sent = sent + 1
  return wrk.format("POST", "/api/webhooks/cart-abandoned", {
    ["Content-Type"] = "application/json",
    ["Connection"] = "close",
    ["X-Shopify-Webhook-Id"] = prefix .. "-" .. sent,
  }, body)
end
