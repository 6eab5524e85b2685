-- wrk script of the many-headers row: every request carries COUNT short fields of distinct three-letter
-- names and empty values ("aaa:\r\n", six bytes each), as a client that means harm sends them, after its
-- Host field. Ten thousand of them make a head of about 60 KB, within the worker's 64 KiB head limit.
--
--   wrk -s many_headers.lua URL -- COUNT HOST
local request_text

function init(args)
  local count = tonumber(args[1]) or 10000
  local host = args[2] or "localhost"
  local letters = "abcdefghijklmnopqrstuvwxyz"
  local lines = { "GET / HTTP/1.1", "Host: " .. host }
  local i = 0
  while #lines - 2 < count do
    local a, b, c = math.floor(i / 676), math.floor(i / 26) % 26, i % 26
    local name = letters:sub(a + 1, a + 1) .. letters:sub(b + 1, b + 1) .. letters:sub(c + 1, c + 1)
    -- "via" is a field some proxies add to; every other name means nothing to anyone.
    if name ~= "via" then lines[#lines + 1] = name .. ":" end
    i = i + 1
  end
  request_text = table.concat(lines, "\r\n") .. "\r\n\r\n"
end

function request()
  return request_text
end
