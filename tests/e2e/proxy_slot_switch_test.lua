-- wrk script of the slot-switch test: counts the answers of each slot and the answers whose body did
-- not come from the upstream their slot header names, and prints one summary line at the end.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  blue, green, other, mismatched = 0, 0, 0, 0
end

function response(status, headers, body)
  local slot = nil
  for name, value in pairs(headers) do
    if string.lower(name) == "x-tolvane-slot" then
      slot = value
    end
  end
  if slot == "blue" then
    blue = blue + 1
  elseif slot == "green" then
    green = green + 1
  else
    other = other + 1
  end
  if slot == nil or body ~= slot .. "\n" then
    mismatched = mismatched + 1
  end
end

function done(summary, latency, requests)
  local b, g, o, m = 0, 0, 0, 0
  for _, thread in ipairs(threads) do
    b = b + thread:get("blue")
    g = g + thread:get("green")
    o = o + thread:get("other")
    m = m + thread:get("mismatched")
  end
  local e = summary.errors
  io.write(string.format("slots requests=%d blue=%d green=%d other=%d mismatched=%d errors=%d\n",
    summary.requests, b, g, o, m, e.connect + e.read + e.write + e.status + e.timeout))
end
