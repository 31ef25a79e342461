-- wrk script: prints the run's totals as RESULT lines that hud_vs_nginx.sh reads, with the
-- latency percentiles in microseconds (wrk's own text rounds them to two decimals).
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT requests=%d\n", summary.requests))
  io.write(string.format("RESULT duration_us=%d\n", summary.duration))
  io.write(string.format("RESULT rps=%.1f\n", summary.requests / (summary.duration / 1e6)))
  io.write(string.format("RESULT p50_us=%d\n", latency:percentile(50)))
  io.write(string.format("RESULT p99_us=%d\n", latency:percentile(99)))
  io.write(string.format("RESULT max_us=%d\n", latency.max))
  io.write(string.format("RESULT errors_connect=%d\n", e.connect))
  io.write(string.format("RESULT errors_read=%d\n", e.read))
  io.write(string.format("RESULT errors_write=%d\n", e.write))
  io.write(string.format("RESULT errors_timeout=%d\n", e.timeout))
  io.write(string.format("RESULT errors_status=%d\n", e.status))
end
