-- 4 KiB uploads (store_file_overwrite_ex) over numbered files for wrk:
-- ROAM_BENCH_PATTERN is the request path with one %05d for the file number
-- (0 to ROAM_BENCH_FILES - 1); the store key comes from ROAM_BENCH_KEY.
local pattern = os.getenv("ROAM_BENCH_PATTERN")
local files = tonumber(os.getenv("ROAM_BENCH_FILES") or "1000")
local key = os.getenv("ROAM_BENCH_KEY") or ""
local headers = { ["ZeltoAuthKey"] = key, ["cookie"] = key, ["Content-Type"] = "application/octet-stream" }
local body = string.rep("x", 4096)
local counter = 0
local threads = 0

function setup(thread)
  thread:set("first", threads * 331)
  threads = threads + 1
end

function init(args)
  counter = (first or 0) % files
end

function request()
  counter = (counter + 1) % files
  return wrk.format("POST", string.format(pattern, counter), headers, body)
end

function done(summary, latency, requests)
  io.write(string.format("requests %d errors %d\n", summary.requests,
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.status +
    summary.errors.timeout))
end
