-- The error handler of every Lua state of the app (server and client side).
--
-- __callSafely(fn, ...) runs fn under a traceback handler and returns its results; an
-- error is recorded, logged, also handed to Callbacks.error when a script set one, and
-- never raised further, so one failing script callback cannot stop the next.
-- generateError(msg) records and reports one error the same way. The app reads the
-- records back per session (an assistant run opens one): errHandler.errors holds every
-- record of the current session, errHandler.sessions the records and printed lines of
-- each session by id.

errHandler = errHandler or {}
errHandler.sessionId = 0
errHandler.sessions = errHandler.sessions or {}
errHandler.errors = errHandler.errors or {}
errHandler.prints = ""
errHandler.maxErrorsPerSession = 200

local rawPrint = print
local traceback = debug and debug.traceback

local function session(id)
  local s = errHandler.sessions[id]
  if not s then
    s = { errors = {}, prints = {}, byKey = {} }
    errHandler.sessions[id] = s
  end
  return s
end

-- A short text of any value; tables by their first few pairs.
function errHandler.valueToString(self, value, depth)
  depth = depth or 0
  if type(value) ~= "table" then return tostring(value) end
  if depth > 2 then return "{...}" end
  local parts, n = {}, 0
  for k, v in pairs(value) do
    n = n + 1
    if n > 16 then parts[#parts + 1] = "..." break end
    parts[#parts + 1] = tostring(k) .. " = " .. errHandler.valueToString(self, v, depth + 1)
  end
  return "{" .. table.concat(parts, ", ") .. "}"
end

function errHandler.setSessionId(self, id)
  self.sessionId = id or 0
  self.errors = session(self.sessionId).errors
end

function errHandler.clearSession(self, id)
  self.sessions[id] = nil
  if id == self.sessionId then self.errors = session(id).errors end
end

local function formatted(record)
  local text = record.message
  if record.place ~= "" then text = record.place .. ": " .. text end
  if record.count > 1 then text = text .. " (" .. math.floor(record.count) .. ")" end
  if record.stackTrace ~= "" then text = text .. "\n" .. record.stackTrace end
  return text
end

function errHandler.getErrorsBySessionId(self, id)
  local out = {}
  for i, record in ipairs(session(id).errors) do out[i] = formatted(record) end
  return out
end

function errHandler.getPrintsBySessionId(self, id)
  local out = {}
  for i, line in ipairs(session(id).prints) do out[i] = line end
  return out
end

-- Records one error under the current session; a repeated message counts up.
local function record(message, stackTrace)
  local s = session(errHandler.sessionId)
  local key = message .. "\0" .. (stackTrace or "")
  local r = s.byKey[key]
  if r then
    r.count = r.count + 1
    return r, false
  end
  r = { place = "", message = message, infoStr = "", values = "", stackTrace = stackTrace or "", count = 1 }
  if #s.errors < errHandler.maxErrorsPerSession then
    s.errors[#s.errors + 1] = r
    s.byKey[key] = r
  end
  return r, true
end

-- Every error goes to the program's log (LogErr), whether or not a script's
-- Callbacks.error also takes it; the terminal only when there is no log.
local rawLogErr = LogErr
local function report(text)
  if type(rawLogErr) == "function" then
    pcall(rawLogErr, "Lua error: " .. text)
  else
    rawPrint("Lua error: " .. text)
  end
  local cb = type(Callbacks) == "table" and rawget(Callbacks, "error") or nil
  if type(cb) == "function" then
    -- A failing error callback must not recurse into the handler.
    pcall(cb, text, 0)
  end
end

function generateError(msg)
  local message = tostring(msg)
  local _, first = record(message, "")
  if first then report(message) end
  return message
end

local function handler(msg)
  local message = tostring(msg)
  -- The program reads back what a script file raised while it loaded.
  errHandler.lastError = message
  local stack = traceback and traceback("", 2) or ""
  local _, first = record(message, stack)
  if first then report(message .. (stack ~= "" and ("\n" .. stack) or "")) end
  return message
end

-- No table per call: this runs for every script callback of every frame.
local function passResults(ok, ...)
  if ok then return ... end
  return nil
end

function __callSafely(fn, ...)
  return passResults(xpcall(fn, handler, ...))
end

print = function(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  local line = table.concat(parts, "\t")
  local s = session(errHandler.sessionId)
  s.prints[#s.prints + 1] = line
  if errHandler.sessionId == 0 and #s.prints > 1000 then table.remove(s.prints, 1) end
  rawPrint(line)
end

errHandler:setSessionId(0)
