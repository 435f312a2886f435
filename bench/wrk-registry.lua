-- wrk script for registry_figures.sh, configured through the environment:
--   WRK_METHOD    request method (default GET; HEAD needs the wrk built by
--                 build-wrk.sh, stock wrk hangs on HEAD responses that carry
--                 a Content-Length)
--   WRK_AUTH      full Authorization header value, e.g. "Bearer eyJ..."
--   WRK_ACCEPT    Accept header value (manifests)
--   WRK_XFF       X-Forwarded-For header value (reads through a trusted proxy)
--   WRK_MANIFEST  a manifest body holding the text @NONCE@: every request is
--                 then a PUT of that manifest, the nonce replaced by a fresh
--                 tag, to the request's path followed by that tag (each PUT
--                 stores a new manifest under a new tag, as a push does)
-- done() prints one machine-readable line starting with WRK_RESULT.

wrk.method = os.getenv("WRK_METHOD") or "GET"
local function header(name, env)
  local v = os.getenv(env)
  if v and v ~= "" then wrk.headers[name] = v end
end
header("Authorization", "WRK_AUTH")
header("Accept", "WRK_ACCEPT")
header("X-Forwarded-For", "WRK_XFF")

local manifest = os.getenv("WRK_MANIFEST")
if manifest and manifest ~= "" then
  wrk.headers["Content-Type"] = "application/vnd.oci.image.manifest.v1+json"
  local threads = 0
  setup = function(thread)
    threads = threads + 1
    thread:set("tid", threads)
  end
  local n = 0
  request = function()
    n = n + 1
    local tag = string.format("put-%d-%d", tid, n)
    local body = string.gsub(manifest, "@NONCE@", tag)
    return wrk.format("PUT", wrk.path .. tag, nil, body)
  end
end

done = function(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "WRK_RESULT requests=%d seconds=%.3f rps=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f " ..
    "err_connect=%d err_read=%d err_write=%d err_status=%d err_timeout=%d\n",
    summary.requests, secs, summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, latency.max / 1000,
    e.connect, e.read, e.write, e.status, e.timeout))
end
