-- wrk script: GET the target over and over (the stats of the reads group).
-- Settings from the environment:
--   QUILLFERN_BENCH_LABEL  names the run in the output line
--   QUILLFERN_BENCH_OUT    file the run's JSON line is appended to
local label = os.getenv("QUILLFERN_BENCH_LABEL") or "run"
local out = os.getenv("QUILLFERN_BENCH_OUT")

function done(summary, latency, requests)
  if not out then
    return
  end
  local errors = summary.errors
  local file = assert(io.open(out, "a"))
  file:write(string.format(
    '{"label":"%s","requests":%d,"seconds":%.3f,"p50_us":%d,"p99_us":%d,"errors":%d}\n',
    label, summary.requests, summary.duration / 1e6, latency:percentile(50),
    latency:percentile(99),
    errors.connect + errors.read + errors.write + errors.status + errors.timeout))
  file:close()
end
