-- GET requests over numbered files for wrk, the same for rfsd and nginx:
-- ROAM_BENCH_PATTERN is the request path with one %05d for the file number
-- (0 to ROAM_BENCH_FILES - 1). The store key, when the server needs one,
-- comes from ROAM_BENCH_KEY (a header, so it stays out of URLs and process
-- lists); nginx ignores the header.
local pattern = os.getenv("ROAM_BENCH_PATTERN")
local files = tonumber(os.getenv("ROAM_BENCH_FILES") or "1000")
local key = os.getenv("ROAM_BENCH_KEY") or ""
local headers = { ["ZeltoAuthKey"] = key, ["cookie"] = key }
local counter = 0
local threads = 0

function setup(thread)
  -- Each thread starts elsewhere in the list.
  thread:set("first", threads * 331)
  threads = threads + 1
end

function init(args)
  counter = (first or 0) % files
end

function request()
  counter = (counter + 1) % files
  return wrk.format("GET", string.format(pattern, counter), headers)
end

function done(summary, latency, requests)
  io.write(string.format("requests %d errors %d\n", summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout))
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
