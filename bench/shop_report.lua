-- wrk script for the shop server's benchmark (scripts/bench_shop.sh): every request is a new
-- diagnostic report as the agent sends it (bench/shop_report.json, about 2.4 KB), so nothing is
-- a duplicate; reports come from 50,000 Macs in turn, spread over the shops given, and one in
-- fifty is a scam event. Arguments after "--":
--   shop=KEY,TOKEN   a shop's API key and token (one or more)
--   delay=MS         a pause before each request of a connection (a steady rate)
--   template=FILE    the report template
--   macs=N           how many Macs (default 50000)
--   run=NAME         written into every report, so that two runs send no report twice
local shops = {}
local delay_ms = 0
local macs = 50000
local template = nil
local run = ""
local counter = 0
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  for _, arg in ipairs(args) do
    local name, value = arg:match("^(%w+)=(.*)$")
    if name == "shop" then
      local key, token = value:match("^([^,]+),(.*)$")
      table.insert(shops, { key = key, token = token })
    elseif name == "delay" then
      delay_ms = tonumber(value)
    elseif name == "run" then
      run = value
    elseif name == "macs" then
      macs = tonumber(value)
    elseif name == "template" then
      local file = assert(io.open(value, "r"))
      template = file:read("*a")
      file:close()
    end
  end
  assert(#shops > 0 and template, "give shop=KEY,TOKEN and template=FILE")
  counter = id * 1000000000
  if delay_ms > 0 then
    delay = function() return delay_ms end
  end
end

function request()
  counter = counter + 1
  local shop = shops[counter % #shops + 1]
  local mac = counter % macs
  local trigger, alert = "PeriodicHeartbeat", ""
  if counter % 50 == 0 then
    trigger = "LocalSentryAlert"
    alert = "SCAM_LOCKUP_DETECTED: Safari shows \\\"Call Apple Support 1-800-555-0100\\\""
  elseif counter % 5 == 0 then
    trigger = "LocalSentryAlert"
    alert = "RAT_TERMINATED: Severed AnyDesk (PID " .. (counter % 30000) .. ")"
  end
  local body = template
      :gsub("@TOKEN@", shop.token)
      :gsub("@SERIAL@", string.format("C02BENCH%05d", mac))
      :gsub("@TRIGGER@", trigger)
      :gsub("@ALERT@", alert)
      :gsub("@TIME@", "2026-12-18 10:00:00 " .. run .. "#" .. counter)
  return wrk.format("POST", "/api/diagnostics", {
    ["Content-Type"] = "application/json; charset=utf-8",
    ["User-Agent"] = "Corvane-OneWayReporter/1.0 (darwin; sondrel)",
    ["X-API-Key"] = shop.key,
    ["Authorization"] = "Bearer " .. shop.key,
  }, body)
end

-- wrk counts answers of 400 and above as status errors; every other answer here is a 204.
function done(summary, latency, requests)
  io.write(string.format("non_204=%d\n", summary.errors.status))
  io.write(string.format("p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000))
end
