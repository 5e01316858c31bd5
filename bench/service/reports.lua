-- wrk script: each request a download report, as the library sends it, with
-- a DeviceId of its own, in the library's 8-4-4-4-12 form: a scrambled
-- count first (so that the keys of one group commit scatter over the index,
-- as real DeviceIds do), then the thread, the label's hash and the count. Settings from the environment:
--   QUILLFERN_BENCH_LABEL     names the run in the output line (and the devices)
--   QUILLFERN_BENCH_OUT       file the run's JSON line is appended to
--   QUILLFERN_BENCH_DELAY_MS  pause before each request on a connection (pacing)
local label = os.getenv("QUILLFERN_BENCH_LABEL") or "run"
local out = os.getenv("QUILLFERN_BENCH_OUT")
local pause = tonumber(os.getenv("QUILLFERN_BENCH_DELAY_MS") or "0")

local threadCount = 0
function setup(thread)
  threadCount = threadCount + 1
  thread:set("threadNumber", threadCount)
end

-- A 16-bit hash of the label (the same as in store_floor.cpp).
local function labelHash(text)
  local h = 0
  for i = 1, #text do
    h = (h * 31 + text:byte(i)) % 65536
  end
  return h
end

-- Whole numbers below 2^32 in two halves: LuaJIT formats %X from 32 bits.
local function hex8(value)
  return string.format("%04X%04X", math.floor(value / 65536), value % 65536)
end

local labelPart
local sent = 0
function init(args)
  labelPart = string.format("-%04X-%04X-8000-", threadNumber, labelHash(label))
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

function request()
  sent = sent + 1
  local body = '{"BundleId":"org.quillfern.bench-host","AppName":"Bench Host",' ..
    '"BuildVersion":"Version: 2.4","DeviceId":"' .. hex8((sent * 2654435761) % 4294967296) ..
    labelPart .. "0000" .. hex8(sent) .. '",' ..
    '"ModelNumber":"bench","osVersion":"12"}'
  return wrk.format(nil, nil, nil, body)
end

if pause > 0 then
  function delay()
    return pause
  end
end

function done(summary, latency, requests)
  if not out then
    return
  end
  local errors = summary.errors
  local file = assert(io.open(out, "a"))
  file:write(string.format(
    '{"label":"%s","requests":%d,"seconds":%.3f,"rate":%.1f,"p50_us":%d,"p99_us":%d,' ..
    '"connect_errors":%d,"read_errors":%d,"write_errors":%d,"status_errors":%d,"timeouts":%d,' ..
    '"delay_ms":%.3f}\n',
    label, summary.requests, summary.duration / 1e6, summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), errors.connect, errors.read, errors.write,
    errors.status, errors.timeout, pause))
  file:close()
end
